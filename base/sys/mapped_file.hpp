#pragma once
// A regular file mapped read-only: large data read in place (a font a
// rasteriser reads a few tables of), whose untouched pages cost no memory.

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.hpp"

namespace virodada::sys {

class MappedFile {
public:
    // Refuses anything but a non-empty regular file.
    static Result<MappedFile> open(const std::filesystem::path& path);
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace virodada::sys

namespace virodada::sys {

// Zeroed memory of a mapping of its own, given back to the system when it
// is unmapped: a large block the heap would keep once freed. Null when the
// system has no room.
void* map_pages(size_t bytes);
void unmap_pages(void* at, size_t bytes);

}  // namespace virodada::sys

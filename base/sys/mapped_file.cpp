/*
 * Maps whole regular files read-only, and separately hands out anonymous page blocks. A MappedFile
 * owns its mapping through data_ and size_: open fills them, a move empties the source, and the
 * destructor unmaps only when data_ is set, so one mapping has one owner.
 */
#include "base/sys/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "base/sys/sys.hpp"

namespace virodada::sys {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    Fd fd = TRY_CTX(sys::open(path, O_RDONLY | O_CLOEXEC), "open {}", path.string());
    struct stat st = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(st.st_mode)) return failf("{} is {}, not a regular file", path.string(), file_kind(st.st_mode));
    // mmap refuses a length of zero, so an empty file gets its own message here.
    if (st.st_size <= 0) return failf("{} is empty", path.string());
    void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(Error::from_errno(errno).add_context(fmt::format("map {}", path.string())));
    // A mapping stays valid after its descriptor is closed, so only the address and the size are
    // kept.
    MappedFile out;
    out.data_ = data;
    out.size_ = size_t(st.st_size);
    return out;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        this->~MappedFile();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace virodada::sys

namespace virodada::sys {

void* map_pages(size_t bytes) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null; turning it into null gives callers one simple test and matches what
    // unmap_pages skips.
    return at == MAP_FAILED ? nullptr : at;
}

void unmap_pages(void* at, size_t bytes) {
    if (at) ::munmap(at, bytes);
}

}  // namespace virodada::sys

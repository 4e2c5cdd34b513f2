#pragma once
// The settings file as last read, read again only when the file changed:
// another inode (a save replaces the file), another size or another
// modification time. Where the kernel reports the folder's changes, the
// file is looked at only after something in its folder changed: an idle
// program asks for it every frame.

#include <filesystem>
#include <optional>

#include "base/sys/folder_watch.hpp"
#include "config/config.hpp"

namespace virodada::config {

class Watch {
public:
    explicit Watch(fs::path path) : path_(path), changes_(std::move(path)) {}

    // What Config::load_at gives for the file now.
    const Result<Config>& current();
    // Files read so far.
    int reads() const { return reads_; }
    const fs::path& path() const { return path_; }

private:
    struct Stamp {
        uintmax_t inode = 0, size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    static std::optional<Stamp> stamp_of(const fs::path& path);

    fs::path path_;
    sys::FileChanges changes_;
    bool read_ = false;
    std::optional<Stamp> stamp_;
    Result<Config> value_ = Config{};
    int reads_ = 0;
};

}  // namespace virodada::config

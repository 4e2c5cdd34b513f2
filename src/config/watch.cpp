/*
 * Keeps the settings record in memory and reloads it only when the file's stamp differs from the
 * one stored with it.
 */
#include "config/watch.hpp"

#include <sys/stat.h>

namespace virodada::config {

std::optional<Watch::Stamp> Watch::stamp_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{uintmax_t(st.st_ino), uintmax_t(st.st_size),
                 int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const Result<Config>& Watch::current() {
    if (read_ && !changes_.may_have_changed()) return value_;
    // Stamped before the load, so a write during the read leaves an older stamp behind.
    auto now = stamp_of(path_);
    if (!read_ || now != stamp_) {
        value_ = Config::load_at(path_);
        stamp_ = now;
        read_ = true;
        ++reads_;
    }
    return value_;
}

}  // namespace virodada::config

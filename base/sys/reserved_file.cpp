#include "base/sys/reserved_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sys/fd_path.hpp"
#include "base/sys/sys.hpp"

namespace virodada::sys {

namespace {

struct Reserved {
    dev_t dev;
    ino_t ino;
};

std::mutex g_lock;
std::vector<Reserved> g_reserved;

// Whether `name` of the folder `dir` is still the empty regular file (dev, ino).
bool still_ours(int dir, const std::filesystem::path& name, dev_t dev, ino_t ino) {
    auto st = sys::stat_at(dir, name);
    return st && S_ISREG(st->st_mode) && st->st_dev == dev && st->st_ino == ino && st->st_size == 0;
}

bool is_reserved(dev_t dev, ino_t ino) {
    return std::any_of(g_reserved.begin(), g_reserved.end(),
                       [&](const Reserved& r) { return r.dev == dev && r.ino == ino; });
}

// Forgets (dev, ino); whether it was reserved.
bool forget(dev_t dev, ino_t ino) {
    auto it = std::find_if(g_reserved.begin(), g_reserved.end(),
                           [&](const Reserved& r) { return r.dev == dev && r.ino == ino; });
    if (it == g_reserved.end()) return false;
    g_reserved.erase(it);
    return true;
}

}  // namespace

Result<ReservedFile> ReservedFile::make(const std::filesystem::path& path, mode_t mode) {
    Fd fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode));
    struct stat st = TRY(sys::fstat(fd.get()));
    Fd held = TRY(sys::open(fmt::format("/proc/self/fd/{}", fd.get()), O_PATH));
    std::lock_guard lock(g_lock);
    g_reserved.push_back({st.st_dev, st.st_ino});
    return ReservedFile(path, std::move(held), st.st_dev, st.st_ino);
}

ReservedFile::ReservedFile(ReservedFile&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      dev_(o.dev_),
      ino_(o.ino_),
      owned_(std::exchange(o.owned_, false)) {}

ReservedFile::~ReservedFile() {
    if (!owned_) return;
    std::lock_guard lock(g_lock);
    if (!forget(dev_, ino_)) return;
    // Where the file is now, proven by its identity; its old path may lead
    // to another's file by then.
    auto here = path_now(file_.get(), path_);
    if (!here || !here->has_filename()) return;
    auto dir = open_folder_at(AT_FDCWD, here->parent_path());
    if (dir && still_ours(dir->get(), here->filename(), dev_, ino_)) (void)::unlinkat(dir->get(), here->filename().c_str(), 0);
}

std::optional<Fd> take_reserved(const std::filesystem::path& path) {
    // Looked at before it is opened: opening a FIFO, a device or a terminal
    // has effects of its own (a writer a reader sees, a controlling
    // terminal). The handle that looks opens nothing, and the file it saw
    // is the one opened for writing, wherever its name leads by then.
    auto seen = sys::open(path, O_PATH | O_NOFOLLOW);
    if (!seen) return std::nullopt;
    auto st = sys::fstat(seen->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_size != 0) return std::nullopt;
    std::lock_guard lock(g_lock);
    if (!is_reserved(st->st_dev, st->st_ino)) return std::nullopt;
    auto file = sys::open(fmt::format("/proc/self/fd/{}", seen->get()), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!file) return std::nullopt;
    auto opened = sys::fstat(file->get());
    if (!opened || !same_file(*opened, *st) || !forget(st->st_dev, st->st_ino)) return std::nullopt;
    return std::move(*file);
}

}  // namespace virodada::sys

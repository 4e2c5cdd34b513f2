#include "instance/instance.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "paths/paths.hpp"

namespace virodada::instance {

namespace {

// All missing parents, 0777 before the file-creation mask.
Result<void> make_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("mkdir " + dir.string()));
    return {};
}

}  // namespace

Result<std::optional<Lock>> take(const fs::path& config_dir) {
    TRY(make_folder(config_dir));
    const fs::path path = config_dir / kLockName;
    // Never truncated: the file only carries the lock, and whatever is in it stays.
    sys::Fd fd = TRY_CTX(sys::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666), "open {}", path.string());
    auto locked = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
    if (!locked) {
        if (locked.error().would_block()) return std::optional<Lock>();
        return std::unexpected(std::move(locked).error().add_context("lock " + path.string()));
    }
    return std::optional<Lock>(Lock(std::move(fd)));
}

Result<std::optional<Lock>> take() { return take(paths::config_dir()); }

void request_show(const fs::path& config_dir) {
    if (!make_folder(config_dir)) return;
    auto fd = sys::open(config_dir / kShowName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!fd) return;
    (void)sys::write_all(fd->get(), std::string_view("show\n"));
}

void request_show() { request_show(paths::config_dir()); }

// Removal is atomic, so of several callers exactly one sees each request.
// Asked every frame, where no request is the usual answer: that answer
// builds no error value.
bool take_show(const fs::path& config_dir) { return ::unlink((config_dir / kShowName).c_str()) == 0; }

bool take_show() { return take_show(paths::config_dir()); }

}  // namespace virodada::instance

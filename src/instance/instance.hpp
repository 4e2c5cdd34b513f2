#pragma once
// One window application per user. The running one holds an advisory lock on
// "virodada.lock" in the configuration folder; a second start finds it busy,
// leaves "virodada.show" beside it and ends, and the running one brings its
// panel forward when it finds that file.

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::instance {

namespace fs = std::filesystem;

inline constexpr const char* kLockName = "virodada.lock";
inline constexpr const char* kShowName = "virodada.show";

// The held lock: the open lock file. Closing it (dropping this) releases the
// lock, and so does the end of the process, so a crash leaves none behind.
class Lock {
public:
    explicit Lock(sys::Fd fd) : fd_(std::move(fd)) {}

private:
    sys::Fd fd_;
};

// Tries to become the single instance: the lock, or none when another process
// holds it. Only "would block" means busy; a folder that cannot be made, a
// lock file that cannot be opened and any other refusal of the lock are
// errors, so a start never ends silently for a reason nobody sees.
Result<std::optional<Lock>> take(const fs::path& config_dir);
Result<std::optional<Lock>> take();  // in paths::config_dir()

// Leaves a show request ("show\n") for the running instance. Every failure
// is swallowed: the second start ends with status 0 either way.
void request_show(const fs::path& config_dir);
void request_show();

// Consumes a pending show request; true when there was one.
bool take_show(const fs::path& config_dir);
bool take_show();

}  // namespace virodada::instance

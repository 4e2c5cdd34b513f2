#pragma once
// The last resort for an internal failure in any thread: one fixed status
// line on standard error and exit status 1, at once.

namespace virodada_publisher {

inline constexpr const char* kFatalLine = "{\"state\":\"stopped\",\"error\":\"internal error\"}\n";

// `what` says where it happened; it is not shown (it may not be scrubbed).
[[noreturn]] void fatal(const char* what);
// Routes uncaught exceptions and std::terminate to `fatal`.
void install_panic_hook();

}  // namespace virodada_publisher

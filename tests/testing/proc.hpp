#pragma once
// Waiting in a test for another process to have exec'd a program. A spawn
// returns while the kernel is still inside the exec: the command line reads
// empty and the name (`comm`) already changes before the close-on-exec
// descriptors are closed. The new command line is laid out only after both,
// so it is the sign that the exec is complete.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {

// The arguments of a running process, empty while it is mid-exec or gone.
inline std::vector<std::string> cmdline_of(pid_t pid) {
    const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (size_t at = 0; at < raw.size();) {
        const size_t end = raw.find('\0', at);
        out.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The arguments of `pid` once it has finished exec'ing the program whose
// file name is `program`; empty if that did not happen within `limit`.
inline std::vector<std::string> exec_done(pid_t pid, std::string_view program,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::string> args;
    wait_until(
        [&] {
            args = cmdline_of(pid);
            return !args.empty() && std::filesystem::path(args[0]).filename() == program;
        },
        limit);
    if (args.empty() || std::filesystem::path(args[0]).filename() != program) return {};
    return args;
}

// How many threads this process has now.
inline long thread_count() {
    return long(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator{}));
}

// A process's command line as one text, arguments joined by spaces, for
// messages.
inline std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace vd_test

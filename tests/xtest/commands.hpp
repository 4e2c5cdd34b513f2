#pragma once
// Runs a helper program of a test (sox, paplay, espeak-ng, pactl) and waits
// for it.

#include <algorithm>
#include <string>
#include <vector>

#include "base/sys/child.hpp"

namespace vd_test {

// The exit status, or -1 when the program could not be started or was
// killed. Its output goes where the test's goes.
inline int run_command(const std::vector<std::string>& args) {
    auto status = virodada::sys::run_and_wait(args);
    return status && status->exited() ? status->code : -1;
}

// What the program wrote to standard output (its standard error goes where
// the test's goes); empty when it could not be started.
inline std::string command_output(const std::vector<std::string>& args) {
    auto r = virodada::sys::run_to_completion(args, {.err = virodada::sys::Stdio::inherit()});
    return r ? r->out : std::string();
}

// Whether the program ran and exited with 0; its output is dropped.
inline bool succeeds_quietly(const std::vector<std::string>& args) {
    auto r = virodada::sys::run_to_completion(args);
    return r && r->status.success();
}

// How many streams of `kind` ("sink-inputs": players, "source-outputs":
// recorders) the test sound server has; -1 when pactl could not run.
inline int sound_streams(const char* kind) {
    auto r = virodada::sys::run_to_completion({"pactl", "list", "short", kind},
                                              {.err = virodada::sys::Stdio::inherit()});
    if (!r) return -1;
    return static_cast<int>(std::count(r->out.begin(), r->out.end(), '\n'));
}

}  // namespace vd_test

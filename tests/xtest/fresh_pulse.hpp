#pragma once
// A sound server of a test's own, started fresh by the test service script
// (the same null sinks and microphone as the shared one), for what only a
// server that never recorded shows. PULSE_SERVER points at it while it
// lives.

#include <algorithm>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"
#include "xtest/commands.hpp"

namespace vd_test {

class FreshPulse {
public:
    explicit FreshPulse(const std::string& source_dir) : script_(source_dir + "/scripts/services/pulseaudio") {
        auto started = virodada::sys::run_to_completion({script_, "start", dir_.path().string()},
                                                        {.err = virodada::sys::Stdio::inherit()});
        if (!started || !started->status.success()) return;
        for (size_t at = 0; at < started->out.size();) {
            size_t end = std::min(started->out.find('\n', at), started->out.size());
            std::string l = started->out.substr(at, end - at);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.starts_with("PULSE_SERVER=")) server_ = l.substr(13);
            at = end + 1;
        }
        if (!server_.empty()) env_.emplace("PULSE_SERVER", server_);
    }
    ~FreshPulse() {
        env_.reset();
        run_command({script_, "stop", dir_.path().string()});
    }
    FreshPulse(const FreshPulse&) = delete;
    FreshPulse& operator=(const FreshPulse&) = delete;

    bool ok() const { return !server_.empty(); }
    // Starts the daemon again on the same socket, once the test has killed it.
    bool restart() {
        auto started = virodada::sys::run_to_completion({script_, "start", dir_.path().string()},
                                                        {.err = virodada::sys::Stdio::inherit()});
        return started && started->status.success();
    }
    const std::string& server() const { return server_; }
    // The daemon's process, for a test that stops or kills it; 0 when unknown.
    int pid() const {
        try {
            return std::stoi(read_file(dir_.path() / "pid"));
        } catch (...) {
            return 0;
        }
    }

private:
    std::string script_;
    TempDir dir_;
    std::string server_;
    std::optional<ScopedEnv> env_;
};

}  // namespace vd_test

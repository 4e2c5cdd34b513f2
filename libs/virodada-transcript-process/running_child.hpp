#pragma once
// A helper program run as the leader of a process group of its own, so that
// a stop or a kill reaches everything it started. The group is never
// signalled once its leader has been reaped: until then the leader's pid,
// and so the group id, cannot be reused. The owner polls; nothing here
// starts a thread or blocks, except the final reap.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/child.hpp"

namespace virodada_transcript_process {

using virodada::Result;
using Clock = std::chrono::steady_clock;

enum class Leader { running, exited, no_information };

class RunningChild {
public:
    static Result<RunningChild> spawn(const std::vector<std::string>& argv, const virodada::sys::SpawnOptions& options);

    RunningChild(RunningChild&&) noexcept = default;
    RunningChild& operator=(RunningChild&&) noexcept = default;
    // Kills the group and reaps the leader unless that happened already.
    ~RunningChild();

    pid_t pgid() const { return child_.pid(); }
    virodada::sys::Child& child() { return child_; }

    // SIGINT to the group, once.
    void request_stop();
    // SIGKILL to the group once `grace` has passed since the stop request.
    void kill_if_due(std::chrono::nanoseconds grace);
    // SIGKILL to the group (again) while its leader is unreaped.
    void kill_group();
    // Whether the leader has exited, without reaping it.
    Result<Leader> watch_leader();
    Result<virodada::sys::ExitStatus> reap_once();

    bool reaped() const { return status_.has_value(); }
    bool leader_gone() const { return leader_gone_; }
    std::optional<Clock::time_point> stop_requested_at() const { return stop_requested_at_; }
    std::optional<Clock::time_point> killed_at() const { return killed_at_; }

private:
    explicit RunningChild(virodada::sys::Child c) : child_(std::move(c)) {}
    bool signalable() const { return !status_ && !leader_gone_ && child_.pid() > 0; }

    virodada::sys::Child child_;
    std::optional<virodada::sys::ExitStatus> status_;
    std::optional<Clock::time_point> stop_requested_at_;
    std::optional<Clock::time_point> killed_at_;
    bool leader_gone_ = false;
};

// Sets its flag when destroyed, however its holder ends.
class FlagOnDrop {
public:
    explicit FlagOnDrop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    FlagOnDrop(FlagOnDrop&&) noexcept = default;
    FlagOnDrop(const FlagOnDrop&) = delete;
    ~FlagOnDrop() {
        if (flag_) flag_->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace virodada_transcript_process

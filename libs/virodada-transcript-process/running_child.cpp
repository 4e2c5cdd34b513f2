/*
 * Starts a child, signals its whole process group and records when it was stopped, killed or
 * reaped. The owner polls: it asks for a stop, calls the timed kill repeatedly, watches the leader
 * and finally reaps it. Every signal first passes signalable(), which turns false once a status is
 * stored or the leader is found gone.
 */
#include "libs/virodada-transcript-process/running_child.hpp"

#include <signal.h>

#include <cerrno>

namespace virodada_transcript_process {

Result<RunningChild> RunningChild::spawn(const std::vector<std::string>& argv,
                                         const virodada::sys::SpawnOptions& options) {
    // The child runner always starts the child as the leader of a new group.
    auto child = virodada::sys::Child::start(argv, options);
    if (!child) return std::unexpected(std::move(child).error());
    return RunningChild(std::move(*child));
}

RunningChild::~RunningChild() {
    // This also rules out pid 0, since kill(-0) would signal the caller's own group.
    if (!signalable()) return;
    ::kill(-child_.pid(), SIGKILL);
    if (auto st = child_.wait()) status_ = *st;
}

void RunningChild::request_stop() {
    if (!signalable() || stop_requested_at_) return;
    ::kill(-child_.pid(), SIGINT);
    stop_requested_at_ = Clock::now();
}

void RunningChild::kill_if_due(std::chrono::nanoseconds grace) {
    if (!stop_requested_at_ || killed_at_ || !signalable()) return;
    // With a grace of 2 s, a poll at 1.9 s returns here and one at 2.0 s kills.
    if (Clock::now() - *stop_requested_at_ < grace) return;
    ::kill(-child_.pid(), SIGKILL);
    killed_at_ = Clock::now();
}

void RunningChild::kill_group() {
    if (!signalable()) return;
    ::kill(-child_.pid(), SIGKILL);
    const auto now = Clock::now();
    if (!killed_at_) killed_at_ = now;
    // Marks the stop as requested too, so a later request_stop() sends no SIGINT after the kill.
    if (!stop_requested_at_) stop_requested_at_ = now;
}

Result<Leader> RunningChild::watch_leader() {
    if (!signalable()) return Leader::no_information;
    auto ended = child_.has_ended();
    if (ended) return *ended ? Leader::exited : Leader::running;
    // ECHILD means the leader is no longer ours to wait for, so its pid may be reused; setting the
    // flag ends all signalling.
    if (ended.error().os_code() != ECHILD) return std::unexpected(std::move(ended).error());
    leader_gone_ = true;
    return Leader::no_information;
}

Result<virodada::sys::ExitStatus> RunningChild::reap_once() {
    // A second wait would have no child to collect, so the stored status is returned again.
    if (status_) return *status_;
    auto st = child_.wait();
    if (!st) return std::unexpected(std::move(st).error().add_context("wait for child process"));
    status_ = *st;
    return *st;
}

}  // namespace virodada_transcript_process

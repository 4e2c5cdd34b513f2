#pragma once
// The loudness pass on a take, run in a child process that is killed at a
// chosen step of putting the rewrite in the take's place, as a kill or a
// power cut would leave it; and the passing of the minute after which what
// a dead pass left counts as dead.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "loudness/normalize.hpp"

namespace vd_test {

enum class PassStep {
    TrialUndo,  // a trial of the file system moved its own files
    MoveOut,    // before the take is moved out of its name
    MoveIn,     // the take out of its name, the rewrite not yet in
    KeepOld,    // the rewrite at the take's name, the take not yet kept
};

// Whether the pass on `take` died at `step` (not when it ended first).
inline bool kill_pass_at(const std::filesystem::path& take, PassStep step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        virodada::loudness::PassFaults faults;
        auto die = [] { ::raise(SIGKILL); };
        auto& at = faults.placing;
        switch (step) {
            case PassStep::TrialUndo: at.before_probe_undo = die; break;
            case PassStep::MoveOut: at.before_move = die; break;
            case PassStep::MoveIn: at.between_moves = die; break;
            case PassStep::KeepOld: at.before_keeping = die; break;
        }
        (void)virodada::loudness::normalize(take, faults);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Makes what passes left in `folder` (their folders and what those hold)
// as quiet as they would be two minutes on.
inline void age_pass_folders(const std::filesystem::path& folder) {
    const auto then = std::chrono::system_clock::now() - std::chrono::minutes(2);
    const timespec at{std::chrono::system_clock::to_time_t(then), 0};
    const timespec times[2] = {at, at};
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().find(".loudness-") == std::string::npos) continue;
        for (const auto& f : std::filesystem::directory_iterator(e.path())) {
            (void)::utimensat(AT_FDCWD, f.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        (void)::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace vd_test

/*
 * Runs real shell scripts and utilities to pin down how child processes are started, signalled,
 * waited for and reaped, and how their output is collected. The first tests drive Child and
 * run_to_completion; the later ones drive collect, mostly through a helper that gives a script two
 * pipes and returns its text, its exit status and the reason it was stopped. Scripts print the
 * pids of processes they leave behind, which the tests then poll until they are gone. The sleeps
 * of 30 and 60 s are meant to be cut short, so a test lasting that long points to a stop that did
 * not work.
 */
#include "base/sys/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using virodada::sys::Child;
using virodada::sys::Collected;
using virodada::sys::CollectOptions;
using virodada::sys::Stopped;
using virodada::sys::EnvChange;
using virodada::sys::ExitStatus;
using virodada::sys::PassFd;
using virodada::sys::run_to_completion;
using virodada::sys::SpawnOptions;
using virodada::sys::Stdio;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A process is gone once it no longer exists or only its zombie waits for a
// parent other than us (an orphan's reaper may be slow in a container).
bool gone(pid_t pid) {
    // Signal 0 only asks whether the pid exists. An error other than ESRCH, such as EPERM, means
    // that some process still holds it.
    if (::kill(pid, 0) < 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name in parentheses may itself contain spaces or parentheses, so the state
    // letter is located from the last one: in "12 (a) b) Z 1" it is two characters further on. If
    // the process vanished before the file was read, the line is empty and the answer is false,
    // which a polling caller corrects on its next try.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Child, ReportsHowTheProgramEnded) {
    // `code` is -1 when a signal ended the program, and `signal` is 0 when it exited by itself.
    // `shell_code` folds both into one number in the way shells do, so SIGTERM, which is 15, gives
    // 143.
    struct Case {
        std::string script;
        int code;
        int signal;
        int shell_code;
    };
    const Case cases[] = {
        {"exit 0", 0, 0, 0},
        {"exit 3", 3, 0, 3},
        {"exit 255", 255, 0, 255},
        {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
        {"kill -KILL $$", -1, SIGKILL, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = run_to_completion(sh(c.script));
        ASSERT_TRUE(r) << c.script << ": " << r.error().to_string();
        EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_EQ(r->status.shell_code(), c.shell_code) << c.script;
        EXPECT_EQ(r->status.success(), c.shell_code == 0) << c.script;
    }
}

TEST(Child, CollectsLargeOutputOfBothStreams) {
    // Either stream alone overfills a pipe many times, so reading one to its
    // end before the other would leave the child blocked.
    constexpr size_t kBytes = 3 << 20;
    const std::string n = std::to_string(kBytes);
    // Both orders are tried because a reader that drains one stream first would get through one of
    // the scripts and hang on the other. tr turns the zeros of standard output into "o", so bytes
    // that land in the wrong stream are noticed.
    for (const std::string& script : {"head -c " + n + " /dev/zero >&2; head -c " + n + " /dev/zero | tr '\\0' o",
                                      "head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n + " /dev/zero >&2"}) {
        auto r = run_to_completion(sh(script));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->status.success());
        EXPECT_EQ(r->out.size(), kBytes);
        EXPECT_EQ(r->err.size(), kBytes);
        EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(r->err.find_first_not_of('\0'), std::string::npos);
    }
}

TEST(Child, ChangesOnlyTheEnvironmentItIsAsked) {
    vd_test::ScopedEnv keep("VD_CHILD_KEEP", "kept");
    vd_test::ScopedEnv drop("VD_CHILD_DROP", "present");
    vd_test::ScopedEnv swap("VD_CHILD_SWAP", "old");
    vd_test::ScopedEnv fresh("VD_CHILD_NEW", std::nullopt);
    // `${NAME-unset}` without a colon prints "unset" only for a variable that does not exist. An
    // empty value prints as nothing, which is how the last case tells an added empty variable from
    // a removed one.
    const std::string script =
        "printf '%s|%s|%s|%s' \"${VD_CHILD_KEEP-unset}\" \"${VD_CHILD_DROP-unset}\" \"${VD_CHILD_SWAP-unset}\" "
        "\"${VD_CHILD_NEW-unset}\"";
    struct Case {
        std::vector<EnvChange> env;
        std::string seen;
    };
    const Case cases[] = {
        {{}, "kept|present|old|unset"},
        {{{"VD_CHILD_NEW", "added"}}, "kept|present|old|added"},
        {{{"VD_CHILD_SWAP", "new"}}, "kept|present|new|unset"},
        {{{"VD_CHILD_DROP", std::nullopt}}, "kept|unset|old|unset"},
        {{{"VD_CHILD_NEW", ""}, {"VD_CHILD_DROP", std::nullopt}}, "kept|unset|old|"},
    };
    for (const auto& c : cases) {
        auto r = run_to_completion(sh(script), {.env = c.env});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->out, c.seen);
    }
    EXPECT_STREQ(getenv("VD_CHILD_DROP"), "present") << "the parent's environment changed";
}

TEST(Child, LeadsAProcessGroupOfItsOwn) {
    auto c = Child::start({"sleep", "30"});
    ASSERT_TRUE(c) << c.error().to_string();
    // The child's pid doubles as its group id, so one signal to the group also reaches the
    // processes it starts. Nothing waits for the sleep here; dropping `c` ends it.
    EXPECT_EQ(::getpgid(c->pid()), c->pid());
    EXPECT_NE(::getpgid(c->pid()), ::getpgrp());
}

TEST(Child, GetsOnlyTheDescriptorsItIsGiven) {
    // Opened without O_CLOEXEC on purpose: the runner must keep it out anyway.
    // Moved above the child's 5, which the lowest free number can be when
    // the test's own runner holds 3 and 4 (a lock, a pipe).
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD takes the lowest free number from 10 up and leaves close-on-exec off in the copy, so
    // the copy would leak into a child by default.
    const int leaky = ::fcntl(opened, F_DUPFD, 10);
    ::close(opened);
    ASSERT_GE(leaky, 10);
    // The opposite case: close-on-exec is set here, yet the child must find the descriptor open
    // under number 5.
    int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(given, 0);
    // Probing descriptors with the shell's built-in test makes /proc/self the shell itself, not a
    // further process.
    const std::string script = "for n in 0 1 2 5 " + std::to_string(leaky) +
                               "; do if [ -e /proc/self/fd/$n ]; then printf '%s:open ' $n; else printf '%s:closed ' $n; fi; done";
    auto r = run_to_completion(sh(script), {.fds = {PassFd{given, 5}}});
    ::close(leaky);
    ::close(given);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->out, "0:open 1:open 2:open 5:open " + std::to_string(leaky) + ":closed ");
}

// Whatever this process ignores or blocks (a shell starts a background
// job with SIGINT and SIGQUIT ignored, and the program ignores SIGPIPE), a
// child starts with every signal at its default and none blocked: the
// signals the program stops its children with reach them.
TEST(Child, StartsWithEverySignalAtItsDefaultAndNoneBlocked) {
    const int ignored[] = {SIGINT, SIGQUIT, SIGPIPE, SIGUSR2, SIGTERM};
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    std::vector<std::pair<int, struct sigaction>> restore;
    for (int signo : ignored) {
        struct sigaction old{};
        ASSERT_EQ(::sigaction(signo, &ignore, &old), 0);
        restore.emplace_back(signo, old);
    }
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    auto r = run_to_completion(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"));
    // `yes` writes on until its reader leaves; only SIGPIPE ends it.
    auto dead = Child::start({"yes"}, {.out = Stdio::pipe()});
    auto sleeper = Child::start({"sleep", "30"});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Mask and handlers are put back before the results are asserted on, so a failed assertion
    // there cannot leave the test process ignoring SIGTERM for the tests that follow.
    for (auto& [signo, old] : restore) ::sigaction(signo, &old, nullptr);
    ASSERT_TRUE(dead) << dead.error().to_string();
    ASSERT_TRUE(sleeper) << sleeper.error().to_string();
    // Closing the only read end makes the next write of `yes` raise SIGPIPE. Had the child
    // inherited the ignored signal, the write would fail with an error instead and no signal would
    // show in the status.
    dead->stdout_pipe().reset();
    auto yes_end = dead->wait();
    // SIGINT was both ignored and blocked when this child was started, so its death by that signal
    // covers both halves.
    ASSERT_TRUE(sleeper->signal(SIGINT));
    auto interrupted = sleeper->wait_for(10s);

    ASSERT_TRUE(yes_end) << yes_end.error().to_string();
    EXPECT_EQ(yes_end->signal, SIGPIPE);
    ASSERT_TRUE(interrupted && *interrupted) << "SIGINT did not end the child within 10 s";
    EXPECT_EQ((*interrupted)->signal, SIGINT);
    ASSERT_TRUE(r) << r.error().to_string();
    // The C library keeps the real-time signals below SIGRTMIN for itself,
    // and its spawn leaves them ignored.
    unsigned long long libc_own = 0;
    // In these masks bit signo - 1 stands for signal signo. With SIGRTMIN at 34, as in glibc,
    // signals 32 and 33 are left out by the mask 0x180000000.
    for (int signo = 32; signo < SIGRTMIN; ++signo) libc_own |= 1ull << (signo - 1);
    for (const std::string line : {"SigIgn:", "SigBlk:"}) {
        auto at = r->out.find(line);
        ASSERT_NE(at, std::string::npos) << r->out;
        EXPECT_EQ(std::stoull(r->out.substr(at + line.size()), nullptr, 16) & ~libc_own, 0u) << r->out;
    }
}

TEST(Child, DroppingItKillsTheGroupAndReaps) {
    pid_t pid = -1, grandchild = -1;
    {
        // `wait` keeps the shell alive, so the leader and its background sleep are both running
        // when `c` goes out of scope.
        auto c = Child::start(sh("sleep 60 & echo $!; wait"), {.out = Stdio::pipe()});
        ASSERT_TRUE(c) << c.error().to_string();
        pid = c->pid();
        // Reads one byte at a time up to the newline. The sleep holds the pipe open as well, so
        // reading to the end would take the full 60 s.
        std::string line;
        char ch;
        while (::read(c->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        grandchild = std::stoi(line);
    }
    // A zombie still answers signal 0, so ESRCH shows that the child was reaped and not merely
    // killed. The waitpid below confirms it with ECHILD.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the child is still there (a zombie?)";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The grandchild is reaped by whichever process inherited it, at its own pace, so its end is
    // polled for up to 5 s.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!gone(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(grandchild)) << "a process of the child's group outlived it";
}

TEST(Child, WaitsWithATimeoutAndTakesSignals) {
    auto c = Child::start({"sleep", "30"});
    ASSERT_TRUE(c) << c.error().to_string();
    // Two levels of answer: the outer result says whether the call worked, and the inner value
    // stays empty as long as the child is running.
    auto early = c->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    auto timed = c->wait_for(50ms);
    ASSERT_TRUE(timed);
    EXPECT_FALSE(*timed);
    ASSERT_TRUE(c->signal(SIGTERM));
    auto ended = c->wait_for(10s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGTERM);
    EXPECT_FALSE(c->running());
    // A second wait answers from what was reaped.
    auto again = c->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signal, SIGTERM);
}

TEST(Child, RoutesStreamsToFilesAndPipes) {
    vd_test::TempDir dir;
    vd_test::write_file(dir / "in", "from a file\n");
    // Both streams must share one file offset here. Two separate openings of the same file would
    // each start at 0 and overwrite one another.
    auto c = Child::start(sh("cat; echo to stderr >&2"),
                          {.in = Stdio::file(dir / "in"), .out = Stdio::file(dir / "out"), .err = Stdio::as_stdout()});
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(vd_test::read_file(dir / "out"), "from a file\nto stderr\n");

    auto appended = run_to_completion(sh("echo more"), {.out = Stdio::append(dir / "out"), .err = Stdio::null()});
    ASSERT_TRUE(appended);
    EXPECT_EQ(vd_test::read_file(dir / "out"), "from a file\nto stderr\nmore\n");

    auto cat = Child::start({"cat"}, {.in = Stdio::pipe(), .out = Stdio::pipe()});
    ASSERT_TRUE(cat) << cat.error().to_string();
    ASSERT_TRUE(virodada::sys::write_all(cat->stdin_pipe().get(), "through a pipe"));
    // cat ends only at the end of its input, so the write end has to be closed before reading to
    // the end, or both sides would wait for ever.
    cat->stdin_pipe().reset();
    auto echoed = virodada::sys::read_to_end(cat->stdout_pipe().get(), 1 << 20);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "through a pipe");
    EXPECT_TRUE(cat->wait()->success());
}

TEST(Child, AMissingProgramIsAnErrorValue) {
    // One name is a path and the other has to be searched for. For both, the failure must reach
    // the parent as an error from start, not as a child that exits with 127.
    for (const std::string program : {"/nonexistent/vd-program", "vd-no-such-program-on-path"}) {
        auto c = Child::start({program, "arg"});
        ASSERT_FALSE(c) << program;
        EXPECT_EQ(c.error().os_code(), ENOENT) << program;
        EXPECT_EQ(c.error().message(), "start " + program);
        auto r = run_to_completion({program});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code(), ENOENT);
    }
    // An empty argument list names no program to run and is refused as well.
    EXPECT_FALSE(Child::start({}));
}

// Starts `script` with both output pipes and collects it as `how` says.
Collected collected(const std::string& script, const CollectOptions& how) {
    auto c = Child::start(sh(script), {.out = Stdio::pipe(), .err = Stdio::pipe()});
    EXPECT_TRUE(c) << c.error().to_string();
    // A failed start or collection is recorded and then yields an empty result. Callers assert on
    // `status` before looking into it, so they stop there instead of reading an absent value.
    if (!c) return {};
    auto got = virodada::sys::collect(*c, how);
    EXPECT_TRUE(got) << script << ": " << got.error().to_string();
    return got ? std::move(*got) : Collected{};
}

bool gone_soon(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return gone(pid);
}

std::vector<pid_t> pids_in(const std::string& text) {
    // Reading stops at the first word that is not a number, so empty output gives an empty list.
    std::istringstream in(text);
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
}

TEST(Collect, ACapKeepsWhatFitsAndStopsTheRest) {
    // Stopped politely: a child deaf to SIGINT runs on, and what it still
    // writes is read and dropped rather than left to fill the pipe.
    struct Case {
        const char* script;
        size_t out_cap, err_cap;
        std::string out, err;
        bool out_over, err_over;
        int signal;  // 0: exited 0
    };
    // Filling a cap exactly is not going over it: "12345" with a cap of 5 ends normally, while the
    // sixth byte of "123456" sets `out_over` and brings SIGINT. `exec` replaces the shell with the
    // sleep, so the reported signal is that of the process that was stopped.
    const Case cases[] = {
        {"printf 12345; printf abc >&2", 5, 3, "12345", "abc", false, false, 0},
        {"printf 123456; exec sleep 60", 5, 100, "12345", "", true, false, SIGINT},
        {"printf abcd >&2; exec sleep 60", 100, 3, "", "abc", false, true, SIGINT},
        {"trap '' INT; printf 12; head -c 3000000 /dev/zero", 2, 100, "12", "", true, false, 0},
    };
    for (const auto& c : cases) {
        // The 60 s grace outlasts what the scripts need after SIGINT, so no case is settled by
        // SIGKILL.
        auto got = collected(c.script, {.out = {.cap = c.out_cap}, .err = {.cap = c.err_cap}, .grace = 60s});
        EXPECT_EQ(got.out, c.out) << c.script;
        EXPECT_EQ(got.err, c.err) << c.script;
        EXPECT_EQ(got.out_over, c.out_over) << c.script;
        EXPECT_EQ(got.err_over, c.err_over) << c.script;
        EXPECT_EQ(got.stopped, c.out_over || c.err_over ? Stopped::cap : Stopped::no) << c.script;
        ASSERT_TRUE(got.status) << c.script;
        EXPECT_EQ(got.status->signal, c.signal) << c.script;
        if (!c.signal) {
            EXPECT_TRUE(got.status->success()) << c.script;
        }
    }

    // A sink that wants no more is not called again.
    int pieces = 0;
    // The sink returns false on its first call because `pieces` is then 1. The trap keeps the
    // script alive past the stop, and the pause makes "two" a later piece, which must be read
    // without reaching the sink.
    auto refused = collected("trap '' INT; echo one; sleep 0.2; echo two",
                             {.out = {.sink = [&](std::string_view) { return ++pieces == 0; }}, .grace = 60s});
    EXPECT_EQ(pieces, 1);
    EXPECT_EQ(refused.stopped, Stopped::refused);
    EXPECT_EQ(refused.out, "") << "what a sink takes is not kept";
    ASSERT_TRUE(refused.status);
    EXPECT_TRUE(refused.status->success());
}

TEST(Collect, CancelAndDeadlineStopTheWholeGroup) {
    // The sink raises the flag once the child and its own child are running.
    std::atomic<bool> cancel{false};
    std::string seen;
    auto cancelled = collected("sleep 60 & echo $!; echo ready; wait",
                               {.out = {.sink =
                                            [&](std::string_view piece) {
                                                seen += piece;
                                                // Output may arrive split at any byte, so the check
                                                // looks at the text gathered so far and not at the
                                                // current piece.
                                                if (seen.ends_with("ready\n")) cancel = true;
                                                return true;
                                            }},
                                .cancel = &cancel});
    EXPECT_EQ(cancelled.stopped, Stopped::cancelled);
    ASSERT_TRUE(cancelled.status);
    // No grace was given, so the kill comes without a SIGINT first; the shell has no trap and
    // would have ended on that signal instead.
    EXPECT_EQ(cancelled.status->signal, SIGKILL);
    ASSERT_EQ(pids_in(seen).size(), 1u) << seen;
    EXPECT_TRUE(gone_soon(pids_in(seen)[0])) << "the child's own child outlived the cancel";

    auto late = collected("sleep 60 & echo $!; wait", {.deadline = std::chrono::steady_clock::now() + 300ms});
    EXPECT_EQ(late.stopped, Stopped::deadline);
    ASSERT_TRUE(late.status);
    EXPECT_EQ(late.status->signal, SIGKILL);
    ASSERT_EQ(pids_in(late.out).size(), 1u) << late.out;
    EXPECT_TRUE(gone_soon(pids_in(late.out)[0]));

    // With a grace the group is asked first: a child that ends on SIGINT ends
    // its own way, one that ignores it is killed once the grace has passed.
    const std::string loop = "echo ready; while :; do sleep 0.05; done";
    struct Case {
        std::string script;
        int code, signal;
    };
    for (const Case& c : {Case{"trap 'exit 7' INT; " + loop, 7, 0}, Case{"trap '' INT; " + loop, -1, SIGKILL}}) {
        const auto start = std::chrono::steady_clock::now();
        // The first piece can only be "ready", printed after the trap was set, so refusing it
        // cannot stop the script too early.
        auto got = collected(c.script, {.out = {.sink = [](std::string_view) { return false; }}, .grace = 300ms});
        EXPECT_EQ(got.stopped, Stopped::refused) << c.script;
        ASSERT_TRUE(got.status) << c.script;
        EXPECT_EQ(got.status->code, c.code) << c.script;
        EXPECT_EQ(got.status->signal, c.signal) << c.script;
        if (c.signal) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "killed before the grace";
        }
    }
}

TEST(Collect, AChildThatClosesItsOutputButRunsOn) {
    struct Case {
        const char* script;
        std::optional<std::chrono::milliseconds> linger;
        Stopped stopped;
    };
    const Case cases[] = {
        // Waits for the deadline unless told how long it may linger.
        {"exec >&- 2>&-; exec sleep 60", std::nullopt, Stopped::deadline},
        {"exec >&- 2>&-; exec sleep 60", 100ms, Stopped::no},
        // Standard output alone decides: standard error may stay open.
        {"exec >&-; exec sleep 60", 100ms, Stopped::no},
    };
    for (const auto& c : cases) {
        // An end brought about by `linger` is not reported as a stop: `stopped` stays `no`
        // although the status shows SIGKILL. Only the first case, which sets no limit, runs into
        // the 1 s deadline.
        auto got = collected(c.script, {.deadline = std::chrono::steady_clock::now() + 1s, .linger = c.linger});
        EXPECT_EQ(got.stopped, c.stopped) << c.script;
        ASSERT_TRUE(got.status) << c.script;
        EXPECT_EQ(got.status->signal, SIGKILL) << c.script;
    }
}

TEST(Collect, WhatAnEndedLeaderLeavesBehind) {
    // Left behind holding the pipes and deaf to SIGINT: stopped at once when
    // lingering is bounded, else at the deadline; either way the leader's own
    // exit code is the run's.
    for (auto linger : {std::optional(0ms), std::optional<std::chrono::milliseconds>()}) {
        vd_test::TempDir dir;
        const std::string ready = (dir / "ready").string();
        // The leader exits only after the ready file appears, so by then the leftover process
        // surely ignores SIGINT and has to be killed after the 200 ms grace.
        auto got = collected("(trap '' INT; touch " + ready + "; exec sleep 60) & echo $!; while [ ! -e " + ready +
                                 " ]; do sleep 0.01; done; exit 3",
                             {.deadline = std::chrono::steady_clock::now() + 1s, .grace = 200ms, .linger = linger});
        EXPECT_EQ(got.stopped, linger ? Stopped::no : Stopped::deadline);
        ASSERT_TRUE(got.status);
        EXPECT_EQ(got.status->code, 3);
        ASSERT_EQ(pids_in(got.out).size(), 1u) << got.out;
        EXPECT_TRUE(gone_soon(pids_in(got.out)[0]));
    }

    // Not holding the pipes: ended with the group only when asked.
    for (bool end_group : {true, false}) {
        // The sleep writes to /dev/null, so both pipes end with the shell and collecting finishes
        // while the sleep still runs.
        auto got = collected("sleep 60 >/dev/null 2>&1 & echo $!", {.end_group = end_group});
        ASSERT_TRUE(got.status);
        EXPECT_TRUE(got.status->success());
        ASSERT_EQ(pids_in(got.out).size(), 1u) << got.out;
        // When the group is left alone this process survives the run, and the test has to kill it
        // itself.
        const pid_t left = pids_in(got.out)[0];
        if (end_group) {
            EXPECT_TRUE(gone_soon(left));
        } else {
            EXPECT_FALSE(gone(left)) << "a process the run was not asked to end is gone";
            ::kill(left, SIGKILL);
        }
    }
}

TEST(Collect, PipesHeldOutsideTheGroupAreLetGoAfterTheKill) {
    const auto start = std::chrono::steady_clock::now();
    // setsid moves the inner shell to a session and group of its own, out of reach of the group
    // kill, while it still holds both pipes. `exec` keeps the pid printed by `$$` for the sleep.
    auto got = collected("setsid sh -c 'echo $$; exec sleep 60' & wait",
                         {.deadline = std::chrono::steady_clock::now() + 300ms});
    EXPECT_TRUE(got.held_open);
    EXPECT_EQ(got.stopped, Stopped::deadline);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.status->signal, SIGKILL);
    // The deadline passes after 300 ms, so a full second shows that the pipes were given more time
    // after the kill before being let go.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "let go before a second had passed";
    for (pid_t pid : pids_in(got.out)) ::kill(pid, SIGKILL);
    EXPECT_EQ(pids_in(got.out).size(), 1u) << got.out;
}

TEST(Collect, AChildReapedElsewhereIsNeitherSignalledNorWaitedFor) {
    auto c = Child::start(sh("exit 4"), {.out = Stdio::pipe()});
    ASSERT_TRUE(c) << c.error().to_string();
    int status = 0;
    // Reaps the child without telling `c`. From here on the kernel may give the pid to an
    // unrelated process, so the collect below must not signal it, even though `end_group` asks for
    // that.
    ASSERT_EQ(::waitpid(c->pid(), &status, 0), c->pid());
    auto got = virodada::sys::collect(*c, {.end_group = true});
    ASSERT_TRUE(got) << got.error().to_string();
    // The exit code 4 was handed to the waitpid above and cannot be fetched twice, so the run
    // succeeds with no status.
    EXPECT_FALSE(got->status);
    EXPECT_FALSE(c->running());
    EXPECT_EQ(c->has_ended().error().os_code(), ECHILD);
}

}  // namespace

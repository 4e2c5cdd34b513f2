#pragma once
// The one way a program of ours starts another: posix_spawn with an argument
// vector (never a shell), the child in a process group of its own, only the
// descriptors it is given (ours are close-on-exec, and any other is closed in
// the child), SIGPIPE back to its default and an empty signal mask. `Child` owns the process: dropping
// it kills the group and reaps it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sys/sys.hpp"

namespace virodada::sys {

// Where one standard stream of the child goes.
struct Stdio {
    enum class Kind {
        unset,      // inherit for Child::start; captured by run_to_completion
        inherit,    // the parent's own stream
        null,       // /dev/null
        file,       // `path`: read for stdin; created or truncated (0600) for output
        append,     // `path`, created (0600) or appended to; output only
        pipe,       // a pipe whose other end the parent holds
        as_stdout,  // stderr only: wherever stdout goes
    };
    Kind kind = Kind::unset;
    fs::path path;

    static Stdio inherit() { return {Kind::inherit, {}}; }
    static Stdio null() { return {Kind::null, {}}; }
    static Stdio file(fs::path p) { return {Kind::file, std::move(p)}; }
    static Stdio append(fs::path p) { return {Kind::append, std::move(p)}; }
    static Stdio pipe() { return {Kind::pipe, {}}; }
    static Stdio as_stdout() { return {Kind::as_stdout, {}}; }
};

// One change to the environment the child starts with: `value` set replaces
// or adds the variable, nullopt removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// A descriptor of the parent the child gets as number `child_fd` (3 and up).
struct PassFd {
    int parent_fd = -1;
    int child_fd = -1;
};

struct SpawnOptions {
    Stdio in, out, err;
    std::vector<EnvChange> env;
    std::vector<PassFd> fds;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    int code = -1;   // valid when signal == 0
    int signal = 0;  // the terminating signal, or 0
    double cpu_seconds = 0;  // user and system time the child used
    uint64_t peak_rss_kib = 0;  // the child's largest resident size

    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // The shell's convention: the code, or 128 + the signal.
    int shell_code() const { return signal ? 128 + signal : code; }
};

class Child {
public:
    // Starts argv[0] (looked up on the parent's PATH when it holds no '/').
    // Fails with the system's code and the context "start <program>".
    static Result<Child> start(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the whole process group with SIGKILL and reaps the child, unless
    // it was reaped already.
    ~Child();

    pid_t pid() const { return pid_; }
    // Started, not yet reaped and not disowned.
    bool running() const { return pid_ > 0 && !status_ && !disowned_; }

    // The parent's ends of the pipes asked for; invalid otherwise. Reset one
    // to close it (stdin: the child reads end of file).
    Fd& stdin_pipe() { return in_; }
    Fd& stdout_pipe() { return out_; }
    Fd& stderr_pipe() { return err_; }

    Result<void> signal(int sig);
    // The child and everything it started in its group.
    Result<void> signal_group(int sig);

    Result<ExitStatus> wait();
    // The status when the child has ended, nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // As try_wait, waiting up to `timeout` for the end.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // Whether the child has ended, without reaping it: until it is reaped its
    // pid, and so its group id, stay ours, and what it left behind in its
    // group can still be signalled. A child someone else reaped is disowned
    // and gives ECHILD.
    Result<bool> has_ended();

    // SIGKILL to the group, then reaps; nothing when already reaped.
    void kill_and_reap();
    // The child was reaped by someone else, so its pid and group id may
    // already name another process: nothing is sent or waited for again.
    void disown() { disowned_ = true; }

private:
    Result<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
    bool disowned_ = false;
    Fd in_, out_, err_;
};

// Sends `sig` to the process with this id (one not started as a Child).
Result<void> send_signal(int pid, int sig);

// Starts a program and waits for its end; its streams are as `options` say
// (inherited when unset).
Result<ExitStatus> run_and_wait(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Reads the child's stdout and stderr pipes (those it has) to their end at
// once, then waits for it.
Result<Output> collect(Child& child);

// How `collect` takes one of the child's output pipes.
struct Capture {
    // Bytes taken; more stops the run. What follows is read and dropped, so
    // the child is never left blocked on a full pipe.
    size_t cap = std::numeric_limits<size_t>::max();
    // Set: each piece read goes here instead of being kept; false stops the
    // run the same way.
    std::function<bool(std::string_view)> sink;
};

struct CollectOptions {
    Capture out, err;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* cancel = nullptr;
    // A run is stopped with SIGINT to the group and SIGKILL once `grace` has
    // passed; zero sends SIGKILL at once. Pipes still open `grace` (at least
    // a second) after the SIGKILL are held by something outside the group,
    // and are let go.
    std::chrono::milliseconds grace{0};
    // Set: a child that closed its standard output but runs on is killed
    // after `linger`, and once the leader has ended, whatever of its group
    // still holds a pipe is stopped. Unset: both wait for the deadline.
    std::optional<std::chrono::milliseconds> linger;
    // Once the leader has ended, SIGKILL what it left behind in its group.
    bool end_group = false;
};

// Why a run was stopped before it ended by itself: the first reason.
enum class Stopped { no, cancelled, deadline, cap, refused };

struct Collected {
    std::optional<ExitStatus> status;  // nullopt: someone else reaped the child
    std::string out, err;              // what each pipe without a sink gave
    Stopped stopped = Stopped::no;
    bool out_over = false, err_over = false;  // the pipe passed its cap
    bool held_open = false;                   // let go after the kill
};

// Reads the child's pipes as the output arrives, until its leader has ended
// and its pipes are closed, stopping it as `how` says; then reaps it. The
// group is never signalled once the leader has been reaped.
Result<Collected> collect(Child& child, const CollectOptions& how);

// Runs a program to its end and collects what it wrote. Standard output and
// standard error not set in `options` are captured (both read at once, so
// neither pipe fills up); stdin not set reads /dev/null.
Result<Output> run_to_completion(const std::vector<std::string>& argv, SpawnOptions options = {});

}  // namespace virodada::sys

/*
 * Starts programs with posix_spawn, follows each until it is reaped, and gathers what it writes.
 * `Child::start` turns the options into file actions and attributes, and keeps the parent's pipe
 * ends and the pid in the `Child` it returns. The exit status is obtained in `reap`, which stores
 * it, so later waits return the stored value and the signalling methods refuse to act. `collect`
 * drives a started child from one poll loop that reads both pipes, escalates from SIGINT to
 * SIGKILL and reaps at the end. Signals to the group have to come before the reap, because the pid
 * may be reused afterwards.
 */
#include "base/sys/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace virodada::sys {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};
// The actions run in the child in the order they were added; `Child::start` relies on that order.
struct FileActions {
    posix_spawn_file_actions_t a;
    FileActions() { posix_spawn_file_actions_init(&a); }
    ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

// Entries named in `changes` are left out of the copy first and the set ones appended after, so a
// replaced variable does not appear twice. With A=0, B=2, C=3 in the parent and the changes A=1
// and B removed, the child gets C=3, A=1.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        // An entry without '=' counts as all name, since find gives npos and substr then takes the
        // whole.
        std::string_view name = entry.substr(0, entry.find('='));
        bool changed = std::any_of(changes.begin(), changes.end(), [&](const EnvChange& c) { return c.name == name; });
        if (!changed) out.emplace_back(entry);
    }
    for (const auto& c : changes) {
        if (c.value) out.push_back(c.name + "=" + *c.value);
    }
    return out;
}

// The null-terminated array that exec expects. The pointers lead into `strings`, which must
// outlive the result and stay unmodified while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Returns the child's end and leaves the parent's in `parent_end`. Both are close-on-exec, so
// another program started meanwhile does not inherit an end and hold the pipe open past its time.
Result<Fd> make_pipe(Fd& parent_end, bool child_reads) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return fail_errno(errno);
    Fd read_end(p[0]), write_end(p[1]);
    if (child_reads) {
        parent_end = std::move(write_end);
        return read_end;
    }
    parent_end = std::move(read_end);
    return write_end;
}

// The descriptor the child's stream `target` is dup'ed from, or an invalid
// Fd when the stream is inherited (or follows stdout).
Result<Fd> stream_source(const Stdio& s, int target, Fd& parent_end) {
    // Only stream 0 is read by the child; this picks both the open mode and which end of a pipe
    // the child gets.
    const bool input = target == 0;
    switch (s.kind) {
        case Stdio::Kind::unset:
        case Stdio::Kind::inherit:
        case Stdio::Kind::as_stdout:
            return Fd();
        case Stdio::Kind::null:
            return TRY_CTX(open("/dev/null", input ? O_RDONLY : O_WRONLY), "open /dev/null");
        case Stdio::Kind::file:
            // The conditional binds more loosely than `|`, so the create and truncate flags belong
            // to the output case alone.
            return TRY_CTX(open(s.path, input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600), "open {}",
                           s.path.string());
        case Stdio::Kind::append:
            return TRY_CTX(open(s.path, O_WRONLY | O_CREAT | O_APPEND, 0600), "open {}", s.path.string());
        case Stdio::Kind::pipe:
            return TRY_CTX(make_pipe(parent_end, input), "make a pipe");
    }
    return Fd();
}

// For a child killed by a signal `code` keeps its -1. Processor time adds user and system time: 1
// s 500000 us and 0 s 250000 us give 1 + 750000 / 1e6 = 1.75.
ExitStatus decode(int status, const rusage& ru) {
    ExitStatus s;
    if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    } else {
        s.code = WEXITSTATUS(status);
    }
    s.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    s.peak_rss_kib = uint64_t(ru.ru_maxrss);
    return s;
}

}  // namespace

Result<Child> Child::start(const std::vector<std::string>& argv, const SpawnOptions& o) {
    const std::string program = argv.empty() ? std::string() : argv[0];
    // The work sits in a lambda so that every early failure leaves through one place, where the
    // context is added.
    auto started = [&]() -> Result<Child> {
        if (argv.empty()) return fail("no program given");
        for (const auto& a : argv) {
            // Arguments are passed as C strings, so the child would see such an argument cut off
            // at the NUL.
            if (a.find('\0') != std::string::npos) return fail("argument contains a NUL byte");
        }
        // Writable copies, because posix_spawn takes char* arrays; they must live until the spawn
        // call below.
        std::vector<std::string> args = argv;
        std::vector<std::string> env = child_environment(o.env);
        std::vector<char*> argp = pointers(args), envp = pointers(env);

        // What the child gets is first lifted above every number it is given,
        // so one dup2 cannot overwrite the source of another; the copies stay
        // close-on-exec and the dup2 into place clears the flag on the target.
        int lowest = 3;
        // One above the highest number given to the child. With descriptors for 3 and 7 it is 8,
        // and the loop below closes 4, 5 and 6; with none it is 3 and that loop does nothing.
        for (const auto& p : o.fds) lowest = std::max(lowest, p.child_fd + 1);
        std::vector<Fd> lifted;
        FileActions actions;
        // A descriptor someone opened without O_CLOEXEC must not reach the
        // child either: every number it is not given is closed.
        for (int fd = 3; fd < lowest; ++fd) {
            bool given = std::any_of(o.fds.begin(), o.fds.end(), [&](const PassFd& p) { return p.child_fd == fd; });
            if (!given) {
                if (int rc = posix_spawn_file_actions_addclose(&actions.a, fd)) return fail_errno(rc);
            }
        }
        auto pass = [&](int fd, int target) -> Result<void> {
            // Gives the first free number at or above `lowest`. `lifted` holds the copy until
            // after the spawn, so the descriptor it was made from is no longer needed.
            int high = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
            if (high < 0) return fail_errno(errno);
            lifted.emplace_back(high);
            if (int rc = posix_spawn_file_actions_adddup2(&actions.a, high, target)) return fail_errno(rc);
            return {};
        };
        Child c;
        // Pipe ends go straight into `c`, so a failure further down drops them along with it. Its
        // pid is still -1 then, and its destructor signals nothing.
        Fd* ends[3] = {&c.in_, &c.out_, &c.err_};
        const Stdio* streams[3] = {&o.in, &o.out, &o.err};
        for (int target = 0; target < 3; ++target) {
            Fd source = TRY(stream_source(*streams[target], target, *ends[target]));
            if (source.valid()) TRY(pass(source.get(), target));
        }
        // Added after the loop, when descriptor 1 already leads to its final place, so stderr
        // follows stdout whether that is a file, a pipe or the inherited stream.
        if (o.err.kind == Stdio::Kind::as_stdout) {
            if (int rc = posix_spawn_file_actions_adddup2(&actions.a, 1, 2)) return fail_errno(rc);
        }
        for (const auto& p : o.fds) {
            if (p.child_fd < 3) return fail("a passed descriptor must go to 3 or above");
            TRY(pass(p.parent_fd, p.child_fd));
        }

        // Has to be the last action: the lifted copies are at `lowest` and above, and the dup2
        // actions before it still read from them.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, lowest)) return fail_errno(rc);

        // The child starts as a program run from a clean shell would: every
        // signal at its default and none blocked, whatever this process (or
        // the shell that started it, as for a background job's SIGINT) set
        // to be ignored or blocked.
        SpawnAttr attr;
        sigset_t defaults, mask;
        sigfillset(&defaults);
        sigemptyset(&mask);
        // The attributes set below take effect only for the flags named here. Process group 0
        // means a new group whose id is the child's own pid, which is what lets `kill(-pid_)`
        // reach the whole group.
        posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attr.a, 0);
        posix_spawnattr_setsigdefault(&attr.a, &defaults);
        posix_spawnattr_setsigmask(&attr.a, &mask);

        pid_t pid = -1;
        // The posix_spawn family returns the error number instead of setting errno, hence `rc` in
        // the failure.
        if (int rc = ::posix_spawnp(&pid, argp[0], &actions.a, &attr.a, argp.data(), envp.data())) {
            return fail_errno(rc);
        }
        c.pid_ = pid;
        return c;
    }();
    if (!started) started.error().add_context("start " + program);
    return started;
}

// The source is left with pid -1, so its destructor neither kills nor reaps the child that moved
// away.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      disowned_(std::exchange(o.disowned_, false)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// The child held so far is killed and reaped before its pid is overwritten. Without the
// self-assignment check, moving an object onto itself would kill its own child.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        kill_and_reap();
        pid_ = std::exchange(o.pid_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
        disowned_ = std::exchange(o.disowned_, false);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

// The kill comes first so that the blocking reap does not wait for a child that would run on, and
// because the group id is ours only until the reap.
void Child::kill_and_reap() {
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    (void)reap(true);
}

Result<void> Child::signal(int sig) {
    // Also keeps the initial pid of -1 away from kill, where it would address every process this
    // one may signal.
    if (!running()) return fail_errno(ESRCH);
    if (::kill(pid_, sig) < 0) return fail_errno(errno);
    return {};
}

Result<void> Child::signal_group(int sig) {
    if (!running()) return fail_errno(ESRCH);
    if (::kill(-pid_, sig) < 0) return fail_errno(errno);
    return {};
}

// A child can be waited for successfully only once, so the stored status is looked at first.
// `wait4` is used because it also returns the resource usage that `decode` reads.
Result<std::optional<ExitStatus>> Child::reap(bool block) {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    if (disowned_) return fail_errno(ECHILD);
    int status = 0;
    rusage ru{};
    pid_t r;
    do {
        r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail_errno(errno);
    // Zero comes back only under WNOHANG: the child exists but has not ended.
    if (r == 0) return std::nullopt;
    status_ = decode(status, ru);
    return status_;
}

Result<ExitStatus> Child::wait() {
    auto r = TRY(reap(true));
    // A blocking reap that succeeds always holds a status, so the dereference has a value.
    return *r;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

Result<bool> Child::has_ended() {
    if (status_) return true;
    if (pid_ <= 0) return fail("no child process");
    if (disowned_) return fail_errno(ECHILD);
    for (;;) {
        // Zeroed beforehand because, with WNOHANG and nothing ended, waitid succeeds too and
        // `si_pid` 0 is what tells the two apart.
        siginfo_t info{};
        // WNOWAIT leaves an ended child waitable, so its group id stays ours.
        if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
        if (errno == EINTR) continue;
        // From here on `running` is false, so no later signal can hit a process that took over the
        // pid.
        if (errno == ECHILD) disowned_ = true;
        return fail_errno(errno);
    }
}

// Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms. The reap comes before the clock check, so a
// zero timeout still looks once; the end of the wait can overshoot by about one pause.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto r = TRY(reap(false));
        if (r || std::chrono::steady_clock::now() >= until) return r;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

Result<ExitStatus> run_and_wait(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Child child = TRY(Child::start(argv, options));
    return TRY_CTX(child.wait(), "wait for {}", argv[0]);
}

Result<Output> run_to_completion(const std::vector<std::string>& argv, SpawnOptions options) {
    if (options.in.kind == Stdio::Kind::unset) options.in = Stdio::null();
    if (options.out.kind == Stdio::Kind::unset) options.out = Stdio::pipe();
    if (options.err.kind == Stdio::Kind::unset) options.err = Stdio::pipe();
    Child child = TRY(Child::start(argv, options));
    return collect(child);
}

Result<Output> collect(Child& child) {
    auto got = TRY(collect(child, CollectOptions{}));
    // The other overload treats a child reaped elsewhere as a result without a status; here there
    // is no status to hand out, so it becomes an error.
    if (!got.status) {
        return std::unexpected(Error::from_errno(ECHILD).add_context(fmt::format("wait for process {}", child.pid())));
    }
    return Output{*got.status, std::move(got.out), std::move(got.err)};
}

// Each pass checks the reasons to stop, looks whether the leader has ended, escalates signals that
// are due, then polls and reads. Pipes closed at end of file drop out of the poll, and the loop
// goes on for the rest.
Result<Collected> collect(Child& child, const CollectOptions& how) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // How often a run with something timed to watch looks again: the cancel
    // flag and the leader's end cannot wake a poll.
    constexpr milliseconds kTick(20);
    constexpr milliseconds kHeldOpen(1000);

    const std::string program = std::to_string(child.pid());
    auto failed = [&](Error e) { return std::unexpected(std::move(e).add_context("read the output of process " + program)); };
    Collected got;
    struct Pipe {
        Fd* fd;
        const Capture* capture;
        std::string* kept;
        bool* over;
        size_t taken = 0;
        bool dropping = false;
    };
    Pipe pipes[2] = {{&child.stdout_pipe(), &how.out, &got.out, &got.out_over},
                     {&child.stderr_pipe(), &how.err, &got.err, &got.err_over}};
    std::optional<Clock::time_point> stop_sent, killed, ended, out_closed;
    // Filling `stop_sent` as well keeps a later `stop_group` from sending SIGINT after the
    // SIGKILL.
    auto kill = [&](Clock::time_point now) {
        if (killed) return;
        (void)child.signal_group(SIGKILL);
        killed = now;
        if (!stop_sent) stop_sent = now;
    };
    auto stop_group = [&](Clock::time_point now) {
        if (stop_sent) return;
        if (how.grace.count() == 0) return kill(now);
        (void)child.signal_group(SIGINT);
        stop_sent = now;
    };
    // Keeps the first reason. The linger rules call `stop_group` and `kill` directly, so they
    // leave `stopped` unchanged.
    auto stop = [&](Stopped why, Clock::time_point now) {
        if (got.stopped == Stopped::no) got.stopped = why;
        stop_group(now);
    };
    auto take = [&](Pipe& p, std::string_view piece, Clock::time_point now) {
        if (p.dropping) return;
        // Compares with the room left, which cannot wrap since `taken` never passes `cap`. With
        // cap 10, 8 taken and a piece of 5, the room is 2: two bytes are kept and the run is over.
        // A piece that exactly fills the cap is not.
        const bool over = piece.size() > p.capture->cap - p.taken;
        if (over) piece = piece.substr(0, p.capture->cap - p.taken);
        p.taken += piece.size();
        bool wanted = true;
        if (p.capture->sink) {
            wanted = p.capture->sink(piece);
        } else {
            p.kept->append(piece);
        }
        if (over || !wanted) {
            // The pipe stays in the poll loop and is still drained; only its bytes are discarded
            // from now on.
            p.dropping = true;
            *p.over = over;
            stop(over ? Stopped::cap : Stopped::refused, now);
        }
    };

    char buf[16384];
    for (;;) {
        const auto now = Clock::now();
        if (how.cancel && how.cancel->load()) stop(Stopped::cancelled, now);
        if (how.deadline && now >= *how.deadline) stop(Stopped::deadline, now);
        if (!ended) {
            auto has = child.has_ended();
            if (!has && has.error().os_code() == ECHILD) return got;  // reaped elsewhere: nothing more is ours
            if (!has) return std::unexpected(std::move(has).error().add_context("watch process " + program));
            if (*has) ended = now;
        }
        const bool open = pipes[0].fd->valid() || pipes[1].fd->valid();
        if (ended && !open) break;
        if (how.linger) {
            // A pipe is still open here, or the loop would have ended above, so some other process
            // holds it.
            if (ended) stop_group(now);
            if (!ended && out_closed && now - *out_closed >= *how.linger) kill(now);
        }
        if (stop_sent && !killed && now - *stop_sent >= how.grace) kill(now);
        // With a grace of 200 ms the wait after the kill is 1000 ms, with 3000 ms it is 3000 ms.
        if (killed && open && now - *killed >= std::max(milliseconds(how.grace), kHeldOpen)) {
            for (auto& p : pipes) p.fd->reset();
            got.held_open = true;
            continue;
        }
        // Nothing timed to watch: the pipes' end is the only event, and then
        // the wait for the leader blocks.
        const bool timed = how.cancel || how.deadline || how.linger || stop_sent;
        if (!open && !timed) break;

        pollfd fds[2];
        Pipe* which[2];
        nfds_t n = 0;
        for (auto& p : pipes) {
            if (!p.fd->valid()) continue;
            fds[n] = {p.fd->get(), POLLIN, 0};
            // Maps a poll slot back to its pipe, since a closed stdout puts stderr in slot 0.
            which[n++] = &p;
        }
        int timeout = -1;
        if (timed) {
            auto left = kTick;
            if (how.deadline && !stop_sent) {
                // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning on a zero
                // timeout until the deadline.
                left = std::min(left, std::chrono::ceil<milliseconds>(*how.deadline - now));
            }
            timeout = int(std::max(left, milliseconds(0)).count());
        }
        if (::poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            return failed(Error::from_errno(errno));
        }
        const auto read_at = Clock::now();
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up can be reported without POLLIN; the read then returns 0 and closes the
            // pipe.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto n_read = read(fds[i].fd, std::as_writable_bytes(std::span(buf)));
            if (!n_read) return failed(std::move(n_read).error());
            if (*n_read == 0) {
                which[i]->fd->reset();
                if (which[i] == &pipes[0]) out_closed = read_at;
            } else {
                take(*which[i], std::string_view(buf, *n_read), read_at);
            }
        }
    }
    // Must precede the wait: once the leader is reaped, `signal_group` refuses with ESRCH.
    if (how.end_group) (void)child.signal_group(SIGKILL);
    got.status = TRY_CTX(child.wait(), "wait for process {}", program);
    return got;
}

Result<void> send_signal(int pid, int sig) {
    // To kill, 0 and negative numbers mean process groups or every process, not a single one.
    if (pid <= 0) return fail("no such process");
    if (::kill(pid, sig) != 0) return fail_errno(errno);
    return {};
}

}  // namespace virodada::sys

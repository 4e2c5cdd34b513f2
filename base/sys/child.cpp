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

extern char** environ;

namespace virodada::sys {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};
struct FileActions {
    posix_spawn_file_actions_t a;
    FileActions() { posix_spawn_file_actions_init(&a); }
    ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('='));
        bool changed = std::any_of(changes.begin(), changes.end(), [&](const EnvChange& c) { return c.name == name; });
        if (!changed) out.emplace_back(entry);
    }
    for (const auto& c : changes) {
        if (c.value) out.push_back(c.name + "=" + *c.value);
    }
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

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
    const bool input = target == 0;
    switch (s.kind) {
        case Stdio::Kind::unset:
        case Stdio::Kind::inherit:
        case Stdio::Kind::as_stdout:
            return Fd();
        case Stdio::Kind::null:
            return TRY_CTX(open("/dev/null", input ? O_RDONLY : O_WRONLY), "open /dev/null");
        case Stdio::Kind::file:
            return TRY_CTX(open(s.path, input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600), "open {}",
                           s.path.string());
        case Stdio::Kind::append:
            return TRY_CTX(open(s.path, O_WRONLY | O_CREAT | O_APPEND, 0600), "open {}", s.path.string());
        case Stdio::Kind::pipe:
            return TRY_CTX(make_pipe(parent_end, input), "make a pipe");
    }
    return Fd();
}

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
    auto started = [&]() -> Result<Child> {
        if (argv.empty()) return fail("no program given");
        for (const auto& a : argv) {
            if (a.find('\0') != std::string::npos) return fail("argument contains a NUL byte");
        }
        std::vector<std::string> args = argv;
        std::vector<std::string> env = child_environment(o.env);
        std::vector<char*> argp = pointers(args), envp = pointers(env);

        // What the child gets is first lifted above every number it is given,
        // so one dup2 cannot overwrite the source of another; the copies stay
        // close-on-exec and the dup2 into place clears the flag on the target.
        int lowest = 3;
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
            int high = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
            if (high < 0) return fail_errno(errno);
            lifted.emplace_back(high);
            if (int rc = posix_spawn_file_actions_adddup2(&actions.a, high, target)) return fail_errno(rc);
            return {};
        };
        Child c;
        Fd* ends[3] = {&c.in_, &c.out_, &c.err_};
        const Stdio* streams[3] = {&o.in, &o.out, &o.err};
        for (int target = 0; target < 3; ++target) {
            Fd source = TRY(stream_source(*streams[target], target, *ends[target]));
            if (source.valid()) TRY(pass(source.get(), target));
        }
        if (o.err.kind == Stdio::Kind::as_stdout) {
            if (int rc = posix_spawn_file_actions_adddup2(&actions.a, 1, 2)) return fail_errno(rc);
        }
        for (const auto& p : o.fds) {
            if (p.child_fd < 3) return fail("a passed descriptor must go to 3 or above");
            TRY(pass(p.parent_fd, p.child_fd));
        }

        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.a, lowest)) return fail_errno(rc);

        SpawnAttr attr;
        sigset_t defaults, mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&mask);
        posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attr.a, 0);
        posix_spawnattr_setsigdefault(&attr.a, &defaults);
        posix_spawnattr_setsigmask(&attr.a, &mask);

        pid_t pid = -1;
        if (int rc = ::posix_spawnp(&pid, argp[0], &actions.a, &attr.a, argp.data(), envp.data())) {
            return fail_errno(rc);
        }
        c.pid_ = pid;
        return c;
    }();
    if (!started) started.error().add_context("start " + program);
    return started;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      disowned_(std::exchange(o.disowned_, false)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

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

void Child::kill_and_reap() {
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    (void)reap(true);
}

Result<void> Child::signal(int sig) {
    if (!running()) return fail_errno(ESRCH);
    if (::kill(pid_, sig) < 0) return fail_errno(errno);
    return {};
}

Result<void> Child::signal_group(int sig) {
    if (!running()) return fail_errno(ESRCH);
    if (::kill(-pid_, sig) < 0) return fail_errno(errno);
    return {};
}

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
    if (r == 0) return std::nullopt;
    status_ = decode(status, ru);
    return status_;
}

Result<ExitStatus> Child::wait() {
    auto r = TRY(reap(true));
    return *r;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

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
    const std::string program = std::to_string(child.pid());
    Output result;
    struct Stream {
        Fd* fd;
        std::string* text;
    };
    Stream streams[2] = {{&child.stdout_pipe(), &result.out}, {&child.stderr_pipe(), &result.err}};
    char buf[16384];
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        Stream* which[2];
        for (auto& s : streams) {
            if (!s.fd->valid()) continue;
            fds[n] = {s.fd->get(), POLLIN, 0};
            which[n++] = &s;
        }
        if (n == 0) break;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno).add_context("read the output of process " + program));
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto got = read(fds[i].fd, std::as_writable_bytes(std::span(buf)));
            if (!got) {
                return std::unexpected(std::move(got).error().add_context("read the output of process " + program));
            }
            if (*got == 0) {
                which[i]->fd->reset();
            } else {
                which[i]->text->append(buf, *got);
            }
        }
    }
    result.status = TRY_CTX(child.wait(), "wait for process {}", program);
    return result;
}

Result<void> send_signal(int pid, int sig) {
    if (pid <= 0) return fail("no such process");
    if (::kill(pid, sig) != 0) return fail_errno(errno);
    return {};
}

}  // namespace virodada::sys

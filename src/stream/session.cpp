#include "stream/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/lines.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "libs/virodada-stream-pipe/redact_url.hpp"
#include "stream/url.hpp"

namespace virodada::stream {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kExitPoll = 10ms;
constexpr auto kEndGrace = 2s;
constexpr auto kTermGrace = 1s;
constexpr auto kThreadJoin = 500ms;

class PublisherSession;

}  // namespace

// Builds the session's shared state around a started publisher.
class SessionStarter {
public:
    static std::shared_ptr<Shared> make(StreamKey key, sys::Child child, sys::Fd& input, sys::Fd& errors) {
        auto shared = std::make_shared<Shared>(lane::Limits{}, std::move(key));
        shared->pid = child.pid();
        input = std::move(child.stdin_pipe());
        errors = std::move(child.stderr_pipe());
        shared->child_ = std::move(child);
        return shared;
    }
};

template <class F>
Result<SessionThread> SessionThread::spawn(std::string name, F body) {
    SessionThread t;
    t.done_ = std::make_shared<std::atomic<bool>>(false);
    try {
        t.thread_ = spawn_named(std::move(name), [done = t.done_, body = std::move(body)]() mutable {
            body();
            done->store(true);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::from_errno(e.code().value()));
    }
    return t;
}

void SessionThread::join_or_detach(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    const auto deadline = Clock::now() + limit;
    while (!done_->load() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // A thread still running is left to end by itself, explicitly: a
    // joinable std::thread must never be destroyed.
    if (done_->load()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

namespace {

class PublisherSession final : public StreamSession {
public:
    explicit PublisherSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~PublisherSession() override {
        shared_->stop.store(true);
        (void)shared_->kill_now();
        writer.join_or_detach(kThreadJoin);
        status.join_or_detach(kThreadJoin);
    }

    std::shared_ptr<Shared> shared() const override { return shared_; }

    ExitOutcome finish() override {
        shared_->set_phase(Phase::Closing);
        if (auto o = wait_exit(kEndGrace)) return *o;
        shared_->terminate();
        if (auto o = wait_exit(kTermGrace)) return *o;
        return shared_->kill_now();
    }

    ExitOutcome kill_now() override { return shared_->kill_now(); }

    SessionThread writer, status;

private:
    // The status thread records the exit once it has read the publisher's
    // last line; reaping it here first would end the status without that
    // line (its final error). Only a status stream still held open, by a
    // helper the publisher left behind, makes this reap it at the deadline.
    std::optional<ExitOutcome> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (status.done()) return shared_->poll_exit();
            if (Clock::now() >= deadline) return shared_->poll_exit();
            std::this_thread::sleep_for(kExitPoll);
        }
    }

    std::shared_ptr<Shared> shared_;
};

// The key in a pipe whose write end is already closed; the key fits in the
// pipe's buffer, so no reader is needed yet. Both ends are close-on-exec, so
// no other child started meanwhile inherits them; the publisher gets the
// read end as descriptor 3 only inside the child.
Result<sys::Fd> key_pipe(const StreamKey& key) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(Error::from_errno(errno));
    sys::Fd read_end(fds[0]), write_end(fds[1]);
    TRY(sys::write_all(write_end.get(), key.view()));
    write_end.reset();
    return read_end;
}

Result<std::filesystem::path> publisher_path(const StreamConfig& c) {
    if (c.publisher) return *c.publisher;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("locate the virodada executable"));
    return self.parent_path() / "virodada-publisher";
}

}  // namespace

Result<std::unique_ptr<StreamSession>> StreamSession::start(StreamConfig config) {
    auto app = url::app(config.url);
    if (!app) return fail(std::string(url::text(app.error())));
    if (auto problem = StreamKey::check(config.key.view(), config.url, *app)) return fail(std::string(*problem));
    if (config.max_queue_ms && (*config.max_queue_ms < 100 || *config.max_queue_ms > 60000)) {
        return fail("stream queue must be 100 to 60000 ms");
    }
    if (config.give_up_after && *config.give_up_after == 0) {
        return fail("stream give-up time must be at least one second");
    }
    const std::filesystem::path program = TRY(publisher_path(config));
    if (config.bitrate_kbps < 500 || config.bitrate_kbps > 20000) {
        return fail("stream bitrate must be 500 to 20000 kbit/s");
    }
    if (config.max_height < 240 || config.max_height > 2160) return fail("stream height must be 240 to 2160 lines");
    sys::Fd key_fd = TRY_CTX(key_pipe(config.key), "hand the stream key to the publisher");

    std::vector<std::string> argv = {program.string(), "--url", config.url, "--key-from-fd", "3"};
    if (config.max_queue_ms) argv.insert(argv.end(), {"--max-queue-ms", std::to_string(*config.max_queue_ms)});
    if (config.give_up_after) argv.insert(argv.end(), {"--give-up-after", std::to_string(*config.give_up_after)});
    if (config.ca_file) argv.insert(argv.end(), {"--ca-file", config.ca_file->string()});
    sys::SpawnOptions options{.in = sys::Stdio::pipe(), .out = sys::Stdio::null(), .err = sys::Stdio::pipe()};
    options.fds.push_back({key_fd.get(), 3});
    auto child = sys::Child::start(argv, options);
    key_fd.reset();
    if (!child) return std::unexpected(std::move(child.error()));

    sys::Fd input, errors;
    std::shared_ptr<Shared> shared = SessionStarter::make(std::move(config.key), std::move(*child), input, errors);
    auto session = std::make_unique<PublisherSession>(shared);
    if (!input.valid() || !errors.valid()) return fail("publisher pipes unavailable");
    // Said before the threads start: what they print of the stream comes after.
    linef("virodada: stream publisher started (pid {}) for {}", shared->pid,
          virodada_stream_pipe::redact_url(config.url));
    auto in_fd = std::make_shared<sys::Fd>(std::move(input));
    session->writer = TRY_CTX(SessionThread::spawn("virodada-stream-writer",
                                                   [shared, in_fd] { write_loop(shared, std::move(*in_fd)); }),
                              "stream writer thread");
    auto err_fd = std::make_shared<sys::Fd>(std::move(errors));
    session->status = TRY_CTX(SessionThread::spawn("virodada-stream-status",
                                                   [shared, err_fd] { status_loop(shared, std::move(*err_fd)); }),
                              "stream status thread");
    return std::unique_ptr<StreamSession>(std::move(session));
}

}  // namespace virodada::stream

#include "transcript/child/child.hpp"

#include <signal.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-transcript-process/running_child.hpp"

namespace virodada::transcript::child {

namespace {

namespace tp = virodada_transcript_process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 8192;
constexpr size_t kStderrLine = 4096;
constexpr size_t kTailLines = 20;
constexpr auto kPoll = 50ms;
constexpr auto kGrace = 2s;

struct Line {
    enum class Kind { Text, TooLong, ReadError } kind = Kind::Text;
    std::string text;  // the line, or the read error
    size_t bytes = 0;  // TooLong: bytes counted
};

struct StderrState {
    std::mutex tail_mu;
    std::deque<std::string> tail;
    std::mutex error_mu;
    std::optional<std::string> error;
};

// A reader's end: its done flag, and whether it ended by an exception.
struct ReaderFlags {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);
};

// Reads `fd` in chunks, calling `line` for every complete line (without
// its newline) and for a last unterminated one. A line reaching `cap`
// bytes is cut off there: `line` gets it with `too_long` set and the rest
// is skipped. Returns the read error, if any; false from `line` stops.
template <class OnLine>
std::optional<std::string> read_lines(int fd, size_t cap, OnLine&& line) {
    std::vector<std::byte> buf(kReadBuffer);
    std::string current;
    bool skipping = false;
    for (;;) {
        auto n = sys::read(fd, buf);
        if (!n) return fmt::format("{:#}", n.error());
        if (*n == 0) break;
        const char* p = reinterpret_cast<const char*>(buf.data());
        for (size_t i = 0; i < *n; ++i) {
            if (p[i] == '\n') {
                if (!skipping && !line(std::move(current), false)) return std::nullopt;
                current.clear();
                skipping = false;
            } else if (!skipping) {
                current.push_back(p[i]);
                if (current.size() >= cap) {
                    if (!line(std::move(current), true)) return std::nullopt;
                    current.clear();
                    skipping = true;
                }
            }
        }
    }
    if (!current.empty() && !skipping) line(std::move(current), false);
    return std::nullopt;
}

void pump_stdout(sys::Fd fd, Channel<Line>::Sender tx) {
    bool skipping = false;
    auto error = read_lines(fd.get(), protocol::kLineCap, [&](std::string text, bool too_long) {
        if (too_long) {
            skipping = true;
            return tx.send(Line{Line::Kind::TooLong, {}, protocol::kLineCap + 1});
        }
        skipping = false;
        return tx.send(Line{Line::Kind::Text, std::move(text), 0});
    });
    if (error) {
        tx.send(Line{Line::Kind::ReadError,
                     skipping ? std::string("transcribe stdout: drain failed") : "transcribe stdout: " + *error, 0});
    }
}

void drain_stderr(sys::Fd fd, const std::shared_ptr<StderrState>& state) {
    auto error = read_lines(fd.get(), kStderrLine + 1, [&](std::string text, bool too_long) {
        std::string shown = too_long ? fmt::format("<stderr line of {} bytes truncated>", text.size())
                                     : replace_invalid_utf8(text);
        if (shown.empty()) return true;
        std::fprintf(stderr, "virodada: transcribe: %s\n", shown.c_str());
        std::lock_guard lock(state->tail_mu);
        state->tail.push_back(std::move(shown));
        if (state->tail.size() > kTailLines) state->tail.pop_front();
        return true;
    });
    if (error) {
        std::lock_guard lock(state->error_mu);
        state->error = "transcribe stderr: " + *error;
    }
}

// One reader thread. Whatever way the run returns, the thread is joined
// when it has ended or else left to end on its own (it owns everything it
// touches), so no return path leaves a joinable thread behind.
struct Reader {
    ReaderFlags flags;
    std::thread thread;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (!thread.joinable()) return;
        if (flags.done->load()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
};

template <class Body>
void start_reader(const std::string& name, Reader& reader, Body body) {
    reader.thread = std::thread([name, flags = reader.flags, body = std::move(body)]() mutable {
        tp::FlagOnDrop done(flags.done);
        set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            flags.panicked->store(true);
        }
    });
}

std::optional<ChildOutcome> terminal_outcome(const protocol::Event& e, const CancelToken& token) {
    if (auto* c = std::get_if<protocol::event::Completed>(&e)) {
        return outcome::Completed{c->duration_us, c->segment_count, c->outcome == "no_speech"};
    }
    if (auto* f = std::get_if<protocol::event::Failed>(&e)) return outcome::Failed{f->code, f->message, f->retryable};
    if (std::holds_alternative<protocol::event::Cancelled>(e)) {
        return outcome::Cancelled{token.state() == StopState::Defer};
    }
    return std::nullopt;
}

ChildOutcome classify(const std::optional<std::string>& problem, const std::optional<ChildOutcome>& outcome,
                      const CancelToken& token, const sys::ExitStatus& status, const std::string& tail) {
    auto with_tail = [&](std::string text) { return tail.empty() ? text : text + ": " + tail; };
    if (problem) return outcome::Broken{with_tail(*problem)};
    const StopState stop = token.state();
    const bool completed = outcome && std::holds_alternative<outcome::Completed>(*outcome);
    if (stop != StopState::Idle && !completed) return outcome::Cancelled{stop == StopState::Defer};
    if (!outcome) {
        return outcome::Broken{
            with_tail(fmt::format("the stream ended without a terminal event: transcribe exited with {}", describe(status)))};
    }
    if (completed && !status.success()) {
        return outcome::Broken{
            with_tail(fmt::format("transcribe reported completed then exited with {}", describe(status)))};
    }
    return *outcome;
}

}  // namespace

std::string describe(const sys::ExitStatus& status) {
    if (status.signal) return fmt::format("signal {}", status.signal);
    if (status.code >= 0) return fmt::format("exit {}", status.code);
    return "an unknown status";
}

Result<ChildOutcome> run(const fs::path& program, const fs::path& request_path, const OnEvent& on_event,
                         const CancelToken& token, const protocol::Pins& pins) {
    const protocol::Request request = TRY(protocol::Request::read(request_path));
    protocol::StreamValidator validator = TRY(protocol::StreamValidator::for_request(request, pins));

    auto spawned = tp::RunningChild::spawn(
        {program.string(), "transcribe", "--request", request_path.string(), "--jsonl"},
        {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::pipe()});
    if (!spawned) return outcome::NotStarted{fmt::format("{}: {:#}", program.string(), spawned.error())};
    tp::RunningChild child = std::move(*spawned);
    sys::Fd out = std::move(child.child().stdout_pipe());
    sys::Fd err = std::move(child.child().stderr_pipe());
    if (!out.valid()) return outcome::Broken{"transcribe stdout pipe was missing after spawn"};
    if (!err.valid()) return outcome::Broken{"transcribe stderr pipe was missing after spawn"};

    auto [tx, rx_initial] = Channel<Line>::make(4);
    std::optional<Channel<Line>::Receiver> rx(std::move(rx_initial));
    auto errors = std::make_shared<StderrState>();
    // Declared after the child, so they are let go before it kills and
    // reaps its group on an early return.
    Reader out_reader, err_reader;
    const ReaderFlags& out_flags = out_reader.flags;
    const ReaderFlags& err_flags = err_reader.flags;
    try {
        start_reader("virodada-transcript-out", out_reader,
                     [fd = std::move(out), tx = std::move(tx)]() mutable { pump_stdout(std::move(fd), std::move(tx)); });
    } catch (const std::exception& e) {
        return outcome::Broken{fmt::format("could not start the stdout reader: {}", e.what())};
    }
    try {
        start_reader("virodada-transcript-err", err_reader,
                     [fd = std::move(err), errors]() mutable { drain_stderr(std::move(fd), errors); });
    } catch (const std::exception& e) {
        child.request_stop();
        rx.reset();
        return outcome::Broken{fmt::format("could not start the stderr reader: {}", e.what())};
    }

    std::optional<std::string> problem;
    std::optional<ChildOutcome> terminal;
    std::optional<Clock::time_point> stdout_ended;
    bool lost = false;
    auto keep = [&](std::string text) {
        if (!problem) problem = std::move(text);
    };

    for (;;) {
        if (!child.stop_requested_at() && token.state() != StopState::Idle) child.request_stop();
        if (stdout_ended || !rx) {
            std::this_thread::sleep_for(kPoll);
        } else {
            auto got = rx->recv_for(kPoll);
            if (got.status == RecvStatus::Got) {
                Line& line = *got.value;
                switch (line.kind) {
                    case Line::Kind::Text:
                        if (!problem) {
                            auto ev = validator.parse_line(line.text);
                            if (!ev) {
                                keep(fmt::format("{:#}", ev.error()));
                            } else {
                                on_event(*ev);
                                if (auto t = terminal_outcome(*ev, token)) terminal = std::move(t);
                            }
                        }
                        break;
                    case Line::Kind::TooLong:
                        keep(fmt::format("event line of {} bytes exceeds the {} byte cap", line.bytes, protocol::kLineCap));
                        break;
                    case Line::Kind::ReadError: keep(line.text); break;
                }
            } else if (got.status == RecvStatus::Disconnected) {
                stdout_ended = Clock::now();
            }
        }
        if (!child.stop_requested_at() && problem) child.request_stop();

        auto leader = TRY(child.watch_leader());
        if (leader == tp::Leader::no_information) {
            lost = true;
            break;
        }
        if (leader == tp::Leader::running) {
            if (stdout_ended && Clock::now() - *stdout_ended >= kGrace && !child.stop_requested_at() &&
                !child.killed_at()) {
                child.kill_group();
            }
        } else if (!child.stop_requested_at() && !stdout_ended) {
            // Another member of the group still holds the output open.
            child.request_stop();
        }
        child.kill_if_due(kGrace);
        leader = TRY(child.watch_leader());
        if (leader == tp::Leader::no_information) {
            lost = true;
            break;
        }
        if (leader == tp::Leader::exited && stdout_ended) break;
        if (child.killed_at() && Clock::now() - *child.killed_at() >= kGrace && !stdout_ended) {
            rx.reset();
            break;
        }
    }

    if (lost) keep("lost the transcribe process");
    if (!child.reaped() && !child.leader_gone()) child.kill_group();
    rx.reset();
    tp::wait_for_readers(*out_flags.done, *err_flags.done, kGrace);
    if ((!out_flags.done->load() || !err_flags.done->load()) && !child.reaped() && !child.leader_gone()) {
        child.kill_group();
        tp::wait_for_readers(*out_flags.done, *err_flags.done, kGrace);
    }
    sys::ExitStatus status;
    if (!child.leader_gone()) status = TRY(child.reap_once());

    std::vector<std::string> reader_problems;
    for (auto [name, reader] : {std::pair{"stdout", &out_reader}, {"stderr", &err_reader}}) {
        if (!reader->flags.done->load()) {
            reader_problems.push_back(fmt::format("transcribe {} reader did not finish", name));
            reader->thread.detach();
            continue;
        }
        reader->thread.join();
        if (reader->flags.panicked->load()) reader_problems.push_back(fmt::format("transcribe {} reader panicked", name));
    }
    if (!problem && !reader_problems.empty()) problem = fmt::format("{}", fmt::join(reader_problems, "; "));
    if (!problem) {
        std::lock_guard lock(errors->error_mu);
        problem = errors->error;
    }
    std::string tail;
    {
        std::lock_guard lock(errors->tail_mu);
        tail = fmt::format("{}", fmt::join(errors->tail, " | "));
    }
    return classify(problem, terminal, token, status, tail);
}

}  // namespace virodada::transcript::child

/*
 * Runs the speech-to-text helper as a child process and turns its two output streams, its exit and
 * the stop token into one outcome. Pipe pieces go through a line splitter for each stream; event
 * lines pass the validator, then reach the caller's callback, and a terminal event is remembered.
 * Error lines are logged and the newest kept for messages. The callbacks share the first problem,
 * the terminal event and the tail by reference, and these are judged only after collection has
 * ended.
 */
#include "transcript/child/child.hpp"

#include <cstdio>
#include <deque>
#include <utility>

#include <fmt/ranges.h>

#include "base/lines.hpp"
#include "base/utf8.hpp"

namespace virodada::transcript::child {

namespace {

using namespace std::chrono_literals;

constexpr size_t kStderrLine = 4096;
constexpr size_t kTailLines = 20;
constexpr auto kGrace = 2s;

// Splits what a pipe gives into lines (without their newline). A line
// reaching `cap` bytes is cut off there: `on_line` gets it with `too_long`
// set and the rest of it is skipped. False from `on_line` ends the feed.
class Lines {
public:
    explicit Lines(size_t cap) : cap_(cap) {}

    // The state survives between calls, so a line split over two pieces is joined: "ab" and then
    // "c\n" give "abc". An empty line is reported too. When the callback returns false, the rest
    // of the piece is dropped.
    template <class OnLine>
    bool feed(std::string_view piece, OnLine&& on_line) {
        for (char c : piece) {
            if (c == '\n') {
                // The newline that ends a cut line only ends the skipping, because that line was
                // already reported when it reached the cap.
                const bool was_skipping = std::exchange(skipping_, false);
                if (!was_skipping && !on_line(std::exchange(current_, {}), false)) return false;
            } else if (!skipping_) {
                current_.push_back(c);
                if (current_.size() >= cap_) {
                    skipping_ = true;
                    if (!on_line(std::exchange(current_, {}), true)) return false;
                }
            }
        }
        return true;
    }
    // The last line, when the stream ended without a newline.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        // While skipping there is nothing left to report; the cut line has already been given out.
        if (!current_.empty() && !skipping_) on_line(std::exchange(current_, {}), false);
    }

private:
    size_t cap_;
    std::string current_;
    bool skipping_ = false;
};

// Maps the three terminal events and gives nothing for the others. A Cancelled event does not tell
// a cancel from a deferral, so the token decides.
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

// The order of the tests is the precedence: a stream problem, a requested stop, a missing terminal
// event, a bad exit after Completed, then the event itself. With an idle token, Failed stays
// Failed whatever the exit status, while Completed with exit 1 becomes Broken.
ChildOutcome classify(const std::optional<std::string>& problem, const std::optional<ChildOutcome>& outcome,
                      const CancelToken& token, const sys::ExitStatus& status, const std::string& tail) {
    auto with_tail = [&](std::string text) { return tail.empty() ? text : text + ": " + tail; };
    if (problem) return outcome::Broken{with_tail(*problem)};
    const StopState stop = token.state();
    const bool completed = outcome && std::holds_alternative<outcome::Completed>(*outcome);
    // A Completed event outranks a stop that came too late, but it must still pass the exit check
    // below. A Failed event gives way to the stop.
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
    // The signal goes first, so a code is reported only for a process that no signal ended.
    if (status.signal) return fmt::format("signal {}", status.signal);
    if (status.code >= 0) return fmt::format("exit {}", status.code);
    return "an unknown status";
}

// A request that can't be read, a validator that can't be built and a failed collection return as
// errors. A failed start and a broken stream are outcomes inside a successful result.
Result<ChildOutcome> run(const fs::path& program, const fs::path& request_path, const OnEvent& on_event,
                         const CancelToken& token, const protocol::Pins& pins) {
    const protocol::Request request = TRY(protocol::Request::read(request_path));
    protocol::StreamValidator validator = TRY(protocol::StreamValidator::for_request(request, pins));

    auto spawned = sys::Child::start({program.string(), "transcribe", "--request", request_path.string(), "--jsonl"},
                                     {.in = sys::Stdio::null(), .out = sys::Stdio::pipe(), .err = sys::Stdio::pipe()});
    if (!spawned) return outcome::NotStarted{fmt::format("{}: {:#}", program.string(), spawned.error())};
    sys::Child child = std::move(*spawned);
    if (!child.stdout_pipe().valid()) return outcome::Broken{"transcribe stdout pipe was missing after spawn"};
    if (!child.stderr_pipe().valid()) return outcome::Broken{"transcribe stderr pipe was missing after spawn"};

    std::optional<std::string> problem;
    std::optional<ChildOutcome> terminal;
    // Only the first problem is kept, so that a later one, such as a lost process, does not hide
    // the cause.
    auto keep = [&](std::string text) {
        if (!problem) problem = std::move(text);
    };
    // Each event line is checked as it arrives; the first problem stops the
    // helper.
    auto on_event_line = [&](std::string text, bool too_long) {
        if (too_long) {
            keep(fmt::format("event line of {} bytes exceeds the {} byte cap", protocol::kLineCap + 1, protocol::kLineCap));
        } else if (!problem) {
            auto ev = validator.parse_line(text);
            if (!ev) {
                keep(fmt::format("{:#}", ev.error()));
            } else {
                on_event(*ev);
                if (auto t = terminal_outcome(*ev, token)) terminal = std::move(t);
            }
        }
        return !problem;
    };
    std::deque<std::string> tail;
    auto on_error_line = [&](std::string text, bool too_long) {
        std::string shown = too_long ? fmt::format("<stderr line of {} bytes truncated>", text.size())
                                     : replace_invalid_utf8(text);
        // Blank lines would push useful ones out of the short tail.
        if (shown.empty()) return true;
        linef("virodada: transcribe: {}", shown);
        tail.push_back(std::move(shown));
        if (tail.size() > kTailLines) tail.pop_front();
        // Error output does not end the feed, however long or malformed it is.
        return true;
    };
    // Lines cuts as soon as the cap is reached, hence the extra byte for errors: a line of 4096
    // bytes passes whole and one of 4097 is marked as truncated.
    Lines events(protocol::kLineCap), errors(kStderrLine + 1);
    const auto got = TRY(sys::collect(
        child, {.out = {.sink = [&](std::string_view piece) { return events.feed(piece, on_event_line); }},
                .err = {.sink = [&](std::string_view piece) { return errors.feed(piece, on_error_line); }},
                .cancel = &token.flag(),
                .grace = kGrace,
                .linger = kGrace,
                .end_group = true}));
    // Leftover text counts as a last line only when the process has a status and its output was
    // closed. Otherwise it may be half a line, and parsing it would add a misleading problem.
    if (!got.status) {
        keep("lost the transcribe process");
    } else if (got.held_open) {
        keep("transcribe output was still held open after the kill");
    } else {
        events.finish(on_event_line);
        errors.finish(on_error_line);
    }
    // Without a status the default one is passed, but a problem is then set and classify returns
    // before reading it.
    return classify(problem, terminal, token, got.status.value_or(sys::ExitStatus{}),
                    fmt::format("{}", fmt::join(tail, " | ")));
}

}  // namespace virodada::transcript::child

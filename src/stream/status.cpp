/*
 * Builds the client's picture of the publisher from two sources: its status lines and the way its
 * process ended. `LineReader` cuts a descriptor's bytes into lines, `apply` merges one parsed line
 * into a running `StreamStatus`, and `outcome_of` classifies the exit. Fields a line leaves out
 * keep their earlier values, apart from an error dropped on a change of state. No line can set
 * Ended; that state comes from the exit alone, and afterwards lines can no longer change it.
 */
#include "stream/status.hpp"

#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace virodada::stream::status {

using K = ExitOutcome::Kind;
using S = StreamState::Kind;

std::string ExitOutcome::text() const {
    // There is no default case, so a compiler can warn when an enumerator is added but not
    // handled; the return after the switch covers a value outside the enum.
    switch (kind) {
    case K::Ended: return "stream ended";
    case K::Failed: return "stream stopped: the publisher failed or could not connect";
    case K::BadInput: return "stream stopped: the publisher refused its input";
    case K::Rejected: return "stream key or server rejected";
    case K::Incompatible: return "stream stopped: the publisher belongs to a different Virodada version";
    case K::Code: return fmt::format("stream stopped: the publisher exited with status {}", number);
    case K::Signaled: return fmt::format("stream stopped: the publisher was ended by signal {}", number);
    case K::Unknown: return "stream stopped";
    }
    return "stream stopped";
}

std::string ExitOutcome::name() const {
    switch (kind) {
    case K::Ended: return "Ended";
    case K::Failed: return "Failed";
    case K::BadInput: return "BadInput";
    case K::Rejected: return "Rejected";
    case K::Incompatible: return "Incompatible";
    case K::Code: return fmt::format("Code({})", number);
    case K::Signaled: return fmt::format("Signaled({})", number);
    case K::Unknown: return "Unknown";
    }
    return "Unknown";
}

namespace {

void take_count(const nlohmann::json& line, const char* key, uint64_t& into) {
    auto it = line.find(key);
    // The number replaces the old one and is not added to it. 5 is taken, while -5, 5.0 and "5"
    // leave the count as it was.
    if (it != line.end() && it->is_number_unsigned()) into = it->get<uint64_t>();
}

void take_text(const nlohmann::json& line, const char* key, std::optional<std::string>& into) {
    auto it = line.find(key);
    // A null is not a string, so it does not clear a text set earlier.
    if (it != line.end() && it->is_string()) into = it->get<std::string>();
}

}  // namespace

void apply(StreamStatus& s, const nlohmann::json& line) {
    if (!line.is_object()) return;
    if (auto it = line.find("state"); it != line.end() && it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        std::optional<S> next;
        if (name == "connecting") next = S::Connecting;
        if (name == "live") next = S::Live;
        if (name == "reconnecting") next = S::Reconnecting;
        if (name == "stopped") next = S::Stopped;
        // An unknown name leaves `next` empty and the state alone. Repeating the current state
        // keeps its error; only a real change drops it. This must come before the line's own error
        // is read below, or a line with both "reconnecting" and an error would lose that error.
        if (next && !s.state.is(S::Ended) && s.state.kind != *next) {
            s.state = {*next, {}};
            s.error.reset();
        }
    }
    take_count(line, "dropped", s.dropped);
    take_count(line, "dropped_audio", s.dropped_audio);
    take_count(line, "kbps", s.kbps);
    take_count(line, "video_sent", s.video_sent);
    take_count(line, "audio_sent", s.audio_sent);
    // Unlike the counts, an explicit null clears the round-trip time; an absent key or another
    // type keeps the last one.
    if (auto it = line.find("rtt_ms"); it != line.end()) {
        if (it->is_null()) s.rtt_ms.reset();
        if (it->is_number_unsigned()) s.rtt_ms = it->get<uint64_t>();
    }
    take_text(line, "error", s.error);
    take_text(line, "notice", s.notice);
}

std::string describe(const StreamStatus& s) {
    if (s.error) {
        // An error text normally replaces the wording of the state. For a rejection both are
        // shown, as in "stream key or server rejected (reason)", because the reason alone may not
        // say that the key or server was refused.
        if (s.state.is(S::Ended) && s.state.outcome.kind == K::Rejected) {
            return fmt::format("{} ({})", s.state.outcome.text(), *s.error);
        }
        return *s.error;
    }
    switch (s.state.kind) {
    case S::Connecting: return "connecting";
    case S::Live: return "live";
    case S::Reconnecting: return "reconnecting";
    case S::Stopped: return "stream stopped";
    case S::Ended: return s.state.outcome.text();
    case S::NotStarted: return "the stream did not start";
    }
    return "stream stopped";
}

std::string_view state_name(const StreamState& state) {
    switch (state.kind) {
    case S::Connecting: return "connecting";
    case S::Live: return "live";
    case S::Reconnecting: return "reconnecting";
    case S::Stopped: return "stopped";
    case S::Ended: return "exited";
    case S::NotStarted: return "not started";
    }
    return "stopped";
}

ExitOutcome outcome_of(const Result<sys::ExitStatus>& waited, bool incompatible) {
    // Tested first because the exit status or signal of an incompatible publisher, or even a
    // failed wait, would otherwise hide the cause.
    if (incompatible) return {K::Incompatible};
    if (!waited) return {K::Unknown};
    if (waited->signal != 0) return {K::Signaled, waited->signal};
    // These numbers are the publisher's exit codes and must match what it returns. An unlisted 7
    // becomes Code with number 7; a negative code is no real exit status and gives Unknown.
    switch (waited->code) {
    case 0: return {K::Ended};
    case 1: return {K::Failed};
    case 2: return {K::BadInput};
    case 3: return {K::Rejected};
    default: return waited->code < 0 ? ExitOutcome{K::Unknown} : ExitOutcome{K::Code, waited->code};
    }
}

Result<bool> LineReader::read_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        // Bytes past a line feed stay in the buffer for the next call, so one descriptor needs one
        // reader for its whole life.
        if (pos_ == end_) {
            ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(Error::from_errno(errno, "read the publisher's status"));
            // A last line without a line feed still counts: "a\nb" gives "a", then "b", then
            // false.
            if (n == 0) return any;
            pos_ = 0;
            end_ = size_t(n);
        }
        any = true;
        const char* start = buf_ + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        size_t take = nl ? size_t(nl - start) : end_ - pos_;
        // Of a 70,000-byte line the first 65,536 bytes are kept. The other 4,464 are still
        // consumed up to the line feed, so the next call starts on a fresh line and memory stays
        // bounded.
        if (line.size() < kMaxLine) line.append(start, std::min(take, kMaxLine - line.size()));
        pos_ += take;
        if (nl) {
            ++pos_;
            return true;
        }
    }
}

}  // namespace virodada::stream::status

#pragma once
// The publisher's state as the client keeps it: one snapshot per change of
// its JSON status lines, and how its process ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sys/child.hpp"

namespace virodada::stream::status {

struct ExitOutcome {
    enum class Kind { Ended, Failed, BadInput, Rejected, Incompatible, Code, Signaled, Unknown };
    Kind kind = Kind::Unknown;
    int32_t number = 0;  // the exit status of Code, the signal of Signaled

    bool operator==(const ExitOutcome&) const = default;
    // "stream ended", "stream key or server rejected", …
    std::string text() const;
    // "Ended", "Code(7)", "Signaled(9)", …
    std::string name() const;
};

struct StreamState {
    // NotStarted: the take was to stream, but no publisher ever ran (no key,
    // no key store, a server the settings cannot use).
    enum class Kind { Connecting, Live, Reconnecting, Stopped, Ended, NotStarted };
    Kind kind = Kind::Connecting;
    ExitOutcome outcome;  // for Ended

    static StreamState ended(ExitOutcome o) { return {Kind::Ended, o}; }
    bool is(Kind k) const { return kind == k; }
    bool operator==(const StreamState& o) const {
        return kind == o.kind && (kind != Kind::Ended || outcome == o.outcome);
    }
};

struct StreamStatus {
    StreamState state;
    uint64_t dropped = 0;
    uint64_t dropped_audio = 0;
    uint64_t kbps = 0;
    uint64_t video_sent = 0;
    uint64_t audio_sent = 0;
    std::optional<uint64_t> rtt_ms;
    std::optional<uint64_t> protocol;
    std::optional<std::string> error;
    std::optional<std::string> notice;
    uint64_t feeder_dropped = 0;  // frames the client's own lane dropped
    uint64_t feeder_dropped_audio = 0;

    bool operator==(const StreamStatus&) const = default;
};

// Takes the fields of one status line that have the expected types.
void apply(StreamStatus& status, const nlohmann::json& line);

// The text the interface shows for a status.
std::string describe(const StreamStatus& status);

// "connecting", "live", "reconnecting", "stopped", "exited" or "not started".
std::string_view state_name(const StreamState& state);

// How a waited-for publisher ended, or Unknown for a failed wait.
ExitOutcome outcome_of(const Result<sys::ExitStatus>& waited, bool incompatible);

inline constexpr uint32_t kPipeProtocol = 1;
inline constexpr size_t kMaxLine = 65536;

// Reads one line (without its line feed) from a descriptor through `buffer`:
// at most 65,536 bytes of it are kept, the rest is skipped. False at the
// end of the input with nothing read.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    Result<bool> read_line(std::string& line);

private:
    int fd_;
    char buf_[8192];
    size_t pos_ = 0, end_ = 0;
};

}  // namespace virodada::stream::status

#pragma once
// STAND-INS for parts of the system this build does not have yet. Each one
// keeps the name and shape its real counterpart will have, so wiring the
// real part in is a change of this file (and its .cpp) alone:
//   - the live-stream client and encoder: `stream::StreamConfig`,
//     `stream::StreamSession` and the `vd_stream_*` encoder calls; starting
//     a session fails, so a take that asks to stream records without it;
//   - the loudness pass: `loudness::normalize`, which leaves the file as it
//     is and says so;
//   - the remote capture: `remote::RemoteTarget`, `remote::RemoteFailure`;
//     a take that asks for another computer fails with a clear message.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace virodada::stream {

// The stream configuration a take streams with, as the settings validated it.
struct StreamConfig {
    uint32_t bitrate_kbps = 4500;
    uint32_t max_height = 1080;
};

// The publisher session of a take's live stream.
class StreamSession {
public:
    static Result<std::unique_ptr<StreamSession>> start(const StreamConfig& config);
    virtual ~StreamSession() = default;
    // Closes the publisher's input and waits for it to exit.
    virtual void finish() = 0;
    // Kills the publisher at once (the encoder could not be made).
    virtual void kill_now() = 0;
};

}  // namespace virodada::stream

namespace virodada::loudness {

struct LoudnessOutcome {
    enum class Action { NoAudio, TooQuiet, OnTarget, Rewritten };
    std::optional<std::pair<double, double>> measured;
    std::optional<std::pair<double, double>> result;
    double elapsed_s = 0;
    double gain_db = 0;
    uint64_t frames = 0;
    double max_reduction_db = 0;
    double limited_share = 0;
    double heavy_share = 0;
    uint64_t dry_runs = 0;
    uint64_t encodes = 0;
    bool capped = false;
    Action action = Action::NoAudio;
};

Result<LoudnessOutcome> normalize(const std::filesystem::path& recording);

}  // namespace virodada::loudness

namespace virodada::remote {

struct RemoteTarget {
    std::string machine_name;
    std::string machine_label;
    std::string ssh;
    std::string display_label;
    std::optional<std::string> remote_bin;
    std::optional<std::string> paired;
    uint64_t display_index = 0;
};

struct RemoteFailure {
    std::string machine_name;
    std::string machine_label;
    std::string message;
    bool operator==(const RemoteFailure&) const = default;
};

inline constexpr const char* kRemoteUnavailable = "Recording another computer is not available in this build yet.";

}  // namespace virodada::remote

#pragma once
// STAND-IN for the live stream's publisher session, which this build does
// not have yet. It keeps the name and shape the real session will have:
// `StreamConfig` with the fields the recording engine reads, and
// `StreamSession` with the calls the engine makes. Starting a session
// fails with a clear message, so a take that asks to stream records
// without it. The stream feed below the session (`Shared`, `StreamFeed`)
// and the live encoder are real.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "stream/feed.hpp"

namespace virodada::stream {

// The stream configuration a take streams with, as the settings validated it.
struct StreamConfig {
    uint32_t bitrate_kbps = 4500;
    uint32_t max_height = 1080;
};

inline constexpr const char* kSessionUnavailable = "live streaming is not available in this build yet";

// The publisher session of a take's live stream.
class StreamSession {
public:
    static Result<std::unique_ptr<StreamSession>> start(const StreamConfig& config);
    // Dropping a session kills the publisher at once.
    virtual ~StreamSession() = default;

    // The state the live encoder's feed shares with the session.
    virtual std::shared_ptr<Shared> shared() const = 0;
    // Closes the publisher's input and waits for it to exit.
    virtual void finish() = 0;
    // Kills the publisher at once (the encoder could not be made).
    virtual void kill_now() = 0;
};

}  // namespace virodada::stream

#pragma once
// A take's live stream: the publisher session and the live encoder the
// writer feeds. Finishing and tearing down happen on threads of their own,
// so stopping a take never waits for the network.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "native/core/clock.hpp"
#include "native/stream/stream.hpp"
#include "native/writer/writer.hpp"
#include "stream/session.hpp"

namespace virodada::record::live {

struct StreamSize {
    uint32_t width = 0, height = 0;
    bool operator==(const StreamSize&) const = default;
};

// The stream's picture for a recording of width × height: never larger than
// the recording or `max_height` tall, at most 3840 wide, at least 16 × 16,
// even sides.
StreamSize stream_size(uint32_t width, uint32_t height, uint32_t max_height);

inline constexpr int32_t kAudioKbps = 128;
inline constexpr size_t kEncoderErrorSize = 512;

using SessionStart =
    std::function<Result<std::unique_ptr<stream::StreamSession>>(const stream::StreamConfig& config)>;

// What the machine gives a live stream: how its publisher session starts
// (`StreamSession::start` when unset; tests start their own) and the host
// clock of the encoder's repeat timer (the monotonic clock when null).
struct LiveEnvironment {
    SessionStart start_session;
    std::shared_ptr<const media::Clock> clock;
};

class Live {
public:
    static Result<Live> start(const stream::StreamConfig& config, uint32_t width, uint32_t height,
                              uint32_t bitrate_kbps, uint32_t max_height, uint32_t fps,
                              const LiveEnvironment& env = {});
    Live(Live&&) noexcept;
    Live& operator=(Live&&) noexcept;
    // A live stream still held is torn down on "virodada-stream-teardown",
    // which the program joins before it exits (`join_unwaited_threads`).
    ~Live();

    // The encoder the writer feeds with every appended frame and audio block.
    VDStream* encoder() const;
    // The publisher session, until `finish` hands it on.
    stream::StreamSession* session() const;
    // Hands everything to "virodada-stream-finish": the take's stop does
    // not wait for it; the program joins it before it exits.
    Result<void> finish();

    struct Parts;

private:
    explicit Live(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// No configuration: no stream. A stream that cannot start is reported on
// standard error ("virodada: stream not started: …") and gives none.
std::optional<Live> start_live(const std::optional<stream::StreamConfig>& config, uint32_t width, uint32_t height,
                               VDWriter* writer, const LiveEnvironment& env = {});

}  // namespace virodada::record::live

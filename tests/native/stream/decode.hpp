#pragma once
// Test side of the live encoder: a stream feed that collects every frame the
// encoder emits, and libavcodec decoders for what it collected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/core/clock.hpp"
#include "native/stream/stream.hpp"
#include "stream/feed.hpp"

namespace vd_test {

using virodada::stream::Frame;

inline constexpr int64_t kNs = 1'000'000'000;
// The small stream most cases encode.
inline constexpr int kW = 160, kH = 90, kFps = 30;

// A feed with room for every frame of a test, and what it has received.
struct Collector {
    std::shared_ptr<virodada::stream::Shared> shared = std::make_shared<virodada::stream::Shared>(
        virodada::stream::lane::Limits{UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX / 2});
    std::unique_ptr<virodada::stream::StreamFeed> feed = std::make_unique<virodada::stream::StreamFeed>(shared);
    std::vector<Frame> frames;

    void* sink() { return feed->sink(); }
    // Takes frames until `done` holds; false after `limit`.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Takes what is queued now.
    void drain();
    std::vector<Frame> of_kind(uint8_t kind) const;
    size_t count(uint8_t kind) const { return of_kind(kind).size(); }
};

struct StreamDeleter {
    void operator()(VDStream* s) const {
        vd_stream_close(s);
        vd_stream_free(s);
    }
};
using StreamPtr = std::unique_ptr<VDStream, StreamDeleter>;

// A kW×kH stream into `c` at 500 and 128 kbit/s; a failure is the caller's
// test failure.
StreamPtr open_stream(Collector& c, std::shared_ptr<virodada::media::ManualClock> clock, int fps = kFps);

// Standard error captured for one test; released even when the test stops
// early.
struct StderrCapture {
    bool taken = false;
    StderrCapture();
    ~StderrCapture();
    std::string take();
};

struct Picture {
    int width = 0, height = 0;
    bool key = false;
    int64_t pts = 0;
    double luma = 0;  // mean of the Y plane
};

// Decodes the video frames in order (kind 0 payloads go in front of the next
// access unit, as a publisher sends them).
// A frame's payload as plain bytes, for comparing and for FFmpeg.
inline std::vector<uint8_t> bytes_of(const std::vector<std::byte>& payload) {
    const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
    return {b, b + payload.size()};
}

std::vector<Picture> decode_video(const std::vector<Frame>& frames);
// Decoded stereo samples per channel (left channel only), using the kind 2
// payload as the decoder's configuration.
std::vector<float> decode_audio(const std::vector<Frame>& frames);

// An even-sized BGRA image of one grey level with a brighter box at `box`.
virodada::media::FrameRef test_image(int w, int h, uint8_t level, int box = 0);

}  // namespace vd_test

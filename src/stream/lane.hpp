#pragma once
// The bounded frame queue between the live encoder and the publisher. When
// the network is slower than the encoder the lane, not the encoder, decides
// what is lost: the newest frame, never a queued one; video until the next
// keyframe once any was dropped; and the parameter sets always reach the
// publisher before the keyframe that needs them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace virodada::stream {

// One encoded stream frame. `kind`: 0 parameter sets, 1 video access unit,
// 2 AudioSpecificConfig, 3 AAC frame, 4 end of stream; any other value is an
// unknown kind kept as its raw byte.
struct Frame {
    uint8_t kind = 0;
    bool keyframe = false;
    int64_t time_ns = 0;
    // Bytes as the frame pipe carries them, so the writer moves them on.
    std::vector<std::byte> payload;
};

namespace lane {

inline constexpr uint64_t kMaxFramePayload = 16u * 1024 * 1024;

// What the lane holds at most; the defaults are the stream's, tests that
// only collect frames widen them.
struct Limits {
    uint64_t video_span_ns = 2'000'000'000;
    uint64_t video_bytes = 8u * 1024 * 1024;
    uint64_t audio_span_ns = 4'000'000'000;
    uint64_t audio_bytes = 16u * 1024 * 1024;
};

enum class LanePush { Queued, VideoDropped, AudioDropped, Ignored };

class Lane {
public:
    explicit Lane(Limits limits = {}) : limits_(limits) {}

    LanePush push(Frame frame);
    // The oldest queued frame.
    std::optional<Frame> take();
    // Drops every queued and held frame and the cached parameter sets.
    void clear();

    bool empty() const { return frames_.empty(); }
    size_t size() const { return frames_.size(); }
    uint64_t bytes() const { return bytes_; }
    uint64_t last_pts() const { return last_pts_; }
    const std::deque<Frame>& frames() const { return frames_; }

private:
    uint64_t span(const Frame& arriving) const;
    bool refuses(const Frame& f, uint64_t max_span, uint64_t max_bytes) const;
    void queue(Frame f);

    Limits limits_;
    std::deque<Frame> frames_;
    std::optional<Frame> params_, pending_params_, pending_audio_config_;
    uint64_t bytes_ = 0;
    uint64_t last_pts_ = 0;
    bool skipping_ = false;
    bool resend_params_ = false;
};

}  // namespace lane
}  // namespace virodada::stream

#pragma once
// Turns pipe frames into FLV tags for one RTMP session at a time: keeps the
// codec configurations across sessions, opens the timeline at a session's
// first keyframe and sends sequence headers whenever they are due.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/virodada-publisher/aac.hpp"
#include "libs/virodada-publisher/avc.hpp"

namespace virodada_publisher::flv {

inline constexpr uint8_t kTagAudio = 8;
inline constexpr uint8_t kTagVideo = 9;
inline constexpr uint8_t kTagScript = 18;

struct FlvTag {
    std::vector<uint8_t> payload;
    uint32_t timestamp = 0;  // ms
    bool keyframe = false;
    bool sequence_header = false;
    uint8_t tag_type = 0;
};

struct MuxError {
    enum class Kind { NotStarted, NoVideoConfig, NoAudioConfig, BeforeStart, NonMonotonic,
                      EmptyAccessUnit, Video, Audio };
    Kind kind;
    std::string track;  // NonMonotonic
    uint64_t last_ns = 0;
    uint64_t pts_ns = 0;
    std::optional<avc::AvcError> video;
    std::string audio;
    std::string text() const;
};

using Tags = std::vector<FlvTag>;

class Muxer {
public:
    std::expected<void, MuxError> set_video_config(std::span<const uint8_t> annexb);
    std::expected<void, MuxError> set_audio_config(std::span<const uint8_t> asc);
    std::expected<Tags, MuxError> start(uint64_t pts);
    std::expected<Tags, MuxError> push_video(uint64_t pts, bool keyframe, std::span<const uint8_t> au);
    std::expected<Tags, MuxError> push_audio(uint64_t pts, std::span<const uint8_t> frame);

    // A new session opens a new timeline; the configurations stay.
    void reset_timeline() { started_ = false; }
    bool started() const { return started_; }
    bool has_video_config() const { return video_.has_value(); }

private:
    uint32_t timestamp(uint64_t pts) const;
    FlvTag video_header(uint32_t ts) const;
    FlvTag audio_header(uint32_t ts) const;

    bool started_ = false;
    uint64_t base_pts_ = 0;
    std::optional<uint64_t> last_video_pts_, last_audio_pts_;
    std::optional<avc::AvcConfig> video_;
    std::optional<aac::AacConfig> audio_;
    bool video_header_pending_ = false;
    bool audio_header_pending_ = false;
};

FlvTag metadata_tag(const avc::AvcConfig& video, const std::optional<aac::AacConfig>& audio);

}  // namespace virodada_publisher::flv

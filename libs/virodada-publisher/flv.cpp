/*
 * Builds FLV tags from codec configurations and timed frames. A session begins with start, which
 * fixes the zero point and returns metadata and sequence headers; push_video and push_audio then
 * check each frame against that zero point and their own track's last time before making a tag. A
 * configuration that changes in mid-session sets a pending flag, and the next accepted frame of
 * that track carries the new header in front of it.
 */
#include "libs/virodada-publisher/flv.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace virodada_publisher::flv {

std::string MuxError::text() const {
    switch (kind) {
        case Kind::NotStarted: return "media before the timeline started";
        case Kind::NoVideoConfig: return "video access unit before any video config";
        case Kind::NoAudioConfig: return "audio frame before any audio config";
        case Kind::BeforeStart: return "frame earlier than the first keyframe";
        case Kind::NonMonotonic:
            return fmt::format("{} pts {} ns does not follow {} ns", track, pts_ns, last_ns);
        case Kind::EmptyAccessUnit: return "access unit has no slice data";
        case Kind::Video: return video ? video->text() : "video config refused";
        case Kind::Audio: return audio;
    }
    return "refused";
}

namespace {
MuxError err(MuxError::Kind k) { return MuxError{k, {}, 0, 0, std::nullopt, {}}; }

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// AMF0 strings have a 16-bit length and no terminator, so names and values must stay below 65536
// bytes.
void put_name(std::vector<uint8_t>& o, std::string_view n) {
    put_u16(o, static_cast<uint16_t>(n.size()));
    o.insert(o.end(), n.begin(), n.end());
}
// An AMF0 number is marker 0 and then the double's eight bytes, high byte first.
void put_number(std::vector<uint8_t>& o, std::string_view name, double v) {
    put_name(o, name);
    o.push_back(0x00);
    uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(bits >> s));
}
void put_bool(std::vector<uint8_t>& o, std::string_view name, bool v) {
    put_name(o, name);
    o.push_back(0x01);
    o.push_back(v ? 1 : 0);
}
void put_string(std::vector<uint8_t>& o, std::string_view name, std::string_view v) {
    put_name(o, name);
    o.push_back(0x02);
    put_name(o, v);
}
}  // namespace

FlvTag metadata_tag(const avc::AvcConfig& video, const std::optional<aac::AacConfig>& audio) {
    FlvTag t;
    t.tag_type = kTagScript;
    auto& o = t.payload;
    o.push_back(0x02);
    put_name(o, "onMetaData");
    o.push_back(0x08);
    // The entry count must match the puts below: four for video plus the encoder make 5, and audio
    // adds five more. Change it with them.
    put_u32(o, audio ? 10 : 5);
    put_number(o, "duration", 0);
    put_number(o, "width", video.info.width);
    put_number(o, "height", video.info.height);
    put_number(o, "videocodecid", 7);
    if (audio) {
        put_number(o, "audiocodecid", 10);
        put_number(o, "audiosamplerate", audio->sample_rate);
        put_number(o, "audiosamplesize", 16);
        put_bool(o, "stereo", audio->channel_configuration > 1);
        put_number(o, "audiochannels", audio->channel_configuration);
    }
    put_string(o, "encoder", "Virodada");
    // An empty name followed by the end marker 9 closes the array.
    o.insert(o.end(), {0x00, 0x00, 0x09});
    return t;
}

// Nanoseconds since the start, rounded to the nearest millisecond: 1,500,000 gives 2 and
// 33,366,667 gives 33. The difference is unsigned, so callers first refuse a pts below base_pts_.
// The 32-bit result wraps after about 49.7 days.
uint32_t Muxer::timestamp(uint64_t pts) const {
    return static_cast<uint32_t>((pts - base_pts_ + 500'000) / 1'000'000);
}

// Needs video_ to be set; start and push_video both check that before they call it.
FlvTag Muxer::video_header(uint32_t ts) const {
    return FlvTag{video_->record(), ts, true, true, kTagVideo};
}

FlvTag Muxer::audio_header(uint32_t ts) const {
    return FlvTag{audio_->asc, ts, false, true, kTagAudio};
}

std::expected<void, MuxError> Muxer::set_video_config(std::span<const uint8_t> annexb) {
    auto c = avc::AvcConfig::from_annexb(annexb);
    if (!c) {
        MuxError e = err(MuxError::Kind::Video);
        e.video = c.error();
        return std::unexpected(e);
    }
    // A repeat of the current configuration changes nothing, so no second header is sent.
    if (video_ && *video_ == *c) return {};
    video_ = std::move(*c);
    // Before the start nothing needs marking, since start sends the headers itself.
    if (started_) video_header_pending_ = true;
    return {};
}

std::expected<void, MuxError> Muxer::set_audio_config(std::span<const uint8_t> asc) {
    auto c = aac::AacConfig::from_asc(asc);
    if (!c) {
        MuxError e = err(MuxError::Kind::Audio);
        e.audio = c.error();
        return std::unexpected(e);
    }
    if (audio_ && *audio_ == *c) return {};
    audio_ = std::move(*c);
    if (started_) audio_header_pending_ = true;
    return {};
}

// Without a video configuration this fails before it touches any state. Otherwise it forgets the
// last times, so a new session may begin at an earlier pts than the previous one reached, and
// clears the pending flags because the current headers go out here at time 0.
std::expected<Tags, MuxError> Muxer::start(uint64_t pts) {
    if (!video_) return std::unexpected(err(MuxError::Kind::NoVideoConfig));
    started_ = true;
    base_pts_ = pts;
    last_video_pts_.reset();
    last_audio_pts_.reset();
    video_header_pending_ = audio_header_pending_ = false;
    Tags tags;
    tags.push_back(metadata_tag(*video_, audio_));
    tags.push_back(video_header(0));
    if (audio_) tags.push_back(audio_header(0));
    return tags;
}

std::expected<Tags, MuxError> Muxer::push_video(uint64_t pts, bool keyframe,
                                                std::span<const uint8_t> au) {
    if (!started_) return std::unexpected(err(MuxError::Kind::NotStarted));
    if (pts < base_pts_) return std::unexpected(err(MuxError::Kind::BeforeStart));
    // Times must strictly rise within a track; an equal pts is refused too. Audio and video are
    // not compared with each other.
    if (last_video_pts_ && *last_video_pts_ >= pts) {
        MuxError e = err(MuxError::Kind::NonMonotonic);
        e.track = "video";
        e.last_ns = *last_video_pts_;
        e.pts_ns = pts;
        return std::unexpected(e);
    }
    avc::Avcc avcc = avc::annexb_to_avcc(au);
    if (!avcc.parameter_sets.empty()) {
        // Parameter sets inside the stream replace the configuration only if they form a complete,
        // readable one. An SPS without a PPS, for example, leaves the current one in place.
        auto c = avc::AvcConfig::from_nals(avcc.parameter_sets);
        if (c && (!video_ || *video_ != *c)) {
            video_ = std::move(*c);
            video_header_pending_ = true;
        }
    }
    if (!video_) return std::unexpected(err(MuxError::Kind::NoVideoConfig));
    // A unit with parameter sets alone ends here, but its configuration is already taken and the
    // header stays pending for the next frame. The last pts has not moved, so that frame may carry
    // the same time.
    if (avcc.payload.empty()) return std::unexpected(err(MuxError::Kind::EmptyAccessUnit));
    last_video_pts_ = pts;
    uint32_t ts = timestamp(pts);
    Tags tags;
    if (video_header_pending_) {
        tags.push_back(video_header(ts));
        video_header_pending_ = false;
    }
    // An IDR slice makes the tag a keyframe even when the caller's flag does not say so.
    tags.push_back(FlvTag{std::move(avcc.payload), ts, keyframe || avcc.has_idr, false, kTagVideo});
    return tags;
}

std::expected<Tags, MuxError> Muxer::push_audio(uint64_t pts, std::span<const uint8_t> frame) {
    if (!started_) return std::unexpected(err(MuxError::Kind::NotStarted));
    if (pts < base_pts_) return std::unexpected(err(MuxError::Kind::BeforeStart));
    if (last_audio_pts_ && *last_audio_pts_ >= pts) {
        MuxError e = err(MuxError::Kind::NonMonotonic);
        e.track = "audio";
        e.last_ns = *last_audio_pts_;
        e.pts_ns = pts;
        return std::unexpected(e);
    }
    // Checked before the last pts is stored, so a frame refused for lack of a configuration leaves
    // no trace in the timeline.
    if (!audio_) return std::unexpected(err(MuxError::Kind::NoAudioConfig));
    last_audio_pts_ = pts;
    uint32_t ts = timestamp(pts);
    Tags tags;
    if (audio_header_pending_) {
        tags.push_back(audio_header(ts));
        audio_header_pending_ = false;
    }
    tags.push_back(FlvTag{std::vector<uint8_t>(frame.begin(), frame.end()), ts, false, false, kTagAudio});
    return tags;
}

}  // namespace virodada_publisher::flv

/*
 * Decides for each arriving frame whether it is queued, held or dropped, by the time and bytes
 * already waiting. Parameter sets and audio configs that do not fit are held, and go in just
 * before the next accepted keyframe or audio frame. There is no lock here; callers must serialize
 * access.
 */
#include "stream/lane.hpp"

#include <algorithm>

#include "native/stream/stream.hpp"

namespace virodada::stream::lane {

namespace {

uint64_t pts_of(const Frame& f) { return f.time_ns < 0 ? 0 : uint64_t(f.time_ns); }

}  // namespace

uint64_t Lane::span(const Frame& arriving) const {
    if (frames_.empty()) return 0;
    // Measured from the front frame: with 1 s in front, a frame at 3.5 s spans 2.5 s and exceeds
    // the default video limit of 2 s. An earlier frame counts as 0.
    uint64_t oldest = pts_of(frames_.front()), now = pts_of(arriving);
    return now > oldest ? now - oldest : 0;
}

bool Lane::refuses(const Frame& f, uint64_t max_span, uint64_t max_bytes) const {
    // `bytes_` covers all kinds, so queued video also uses up audio's room.
    return span(f) > max_span || bytes_ + f.payload.size() > max_bytes;
}

void Lane::queue(Frame f) {
    bytes_ += f.payload.size();
    last_pts_ = std::max(last_pts_, pts_of(f));
    frames_.push_back(std::move(f));
}

LanePush Lane::push(Frame f) {
    switch (f.kind) {
    case kStreamParameterSets:
        if (f.payload.size() > kMaxFramePayload) return LanePush::Ignored;
        // Kept as a copy, because the queued one may be gone when a drop makes a resend necessary.
        params_ = f;
        if (refuses(f, limits_.video_span_ns, limits_.video_bytes)) {
            pending_params_ = std::move(f);
            skipping_ = true;
            return LanePush::Queued;
        }
        pending_params_.reset();
        queue(std::move(f));
        return LanePush::Queued;
    case kStreamVideo:
        // A keyframe can be refused too; skipping then lasts until one fits.
        if ((skipping_ && !f.keyframe) || refuses(f, limits_.video_span_ns, limits_.video_bytes)) {
            skipping_ = resend_params_ = true;
            return LanePush::VideoDropped;
        }
        if (f.keyframe) {
            if (pending_params_) {
                Frame p = std::move(*pending_params_);
                pending_params_.reset();
                // Restamped to keep times in order: sets held since 1 s go out at 2 s with a
                // keyframe at 2 s.
                p.time_ns = f.time_ns;
                queue(std::move(p));
            } else if (resend_params_ && params_) {
                Frame p = *params_;
                p.time_ns = f.time_ns;
                queue(std::move(p));
            }
            skipping_ = resend_params_ = false;
        }
        queue(std::move(f));
        return LanePush::Queued;
    case kStreamAudioConfig:
        if (f.payload.size() > kMaxFramePayload) return LanePush::Ignored;
        if (refuses(f, limits_.video_span_ns, limits_.video_bytes)) {
            pending_audio_config_ = std::move(f);
            return LanePush::Queued;
        }
        pending_audio_config_.reset();
        queue(std::move(f));
        return LanePush::Queued;
    case kStreamAudio:
        if (refuses(f, limits_.audio_span_ns, limits_.audio_bytes)) return LanePush::AudioDropped;
        if (pending_audio_config_) {
            Frame c = std::move(*pending_audio_config_);
            pending_audio_config_.reset();
            c.time_ns = f.time_ns;
            queue(std::move(c));
        }
        queue(std::move(f));
        return LanePush::Queued;
    default:
        return LanePush::Ignored;
    }
}

std::optional<Frame> Lane::take() {
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.payload.size();
    return f;
}

void Lane::clear() {
    frames_.clear();
    params_.reset();
    pending_params_.reset();
    pending_audio_config_.reset();
    bytes_ = 0;
    last_pts_ = 0;
    skipping_ = resend_params_ = false;
}

}  // namespace virodada::stream::lane

#include "stream/feed.hpp"

#include <cstdio>

#include "base/utf8.hpp"
#include "native/stream/stream.hpp"

namespace virodada::stream {

namespace {

bool is_audio(uint8_t kind) { return kind == kStreamAudioConfig || kind == kStreamAudio; }

}  // namespace

void Shared::close_input(std::string_view message) {
    {
        std::lock_guard g(mu_);
        if (input_ != InputState::Open) return;
        input_ = InputState::Closed;
        error_ = std::string(message);
        stopped_ = true;
    }
    cv_.notify_all();
    std::fprintf(stderr, "virodada: stream stopped: %.*s\n", int(message.size()), message.data());
}

bool Shared::wanted() const {
    std::lock_guard g(mu_);
    return input_ == InputState::Open && handshake_ != Handshake::Failed;
}

std::optional<Frame> Shared::next_frame(std::chrono::milliseconds wait) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, wait, [&] { return !frames_.empty() || input_ != InputState::Open; });
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

void Shared::set_handshake(Handshake h) {
    std::lock_guard g(mu_);
    handshake_ = h;
}

void Shared::end_input(InputState why) {
    {
        std::lock_guard g(mu_);
        if (input_ == InputState::Open) input_ = why;
    }
    cv_.notify_all();
}

std::optional<std::string> Shared::error() const {
    std::lock_guard g(mu_);
    return error_;
}

bool Shared::stopped() const {
    std::lock_guard g(mu_);
    return stopped_;
}

uint64_t Shared::dropped() const {
    std::lock_guard g(mu_);
    return dropped_;
}

uint64_t Shared::dropped_audio() const {
    std::lock_guard g(mu_);
    return dropped_audio_;
}

size_t Shared::queued() const {
    std::lock_guard g(mu_);
    return frames_.size();
}

StreamFeed::StreamFeed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void StreamFeed::push_frame(Frame frame) {
    Shared& s = *shared_;
    {
        std::lock_guard g(s.mu_);
        if (s.input_ != InputState::Open || s.handshake_ == Handshake::Failed) return;
        if (s.frames_.size() >= s.capacity_) {
            ++(is_audio(frame.kind) ? s.dropped_audio_ : s.dropped_);
            return;
        }
        s.frames_.push_back(std::move(frame));
    }
    s.cv_.notify_one();
}

}  // namespace virodada::stream

// ---- the native encoder's callbacks ----

void vd_stream_emit(void* sink, uint8_t kind, int32_t keyframe, int64_t time_ns, const uint8_t* bytes,
                    size_t length) {
    if (!sink || (!bytes && length > 0)) return;
    virodada::stream::Frame f;
    f.kind = kind;
    f.keyframe = keyframe != 0;
    f.time_ns = time_ns;
    if (length > 0) f.payload.assign(bytes, bytes + length);
    static_cast<virodada::stream::StreamFeed*>(sink)->push_frame(std::move(f));
}

void vd_stream_fail(void* sink, const char* message) {
    if (!sink || !message) return;
    static_cast<virodada::stream::StreamFeed*>(sink)->shared()->close_input(
        virodada::replace_invalid_utf8(message));
}

bool vd_stream_wanted(void* sink) {
    if (!sink) return false;
    return static_cast<virodada::stream::StreamFeed*>(sink)->shared()->wanted();
}

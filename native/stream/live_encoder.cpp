/*
 * Provides the vd_stream_* entry points together with the stream's setup, failure handling and
 * shutdown. Picture, audio and pause calls do little themselves and leave the work to two serial
 * queues, one per track. Video goes through a single slot where a newer picture replaces a waiting
 * one, while audio blocks are copied and queued up to a limit. A created stream holds a reference
 * to itself until vd_stream_free takes it away, and closing tears down each track on its own
 * queue.
 */
#include "native/core/error_buffer.hpp"
#include "native/stream/live_encoder.hpp"

#include <cstdio>
#include <cstring>

#include "base/lines.hpp"
#include "native/writer/writer.hpp"

using namespace virodada::media;

namespace {

constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxFps = 120;
constexpr int32_t kMinVideoKbps = 100;
constexpr int32_t kMinAudioKbps = 32;
constexpr const char* kInvalidSettings = "invalid stream encoder settings";

}  // namespace

VDStream::VDStream(void* sink_, int32_t width_, int32_t height_, int32_t fps_, std::shared_ptr<const Clock> clock_)
    : sink(sink_), width(width_), height(height_), fps(fps_), clock(std::move(clock_)) {
    audioQueue = std::make_unique<SerialQueue>("virodada.stream.audio");
    videoQueue = std::make_unique<SerialQueue>("virodada.stream.video");
}

// Covers a stream that was not closed explicitly. After an explicit close the teardown runs a
// second time, so it has to tolerate that.
VDStream::~VDStream() { close(); }

// The writer's calls take the same route as outside callers, so the same checks apply to both.
void VDStream::video(const FrameRef& frame, MediaTime t) { vd_stream_video(this, frame, t); }
void VDStream::audio(const float* frames, size_t count, int64_t index) { vd_stream_audio(this, frames, count, index); }
void VDStream::pause(bool p) { vd_stream_pause(this, p); }

void VDStream::encoder_failed(Track track, const char* step, int code) {
    bool video = track == Track::Video;
    // exchange returns the earlier value, so only a track's first failure is printed.
    if (!(video ? videoReported : audioReported).exchange(true))
        virodada::linef("virodada: stream {} failed ({}); the recording continues", step, code);
    // fetch_add returns the count before this failure, hence the + 1: with an audio limit of 10,
    // the tenth failure goes on to the sink. Audio that is emitted sets its count back to zero.
    uint32_t inRow = (video ? videoFailures : audioFailures).fetch_add(1) + 1;
    if (inRow < (video ? kVideoFailureLimit : kAudioFailureLimit)) return;
    // `closed` is read under the lock that close() takes last, so no failure is reported once
    // close() has returned. `failed` is shared by both tracks, so the sink hears of one failure at
    // most. vd_stream_fail runs with the lock held and must not lead back into close().
    std::lock_guard g(emitLock);
    if (closed.load() || failed) return;
    failed = true;
    vd_stream_fail(sink, video ? "the stream video encoder failed" : "the stream audio encoder failed");
}

void VDStream::close() {
    // Set before the queues are entered, so that work still waiting there can see it and return
    // early.
    closed.store(true);
    if (videoQueue) videoQueue->sync([this] { closeVideo(); });
    if (audioQueue) audioQueue->sync([this] { closeAudio(); });
    // An emission still running under the lock finishes before we return.
    std::lock_guard g(emitLock);
}

// ---------------------------------------------------------------------------

VDStream* vd_stream_new(void* sink, int32_t width, int32_t height, int32_t fps, int32_t video_kbps,
                        int32_t audio_kbps, char* error, size_t error_size, std::shared_ptr<const Clock> clock) {
    // 4:2:0 pictures need even sizes.
    if (!sink || width < kMinSide || height < kMinSide || width % 2 || height % 2 || fps < 1 || fps > kMaxFps ||
        video_kbps < kMinVideoKbps || audio_kbps < kMinAudioKbps) {
        ::virodada::media::write_error_text(error, error_size, kInvalidSettings);
        return nullptr;
    }
    auto s = std::make_shared<VDStream>(sink, width, height, fps, clock ? std::move(clock) : host_clock());
    std::string text = s->videoQueue->sync([&] { return s->openVideo(video_kbps); });
    // Empty text means success, and audio is opened only if video was. On failure `s` is the last
    // reference, so returning destroys the stream, and its destructor closes whatever was opened.
    if (text.empty()) text = s->audioQueue->sync([&] { return s->openAudio(audio_kbps); });
    if (!text.empty()) {
        ::virodada::media::write_error_text(error, error_size, text);
        return nullptr;
    }
    // Repeats keep the stream at its frame rate while the screen is still;
    // the queue drops the timer before the stream goes away.
    VDStream* raw = s.get();
    s->holdTimer = s->videoQueue->every(std::chrono::nanoseconds(s->interval), [raw] { raw->hold(); });
    // The stream now keeps itself alive, which makes the raw pointer valid after `s` goes out of
    // scope.
    s->handle = s;
    return raw;
}

void vd_stream_video(VDStream* s, const FrameRef& frame, MediaTime t) {
    if (!s || s->closed.load() || s->paused.load() || !t.numeric() || !frame) return;
    // Declared outside the locked block, so a replaced picture is released after the lock is given
    // up.
    FrameRef older;
    {
        std::lock_guard g(s->lock);
        older = std::move(s->pendingImage);
        s->pendingImage = frame;
        s->pendingPts = t.count(1'000'000'000);
        s->pendingHost = s->host_now();
    }
    if (older) {
        // A drain is already queued and will take the newer image.
        s->videoSkipped.fetch_add(1);
        return;
    }
    // Reached only when the slot was empty. Five pictures arriving before the drain runs queue one
    // drain and add four to videoSkipped.
    s->videoQueue->async([s] { s->drainPending(); });
}

void vd_stream_audio(VDStream* s, const float* frames, size_t count, int64_t index) {
    // `count` is in stereo frames, so `frames` must hold twice as many floats.
    if (!s || !frames || index < 0 || count == 0 || count > kMaxAudioHandOff || s->closed.load()) return;
    // Silence already went out for this whole block.
    if (s->audioCovered.load() >= index + int64_t(count)) return;
    // With 200 blocks in flight the next caller reads 200, takes its own count back and drops the
    // block. encodeSamples later sees the jump in `index` unless silence has filled it.
    if (s->audioInFlight.fetch_add(1) >= kMaxAudioInFlight) {
        s->audioInFlight.fetch_sub(1);
        return;
    }
    // Copied because the queued work may run after the caller has reused its buffer.
    std::vector<float> copy(frames, frames + 2 * count);
    s->audioQueue->async([s, copy = std::move(copy), count, index] {
        s->encodeSamples(copy.data(), int64_t(count), index);
        s->audioInFlight.fetch_sub(1);
    });
}

void vd_stream_pause(VDStream* s, bool paused) {
    if (!s) return;
    // Raised before the flag changes, so whoever sees the new flag also finds the change pending
    // until its queued work has run.
    s->pauseChanges.fetch_add(1);
    s->paused.store(paused);
    // The pause began when it was asked for, not when the queue got to it.
    int64_t now = s->host_now();
    s->videoQueue->async([s, paused, now] {
        if (paused) {
            // A repeated pause keeps the first start time, and a resume without a pause changes
            // nothing.
            if (!s->pauseHeld) {
                s->pauseHost = now;
                s->pauseHeld = true;
            }
        } else if (s->pauseHeld) {
            // Moves the anchor by the length of the pause: paused at 5 s and resumed at 8 s, it
            // moves 3 s later, so host time measured from it leaves the pause out.
            s->anchorHost += now - s->pauseHost;
            s->pauseHost = 0;
            s->pauseHeld = false;
        }
        s->pauseChanges.fetch_sub(1);
    });
}

void vd_stream_counts(VDStream* s, int64_t* out) {
    if (!s || !out) return;
    // `out` needs room for four values. Each is read on its own, so together they need not
    // describe one instant.
    out[0] = s->videoFrames.load();
    out[1] = s->videoSkipped.load();
    out[2] = s->videoRepeats.load();
    out[3] = s->audioGaps.load();
}

void vd_stream_close(VDStream* s) {
    if (s) s->close();
}

void vd_stream_free(VDStream* s) {
    if (!s) return;
    // The writer may still hold a reference; the object goes with the last.
    auto keep = std::move(s->handle);
}

void vd_writer_attach_stream(VDWriter* writer, VDStream* stream) {
    // shared_from_this gives the writer a reference of its own, which requires a stream that is
    // still owned; a null stream is passed on as an empty pointer.
    vd_writer_attach_stream(writer, stream ? std::static_pointer_cast<VDStreamSink>(stream->shared_from_this())
                                           : std::shared_ptr<VDStreamSink>());
}

#include "native/core/error_buffer.hpp"
#include "native/writer/writer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/dsp.hpp"
#include "base/lines.hpp"
#include "native/core/queue.hpp"
#include "native/writer/compose.hpp"
#include "native/writer/convert_audio.hpp"
#include "native/writer/mp4_output.hpp"

using namespace virodada::media;

namespace {

// Audio is never dropped: the intake holds about five seconds of 10-ms
// buffers from both sources before the take gives up, and handling a buffer
// takes well under a millisecond, so only a machine stalled for seconds
// reaches it.
constexpr uint32_t kMaxPendingAudio = 1024;
// Pictures wait for the video lane at most this many (a tenth of a second
// at 30 fps); more are dropped and counted, and the take goes on. Fewer
// than the screen capture keeps alive (queue depth 3 + 2), so a writer that
// is behind never starves the capture of buffers and every drop is counted
// here. The lane only converts: a converted picture waits for the encoder
// in the file's own bounded allowance (`Mp4Output::waiting_pictures`), and
// the capture's buffer is free again by then.
constexpr uint32_t kMaxPendingPictures = 3;
// Sound waiting past this (more than half a second of both sources) means
// the writer queue is not keeping up: pictures are dropped and counted at
// the intake, and their work with them, until the sound has caught up, long
// before it could reach its own limit.
constexpr uint32_t kAudioBeforePictures = 128;
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::min();
constexpr uint32_t kMaxBubbleSide = 4096;
constexpr uint64_t kMaxPendingBubbleBytes = 64ull << 20;
constexpr int64_t kBlock = 480;
// Audio is written this far behind the latest position seen, so late
// samples of either source still join their block.
constexpr int64_t kFlushLag = 7200;
constexpr int64_t kMaxAudioLead = 96000;
// A source's sound is written sample after sample while its stamps lie
// within this of where it goes on (2.5 ms): the rate its stamps run at (the
// card's, and the sample clock's slow steering of their phase) is followed
// by resampling it as fast or slow, never by a seam. Stamps further off, or
// marked a discontinuity (samples its server lost, a device that stopped),
// are followed at once: a hole as long as the time lost.
constexpr int64_t kSeamlessSamples = 120;
// How the steer follows a source's stamps: at the rate they ran at over the
// last 0.1 to 0.2 s, and an error left over taken up with a time constant of
// a quarter of a second (1 ms runs it 0.4 % fast); never more than this all
// told, above the sample clock's own 12 % (a card's rate and its phase).
// Over one buffer a stamp's jitter of a millisecond would be a rate several
// per cent off, heard as a wobble in the pitch.
constexpr double kSteerPerSample = 1.0 / (0.25 * 48000.0);
constexpr int64_t kRateSpanNs = 100'000'000;
constexpr double kMaxSteer = 0.15;
// Sound that reaches the writer before the first picture is held this far
// back from its newest (by the sound's own stamps): the sources and the
// pictures come on threads of their own, so sound from after the first
// picture may be handled before it. At the start, what lies before the
// first picture is left out and the rest is placed.
constexpr int64_t kHeldBeforeStartNs = 500'000'000;
// A pause's cut fades the sound out over the last millisecond before it and
// in over the first 4 ms after it: the sound on either side of it (a tone's
// phase jumps there) meets without a click.
constexpr int64_t kFadeOut = 48;
constexpr int64_t kFadeIn = 192;
constexpr size_t kRegionRecord = 40;
constexpr size_t kMaxRegionBytes = 8u << 20;
constexpr const char* kOverloadText = "Capture queue exceeded 1024 audio samples";
constexpr const char* kTimedOutText = "Writer finalization timed out";
// How long the finish may take before it gives up and leaves the file as
// far as it was written; pictures from before the end of the take wait for
// the encoder as long, from the end mark.
constexpr std::chrono::milliseconds kFinishLimit = std::chrono::seconds(60);
// After a finish that gave up, how long `vd_writer_free` waits for the
// work still stuck in the encoder before it lets it go.
constexpr std::chrono::seconds kAbandonedFreeWait{2};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const MediaTime kFrameTime = MediaTime::make(1, 30);

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

struct Appended {
    FrameRef image;
    MediaTime pts;
    MediaTime duration;
};

// Mix block: per frame the microphone, system left and system right.
using MixBlock = std::array<float, kBlock * 3>;

}  // namespace

// Screen frames are converted, composed and encoded on a video lane of their
// own, so audio never waits behind a picture: the writer queue keeps the
// take's clock, mixes and encodes audio and hands each screen frame, already
// placed on the timeline, to the lane.
struct VDWriter {
    // Touched from the capture threads.
    std::atomic<uint32_t> pending{0};
    std::atomic<uint32_t> pendingAudio{0};
    std::atomic<uint32_t> pendingPictures{0};
    std::atomic<uint64_t> drops{0};
    std::atomic<bool> accepting{true};
    std::atomic<bool> overloaded{false};
    std::atomic<bool> micEnabled{false};
    std::atomic<bool> systemEnabled{false};
    std::atomic<uint64_t> pendingEditBytes{0};
    std::atomic<bool> finishing{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> bubbleRefusalReported{false};
    // The moment the take was asked to end, on the host clock; kNoEnd until
    // then.
    std::atomic<int64_t> endMarkNs{kNoEnd};
    // When finishing began (the end mark or the finish, whichever came
    // first), on the steady clock: pictures from before the end wait for
    // the encoder up to the finish's limit from then.
    std::atomic<int64_t> endSteadyNs{kNoEnd};
    std::atomic<int64_t> finishLimitMs{kFinishLimit.count()};
    std::atomic<bool> timedOut{false};
    // The first screen frame's presentation time less the host time it
    // arrived, in nanoseconds, once the file has started: a picture's
    // presentation time less this is the host moment it stands for.
    std::atomic<int64_t> sourceOffsetNs{kNoEnd};

    // Touched on the video lane only (and read after finishing).
    std::shared_ptr<FramePool> canvasPool;
    Compositor compositor;
    // The last picture of each screen track stays in its encoder's input,
    // so the end of the take repeats it without holding a capture buffer.
    bool hasLastVideo = false, hasLastClean = false;
    bool regionOverflow = false;
    std::shared_ptr<const VDEditBubble> editBubble;
    std::shared_ptr<VDStreamSink> videoStream;
    std::optional<std::vector<uint8_t>> bubbleRegions;
    std::atomic<uint64_t> frames{0};  // written on the lane only
    MediaTime lastSource, lastVideo, videoEnd;

    // Either queue.
    std::mutex failureLock;
    std::atomic<bool> hasFailure{false};
    std::string failure;

    // Touched on the writer queue only (and read after finishing).
    VDDsp* dsp = nullptr;
    bool started = false;
    bool queuedVideo = false;
    MediaTime lastQueued;
    bool micStarted = false, micWasEnabled = false;
    int64_t micFrom = 0;  // where the microphone's run began, on the timeline
    bool bridgedSaid = false;
    bool editable = false;
    int32_t canvasW = 0, canvasH = 0;
    // Set at creation; the file itself is locked inside.
    std::unique_ptr<Mp4Output> writer;
    int video = -1, cleanVideo = -1, audio = -1, microphoneTrack = -1, systemTrack = -1;
    std::shared_ptr<VDStreamSink> stream;
    int64_t nextAudio = 0, latestTime = 0, micEnd = 0;
    int64_t soundEnd = 0;  // the end of the latest sound, on the timeline
    std::map<int64_t, MixBlock> mix;
    std::deque<std::pair<SampleRef, int32_t>> heldSound;
    AudioConverterRef micConverter, systemConverter;
    // Where each source's next converted sample goes on the timeline, while
    // its sound runs on without a break.
    struct Flow {
        bool placed = false;
        int64_t next = 0;
        // Two earlier stamps, each with the sound's length since it, at its
        // own rate: the rate the stamps run at is told from the older.
        struct Mark {
            int64_t stampNs = 0;
            double seconds = 0;
        } older, newer;
        double lastSeconds = 0;  // the last buffer's length
    };
    Flow micFlow, systemFlow;
    MediaTime origin, wallOrigin, pauseBegan, pausedDuration = MediaTime::zero();
    // Every pause that ended, (began, resumed) on the host clock in order:
    // sound is cut by its own stamps against all of them, however late it
    // is handed over.
    std::vector<std::pair<MediaTime, MediaTime>> pauses;
    // Where each pause of the take cut its timeline, in order.
    std::vector<int64_t> seams;
    std::shared_ptr<const Clock> clock;
    // Last members: destroyed first, so queued work never sees a dead
    // writer; the writer queue goes first, as it feeds the lane.
    std::unique_ptr<SerialQueue> videoLane;
    std::unique_ptr<SerialQueue> queue;

    ~VDWriter() {
        queue.reset();
        videoLane.reset();
        if (dsp) vd_dsp_free(dsp);
    }

    MediaTime now() const { return MediaTime::from_ns(clock->now_ns()); }
    bool failed() const { return hasFailure.load(); }

    void fail(const std::string& text) {
        std::lock_guard lock(failureLock);
        if (failure.empty()) failure = text;
        hasFailure.store(true);
    }
    std::string failureText() {
        std::lock_guard lock(failureLock);
        return failure;
    }
    // The muxer's own description where it has one, else the fixed text.
    void fail_append(const std::string& fixed) {
        std::string text = writer->error();
        fail(text.empty() ? fixed : text);
    }

    bool ready(int) {
        if (failed()) return false;
        if (writer->status() == Mp4Output::Status::Writing) return true;
        std::string text = writer->error();
        fail(text.empty() ? "Encoder backpressure exceeded 200 ms" : text);
        return false;
    }

    // ---- intake ----

    // A picture that cannot wait is dropped and counted; audio that cannot
    // wait ends the take, as it would be lost.
    void push(const SampleRef& s, int32_t kind, std::shared_ptr<const VDEditBubble> bubble, uint64_t bubbleBytes,
              bool reserved) {
        auto unreserve = [&] {
            if (reserved) pendingEditBytes.fetch_sub(bubbleBytes);
        };
        if (!accepting.load()) return unreserve();
        const bool picture = kind == kSampleScreen;
        const int64_t mark = endMarkNs.load();
        if (picture && mark != kNoEnd) {
            // Once the take is ending, a picture from after its end is left
            // out (no drop: the take is over) and one from before it waits,
            // however far behind the encoder is: finishing need not keep
            // real time, and the capture has stopped giving more.
            const int64_t offset = sourceOffsetNs.load();
            if (offset == kNoEnd || !s->pts.numeric() || s->pts.count(1'000'000'000) - offset >= mark)
                return unreserve();
            pendingPictures.fetch_add(1);
        } else if (picture) {
            if (pendingAudio.load() > kAudioBeforePictures) {
                drops.fetch_add(1);
                return unreserve();
            }
            if (pendingPictures.fetch_add(1) >= kMaxPendingPictures) {
                pendingPictures.fetch_sub(1);
                drops.fetch_add(1);
                return unreserve();
            }
        } else if (pendingAudio.fetch_add(1) >= kMaxPendingAudio) {
            pendingAudio.fetch_sub(1);
            accepting.store(false);
            overloaded.store(true);
            return unreserve();
        }
        pending.fetch_add(1);
        if (!accepting.load()) {
            pending.fetch_sub(1);
            (picture ? pendingPictures : pendingAudio).fetch_sub(1);
            return unreserve();
        }
        queue->async([this, s, kind, bubble = std::move(bubble), bubbleBytes] {
            if (kind == kSampleScreen) {
                if (!screenSample(s, bubble, bubbleBytes)) donePicture(bubbleBytes);
            } else {
                sample(s, kind);
                pendingAudio.fetch_sub(1);
                pending.fetch_sub(1);
            }
        });
    }

    void donePicture(uint64_t bubbleBytes) {
        pendingEditBytes.fetch_sub(bubbleBytes);
        pendingPictures.fetch_sub(1);
        pending.fetch_sub(1);
    }

    void refuse_bubble(const char* why) {
        // The take goes on without the bubble on this frame; say so once.
        if (!bubbleRefusalReported.exchange(true))
            std::fprintf(stderr, "virodada: camera bubble left off a screen frame: %s\n", why);
    }

    // ---- video ----

    // An audio sample, on the writer queue.
    void sample(const SampleRef& s, int32_t kind) {
        if (failed() || closed.load() || !s || !s->data_ready) return;
        // The sources stay open through a pause: what was captured before it
        // began is the take's even when it comes after, what was captured
        // during it is cut with the pictures.
        if (pauseBegan.valid() && !(s->pts < pauseBegan)) {
            // The microphone's sound has reached the pause: its run ends.
            if (kind == kSampleMicrophone) drainMicrophone();
            return;
        }
        if (!started) return holdSound(s, kind);
        if (audio >= 0) audioSample(s, kind == kSampleMicrophone);
        flushAudio(flushPoint());
    }

    // Sound before the first picture, on the writer queue.
    void holdSound(const SampleRef& s, int32_t kind) {
        if (audio < 0) return;
        heldSound.emplace_back(s, kind);
        const int64_t newest = s->pts.count(1'000'000'000);
        while (heldSound.size() > 1 &&
               newest - heldSound.front().first->pts.count(1'000'000'000) > kHeldBeforeStartNs) {
            heldSound.pop_front();
        }
    }

    // At the first picture: the held sound is placed, from the picture on.
    void placeHeldSound() {
        std::deque<std::pair<SampleRef, int32_t>> held;
        held.swap(heldSound);
        for (const auto& [s, kind] : held) {
            if (failed()) return;
            audioSample(s, kind == kSampleMicrophone);
        }
    }

    // A screen frame, on the writer queue: starts the file, places the frame
    // on the timeline and hands it to the video lane. False when the frame
    // was not handed on.
    bool screenSample(const SampleRef& s, std::shared_ptr<const VDEditBubble> bubble, uint64_t bubbleBytes) {
        if (failed() || closed.load() || pauseBegan.valid() || !s || !s->data_ready || !s->image) return false;
        if (endMarkNs.load() != kNoEnd && !started) return false;
        if (!started) {
            origin = s->pts;
            wallOrigin = now();
            if (auto r = writer->start(); !r) {
                fail(r.error().message());
                return false;
            }
            started = true;
            // A pause that ended before the first picture is no part of the
            // take: its file starts at that picture.
            pausedDuration = MediaTime::zero();
            for (const auto& [began, resumed] : pauses) pausedDuration = pausedDuration + pausedInTake(began, resumed);
            sourceOffsetNs.store(origin.count(1'000'000'000) - wallOrigin.count(1'000'000'000));
            placeHeldSound();
        }
        MediaTime duration = s->duration;
        MediaTime t = s->pts - origin - pausedDuration;
        // A frame from after the end mark would lengthen the take.
        if (auto end = markedEnd(); end && !(t < *end)) return false;
        bool positive = duration.numeric() && duration > MediaTime::zero();
        if (editable && !positive) duration = kFrameTime;
        if (queuedVideo && t <= lastQueued) return false;
        queuedVideo = true;
        lastQueued = t;
        videoLane->async([this, s, t, duration, bubble = std::move(bubble), bubbleBytes] {
            editBubble = bubble;
            if (!failed() && !closed.load()) videoSample(s, t, duration);
            donePicture(bubbleBytes);
        });
        latestTime = std::max(latestTime, t.count(kConvertRate));
        flushAudio(flushPoint());
        return true;
    }

    std::chrono::milliseconds finishLimit() const { return std::chrono::milliseconds(finishLimitMs.load()); }

    // Whether the encoder of `track` can take a picture now. While the take
    // runs, a busy encoder cannot; once it is ending, the picture waits for
    // the encoder up to the finish's deadline.
    bool roomFor(int track) {
        if (writer->video_room(track)) return true;
        const int64_t ended = endSteadyNs.load();
        if (ended == kNoEnd) return false;
        const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ended)) + finishLimit();
        return writer->wait_video_room(track, until);
    }

    // On the video lane: letterbox, compose and convert one frame, and hand
    // it to the encoder. While the take runs, an encoder still busy with the
    // pictures before it has this one dropped and counted, as the intake
    // does.
    void videoSample(const SampleRef& s, MediaTime t, MediaTime duration) {
        if (!roomFor(video) || (editable && !roomFor(cleanVideo))) {
            drops.fetch_add(1);
            return;
        }
        std::optional<Appended> clean;
        if (editable) {
            clean = letterbox(*s, t, duration, false);
            if (!clean) {
                fail("Build clean editable screen frame failed");
                return;
            }
            if (ready(cleanVideo)) {
                if (writer->append_video(cleanVideo, *clean->image, t, duration)) hasLastClean = true;
                else fail_append("Append clean screen failed");
            }
            if (failed()) return;
        }

        auto main = letterbox(*s, t, duration, true);
        if (!main) {
            if (editable) {
                fail("Compose editable screen frame failed");
                return;
            }
            if (s->image->width() != canvasW || s->image->height() != canvasH) return;
            main = Appended{s->image, t, duration};
        }
        if (ready(video)) {
            // A picture the clean track has just taken (an editable frame
            // without a bubble) is not converted a second time.
            auto appended = editable && clean && clean->image == main->image
                                ? writer->append_same_video(video, cleanVideo, t, duration)
                                : writer->append_video(video, *main->image, t, duration);
            if (appended) {
                hasLastVideo = true;
                ++frames;
                lastSource = s->pts;
                lastVideo = t;
                videoEnd = t + (duration.numeric() && duration > MediaTime::zero() ? duration : kFrameTime);
                if (editable) recordBubbleAt(t);
                if (videoStream) videoStream->video(main->image, t);
            } else {
                fail_append("Append screen sample failed");
            }
        }
    }

    std::optional<Appended> letterbox(const Sample& s, MediaTime t, MediaTime duration, bool withBubble) {
        if (!s.image) return std::nullopt;
        const VideoFrame& img = *s.image;
        bool bgra = img.format() == PixelFormat::BGRA;
        bool bubble = withBubble && editBubble;
        if (img.width() == canvasW && img.height() == canvasH) {
            if (editable) {
                if (!bgra) return std::nullopt;
                if (!bubble) return Appended{s.image, t, duration};
            } else {
                if (!bubble || !bgra) return std::nullopt;
            }
        } else if (!bgra) {
            return std::nullopt;
        }
        if (!canvasPool) canvasPool = FramePool::create(PixelFormat::BGRA, canvasW, canvasH, 2);
        FrameRef canvas = canvasPool->get();
        if (!canvas) return std::nullopt;
        if (!compositor.compose(img, *canvas, bubble ? editBubble.get() : nullptr)) return std::nullopt;
        return Appended{canvas, t, duration};
    }

    // On the video lane; `paused` is the take's paused time at the end.
    void extendVideoTo(MediaTime T, MediaTime paused) {
        MediaTime t = T - kFrameTime;
        if (!hasLastVideo || t <= lastVideo) return;
        // The last picture is never dropped for a busy encoder.
        roomFor(video);
        if (editable) roomFor(cleanVideo);
        if (editable) {
            if (!hasLastClean) {
                fail("Retiming final clean screen frame failed");
                return;
            }
            if (ready(cleanVideo) && !writer->append_same_video(cleanVideo, cleanVideo, t, kFrameTime))
                fail_append("Append final clean screen failed");
            if (failed()) return;
        }
        if (ready(video)) {
            if (writer->append_same_video(video, video, t, kFrameTime)) {
                ++frames;
                lastVideo = t;
                lastSource = origin + paused + t;
                if (editable) recordBubbleAt(t);
            } else {
                fail_append("Append final screen frame failed");
            }
        }
    }

    void recordBubbleAt(MediaTime t) {
        if (regionOverflow || !bubbleRegions) return;
        int64_t rect[4] = {0, 0, 0, 0};
        if (editBubble) {
            const Rect& r = editBubble->rect;
            double x0 = std::max(0.0, r.x), y0 = std::max(0.0, r.y);
            double x1 = std::min(double(canvasW), r.x + r.width), y1 = std::min(double(canvasH), r.y + r.height);
            if (x1 > x0 && y1 > y0) {
                rect[0] = int64_t(x0);
                rect[1] = int64_t(y0);
                rect[2] = int64_t(x1 - x0);
                rect[3] = int64_t(y1 - y0);
                if (rect[2] == 0 || rect[3] == 0) rect[0] = rect[1] = rect[2] = rect[3] = 0;
            }
        }
        auto& buf = *bubbleRegions;
        if (!buf.empty() && std::memcmp(buf.data() + buf.size() - 32, rect, 32) == 0) return;
        if (buf.size() <= kMaxRegionBytes - kRegionRecord) {
            int64_t rec[5] = {t.microseconds(), rect[0], rect[1], rect[2], rect[3]};
            const auto* p = reinterpret_cast<const uint8_t*>(rec);
            buf.insert(buf.end(), p, p + kRegionRecord);
        } else {
            regionOverflow = true;
            bubbleRegions.reset();
        }
    }

    // ---- audio ----

    // How much of the pause from `began` to `resumed` lies in the take,
    // which begins at its first picture.
    MediaTime pausedInTake(MediaTime began, MediaTime resumed) const {
        const MediaTime from = started ? std::max(began, origin) : resumed;
        return resumed > from ? resumed - from : MediaTime::zero();
    }

    // Where the host-clock moment `at` falls on the take's timeline: its
    // paused time, a pause still open included, left out.
    MediaTime timelineAt(MediaTime at) const {
        MediaTime paused = pausedDuration;
        if (pauseBegan.valid() && pauseBegan < at) paused = paused + (at - pauseBegan);
        return (at - wallOrigin) - paused;
    }
    // Where the end mark falls on the timeline, once the take has begun and
    // been marked.
    std::optional<MediaTime> markedEnd() const {
        const int64_t mark = endMarkNs.load();
        if (mark == kNoEnd || !started) return std::nullopt;
        return timelineAt(MediaTime::from_ns(mark));
    }

    int64_t flushPoint() const { return std::max<int64_t>(0, floor_div(latestTime - kFlushLag, kBlock) * kBlock); }

    void audioSample(const SampleRef& s, bool microphone) {
        std::string error;
        AudioConverterRef& converter = microphone ? micConverter : systemConverter;
        Flow& flow = microphone ? micFlow : systemFlow;
        const AudioConverter* before = converter.get();
        auto buf = VDConvertAudio(*s, microphone ? 1 : 2, converter, error, true);
        if (!buf) {
            if (!error.empty()) fail(error);
            return;
        }
        // The converted sound begins with what the resampler held back of
        // the buffer before (none from a fresh one), so its first sample was
        // captured that much before the buffer's stamp: the pauses cut it by
        // that sample's moment, or a pause's edge would move by as much.
        const int64_t held = converter.get() == before ? VDAudioHeld(before) : 0;
        auto pieces = unpaused(s->pts - MediaTime::make(held, kConvertRate), buf->frames);
        // A fresh converter (the first sound, another format) or a stretch
        // after a pause starts where its stamp says; a buffer whose sound
        // runs into a pause follows on from the one before like any other,
        // and ends where the pause cuts the timeline, so that neither a step
        // before the cut nor a gap or an overlap at it is heard.
        const bool continues = !pieces.empty() && pieces[0].from == 0;
        if (!before || converter.get() != before || !continues) flow.placed = false;
        if (!pieces.empty()) {
            Stretch& first = pieces[0];
            const int64_t stamped = first.at - first.from;
            const int64_t moved = followOn(flow, converter.get(), *s, stamped) - stamped;
            first.at += moved;
            if (first.beforePause) first.count = std::clamp<int64_t>(first.count - moved, 0, buf->frames - first.from);
        }
        // The next buffer follows on from the sound after the last resume
        // the buffer holds, or from the whole buffer.
        const Stretch* last = pieces.empty() ? nullptr : &pieces.back();
        flow.placed = last && !last->beforePause && last->from + last->count == buf->frames;
        if (flow.placed) flow.next = last->at + last->count;
        for (const Stretch& piece : pieces) {
            placeSound(*s, *buf, piece, microphone);
            if (failed()) return;
        }
    }

    // Where a source's buffer whose stamp puts it at `stamped` goes: right
    // after the one before while the two agree within a few milliseconds,
    // the converter steered so that the sound keeps to its stamps; at its
    // stamp after a break.
    int64_t followOn(Flow& flow, AudioConverter* converter, const Sample& s, int64_t stamped) {
        const bool follows =
            flow.placed && !s.discontinuity && std::llabs(stamped - flow.next) <= kSeamlessSamples;
        const int64_t stampNs = s.pts.count(1'000'000'000);
        // Stamps that run faster than the samples say (a card a little slow
        // against the host, or a phase being steered in) have the sound run
        // as much faster, and the other way round; behind its stamps the
        // sound runs a little fast until it has caught up.
        double steer = 0;
        if (follows) {
            flow.older.seconds += flow.lastSeconds;
            flow.newer.seconds += flow.lastSeconds;
            if (flow.older.seconds > 0) steer = double(stampNs - flow.older.stampNs) / (flow.older.seconds * 1e9) - 1.0;
            steer = std::clamp(steer + double(stamped - flow.next) * kSteerPerSample, -kMaxSteer, kMaxSteer);
            if (stampNs - flow.newer.stampNs >= kRateSpanNs) {
                flow.older = flow.newer;
                flow.newer = {stampNs, 0};
            }
        } else {
            flow.older = flow.newer = {stampNs, 0};
        }
        VDSteerAudio(converter, steer);
        flow.placed = true;
        flow.lastSeconds = double(s.audio->frames) / s.audio->format.sample_rate;
        return follows ? flow.next : stamped;
    }

    // Samples [from, from + count) of a converted buffer, which belong on
    // the timeline at `at`.
    struct Stretch {
        int64_t from, count, at;
        bool beforePause;  // the buffer's sound goes on into a pause
    };

    // The stretches of a buffer stamped `pts`, of `n` samples, that lie
    // outside every pause (the one under way included), each placed on the
    // timeline with the paused time before it left out. A buffer that spans
    // a whole pause gives two stretches that meet on the timeline.
    std::vector<Stretch> unpaused(MediaTime pts, int64_t n) const {
        std::vector<Stretch> out;
        MediaTime before = MediaTime::zero();  // paused time before `from`
        int64_t from = 0;
        auto keep = [&](int64_t until) {
            const bool cut = until < n;
            until = std::min(until, n);
            if (until > from)
                out.push_back({from, until - from, (pts - origin - before).count(kConvertRate) + from, cut});
        };
        for (const auto& [began, resumed] : pauses) {
            const int64_t ends = (resumed - pts).count(kConvertRate);
            if (ends > from) {
                keep((began - pts).count(kConvertRate));
                from = ends;
            }
            before = before + pausedInTake(began, resumed);
        }
        keep(pauseBegan.valid() ? (pauseBegan - pts).count(kConvertRate) : n);
        return out;
    }

    // One stretch of a converted buffer into the mix, through the voice
    // chain for the microphone.
    void placeSound(const Sample& s, ConvertedAudio& buf, const Stretch& piece, bool microphone) {
        int64_t n = piece.count;
        int64_t c = piece.at;
        int64_t end = c + n;
        // Before the voice chain, whose start-up after the gap may leave
        // nothing of this buffer to place.
        const bool on = microphone ? micEnabled.load() : systemEnabled.load();
        if (on && s.discontinuity && c - nextAudio > kMaxAudioLead) bridgeTo(c);
        soundEnd = std::max(soundEnd, end);
        if (microphone) {
            if (!micEnabled.load()) {
                vd_dsp_reset(dsp);
                micStarted = micWasEnabled = false;
                return;
            }
            if (!(micWasEnabled && micStarted && std::llabs(c - micEnd) <= kBlock)) {
                // A new run. After a jump, what the chain holds of the sound
                // before it is that sound's, in its place (the end of the
                // sound before a pause whose source was lost during it). The
                // chain carries on across the jump (samples the server lost,
                // a source that was lost for a while) as after a drain:
                // started afresh it would have to learn the background
                // again from what it hears first, the voice as likely as
                // not. Only a microphone switched back on starts it afresh.
                drainMicrophone();
                if (!micWasEnabled) vd_dsp_reset(dsp);
                micFrom = c;
            }
            float* data = buf.channels[0].data() + piece.from;
            // The fade in after a pause's cut is the mix's alone: faded in
            // here too, after the tail that fades out, the chain would hear a
            // dip, and its noise suppressor would let a steady tone through
            // some 10 % louder for a tenth of a second after the cut.
            vd_dsp_process(dsp, data, size_t(n));
            c -= int64_t(vd_dsp_delay(dsp));
            // The chain's start-up output (after a reset, or what it was fed
            // to give out its tail) lies before the run's own start, however
            // many buffers it takes to come out; leaving it out keeps the
            // voice in place.
            int64_t skip = std::clamp<int64_t>(micFrom - c, 0, n);
            addAudio(data + skip, n - skip, 1, c + skip);
            micEnd = end;
            micStarted = micWasEnabled = true;
            // The run ends where a pause begins, and the chain gives out its
            // tail there. It looks ahead at what follows, so it is fed the
            // buffer's own sound from the pause for that, not the sound after
            // the resume, which would smear the cut into the sound before it;
            // that sound fades out slowly enough that the noise suppressor
            // hears no jump, and the chain's state carries on into the sound
            // after the resume.
            if (piece.beforePause) {
                const float* rest = data + n;
                drainMicrophone({rest, size_t(buf.channels[0].data() + buf.frames - rest)});
            }
        } else if (systemEnabled.load()) {
            std::vector<float> inter(size_t(n) * 2);
            for (int64_t i = 0; i < n; ++i) {
                inter[2 * i] = buf.channels[0][size_t(piece.from + i)];
                inter[2 * i + 1] = buf.channels[1][size_t(piece.from + i)];
            }
            addAudio(inter.data(), n, 2, c);
        }
        latestTime = std::max(latestTime, end);
    }

    // The fade at the pauses' cuts for the sound at timeline position `p`:
    // 1 away from them.
    float seamGain(int64_t p) const {
        auto ramp = [](double x, int64_t length) {
            return float(0.5 - 0.5 * std::cos(std::numbers::pi * x / double(length)));
        };
        float g = 1.0f;
        const auto near = std::lower_bound(seams.begin(), seams.end(), p - kFadeIn + 1);
        for (auto it = near; it != seams.end() && *it <= p + kFadeOut; ++it) {
            if (p >= *it) g *= ramp(double(p - *it) + 0.5, kFadeIn);
            else g *= ramp(double(*it - p) - 0.5, kFadeOut);
        }
        return g;
    }

    // Where sound stamped at the host moment `at` (outside every pause)
    // falls on the timeline, in 48 kHz samples.
    int64_t soundPosition(MediaTime at) const { return (at - origin - pausedDuration).count(kConvertRate); }

    // At the start of a pause: what the mix holds from its start on was
    // stamped inside it (a source whose stamps run a little ahead of the
    // call) and goes, as it would had it come later.
    void cutMixFrom(int64_t position) {
        for (auto it = mix.lower_bound(floor_div(position, kBlock)); it != mix.end();) {
            const int64_t first = it->first * kBlock;
            if (first >= position) {
                it = mix.erase(it);
                continue;
            }
            std::fill(it->second.begin() + (position - first) * 3, it->second.end(), 0.0f);
            ++it;
        }
        latestTime = std::max(std::min(latestTime, position), nextAudio);
    }

    void addAudio(const float* data, int64_t count, int channels, int64_t start) {
        // Sound from after the end mark is never written, and held in the mix
        // it would run ahead of the written sound for as long as the stop
        // takes to come.
        const auto end = markedEnd();
        if (end) count = std::min(count, end->count(kConvertRate) - start);
        if (count <= 0) return;
        // A buffer's samples follow on from its start, however long it is (a
        // source whose thread was starved reads seconds at once), so only
        // where it starts can run ahead of the written sound.
        if (start - nextAudio > kMaxAudioLead) {
            fail("Audio clock diverged by more than two seconds");
            return;
        }
        for (int64_t i = 0; i < count; ++i) {
            int64_t p = start + i;
            if (p < 0 || p < nextAudio) continue;
            auto [it, fresh] = mix.try_emplace(p / kBlock);
            if (fresh) it->second.fill(0.0f);
            float* slot = it->second.data() + (p % kBlock) * 3;
            if (channels == 1) {
                slot[0] += data[i];
            } else {
                slot[1] += data[2 * i];
                slot[2] += data[2 * i + 1];
            }
        }
    }

    // After the machine stood still (a stopped process, a suspend, seconds
    // without the processor) the source's new stamps lie beyond the gap: the
    // written sound goes on to there in silence, so the audio clock takes up
    // again where the source says it is, as the pictures do.
    //
    // How long it stood still is told from the take's own clock: from the
    // end of the last sound before to now, when the first after is here.
    // The stamps of the sound after cannot tell it: the sound server keeps
    // what it could hold of the time stood still and hands it out stamped
    // as if it had been captured just before.
    void bridgeTo(int64_t position) {
        const int64_t stood = timelineAt(now()).count(kConvertRate) - soundEnd;
        latestTime = std::max(latestTime, position);
        flushAudio(position);
        if (!bridgedSaid) {
            bridgedSaid = true;
            virodada::linef("virodada: the sound resumed after {:.1f} s without it (the machine stood still); "
                            "the take goes on after a silent gap",
                            double(std::max<int64_t>(stood, 0)) / double(kConvertRate));
        }
    }

    // The voice chain's tail of the microphone's run into the mix, where it
    // was captured: the chain is fed its delay's worth of what followed the
    // run (`ahead` as far as it goes, fading out, then silence), and what
    // comes out is the end of the run. A microphone switched off has no
    // run: its switch ended it.
    void drainMicrophone(std::span<const float> ahead = {}) {
        if (micStarted) {
            size_t d = std::min<size_t>(vd_dsp_delay(dsp), 2 * kBlock);
            if (d > 0) {
                std::array<float, 2 * kBlock> tail{};
                for (size_t k = 0; k < std::min(ahead.size(), d); ++k)
                    tail[k] = ahead[k] * float(0.5 + 0.5 * std::cos(std::numbers::pi * (double(k) + 0.5) / double(d)));
                vd_dsp_process(dsp, tail.data(), d);
                addAudio(tail.data(), int64_t(d), 1, micEnd - int64_t(d));
            }
        }
        micStarted = false;
    }

    void flushAudio(int64_t upTo) {
        if (audio < 0 || !started || failed()) return;
        if (auto end = markedEnd()) upTo = std::min(upTo, end->count(kConvertRate));
        std::array<float, kBlock * 2> mixed, mic, sys;
        while (nextAudio < upTo) {
            int64_t offset = nextAudio % kBlock;
            int64_t n = std::min(upTo - nextAudio, kBlock - offset);
            auto it = mix.find(nextAudio / kBlock);
            // The mix holds only what the switches let in: a source switched
            // off is silenced in it by the switch (`vd_writer_mute`).
            for (int64_t k = 0; k < n; ++k) {
                float mv = 0, sl = 0, sr = 0;
                if (it != mix.end()) {
                    const float* f = it->second.data() + (offset + k) * 3;
                    const float g = seams.empty() ? 1.0f : seamGain(nextAudio + k);
                    mv = f[0] * g;
                    sl = f[1] * g;
                    sr = f[2] * g;
                }
                mixed[2 * k] = std::clamp(mv + sl, -1.0f, 1.0f);
                mixed[2 * k + 1] = std::clamp(mv + sr, -1.0f, 1.0f);
                mic[2 * k] = mic[2 * k + 1] = std::clamp(mv, -1.0f, 1.0f);
                sys[2 * k] = std::clamp(sl, -1.0f, 1.0f);
                sys[2 * k + 1] = std::clamp(sr, -1.0f, 1.0f);
            }
            if (stream) stream->audio(mixed.data(), size_t(n), nextAudio);
            appendAudio(mixed.data(), n, audio);
            if (editable) {
                appendAudio(mic.data(), n, microphoneTrack);
                appendAudio(sys.data(), n, systemTrack);
            }
            if (it != mix.end() && offset + n == kBlock) mix.erase(it);
            nextAudio += n;
            if (failed()) break;
        }
    }

    void appendAudio(const float* frames, int64_t count, int track) {
        if (failed()) return;
        if (ready(track) && !writer->append_audio(track, frames, count, nextAudio))
            fail_append("Append processed audio failed");
    }

    void resetMicrophonePath() {
        vd_dsp_reset(dsp);
        micStarted = micWasEnabled = false;
    }
};

// ---------------------------------------------------------------------------

VDWriter* vd_writer_new(const char* path, int32_t width, int32_t height, bool mic_on, bool system_audio_on,
                        bool noise_reduction, bool voice_isolation, bool auto_level, bool editable, char* error,
                        size_t error_size, std::shared_ptr<const Clock> clock) {
    if (!path || !*path) {
        ::virodada::media::write_error_text(error, error_size, "no recording path given");
        return nullptr;
    }
    // x264 takes 4:2:0 pictures of even sizes only.
    if (width < 2 || height < 2 || width > 16384 || height > 16384 || width % 2 || height % 2) {
        ::virodada::media::write_error_text(error, error_size, fmt::format("Create video writer failed: canvas {}x{} is not supported", width, height));
        return nullptr;
    }
    auto w = std::make_unique<VDWriter>();
    auto out = Mp4Output::create(path);
    if (!out) {
        ::virodada::media::write_error_text(error, error_size, fmt::format("{:#}", out.error()));
        return nullptr;
    }
    w->writer = std::move(*out);
    w->editable = editable;
    int timescale = editable ? kEditableVideoTimescale : kPlainVideoTimescale;
    auto video = w->writer->add_video(width, height, timescale, true, editable ? 2 : 1);
    if (!video) {
        ::virodada::media::write_error_text(error, error_size, video.error().message().empty() ? "Create video writer failed" : video.error().message());
        return nullptr;
    }
    w->video = *video;
    if (editable) {
        auto clean = w->writer->add_video(width, height, timescale, false, 2);
        if (!clean) {
            ::virodada::media::write_error_text(error, error_size, "Create clean screen track failed");
            return nullptr;
        }
        w->cleanVideo = *clean;
    }
    w->canvasW = width;
    w->canvasH = height;
    auto audio = w->writer->add_audio(true);
    if (!audio) {
        ::virodada::media::write_error_text(error, error_size, "Create audio writer failed");
        return nullptr;
    }
    w->audio = *audio;
    if (editable) {
        w->bubbleRegions.emplace();
        auto mic = w->writer->add_audio(false);
        auto sys = mic ? w->writer->add_audio(false) : mic;
        if (!mic || !sys) {
            ::virodada::media::write_error_text(error, error_size, "Create separate audio tracks failed");
            return nullptr;
        }
        w->microphoneTrack = *mic;
        w->systemTrack = *sys;
    }
    w->dsp = vd_dsp_new(noise_reduction, voice_isolation, auto_level);
    w->micEnabled.store(mic_on);
    w->systemEnabled.store(system_audio_on);
    w->clock = clock ? std::move(clock) : host_clock();
    w->videoLane = std::make_unique<SerialQueue>("virodada.media.writer.video");
    w->queue = std::make_unique<SerialQueue>("virodada.media.writer");
    return w.release();
}

void vd_writer_push(VDWriter* w, const SampleRef& sample, int32_t kind) {
    if (!w || !sample) return;
    w->push(sample, kind, nullptr, 0, false);
}

void vd_writer_push_editable(VDWriter* w, const SampleRef& sample, const uint8_t* rgba, uint32_t width,
                             uint32_t height, const int32_t* rect) {
    if (!w || !sample) return;
    if (!w->accepting.load()) return;
    if (!rgba || !rect) {
        w->push(sample, kSampleScreen, nullptr, 0, false);
        return;
    }
    // A bubble that cannot be taken is left off this one frame; the screen
    // frame still goes in, and the take keeps recording.
    const char* refusal = nullptr;
    if (width < 1 || width > kMaxBubbleSide || height < 1 || height > kMaxBubbleSide) refusal = "image size out of range";
    else if (rect[2] < 1 || rect[2] > int32_t(kMaxBubbleSide) || rect[3] < 1 || rect[3] > int32_t(kMaxBubbleSide))
        refusal = "rectangle size out of range";
    else if (int64_t(rect[0]) + rect[2] > INT32_MAX || int64_t(rect[1]) + rect[3] > INT32_MAX)
        refusal = "rectangle out of range";
    uint64_t bytes = 0;
    if (!refusal) {
        bytes = uint64_t(width) * height * 4;
        if (w->pendingEditBytes.fetch_add(bytes) + bytes > kMaxPendingBubbleBytes) {
            w->pendingEditBytes.fetch_sub(bytes);
            bytes = 0;
            refusal = "bubble images waiting exceed 64 MiB";
        }
    }
    if (refusal) {
        w->refuse_bubble(refusal);
        w->push(sample, kSampleScreen, nullptr, 0, false);
        return;
    }
    auto bubble = std::make_shared<VDEditBubble>();
    bubble->rgba.assign(rgba, rgba + bytes);
    bubble->width = width;
    bubble->height = height;
    bubble->rect = Rect{double(rect[0]), double(rect[1]), double(rect[2]), double(rect[3])};
    w->push(sample, kSampleScreen, std::move(bubble), bytes, true);
}

uint32_t vd_writer_pending(VDWriter* w) { return w ? w->pending.load() : 0; }

uint32_t vd_writer_encoding(VDWriter* w) {
    if (!w) return 0;
    uint32_t n = w->writer->video_waiting(w->video);
    if (w->editable) n += w->writer->video_waiting(w->cleanVideo);
    return n;
}

uint64_t vd_writer_drops(VDWriter* w) { return w ? w->drops.load() : 0; }

int vd_writer_file(VDWriter* w) {
    if (!w || !w->writer) return -1;
    auto held = w->writer->dup_file();
    return held ? held->release() : -1;
}

void vd_writer_mute(VDWriter* w, bool mic_on, bool system_on) {
    if (!w) return;
    bool changed = w->micEnabled.exchange(mic_on) != mic_on;
    w->systemEnabled.store(system_on);
    w->queue->sync([&] {
        // What waits in the mix is silenced, except during a pause: all of
        // that was captured before the pause began, and is the take's (a
        // source lost during the pause is switched off at the resume).
        const int64_t from = w->pauseBegan.valid() && w->started ? w->soundPosition(w->pauseBegan) : 0;
        // The voice chain's tail is the run's before the switch, silenced
        // with the rest of it or kept from before the pause.
        if (changed) w->drainMicrophone();
        for (auto& [index, block] : w->mix) {
            for (int64_t k = std::clamp<int64_t>(from - index * kBlock, 0, kBlock); k < kBlock; ++k) {
                float* f = block.data() + k * 3;
                if (!system_on) {
                    f[1] = f[2] = 0.0f;
                    if (!mic_on) f[0] = 0.0f;
                } else if (!mic_on) {
                    f[0] = 0.0f;
                }
            }
        }
        if (changed) w->resetMicrophonePath();
    });
}

int64_t vd_writer_pause(VDWriter* w, bool paused) {
    if (!w) return 0;
    MediaTime at = w->now();
    MediaTime cut = at;
    w->queue->sync([&] {
        // The sound's path (the converters, the voice chain) carries on
        // across the pause, as the timeline closes it up: the sound from
        // before the pause that comes after the call (with 25-ms buffers the
        // one holding the pause moment nearly always does) goes through it
        // as the sound before it did, whole and at its level, and the sound
        // after the resume follows on from it.
        if (paused) {
            // A second pause keeps the first one's start, so none of the
            // paused time is lost from the reckoning.
            if (!w->pauseBegan.valid()) {
                // A chain that has taken the sound up to the pause moment or
                // past it (a source whose stamps run ahead of the call) gives
                // out its tail now, before what lies past it is cut.
                if (w->started && w->micStarted && w->micEnd >= w->soundPosition(at)) w->drainMicrophone();
                w->pauseBegan = at;
                if (w->started) {
                    w->seams.push_back(w->soundPosition(at));
                    w->cutMixFrom(w->seams.back());
                }
            }
            cut = w->pauseBegan;
        } else if (w->pauseBegan.valid()) {
            w->pauses.emplace_back(w->pauseBegan, at);
            w->pausedDuration = w->pausedDuration + w->pausedInTake(w->pauseBegan, at);
            w->pauseBegan = MediaTime::invalid();
        }
        // On the lane that hands the live encoder its pictures, so it hears
        // of the pause after every picture from before it and before any
        // from after it.
        w->videoLane->sync([&] {
            if (w->videoStream) w->videoStream->pause(paused);
        });
    });
    return cut.count(1'000'000'000);
}

void vd_writer_attach_stream(VDWriter* w, std::shared_ptr<VDStreamSink> stream) {
    if (!w) return;
    w->queue->sync([&] { w->stream = stream; });
    w->videoLane->sync([&] { w->videoStream = std::move(stream); });
}

bool vd_writer_error(VDWriter* w, char* text, size_t size) {
    if (!w) return false;
    std::string t = w->failureText();
    if (t.empty()) t = w->writer->error();
    if (w->overloaded.load()) t = kOverloadText;
    if (t.empty()) return false;
    ::virodada::media::write_error_text(text, size, t);
    return true;
}

void vd_writer_mark_end(VDWriter* w) {
    if (!w) return;
    int64_t unset = kNoEnd;
    w->endSteadyNs.compare_exchange_strong(unset, steady_ns());
    unset = kNoEnd;
    w->endMarkNs.compare_exchange_strong(unset, w->clock->now_ns());
}

namespace {

// On the writer queue: the rest of the take into the file, and the file
// closed. False with the reason when it is not complete.
bool finish_on_queue(VDWriter* w, MediaTime endMoment, std::string& reason) {
    w->drainMicrophone();
    if (w->started) {
        MediaTime end = w->timelineAt(endMoment);
        w->videoLane->sync([&] {
            if (w->videoEnd.numeric() && end < w->videoEnd) end = w->videoEnd;
            w->extendVideoTo(end, w->pausedDuration);
            w->videoEnd = end;
        });
        // Nothing after the end of the video goes into the file.
        w->writer->end_session(end);
        w->flushAudio(std::max(w->latestTime, end.count(kConvertRate)));
    }
    // Samples that slipped in after this point are not written.
    w->closed.store(true);

    std::string failure = w->failureText();
    if (!w->started) {
        reason = failure.empty() ? "No screen frames received" : failure;
        w->writer->cancel();
        return false;
    }
    if (w->writer->status() == Mp4Output::Status::Writing) {
        w->finishing.store(true);
        if (auto r = w->writer->finish(); !r) {
            std::string text = w->writer->error();
            reason = text.empty() ? "Writer did not complete" : text;
            w->writer->cancel();
            return false;
        }
        if (w->failed()) {
            reason = w->failureText();
            return false;
        }
        return true;
    }
    std::string text = w->writer->error();
    reason = !failure.empty() ? failure : !text.empty() ? text : "Writer is not writing";
    // A failed file keeps its whole fragments.
    w->writer->cancel();
    return false;
}

struct FinishOutcome {
    bool ok = false;
    std::string reason;
};

}  // namespace

bool vd_writer_finish(VDWriter* w, char* text, size_t size, uint64_t* frames_out) {
    if (!w) return false;
    const int64_t called = steady_ns();
    int64_t unset = kNoEnd;
    w->endSteadyNs.compare_exchange_strong(unset, called);
    const int64_t mark = w->endMarkNs.load();
    MediaTime endMoment = mark != kNoEnd ? MediaTime::from_ns(mark) : w->now();
    w->accepting.store(false);

    // Samples already taken are queued ahead of this, and the video lane is
    // drained from inside it. Every wait of it (the encoders' pictures, their
    // flush, the trailer) counts against one deadline: a stuck encoder or
    // disk leaves the file as far as it was written, its finished fragments
    // playable.
    auto outcome = std::make_shared<FinishOutcome>();
    Latch done;
    w->queue->async([w, endMoment, outcome, done] {
        outcome->ok = finish_on_queue(w, endMoment, outcome->reason);
        done.signal();
    });
    const auto left = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(called)) + w->finishLimit() -
                      std::chrono::steady_clock::now();
    bool ok = false;
    std::string reason;
    if (done.wait_for(std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(0)))) {
        ok = outcome->ok;
        reason = outcome->reason;
    } else {
        // The file may yet be completed by the work still waiting; it is
        // never cancelled.
        w->finishing.store(true);
        w->timedOut.store(true);
        w->fail(kTimedOutText);
        reason = kTimedOutText;
    }
    if (frames_out) *frames_out = w->frames.load();
    if (!ok) ::virodada::media::write_error_text(text, size, reason);
    return ok;
}

bool vd_writer_failed_after_start(VDWriter* w) {
    // A finish that timed out still holds the queue; its file was not failed.
    if (!w || w->timedOut.load()) return false;
    return w->queue->sync([&] { return w->started && w->writer->header_written() && !w->writer->error().empty(); });
}

void vd_writer_set_encode_hook(VDWriter* w, std::function<void()> hook) {
    if (!w) return;
    w->writer->set_encode_hook(w->video, hook);
    if (w->editable) w->writer->set_encode_hook(w->cleanVideo, hook);
}

void vd_writer_set_finish_limit(VDWriter* w, std::chrono::milliseconds limit) {
    if (w) w->finishLimitMs.store(limit.count());
}

int64_t vd_writer_duration(VDWriter* w) {
    if (!w || w->timedOut.load()) return -1;
    return w->videoLane->sync([&]() -> int64_t {
        if (w->frames == 0 || !w->videoEnd.numeric()) return -1;
        return w->videoEnd.microseconds();
    });
}

int64_t vd_writer_timeline_at(VDWriter* w, int64_t host_ns) {
    if (!w) return -1;
    return w->queue->sync([&]() -> int64_t {
        if (!w->started) return -1;
        return std::max<int64_t>(0, w->timelineAt(MediaTime::from_ns(host_ns)).count(1'000'000));
    });
}

int64_t vd_writer_clock(VDWriter* w, int64_t* clock, int64_t* spans, size_t capacity) {
    if (!w || !clock || w->timedOut.load()) return -1;
    // The pause spans live on the writer queue, the frame times on the lane.
    auto read = [&]() -> int64_t {
        if (!w->editable || w->frames == 0) return -1;
        const MediaTime values[4] = {w->origin, w->lastSource, w->lastVideo, w->videoEnd};
        for (const auto& v : values)
            if (!v.numeric()) return -1;
        for (int i = 0; i < 4; ++i) clock[i] = values[i].microseconds();
        size_t count = w->pauses.size();
        if (spans && count >= 1 && count <= capacity) {
            for (size_t i = 0; i < count; ++i) {
                spans[2 * i] = w->pauses[i].first.microseconds();
                spans[2 * i + 1] = w->pauses[i].second.microseconds();
            }
        }
        return int64_t(count);
    };
    return w->queue->sync([&] { return w->videoLane->sync(read); });
}

int64_t vd_writer_regions(VDWriter* w, int64_t* records, size_t capacity) {
    if (!w || w->timedOut.load()) return -1;
    return w->videoLane->sync([&]() -> int64_t {
        if (!w->bubbleRegions) return -1;
        size_t count = w->bubbleRegions->size() / kRegionRecord;
        if (records && capacity >= count && count > 0)
            std::memcpy(records, w->bubbleRegions->data(), w->bubbleRegions->size());
        return int64_t(count);
    });
}

void vd_writer_free(VDWriter* w) {
    if (!w) return;
    w->accepting.store(false);
    w->closed.store(true);
    if (w->timedOut.load()) {
        // Its finish gave up on work still stuck in the encoder or the disk:
        // the writer goes once that work is done, and the caller does not
        // wait for it longer than a moment.
        (void)run_within("virodada.media.writer.free", [w] { delete w; }, kAbandonedFreeWait);
        return;
    }
    w->queue->sync([&] {
        w->videoLane->sync([] {});
        if (w->writer->status() == Mp4Output::Status::Writing && !w->finishing.load()) w->writer->cancel();
    });
    delete w;
}

/*
 * Hands thumbnails to a vision thread through a channel and reads its findings back from a
 * mutex-guarded slot. sample() runs on the caller's thread: it offers a new thumbnail when one is
 * due, then copies the latest result if it is fresh enough. The worker owns the detector and
 * searches without holding the lock. Both sides share the slot through a shared_ptr, and the
 * destructor closes the channel before joining.
 */
#include "bubble/vision/analysis.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/thread.hpp"
#include "native/vision/vision.hpp"

namespace virodada::bubble::vision {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kThumbnailSide = 512;
constexpr auto kHandOffEvery = 100ms;
constexpr auto kResultLife = 500ms;

double ms_since(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

class NativeDetector final : public Detector {
public:
    // With neither effect on there is no native handle, and run() returns an empty Found.
    explicit NativeDetector(effects::CameraEffects e)
        : mask_(e.background_blur),
          subjects_((e.auto_frame || e.background_blur) ? vd_subjects_new(e.auto_frame, e.background_blur) : nullptr) {}
    ~NativeDetector() override { vd_subjects_free(subjects_); }
    NativeDetector(const NativeDetector&) = delete;
    NativeDetector& operator=(const NativeDetector&) = delete;

    Found run(const RgbImage& t) override {
        if (!subjects_) return {};
        float faces[4 * kMaxFaces];
        // The buffer is kept between runs, so only the first one allocates. Without blur its size
        // is 0, which also makes the size check below reject a mask.
        mask_buf_.resize(mask_ ? kMaxMaskBytes : 0);
        uint32_t mw = 0, mh = 0;
        int32_t n = vd_subjects_run(subjects_, t.data.data(), t.width, t.height, faces, kMaxFaces,
                                    mask_ ? mask_buf_.data() : nullptr, mask_buf_.size(), &mw, &mh);
        // A negative count means failure, reported as a note without faces or mask; 0 is a normal
        // search that found no face.
        if (n < 0) return {{}, std::nullopt, kUnavailable};
        Found f;
        for (int32_t i = 0; i < n; ++i)
            f.faces.push_back({faces[4 * i], faces[4 * i + 1], faces[4 * i + 2], faces[4 * i + 3]});
        // Widening to size_t keeps the product from wrapping in 32 bits before it is compared with
        // the buffer.
        if (mw && mh && size_t(mw) * mh <= mask_buf_.size())
            f.mask = Mask{mw, mh, std::vector<uint8_t>(mask_buf_.begin(), mask_buf_.begin() + size_t(mw) * mh)};
        return f;
    }

private:
    bool mask_;
    VDSubjects* subjects_;
    std::vector<uint8_t> mask_buf_;
};

}  // namespace

std::unique_ptr<Detector> native_detector(effects::CameraEffects effects) {
    return std::make_unique<NativeDetector>(effects);
}

std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height) {
    // 1280 × 720 gives a scale of 0.4 and so 512 × 288. Smaller frames are enlarged: 320 × 240
    // becomes 512 × 384. The minimum of 1 matters for very thin frames, since CropResizer aborts
    // on a zero side.
    float scale = float(kThumbnailSide) / float(std::max(width, height));
    auto side = [&](uint32_t v) { return std::max<uint32_t>(uint32_t(std::lround(scale * float(v))), 1); };
    return {side(width), side(height)};
}

Analysis::Analysis(effects::CameraEffects effects, Now now, DetectorFactory make_detector) : now_(std::move(now)) {
    // No thread and no sender: sample() then returns empty samples.
    if (!effects.auto_frame && !effects.background_blur) return;
    auto [tx, rx] = Channel<Message>::make(1);
    sender_ = std::move(tx);
    try {
        // The thread captures copies and the shared slot, not this, so it touches no member of
        // Analysis directly.
        thread_ =
            spawn_named("virodada-camera-vision", [rx = std::move(rx), shared = shared_, effects,
                                                   make_detector = std::move(make_detector), now = now_]() mutable {
                frame::prioritize_camera();
                std::unique_ptr<Detector> detector = make_detector(effects);
                for (;;) {
                    auto got = rx.recv();
                    if (got.status != RecvStatus::Got || shared->closing.load()) break;
                    Message& m = *got.value;
                    Instant start = now();
                    Found found = detector->run(m.thumbnail);
                    Instant end = now();
                    // "ms" is the search alone; "age_ms" also counts the wait in the channel.
                    if (m.diag.on())
                        m.diag.fact("camera.profile.vision_analysis",
                                    {{"ms", ms_since(start, end)}, {"age_ms", ms_since(m.sent, end)}});
                    // Taken only after the search, so sample() waits at most for a result to be
                    // stored.
                    std::lock_guard lock(shared->mu);
                    shared->result = Result{m.sent, std::move(found)};
                }
            });
    } catch (const std::system_error&) {
        std::fprintf(stderr, "camera Vision thread\n");
        std::abort();
    }
}

Analysis::~Analysis() {
    // A search under way cannot be cut short; the one queued behind it is
    // dropped, so the camera's stop waits for one search at most.
    shared_->closing.store(true);
    // Closing the channel wakes a worker blocked in recv(); without it the join would not return.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
}

Sample Analysis::sample(const RgbImage& frame, const diag::Diag& diag) {
    const Instant now = now_();
    Sample out;
    if (sender_ && (!last_sent_ || now - *last_sent_ >= kHandOffEvery)) {
        auto [tw, th] = thumbnail_size(frame.width, frame.height);
        RgbImage thumb =
            resizer_.region(frame, 0, 0, frame.width, frame.height, tw, th, resize::ResampleFilter::Triangle);
        out.handed_off = sender_->try_send(Message{std::move(thumb), now, diag});
        // Set even when the channel refused the thumbnail, so a busy worker costs one resize per
        // 100 ms, not one per frame.
        last_sent_ = now;
    }
    std::lock_guard lock(shared_->mu);
    // Age counts from when the thumbnail was made, so a search lasting 500 ms or more yields
    // nothing usable. A fresh result is copied, not taken, and serves several frames.
    if (!shared_->result || now - shared_->result->sent >= kResultLife) return out;
    out.faces = shared_->result->found.faces;
    out.mask = shared_->result->found.mask;
    out.note = shared_->result->found.note;
    return out;
}

}  // namespace virodada::bubble::vision

/*
 * Turns a camera frame into the square bubble picture: it samples the vision results, crops around
 * the speaker, evens out the light, sharpens and blurs the background, in that order. Framing,
 * gain, blur weight and time budget carry over from frame to frame and advance by the measured
 * time step, so one processor must see the frames of a feed in sequence. The vision results may
 * lag behind or be missing, so the last faces and mask are kept for a short while. Each step's
 * time goes to the diagnostics, and the output carries a note when an effect falls short.
 */
#include "bubble/processor/processor.hpp"

#include <algorithm>
#include <cmath>

#include "native/vision/vision.hpp"

namespace virodada::bubble::processor {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<float>;

// Longest time step, in seconds. After a pause the crop, gain and fades move on by at most this
// much instead of jumping.
constexpr float kMaxDt = 0.2f;
// Squared, because it is compared with squared distances; the radius is a fraction of the frame.
constexpr float kTrackRadius2 = 0.15f * 0.15f;
constexpr Point kPreferred{0.5f, 0.4f};
constexpr auto kFaceForget = 4s;
// Zones are fractions of the current target crop size, so a tight crop reacts to smaller
// movements; dwells are in seconds.
constexpr float kDeadZone = 0.1f, kHoldZone = 0.05f, kMoveDwell = 0.5f;
constexpr float kZoomZone = 0.15f, kZoomHold = 0.075f, kZoomDwell = 0.8f;
constexpr float kFaceHeights = 2.8f;
constexpr float kSmoothing = 0.9f, kMaxSpeed = 0.12f;
constexpr float kLightTarget = 105.0f, kMinGain = 0.85f, kMaxGain = 1.5f, kGainTime = 0.6f;
constexpr uint32_t kMaxEnhanceSide = 2048;
constexpr float kDetailSigma = 0.65f;
constexpr int kDetailThreshold = 5;
constexpr auto kFacesFresh = 1s, kMaskFresh = 1s, kMaskDrop = 2s;
constexpr float kFadeTime = 0.3f;
constexpr uint8_t kPersonSeen = 31;
constexpr uint32_t kOverFrames = 8;

float centre_dist2(const Face& f, Point p) {
    float dx = f.x + 0.5f * f.w - p.x, dy = f.y + 0.5f * f.h - p.y;
    return dx * dx + dy * dy;
}

float approach(float current, float target, float alpha, float step) {
    // Eases toward the target, but no faster than `step`. At 30 frames per second the crop's alpha
    // is about 0.036 and its step 0.004, so going from 0.5 to 0.8 would ask for 0.011 and gets
    // 0.004.
    return current + std::clamp((target - current) * alpha, -step, step);
}

// Halves away from zero, for the non-negative values here.
uint8_t byte_round(float v) { return uint8_t(std::min(v + 0.5f, 255.0f)); }

void apply_gain(RgbImage& image, float gain) {
    uint8_t lut[256];
    // One table entry per byte value, cut off at 255: with a gain of 1.5, 100 becomes 150 and 200
    // becomes 255.
    for (int v = 0; v < 256; ++v) lut[v] = uint8_t(std::min(std::trunc(float(v) * gain), 255.0f));
    for (uint8_t& v : image.data) v = lut[v];
}

float mean_luminance(const RgbImage& image) {
    const size_t pixels = size_t(image.width) * image.height;
    double sum = 0;
    size_t n = 0;
    // Every sixteenth pixel is enough for a mean and keeps the cost low.
    for (size_t i = 0; i < pixels; i += 16, ++n) {
        const uint8_t* p = &image.data[i * 3];
        sum += 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    }
    // At least 1, because the caller divides by it; a black picture would otherwise give an
    // infinite gain.
    return n ? std::max(float(sum / double(n)), 1.0f) : 1.0f;
}

void cpu_sharpen(RgbImage& image) {
    RgbImage blurred(image.width, image.height);
    if (vd_blur(image.data.data(), blurred.data.data(), image.width, image.height, kDetailSigma) != 0) return;
    for (size_t i = 0; i < image.data.size(); ++i) {
        int v = image.data[i], d = v - int(blurred.data[i]);
        // Adds the difference from the blurred copy back on, which steepens edges. A byte of 120
        // over a blurred 110 becomes 130, while 120 over 116 stays, so faint noise isn't
        // amplified.
        if (std::abs(d) > kDetailThreshold) image.data[i] = uint8_t(std::clamp(v + d, 0, 255));
    }
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

nlohmann::json effects_fact_value(const CameraEffects& e) {
    return {{"auto_frame", e.auto_frame},
            {"auto_light", e.auto_light},
            {"detail", e.detail},
            {"background_blur", e.background_blur}};
}

nlohmann::json bypass_fact_value(const Budget& budget) { return bypass_fact_from_flag(budget.over_budget); }

nlohmann::json bypass_fact_from_flag(bool over_budget) {
    return {{"disabled", false}, {"reason", ""}, {"over_budget", over_budget}};
}

std::optional<std::pair<nlohmann::json, nlohmann::json>> take_start_setting_facts(
    bool on, const CameraEffects& effects, std::optional<nlohmann::json> bypass) {
    if (!on) return std::nullopt;
    return std::pair{effects_fact_value(effects), bypass ? std::move(*bypass) : bypass_fact_value(Budget{})};
}

diag::Image to_diag_image(const RgbImage& image) {
    // Filled with 255 beforehand, so copying three bytes per pixel leaves the alpha opaque.
    diag::Image out{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * image.height * 4, 255)};
    for (size_t i = 0, n = size_t(image.width) * image.height; i < n; ++i)
        std::copy_n(&image.data[i * 3], 3, &out.rgba[i * 4]);
    return out;
}

Processor::Processor(CameraEffects effects, diag::Diag diag, std::shared_ptr<const std::atomic<bool>> original_hold,
                     std::unique_ptr<vision::Sampler> analysis, vision::Now now)
    : effects_(effects),
      diag_(std::move(diag)),
      original_hold_(std::move(original_hold)),
      analysis_(std::move(analysis)),
      now_(std::move(now)),
      core_image_(effects.detail ? CoreImageState::Pending : CoreImageState::Off) {
    // The first time step and the wait before a face is forgotten both count from construction.
    last_process_at_ = now_();
    framing_.last_face_at = last_process_at_;
}

Processor::~Processor() {
    // The vision thread goes first, then the enhancement handle.
    analysis_.reset();
    vd_ci_free(context_);
}

void Processor::set_diag(diag::Diag diag) {
    diag_ = std::move(diag);
    // The once-only facts are armed again, so a recording that attaches in mid-session gets its
    // own crop, timing and budget facts.
    crop_fact_sent_ = false;
    timing_facts_sent_ = false;
    bypass_reported_.reset();
}

// Works in two stages. A face proposes a crop centre and size, which become targets only after
// holding still for a while; then the crop itself eases toward the targets. Without the first
// stage small head movements would keep the picture swaying.
void Processor::auto_frame(const vision::Sample& s, uint32_t w, uint32_t h, uint32_t side, Instant now, float dt) {
    FramingState& f = framing_;
    const float side_px = float(std::min(w, h));
    // Smallest crop as a share of the frame's short side, so that the picture isn't enlarged: a
    // bubble of 360 from a 720 pixel high frame may go down to 0.5.
    const float min_size = std::min(float(side) / side_px, 1.0f);
    const bool steered = steering_ != feed::Steering::None;

    std::optional<size_t> chosen;
    float best = 0;
    // A known face is followed only within the track radius, so the crop doesn't jump to a second
    // person. If it vanishes, no other face is chosen until it is forgotten after four seconds.
    // With the camera steered, the face nearest the preferred point is chosen afresh each time.
    if (!steered && f.tracked_face) {
        Point tc{f.tracked_face->x + 0.5f * f.tracked_face->w, f.tracked_face->y + 0.5f * f.tracked_face->h};
        for (size_t i = 0; i < s.faces.size(); ++i) {
            float d2 = centre_dist2(s.faces[i], tc);
            if (d2 < kTrackRadius2 && (!chosen || d2 < best)) chosen = i, best = d2;
        }
    } else {
        for (size_t i = 0; i < s.faces.size(); ++i) {
            float d2 = centre_dist2(s.faces[i], kPreferred);
            if (!chosen || d2 < best) chosen = i, best = d2;
        }
    }
    if (chosen) {
        f.tracked_face = s.faces[*chosen];
        f.last_face_at = now;
    } else if (now - f.last_face_at > kFaceForget) {
        f.tracked_face.reset();
    }

    if (chosen) {
        const Face& face = s.faces[*chosen];
        // Aims 0.35 face heights below the face's centre, so the shoulders get room: a face at y
        // 0.2 with height 0.2 gives 0.37.
        const float cx = face.x + 0.5f * face.w, cy = std::min(face.y + 0.5f * face.h + 0.35f * face.h, 1.0f);
        auto dist = [&](Point p) {
            // The larger of the two axis distances, in pixels over the short side. That is the
            // unit of the crop size, so it can be compared with the zones even in a wide frame.
            return std::max(std::fabs(cx - p.x) * float(w), std::fabs(cy - p.y) * float(h)) / side_px;
        };
        if (dist(f.target_center) <= kDeadZone * f.target_size) {
            f.move_pending = false;
            f.move_dwell = 0;
        } else if (f.move_pending && dist(f.pending_center) <= kHoldZone * f.target_size) {
            f.move_dwell += dt;
            // The pending point follows the subject, so the hold test measures the movement since
            // the last sample with a face. A slow, steady drift therefore still builds up dwell; a
            // jump starts it over.
            f.pending_center = {cx, cy};
            if (f.move_dwell >= kMoveDwell) {
                f.target_center = {cx, cy};
                f.move_dwell = 0;
            }
        } else {
            f.move_pending = true;
            f.pending_center = {cx, cy};
            f.move_dwell = dt;
        }
        // The crop is 2.8 face heights tall: in a 1280x720 frame a face of height 0.2 has 144
        // pixels and asks for 403, a size of 0.56. A steered camera keeps the full size, so that
        // two controls don't zoom or pan against each other.
        float wanted = steered ? 1.0f : std::clamp(face.h * float(h) * kFaceHeights / side_px, min_size, 1.0f);
        if (std::fabs(wanted - f.target_size) <= kZoomZone * f.target_size) {
            f.zoom_pending = false;
            f.zoom_dwell = 0;
        } else if (f.zoom_pending && std::fabs(wanted - f.pending_size) <= kZoomHold * f.target_size) {
            f.zoom_dwell += dt;
            f.pending_size = wanted;
            if (f.zoom_dwell >= kZoomDwell) {
                f.target_size = wanted;
                f.zoom_dwell = 0;
            }
        } else {
            f.zoom_pending = true;
            f.pending_size = wanted;
            f.zoom_dwell = dt;
        }
    } else {
        // A missing face breaks the dwell, so a move must be earned again from the start.
        f.move_pending = f.zoom_pending = false;
        f.move_dwell = f.zoom_dwell = 0;
        // A short loss leaves the crop where it was; only after the forget time does it return to
        // the full, centred view. Under webcam tracking that happens at once.
        if (now - f.last_face_at > kFaceForget || steering_ == feed::Steering::WebcamTracking) {
            f.target_center = {0.5f, 0.5f};
            f.target_size = 1.0f;
        }
    }
    float size_target = f.target_size;
    if (steered) {
        f.zoom_pending = false;
        f.zoom_dwell = 0;
        size_target = 1.0f;
    }
    f.target_size = std::max(size_target, min_size);

    // Derived from the time step, so the easing takes about as long at 15 frames per second as at
    // 60.
    const float alpha = 1.0f - std::exp(-dt / kSmoothing), step = kMaxSpeed * dt;
    f.crop_center.x = approach(f.crop_center.x, f.target_center.x, alpha, step);
    f.crop_center.y = approach(f.crop_center.y, f.target_center.y, alpha, step);
    f.crop_size = std::clamp(approach(f.crop_size, f.target_size, alpha, step), min_size, 1.0f);
}

// Returns true when Core Image did the work and false when the CPU did. Either way it also applies
// the gain if light correction ran, so the caller must not apply it as well.
bool Processor::sharpen(RgbImage& image, bool light_ran) {
    const uint32_t side = image.width;
    if (side >= 1 && side <= kMaxEnhanceSide && image.height <= kMaxEnhanceSide &&
        (core_image_ == CoreImageState::Pending || core_image_ == CoreImageState::Ready)) {
        // Made on the first frame that needs it, so its set-up time falls into that frame's detail
        // timing.
        if (core_image_ == CoreImageState::Pending) {
            context_ = vd_ci_new();
            core_image_ = context_ ? CoreImageState::Ready : CoreImageState::Failed;
        }
        if (core_image_ == CoreImageState::Ready) {
            RgbImage out(image.width, image.height);
            uint32_t flags = kVdCiDetail | (light_ran ? kVdCiGain : 0);
            if (vd_ci_enhance(context_, image.data.data(), out.data.data(), image.width, image.height, flags, gain_) ==
                0) {
                image = std::move(out);
                return true;
            }
            // One failure is final: the handle is given up, and this and later frames take the CPU
            // path.
            vd_ci_free(std::exchange(context_, nullptr));
            core_image_ = CoreImageState::Failed;
        }
    }
    // Gain goes before sharpening, so the detail threshold applies to the brightened values.
    if (light_ran) apply_gain(image, gain_);
    cpu_sharpen(image);
    return false;
}

void Processor::blur_background(RgbImage& image, const vision::Sample& s, uint32_t w, uint32_t h, uint32_t crop,
                                uint32_t ox, uint32_t oy, Instant now, float dt, std::string& note) {
    // An empty result doesn't wipe the cached faces; they simply age out after a second.
    if (!s.faces.empty()) cached_faces_ = Timed{now, s.faces};
    const bool faces_fresh = cached_faces_ && now - cached_faces_->at < kFacesFresh;
    if (s.mask) {
        bool person = std::any_of(s.mask->data.begin(), s.mask->data.end(), [](uint8_t v) { return v > kPersonSeen; });
        // A mask without a person would blur the whole picture, speaker included. It is accepted
        // only while a recent face can be protected by its ellipse.
        if (faces_fresh || person) cached_mask_ = TimedMask{now, *s.mask};
    }
    // A mask stops being fresh after one second but is kept for two, so the blur can fade out with
    // it. Dropping it also zeroes the weight, and the next mask fades in from nothing.
    if (cached_mask_ && now - cached_mask_->at >= kMaskDrop) {
        cached_mask_.reset();
        blur_weight_ = 0;
    }
    const bool mask_fresh = cached_mask_ && now - cached_mask_->at < kMaskFresh;
    const float target = mask_fresh ? 1.0f : 0.0f;
    // A full fade takes 0.3 seconds, about nine frames at 30 per second.
    blur_weight_ += std::clamp(target - blur_weight_, -dt / kFadeTime, dt / kFadeTime);
    if (!mask_fresh) note = kNoBlurNote;
    if (!(blur_weight_ > 0) || !cached_mask_) return;

    const uint32_t side = image.width;
    const vision::Mask& mask = cached_mask_->mask;
    std::vector<uint8_t> m(size_t(side) * side, 0);
    const float scale = float(crop) / float(side);
    const bool have = w && h && mask.width && mask.height;
    // Normalised source point of each output column and row, shared by the
    // mask projection and the face protection.
    std::vector<float> nxs(side), nys(side);
    for (uint32_t p = 0; p < side; ++p) {
        // Maps the middle of an output pixel through the crop to a 0 to 1 position in the source.
        // With a crop of 600 at x 340, a side of 300 and a width of 1280, column 0 lands on 341 /
        // 1280 = 0.266.
        nxs[p] = ((float(p) + 0.5f) * scale + float(ox)) / float(std::max(w, 1u));
        nys[p] = ((float(p) + 0.5f) * scale + float(oy)) / float(std::max(h, 1u));
    }
    if (have) {
        // Bilinear taps of every column, shared by all rows.
        struct Tap {
            uint32_t i0, i1;
            float f;
        };
        auto taps = [](const std::vector<float>& ns, uint32_t size) {
            std::vector<Tap> out(ns.size());
            const float fsize = float(size);
            for (size_t p = 0; p < ns.size(); ++p) {
                // The half pixel shift makes whole numbers fall on mask pixel centres. Clamping
                // repeats the border pixels instead of reading outside the mask.
                float sv = std::clamp(ns[p] * fsize - 0.5f, 0.0f, fsize - 1);
                auto i0 = uint32_t(sv);
                out[p] = {i0, std::min(i0 + 1, size - 1), sv - float(i0)};
            }
            return out;
        };
        const std::vector<Tap> cols = taps(nxs, mask.width), rows = taps(nys, mask.height);
        for (uint32_t py = 0; py < side; ++py) {
            const Tap& ty = rows[py];
            const uint8_t* r0 = &mask.data[size_t(ty.i0) * mask.width];
            const uint8_t* r1 = &mask.data[size_t(ty.i1) * mask.width];
            uint8_t* out = &m[size_t(py) * side];
            for (uint32_t px = 0; px < side; ++px) {
                const Tap& tx = cols[px];
                float top = float(r0[tx.i0]) * (1 - tx.f) + float(r0[tx.i1]) * tx.f;
                float bottom = float(r1[tx.i0]) * (1 - tx.f) + float(r1[tx.i1]) * tx.f;
                out[px] = byte_round(top * (1 - ty.f) + bottom * ty.f);
            }
        }
    }
    if (faces_fresh) {
        for (const Face& f : cached_faces_->faces) {
            // An empty face has no ellipse, and its zero radii would be divided by below.
            if (!(f.w > 0 && f.h > 0)) continue;
            // The ellipse sits low and reaches from 0.4 face heights above the face box to 0.7
            // below it, to take in hair and neck.
            const float fx = f.x + 0.5f * f.w, fy = f.y + 0.65f * f.h, rx = 0.7f * f.w, ry = 1.05f * f.h;
            // Only the columns where the ellipse can be non-zero (the source
            // points grow with the column).
            const auto first = uint32_t(std::lower_bound(nxs.begin(), nxs.end(), fx - rx) - nxs.begin());
            const auto last = uint32_t(std::upper_bound(nxs.begin(), nxs.end(), fx + rx) - nxs.begin());
            for (uint32_t py = 0; py < side; ++py) {
                float dy = (nys[py] - fy) / ry;
                if (dy * dy >= 1) continue;
                uint8_t* out = &m[size_t(py) * side];
                for (uint32_t px = first; px < last; ++px) {
                    float dx = (nxs[px] - fx) / rx;
                    // Fully protected inside, falling to zero over the outer 18 percent of the
                    // radius: at 0.91 of the way out the value is 0.5.
                    float v = std::clamp((1 - std::sqrt(dx * dx + dy * dy)) / 0.18f, 0.0f, 1.0f);
                    // The maximum only ever adds protection, so a hole in the mask over the face
                    // is filled and the rest of the mask stays.
                    out[px] = std::max(out[px], byte_round(255 * v));
                }
            }
        }
    }
    RgbImage blurred(side, side);
    // Grows with the bubble so the blur looks equally strong at different sizes: 5 for a side of
    // 300, and never under 2.
    const float sigma = std::max(float(side) / 60.0f, 2.0f);
    if (vd_blur(image.data.data(), blurred.data.data(), side, side, sigma) != 0) return;
    for (size_t i = 0, n = size_t(side) * side; i < n; ++i) {
        // A mask value of 255 keeps the pixel sharp; 51 gives 0.8 of the blurred copy once fully
        // faded in.
        const float a = blur_weight_ * (1 - float(m[i]) / 255.0f);
        if (a <= 0) continue;
        for (int k = 0; k < 3; ++k) {
            uint8_t& v = image.data[i * 3 + k];
            v = uint8_t(std::min(std::trunc((1 - a) * float(v) + a * float(blurred.data[i * 3 + k])), 255.0f));
        }
    }
}

Output Processor::process(CameraFrame frame, uint32_t side) {
    const Instant started = now_();
    const float dt = std::min(Seconds(started - last_process_at_).count(), kMaxDt);
    // Updated before the early returns, so skipped frames don't pile up into the next time step.
    last_process_at_ = started;
    if (side == 0) return {};
    const RgbImage& src = frame.image;
    // An unusable frame still gives a picture of the requested side, all black.
    if (src.empty()) return {RgbImage(side, side), {}};
    const uint32_t w = src.width, h = src.height;

    vision::Sample sample = analysis_ ? analysis_->sample(src, diag_) : vision::Sample{};
    const Instant analysed = now_();

    if (effects_.auto_frame) auto_frame(sample, w, h, side, started, dt);

    const uint32_t side_px = std::min(w, h);
    // Never smaller than the bubble where the frame allows it, nor larger than the short side,
    // which the origin's clamp relies on. A size of 0.5 in a 720 high frame gives 360 pixels, or
    // 480 if the bubble's side is 480.
    const uint32_t crop = std::min(
        std::max(uint32_t(std::lround(float(side_px) * framing_.crop_size)), std::min(side_px, side)), side_px);
    auto origin = [&](float c, uint32_t len) {
        // Shifts the crop back inside the frame: a centre of 0.1 in 1280 pixels with a crop of 360
        // would start at -52 and starts at 0.
        return uint32_t(std::clamp(c * float(len) - float(crop) / 2, 0.0f, float(len - crop)));
    };
    const uint32_t ox = origin(framing_.crop_center.x, w), oy = origin(framing_.crop_center.y, h);
    RgbImage image = resizer_.region(src, ox, oy, crop, crop, side, side, resize::ResampleFilter::Lanczos3);
    const Instant cropped = now_();
    if (diag_.on()) {
        if (diag_.wants_image(frame_generation_, "camera.cropped"))
            diag_.save_image(frame_generation_, "camera.cropped", to_diag_image(image));
        if (!crop_fact_sent_) {
            diag_.fact("camera.crop",
                       {{"src_width", w}, {"src_height", h}, {"x", ox}, {"y", oy}, {"side", crop}, {"resized", side}});
            crop_fact_sent_ = true;
        }
    }

    // Read once per frame, so all effects of one picture agree. Holding shows the original colours
    // and sharpness but keeps the crop.
    const bool hold = original_hold_ && original_hold_->load(std::memory_order_relaxed);
    const bool any = effects_.auto_light || effects_.detail || effects_.background_blur;
    const bool effects_ran = any && !hold;
    const bool light = effects_.auto_light && !hold, detail = effects_.detail && !hold;

    if (light) {
        // A mean of 70 asks for a gain of 1.5; a mean of 150 asks for 0.7 and gets 0.85.
        const float target = std::clamp(kLightTarget / mean_luminance(image), kMinGain, kMaxGain);
        // Eased over time, so a passing bright object doesn't make the picture flicker.
        gain_ += (1.0f - std::exp(-dt / kGainTime)) * (target - gain_);
        // With detail on, the sharpening step applies the gain, so it lands on the pixels exactly
        // once.
        if (!detail) apply_gain(image, gain_);
    }
    const Instant lit = now_();
    bool cpu_detail = false;
    if (detail) cpu_detail = !sharpen(image, light);
    const Instant sharpened = now_();
    std::string candidate = sample.note;
    if (effects_.background_blur && !hold) blur_background(image, sample, w, h, crop, ox, oy, started, dt, candidate);
    const Instant blurred = now_();

    if (effects_ran) {
        // Eight frames in a row over the limit raise the warning, and eight within it clear it;
        // one frame of the other kind restarts the count. Frames without effects leave the counts
        // alone.
        if (blurred - started > budget_.limit) {
            budget_.over_count = budget_.over_count == UINT32_MAX ? UINT32_MAX : budget_.over_count + 1;
            budget_.under_count = 0;
            if (budget_.over_count >= kOverFrames) {
                budget_.over_budget = true;
                budget_.note = kSlowNote;
            }
        } else {
            budget_.under_count = budget_.under_count == UINT32_MAX ? UINT32_MAX : budget_.under_count + 1;
            budget_.over_count = 0;
            if (budget_.under_count >= kOverFrames) {
                budget_.over_budget = false;
                budget_.note.clear();
            }
        }
    }
    // One note at most: the CPU fallback comes first, then the vision or blur note, and slowness
    // only if there is nothing else to say.
    std::string note = cpu_detail ? kNoEnhanceNote : candidate;
    if (note.empty() && effects_ran && budget_.over_budget) note = budget_.note;

    if (diag_.on()) {
        const double crop_ms = ms(cropped - analysed), light_ms = ms(lit - cropped), detail_ms = ms(sharpened - lit),
                     blur_ms = ms(blurred - sharpened), vision_ms = ms(analysed - started);
        if (!timing_facts_sent_) {
            timing_facts_sent_ = true;
            // When Core Image applies the gain, the light step only updates its value, and the
            // pixel work is timed under detail.
            const char* scope = !light ? "none" : detail && !cpu_detail ? "gain_state" : "gain_pixels";
            const char* backend = !detail ? "none" : cpu_detail ? "cpu" : "core_image";
            diag_.fact("camera.timing.crop", {{"ms", crop_ms}, {"ran", true}, {"src_side", crop}, {"dst_side", side}});
            diag_.fact("camera.timing.light", {{"ms", light_ms}, {"ran", light}, {"scope", scope}});
            diag_.fact("camera.timing.detail", {{"ms", detail_ms},
                                                {"ran", detail},
                                                {"backend", backend},
                                                {"includes_gain", detail && light},
                                                {"includes_init", detail}});
            diag_.fact("camera.timing.blur", {{"ms", blur_ms}, {"ran", effects_.background_blur && !hold}});
            diag_.fact("camera.timing.vision",
                       {{"ms", vision_ms}, {"ran", sample.handed_off}, {"scope", "thumbnail_and_handoff"}});
        }
        diag_.fact("camera.profile.processing", {{"crop_ms", crop_ms},
                                                 {"light_ms", light_ms},
                                                 {"detail_ms", detail_ms},
                                                 {"blur_ms", blur_ms},
                                                 {"vision_ms", vision_ms},
                                                 {"effects_ran", effects_ran},
                                                 {"total_ms", ms(blurred - started)},
                                                 {"cpu_ms", nullptr}});
        // An empty optional equals neither true nor false, so the first frame of a recording
        // reports the state, and later ones only a change.
        if (bypass_reported_ != budget_.over_budget) {
            bypass_reported_ = budget_.over_budget;
            diag_.fact("camera.bypass", bypass_fact_value(budget_));
        }
    }
    return {std::move(image), std::move(note)};
}

}  // namespace virodada::bubble::processor

/*
 * Keeps what one feed's effects must remember from frame to frame, while process() turns a frame
 * and a wanted side into a picture with a note. The vision::Sampler it owns supplies the faces for
 * auto_frame() and the person mask for blur_background(). The caches, FramingState, Budget, gain
 * and blur weight outlive each call and have no lock, so calls on one Processor must not overlap.
 */
#pragma once
// Turns each camera frame into the square the round bubble shows: a crop
// around the speaker (auto-frame), an even brightness (auto-light),
// sharpening (detail) and a blurred background. One per camera feed, on the
// feed's effects worker thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bubble/feed/state.hpp"
#include "bubble/frame/frame.hpp"
#include "bubble/resize/resize.hpp"
#include "bubble/vision/analysis.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"

// Only a pointer to it is held here, so the header needs no native include.
struct VDImageContext;

namespace virodada::bubble::processor {

using effects::CameraEffects;
using frame::CameraFrame;
using frame::Instant;
using frame::Point;
using frame::RgbImage;
using vision::Face;

inline constexpr const char* kSlowNote = "Camera processing is slow; effects remain on";
inline constexpr const char* kNoEnhanceNote = "Core Image unavailable";
inline constexpr const char* kNoBlurNote = "Background blur unavailable";

enum class CoreImageState : uint8_t { Off, Pending, Ready, Failed };

struct Budget {
    // 33.333 ms, a thirtieth of a second, written in whole nanoseconds.
    std::chrono::nanoseconds limit{33'333'000};
    std::string note;
    uint32_t over_count = 0;
    uint32_t under_count = 0;
    bool over_budget = false;
};

// Current and target crop start equal, so a fresh state has no move or zoom to make. Moving and
// zooming have separate pending flags and dwell values, so either can wait without the other.
struct FramingState {
    Point crop_center{0.5f, 0.5f};
    float crop_size = 1.0f;
    Point target_center{0.5f, 0.5f};
    float target_size = 1.0f;
    bool move_pending = false;
    Point pending_center;
    float move_dwell = 0;
    bool zoom_pending = false;
    float pending_size = 0;
    float zoom_dwell = 0;
    std::optional<Face> tracked_face;
    // Starts at the clock's epoch, which is not a time a face was seen.
    Instant last_face_at{};
};

struct Output {
    RgbImage image;
    std::string note;
};

nlohmann::json effects_fact_value(const CameraEffects& effects);
nlohmann::json bypass_fact_value(const Budget& budget);
nlohmann::json bypass_fact_from_flag(bool over_budget);
std::optional<std::pair<nlohmann::json, nlohmann::json>> take_start_setting_facts(bool on, const CameraEffects& effects,
                                                                                  std::optional<nlohmann::json> bypass);

// The picture with alpha 255, for the diagnostics report.
diag::Image to_diag_image(const RgbImage& image);

class Processor {
public:
    // Takes ownership of the sampler, so destroying the processor also destroys it; with
    // vision::Analysis that joins the vision thread. The hold flag is shared but const here: it
    // can be read, not set. Passing another clock makes the timing controllable.
    Processor(CameraEffects effects, diag::Diag diag, std::shared_ptr<const std::atomic<bool>> original_hold,
              std::unique_ptr<vision::Sampler> analysis, vision::Now now = frame::Clock::now);
    ~Processor();
    // A copy would hold the same raw context_ pointer as the original.
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // The frame cropped and processed to side × side. A side of 0 gives an
    // empty image; an empty frame a black square.
    Output process(CameraFrame frame, uint32_t side);

    // A reference to the live state, not a snapshot; copy it to keep the values.
    const FramingState& framing() const { return framing_; }
    const std::optional<Face>& tracked_face() const { return framing_.tracked_face; }
    Instant last_face_at() const { return framing_.last_face_at; }
    bool over_budget() const { return budget_.over_budget; }
    const Budget& budget() const { return budget_; }
    float gain() const { return gain_; }
    float blur_weight() const { return blur_weight_; }
    CoreImageState core_image() const { return core_image_; }
    const CameraEffects& effects() const { return effects_; }

    feed::Steering steering() const { return steering_; }
    void set_steering(feed::Steering s) { steering_ = s; }
    // Clears the face alone: the crop, its target and last_face_at stay as they were.
    void forget_tracked_face() { framing_.tracked_face.reset(); }
    void set_frame_generation(frame::Generation g) { frame_generation_ = g; }
    // A take's diagnostics attached (or detached): its facts are recorded again.
    void set_diag(diag::Diag diag);

private:
    // A vision::Sample carries no time of its own, so the instant is stored beside the faces to
    // let their age be worked out.
    struct Timed {
        Instant at;
        std::vector<Face> faces;
    };
    struct TimedMask {
        Instant at;
        vision::Mask mask;
    };

    void auto_frame(const vision::Sample& s, uint32_t w, uint32_t h, uint32_t side, Instant now, float dt);
    bool sharpen(RgbImage& image, bool light_ran);
    // The mask covers the whole frame but the image only the crop, so the frame's size and the
    // crop's place in it are needed to match their pixels.
    void blur_background(RgbImage& image, const vision::Sample& s, uint32_t w, uint32_t h, uint32_t crop, uint32_t ox,
                         uint32_t oy, Instant now, float dt, std::string& note);

    CameraEffects effects_;
    diag::Diag diag_;
    std::shared_ptr<const std::atomic<bool>> original_hold_;
    std::unique_ptr<vision::Sampler> analysis_;
    vision::Now now_;
    // Has no default here, so the constructor must set it; an enum left out would hold an
    // indeterminate value.
    CoreImageState core_image_;
    VDImageContext* context_ = nullptr;
    // A CropResizer keeps the taps of one geometry. Analysis has its own, so its thumbnails do not
    // push out the taps built here.
    resize::CropResizer resizer_;
    // Mask and faces each have their own instant, so one can expire before the other.
    std::optional<TimedMask> cached_mask_;
    std::optional<Timed> cached_faces_;
    FramingState framing_;
    Instant last_process_at_;
    Budget budget_;
    frame::Generation frame_generation_ = 0;
    float gain_ = 1.0f;
    float blur_weight_ = 0.0f;
    feed::Steering steering_ = feed::Steering::None;
    bool crop_fact_sent_ = false;
    bool timing_facts_sent_ = false;
    // Empty means nothing reported yet, which differs from having reported false.
    std::optional<bool> bypass_reported_;
};

}  // namespace virodada::bubble::processor

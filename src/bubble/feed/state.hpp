#pragma once
// What a running camera feed shares with its capture thread, its effects
// worker and the bubble view: plain values behind atomics and short
// mutex-guarded slots. Nobody waits on anybody except through
// `camera_lifetime`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bubble/frame/frame.hpp"
#include "bubble/modes/modes.hpp"
#include "diag/diag.hpp"

namespace virodada::bubble::feed {

using frame::Generation;
using frame::Instant;

// A value handed between threads; the lock is held only to copy or swap it.
template <class T>
class Slot {
public:
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    std::optional<T> take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, std::nullopt);
    }
    std::optional<T> get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        value_.reset();
    }
    // For the few places that must order other reads under this lock.
    std::mutex& mutex() const { return mu_; }
    std::optional<T>& locked_value() { return value_; }

private:
    mutable std::mutex mu_;
    std::optional<T> value_;
};

// The round bubble picture: premultiplied RGBA, rows top to bottom.
struct BubbleImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

struct CtlState {
    // Every session fact, in order, so a take that attaches later still gets them.
    std::vector<std::pair<std::string, nlohmann::json>> facts;
    std::optional<std::pair<Instant, Generation>> last_frame;
    diag::Diag diag;  // off when no take is recording
    uint64_t epoch = 0;
};

// The capture control block.
class CaptureCtl {
public:
    explicit CaptureCtl(diag::Diag diag = {}) { state_.diag = std::move(diag); }
    // The epoch and the diagnostics handle, together.
    std::pair<uint64_t, diag::Diag> snapshot() const;
    // Records a fact of the camera session now, and keeps it for takes that
    // attach later.
    void remember_session_fact(std::string key, nlohmann::json value);
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(state_);
    }

private:
    mutable std::mutex mu_;
    CtlState state_;
};

// The speaker's position for aiming, in the camera's own (un-mirrored) view.
struct SubjectCentre {
    Instant at{};
    Generation generation = 0;
    frame::Point centre;
};

enum class Steering : uint8_t { None = 0, WebcamTracking = 1, PanTiltFollow = 2 };
// Values other than 1 and 2 steer nothing.
Steering steering_from(uint8_t value);

// The shared cells of one feed.
struct Cells {
    explicit Cells(bool avatar = false, diag::Diag diag = {}) : control(std::move(diag)), presentation_avatar(avatar) {}

    Slot<std::shared_ptr<const BubbleImage>> latest_image_slot;
    std::atomic<bool> original_hold{false};
    std::atomic<bool> over_budget{false};
    CaptureCtl control;
    std::atomic<uint32_t> target_side{0};
    std::atomic<Generation> generation{0};
    std::atomic<bool> presentation_avatar;
    std::atomic<uint8_t> steering_mode{0};
    Slot<SubjectCentre> subject_centre_slot;
    Slot<modes::CameraMode> delivered_mode_slot;
    Slot<std::string> camera_error_slot;
    Slot<std::string> status_slot;
};

// Held by an effects worker for its whole run: one camera session at a time.
std::mutex& camera_lifetime();

}  // namespace virodada::bubble::feed

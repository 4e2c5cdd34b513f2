#pragma once
// The camera capture session: opens the chosen camera, tries its modes in
// the order that best fits the bubble, reads each back, and then hands every
// picture on as a mirrored RGB frame stamped with the feed's generation. It
// notices a camera that never starts, one that stops sending and one that
// goes away.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "bubble/feed/state.hpp"
#include "bubble/frame/frame.hpp"
#include "bubble/modes/modes.hpp"
#include "platform/v4l2/device.hpp"

namespace virodada::bubble::capture {

using frame::Generation;

using OpenDevice = std::function<Result<std::unique_ptr<v4l2::CaptureDevice>>(const std::string& camera_id)>;

// Time and the standard-error line, moved by tests.
struct Env {
    std::function<frame::Instant()> now = frame::Clock::now;
    std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when empty
    std::function<void(const std::string&)> log;           // standard error when empty
};

struct Inputs {
    std::string camera_id;
    feed::Slot<frame::CameraFrame>& frame_slot;
    const std::atomic<bool>& stop;
    feed::CaptureCtl& control;
    const std::atomic<Generation>& generation_cell;
    Generation generation = 0;
    uint32_t target_side = 0;
    feed::Slot<modes::CameraMode>& delivered_mode_slot;
};

inline constexpr std::chrono::seconds kFirstFrameWait{5};

struct SessionResult {
    bool no_frames = false;  // nothing arrived within the first-frame wait
};

// One open of the camera, until stop, a new generation, silence or an error.
Result<SessionResult> capture_session(const Inputs& in, const OpenDevice& open, const Env& env = {});
// A session, and once more when the first one sent nothing.
Result<void> with_first_frame_retry(const Inputs& in, const OpenDevice& open, const Env& env = {});
// The capture thread's run for one generation. Nothing when stopped or
// restarted; an error otherwise.
Result<void> capture_loop(const Inputs& in, const OpenDevice& open, const Env& env = {});

// A V4L2 code as the format labels read it (first character high).
uint32_t label_code(uint32_t v4l2_code);

}  // namespace virodada::bubble::capture

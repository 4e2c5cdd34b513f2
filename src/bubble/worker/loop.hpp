#pragma once
// The effects worker's frame loop: takes the newest camera frame, checks it
// still belongs to the feed's generation and presentation, processes it at
// the side the bubble view asked for, cuts the round bubble image and
// publishes it, with the speaker's position for aiming. It never waits for
// the camera or the interface.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bubble/feed/state.hpp"
#include "bubble/frame/frame.hpp"
#include "bubble/processor/processor.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"

namespace virodada::bubble::worker {

using frame::CameraFrame;
using frame::RgbImage;

// Filled by the capture session, emptied by the worker: newest frame wins.
using FrameSlot = feed::Slot<CameraFrame>;

void fact_effects(const diag::Diag& diag, const effects::CameraEffects& effects);
bool begin_camera_work(feed::Cells& cells, const diag::Diag& diag, frame::Generation generation);
void maybe_dump_source(const diag::Diag& diag, const CameraFrame& frame, frame::Generation generation);
bool publish_camera(feed::Cells& cells, frame::Generation generation, std::shared_ptr<const feed::BubbleImage> image);

// The inscribed circle of the shorter side, anti-aliased over about a pixel,
// premultiplied.
feed::BubbleImage circle_image(const RgbImage& image);
// The 95th percentile of the ring; none when it is empty.
std::optional<float> p95_ms(const std::vector<float>& ring);

using MakeProcessor = std::function<std::unique_ptr<processor::Processor>(diag::Diag)>;

// The real processor with its vision analysis.
MakeProcessor real_processor(effects::CameraEffects effects, std::shared_ptr<feed::Cells> cells);

// Runs until `stop` is raised.
void run_frame_loop(std::shared_ptr<feed::Cells> cells, std::shared_ptr<FrameSlot> frame_slot,
                    const std::atomic<bool>& stop, effects::CameraEffects effects, const MakeProcessor& make,
                    vision::Now now = frame::Clock::now);

}  // namespace virodada::bubble::worker

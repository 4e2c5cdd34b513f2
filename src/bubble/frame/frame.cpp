#include "bubble/frame/frame.hpp"

#include <atomic>
#include <cstdio>

#include "base/lines.hpp"
#include "base/thread.hpp"

namespace virodada::bubble::frame {

Point camera_view(Point mirrored) { return {1.0f - mirrored.x, mirrored.y}; }

Point aim_offset(Point subject) { return {subject.x - 0.5f, subject.y - 0.5f}; }

namespace {
// How far above normal work the camera threads ask to run.
constexpr int kCameraNiceSteps = 5;
}  // namespace

void prioritize_camera() {
    auto raised = raise_current_thread_priority(kCameraNiceSteps);
    if (raised) return;
    // Most desktop users may not raise a thread at all; once is enough to say.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        linef("virodada: camera worker QoS: {}", raised.error().to_string());
}

}  // namespace virodada::bubble::frame

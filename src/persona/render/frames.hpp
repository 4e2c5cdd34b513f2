#pragma once
// The render's frame loop: every frame of the take's driving track becomes
// its clean screen frame, with the animated portrait composited over the
// bubble wherever the take's bubble timeline has a region, written to the
// rendered video.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "persona/portrait/portrait.hpp"
#include "persona/records/inputs.hpp"
#include "persona/render/media.hpp"

namespace virodada::persona::render::frames {

struct Counts {
    uint64_t frames = 0;
    uint64_t replaced = 0;
};

// Called after each frame with its time on the take's timeline.
using Progress = std::function<void(uint64_t done_us)>;

// Reads video track 0 (the screen with the bubble) and the clean screen
// track of the take's recording and writes `video` (which must not exist),
// finished at the take's duration.
Result<Counts> render(const inputs::TakeInputs& take, portrait::Portrait& portrait, const portrait::Source& source,
                      const fs::path& video, const Checkpoint& checkpoint, const Progress& progress = {});

}  // namespace virodada::persona::render::frames

#pragma once
// Capture pictures and sound as writer samples. STAND-IN until the capture
// and core frame types are joined: each screen picture is copied into a
// writer frame here, in this one place.

#include "native/core/frame.hpp"
#include "platform/capture/capture.hpp"

namespace virodada::record::samples {

// A BGRA picture with its presentation time; an incomplete frame gives a
// sample marked not ready.
media::SampleRef from_capture(const capture::VideoFrame& frame);
// Interleaved float sound with its presentation time.
media::SampleRef from_capture(const capture::AudioBuffer& buffer);

}  // namespace virodada::record::samples

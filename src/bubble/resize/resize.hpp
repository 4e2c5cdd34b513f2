#pragma once
// Cuts a rectangle out of an RGB frame and resamples it with a separable
// filter. The filter taps are built for one geometry and reused while it
// stays, since camera frames rarely change size. One resizer per caller; not
// shared between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bubble/frame/frame.hpp"

namespace virodada::bubble::resize {

using frame::RgbImage;

enum class ResampleFilter : uint8_t { Triangle, Lanczos3 };

// The taps of one output sample along one axis: weights summing to 1 over
// consecutive source samples from `first`.
struct Taps {
    std::vector<float> weights;
    size_t first = 0;
};

std::vector<Taps> coefficients(uint32_t n_in, uint32_t n_out, ResampleFilter filter);

class CropResizer {
public:
    // The rectangle (x, y, width, height) of `source` resampled to
    // out_width × out_height. The sizes must be at least 1 and the rectangle
    // inside the source; anything else is a programming error.
    RgbImage region(const RgbImage& source, uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t out_width,
                    uint32_t out_height, ResampleFilter filter);

    // How many times the taps were built; for tests.
    size_t rebuilds() const { return rebuilds_; }

private:
    struct Key {
        uint32_t width, height, out_width, out_height;
        ResampleFilter filter;
        bool operator==(const Key&) const = default;
    };
    std::vector<Taps> horizontal_;
    std::vector<Taps> vertical_;
    std::vector<float> scratch_;  // the passes' float rows, kept between calls
    std::optional<Key> key_;
    size_t rebuilds_ = 0;
};

}  // namespace virodada::bubble::resize

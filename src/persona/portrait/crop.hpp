#pragma once
// The face window of a picture: a square turned so that its vertical axis
// runs from the eyes to the mouth, sized from the face's landmarks.

#include <array>
#include <optional>

#include "base/error.hpp"
#include "persona/image/image.hpp"

namespace virodada::persona::portrait::crop {

inline constexpr uint32_t kSide = 256;

struct FaceCrop {
    float centre[2] = {0, 0};
    float axes[4] = {1, 0, 0, 1};  // horizontal (ux, uy), vertical (vx, vy)
    float size = 0;
    // The detector's box of the face (x, y, width, height in pixels), for
    // looking near it in the next frames; empty for a window made from
    // landmarks alone.
    std::optional<std::array<float, 4>> box;

    static Result<FaceCrop> detect(const RgbImage& image);
    // Looks around `near`, a face's box in a frame shortly before, first.
    static Result<FaceCrop> detect_near(const RgbImage& image, const std::array<float, 4>& near);
    // Whether this face continues `previous` (the same face, moved little).
    bool follows(const FaceCrop& previous) const;
    // The 256 × 256 window, sampled bilinearly; black outside the picture.
    RgbImage extract(const RgbImage& image) const;
};

// The window from landmark points and anchors (eye centre, mouth centre),
// as `detect` computes it.
Result<FaceCrop> from_landmarks(const float* points, size_t count, const float* anchors);

}  // namespace virodada::persona::portrait::crop

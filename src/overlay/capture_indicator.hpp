#pragma once
// The capture indicator: a border around the captured area of the display
// while a take runs, in one colour while recording and another while paused.
// It is four thin windows the window manager never sees (so they cover
// everything), one along each edge, each taking no clicks: inside the
// border there is no window of ours at all, so no desktop can give a click
// there to anything but the window beneath, and a capture that leaves our
// windows out repairs only the border. Their title keeps them out of the
// capture.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/geometry.hpp"

namespace virodada::desktop {
class Window;
}

namespace virodada::overlay::capture_indicator {

inline constexpr int kOuterBorder = 4;  // black at 70 %
inline constexpr int kInnerBorder = 2;  // the state colour, over the outer border's outer half
inline constexpr std::array<uint8_t, 3> kRecordingColour{0, 211, 178};
inline constexpr std::array<uint8_t, 3> kPausedColour{244, 184, 71};
inline constexpr float kOuterAlpha = 0.7f;

class Indicator {
public:
    Indicator();
    ~Indicator();
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;

    // `area` is the captured rectangle in the system's screen coordinates.
    // No area, or one at most 1 point wide or high, hides the indicator.
    // The border leaves out what lies in `clear_of` (root pixels): above
    // every managed window, it would cross the recording bar's text where
    // the bar lies on the area's edge.
    void update(std::optional<RectF> area, bool paused, const std::vector<RectF>& clear_of = {});

    bool shown() const { return !edges_.empty(); }
    // The edges' windows: top, bottom, left, right.
    std::vector<uint32_t> native_ids() const;

private:
    struct Edge;
    void draw(Edge& e);

    std::vector<std::unique_ptr<Edge>> edges_;
    RectF placed_;  // root coordinates, whole pixels
    bool paused_ = false;
};

}  // namespace virodada::overlay::capture_indicator

#pragma once
// The round preview of the host's camera bubble on the shared display:
// placed and sized from the host's placement, draggable, and reported back
// as the rectangle where the shared computer really shows it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "presence/wire.hpp"
#include "serve/control.hpp"
#include "serve/state.hpp"

namespace virodada::desktop {
class Window;
class Texture;
}  // namespace virodada::desktop

namespace virodada::serve {

// One window of the indicator: borderless, above every managed window (the
// window manager never sees it, so it stays exactly where it is put), and
// kept out of the capture by the application's identity.
Result<std::unique_ptr<desktop::Window>> open_indicator_window(std::string_view name, int x, int y, int width,
                                                               int height, bool transparent, bool click_through);

}  // namespace virodada::serve

namespace virodada::serve::bubble_preview {

inline constexpr std::string_view kWindowName = "virodada-presence-bubble";
inline constexpr uint8_t kBackdrop[3] = {28, 28, 31};
inline constexpr uint8_t kRingAlpha = 148;
inline constexpr float kRingWidth = 2;
inline constexpr uint32_t kSettleFrames = 30;
inline constexpr float kSettleSlack = 2;

// Appends one line to the file VIRODADA_PRESENCE_DEBUG names, when set.
void debug_line(std::string_view text);

// Cuts a premultiplied picture to the circle inside it, with a one-pixel
// soft edge.
void circle_mask(control::Image& image);

struct Requested {
    float x = 0, y = 0, diameter = 0;
};

// Where the preview's window goes for a placement on a display, in points.
struct WindowPlace {
    float x = 0, y = 0, diameter = 1;
};
WindowPlace place_for(const presence::Bubble& placement, const DisplayBounds& display);
// Whether the preview of a placement fits on the display: a round window
// no wider or taller than the display is. A larger one is refused (the X
// server refuses a window beyond its own sizes).
bool fits(const presence::Bubble& placement, const DisplayBounds& display);
// The line a refused placement is answered with: plain text, which the
// host shows as what serve said.
std::string refusal_text(const presence::Bubble& placement, const DisplayBounds& display);

class BubblePreview {
public:
    BubblePreview();
    ~BubblePreview();

    void set_frame(control::Image image);
    // Once per indicator frame while the display bounds are known; a
    // rectangle (fractions of the display) to report as `bubble-rect`.
    std::optional<presence::serve_to_host::BubbleRect> draw(const DisplayBounds& display);

    std::optional<presence::Bubble> placement;
    bool reposition = false;
    bool report_pending = false;

    bool open() const { return window_ != nullptr; }
    desktop::Window* window() const { return window_.get(); }

private:
    void paint(float diameter);
    void close();

    std::unique_ptr<desktop::Window> window_;
    std::unique_ptr<desktop::Texture> texture_;
    std::optional<control::Image> pending_;
    std::optional<Requested> requested_;
    std::optional<presence::Bubble> accepted_;  // the placement last shown
    std::optional<presence::Bubble> refused_;   // the placement last refused, said once
    uint32_t settle_frames_ = 0;
    std::optional<std::chrono::steady_clock::time_point> debug_since_;
    uint32_t received_ = 0, uploaded_ = 0, draws_ = 0;
    // Dragging, from the host's mouse filter.
    bool button_down_ = false, dragging_ = false, drag_stopped_ = false;
    double grab_x_ = 0, grab_y_ = 0;
};

}  // namespace virodada::serve::bubble_preview

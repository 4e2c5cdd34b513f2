/*
 * Draws the recording indicator as small windows and proves to the stream worker that they can be
 * seen. `run_window_loop` takes the two receivers and calls `update` until the stream ends; a turn
 * handles control signals, then display bounds, then the gate flags, and draws last. `draw` places
 * the parts from the latest bounds, and a part that has painted is looked for in a grab of the
 * screen before its bit is set. The gate is the state shared with the worker: `rendered` lets it
 * begin, `parts` tells it what is visible and `closed` ends its wait.
 */
#include "serve/presence_ui.hpp"

#include <dlfcn.h>
#include <imgui.h>

#include <chrono>
#include <cmath>

#include "base/utf8.hpp"
#include "chrome/chrome.hpp"
#include "fmt/format.h"
#include "linux_rt/linux_rt.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/x11_window.hpp"
#include "platform/x11/x11.hpp"
#include "presence/presence.hpp"
#include "serve/bubble_preview.hpp"

namespace virodada::serve::presence_ui {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRepaint = 33ms;
// The longest the loop sleeps, so work queued for the main thread (the
// capture's start and stop) runs soon.
constexpr auto kMainQueueTurn = 10ms;
constexpr float kLabelHeight = 24, kLabelInset = 11, kLabelRounding = 6, kLabelDot = 6, kLabelDotCentre = 10;
constexpr float kLabelFontSize = 12.5f;
constexpr float kLabelMinWidth = 140, kLabelMaxWidth = 520;
constexpr float kFloatEpsilon = 1.1920929e-7f;

// Compares with a tiny absolute tolerance, so a placement sent again with only rounding noise does
// not count as a move.
bool same_placement(const presence::Bubble& a, const presence::Bubble& b) {
    return std::abs(a.x - b.x) <= kFloatEpsilon && std::abs(a.y - b.y) <= kFloatEpsilon &&
           std::abs(a.side - b.side) <= kFloatEpsilon;
}

std::array<float, 4> gl_colour(const std::array<uint8_t, 3>& c) { return {c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, 1}; }

// One indicator part: its own click-through window above the others.
class PartWindow {
public:
    // Keeps only a view of `name`, so the text must outlive the window; the members below pass
    // string literals.
    explicit PartWindow(std::string_view name) : name_(name) {}

    // Shows the part at `rect` in `colour`; `content` paints inside it.
    // True when it painted this turn.
    template <class Paint>
    bool show(const RectF& rect, const std::array<uint8_t, 3>& colour, bool transparent, Paint&& content) {
        // Written as a negated `>` so that a NaN size is refused along with zero and negative
        // ones.
        if (!(rect.width > 0) || !(rect.height > 0)) return false;
        auto* host = desktop::Host::current();
        if (!host) return false;
        // Rounds to whole pixels and keeps at least one: a width of 0.4 would round to 0 and is
        // raised to 1.
        desktop::Rect want{int(std::lround(rect.x)), int(std::lround(rect.y)),
                           std::max(1, int(std::lround(rect.width))), std::max(1, int(std::lround(rect.height)))};
        if (!window_) {
            // On failure `window_` stays null, so the next turn tries to open it again.
            auto opened = open_indicator_window(name_, want.x, want.y, want.width, want.height, transparent, true);
            if (!opened) return false;
            window_ = std::move(*opened);
            placed_ = want;
        }
        // `colour_` starts as black, which neither indicator colour is, so a newly opened window
        // paints on its first turn.
        bool changed = colour != colour_;
        if (want != placed_) {
            window_->set_position({want.x, want.y});
            window_->set_size({want.width, want.height});
            desktop::x11::set_click_through(window_->native_id(), true);
            placed_ = want;
            changed = true;
        }
        // With colour and place unchanged, the part is painted again only when its repaint is due.
        // The false result also spares the caller a screen grab on the turns between.
        if (!changed && window_->deadline() && !window_->due()) return false;
        colour_ = colour;
        window_->set_clear_colour(transparent ? std::array<float, 4>{0, 0, 0, 0} : gl_colour(colour));
        window_->begin_frame();
        content();
        window_->end_frame();
        window_->request_repaint_after(kRepaint);
        return true;
    }

    const desktop::Rect& placed() const { return placed_; }
    bool open() const { return window_ != nullptr; }

private:
    std::string_view name_;
    std::unique_ptr<desktop::Window> window_;
    desktop::Rect placed_;
    std::array<uint8_t, 3> colour_{};
};

class PresenceApp {
public:
    PresenceApp(const Shared& shared, PresenceChannel::Receiver presence, control::ControlChannel::Receiver control)
        : shared_(shared), presence_(std::move(presence)), control_(std::move(control)) {
        // The name ends up in the label, so one that is not valid UTF-8 is ignored; a later
        // `HostHello` replaces whatever was taken here.
        if (auto h = control::paired_host_env(); h && is_valid_utf8(*h)) host_ = *h;
    }

    // One turn of the indicator; false once the stream has ended.
    bool update() {
        if (Clock::now() - last_debug_ >= 1s) {
            last_debug_ = Clock::now();
            bubble_preview::debug_line(fmt::format("update alive bounds={} paused={}", bounds_.has_value(), paused_));
        }
        // Control signals go first, so a `Stop` read here already closes the gate further down in
        // the same turn.
        for (auto& s : control_.drain()) handle(s);
        bool ended = false;
        // Empties the channel, so of several waiting bounds only the last is drawn. A vanished
        // sender counts as the end of the stream, or the loop would run on after the worker is
        // gone.
        for (;;) {
            auto got = presence_.try_recv();
            if (got.status == RecvStatus::Empty) break;
            if (got.status == RecvStatus::Disconnected || std::holds_alternative<StreamEnded>(*got.value)) {
                shared_.stream_done->store(true);
                ended = true;
                break;
            }
            bounds_ = std::get<DisplayBounds>(*got.value);
        }
        // Set before anything is drawn: the worker's first wait asks only for `rendered`, and the
        // bounds that `draw` needs come from the pipeline started after it. Holding this back
        // until the parts are drawn would leave both sides waiting for each other. After a stop,
        // `closed` ends the wait at once instead of letting it time out.
        if (shared_.gate) {
            if (stop_serve().load()) {
                shared_.gate->closed.store(true);
            } else {
                shared_.gate->rendered.store(true);
            }
        }
        if (bounds_) draw(*bounds_);
        return !ended;
    }

private:
    // `Stop` only raises the process-wide flag; the window loop goes on until the worker reports
    // the end of the stream.
    void handle(control::ControlSignal& s) {
        auto& preview = preview_;
        if (std::holds_alternative<control::Stop>(s)) {
            if (preview.placement) {
                preview.reposition = false;
                preview.report_pending = false;
            }
            preview.placement.reset();
            stop_serve().store(true);
        } else if (auto* img = std::get_if<control::PreviewImage>(&s)) {
            preview.set_frame(std::move(img->image));
        } else if (auto* p = std::get_if<control::Placement>(&s)) {
            // The flags go up only for a first or a moved bubble, so a signal that merely changes
            // `paused` does not place the preview again.
            if (p->bubble && (!preview.placement || !same_placement(*preview.placement, *p->bubble))) {
                preview.reposition = true;
                preview.report_pending = true;
            } else if (!p->bubble && preview.placement) {
                preview.reposition = false;
                preview.report_pending = false;
            }
            preview.placement = p->bubble;
            paused_ = p->paused;
        } else if (auto* h = std::get_if<control::HostHello>(&s)) {
            host_ = h->host;
        }
    }

    void draw(const DisplayBounds& d) {
        const auto& colour = paused_ ? kPausedColour : kRecordingColour;
        auto parts = strips(d);
        for (size_t i = 0; i < parts.size(); ++i) {
            // The index pairs `strips_` with the result of `strips`, so both must keep the order
            // top, bottom, left, right.
            if (strips_[i].show(parts[i].rect, colour, false, [] {})) acknowledge(strips_[i], colour, parts[i].bit);
        }
        std::string text = label_text(host_);
        RectF lr = label_rect(d, text);
        // Coordinates inside this callback start at the label window's own corner, not at the
        // display's.
        bool painted = label_.show(lr, colour, true, [&] {
            auto* list = ImGui::GetBackgroundDrawList();
            ImU32 c = IM_COL32(colour[0], colour[1], colour[2], 255);
            list->AddRectFilled(ImVec2(0, 0), ImVec2(lr.width, lr.height), IM_COL32(0, 0, 0, kLabelBackgroundAlpha),
                                kLabelRounding);
            float cy = lr.height * 0.5f;
            // The dot is filled with the opaque indicator colour, which gives `acknowledge` exact
            // pixels to find on the half-transparent background.
            list->AddRectFilled(ImVec2(kLabelDotCentre - kLabelDot / 2, cy - kLabelDot / 2),
                                ImVec2(kLabelDotCentre + kLabelDot / 2, cy + kLabelDot / 2), c);
            ImFont* font = ImGui::GetFont();
            ImVec2 size = font->CalcTextSizeA(kLabelFontSize, FLT_MAX, 0, text.c_str());
            // Centred on the measured size; a text wider than the label gets a negative offset and
            // runs over both ends equally.
            list->AddText(font, kLabelFontSize, ImVec2((lr.width - size.x) * 0.5f, (lr.height - size.y) * 0.5f), c,
                          text.c_str());
        });
        if (painted) acknowledge(label_, colour, kLabel);
        if (auto rect = preview_.draw(d)) presence::write_to_host(*rect);
        // Sent once, and only after bounds have arrived, since `draw` is not called without them.
        if (!hello_sent_) {
            presence::write_to_host(presence::serve_to_host::PresenceHello{
                std::string(presence::kProtocol),
                {std::string(presence::kFeatureBoundary), std::string(presence::kFeatureBubble)}});
            hello_sent_ = true;
        }
    }

    // Confirms a part once a picture of the screen where it stands shows
    // its colour: a part covered by another window or off the screen keeps
    // the gate closed.
    void acknowledge(const PartWindow& part, const std::array<uint8_t, 3>& colour, PartBit bit) {
        // Without a gate nobody waits for the parts, and a bit once set is never cleared, so in
        // both cases the grab is skipped.
        if (!shared_.gate || (shared_.gate->parts.load() & bit)) return;
        if (!grabber_) {
            // A failed open or grab leaves the bit unset, and the part's next paint tries again.
            auto g = x11::Grabber::open();
            if (!g) return;
            grabber_ = std::move(*g);
        }
        const desktop::Rect& r = part.placed();
        x11::GrabSettings gs;
        gs.source = {double(r.x), double(r.y), double(r.width), double(r.height)};
        gs.shows_cursor = false;
        gs.max_frames_alive = 1;
        auto shot = grabber_->grab(gs, 0);
        if (!shot) return;
        for (uint32_t y = 0; y < shot->height; ++y) {
            const uint8_t* row = shot->row(y);
            for (uint32_t x = 0; x < shot->width; ++x) {
                const uint8_t* p = row + x * 4;
                // Pixels are four bytes in the order blue, green, red, while `colour` is red,
                // green, blue. One exact match is enough, so a partly covered part still counts.
                if (p[0] == colour[2] && p[1] == colour[1] && p[2] == colour[0]) {
                    // An atomic or keeps the bits of the other parts, while the worker may be
                    // reading the value in `PresenceGate::wait`.
                    shared_.gate->parts.fetch_or(bit);
                    return;
                }
            }
        }
    }

    // Held by reference, so the `Shared` passed in must outlive the app.
    const Shared& shared_;
    PresenceChannel::Receiver presence_;
    control::ControlChannel::Receiver control_;
    bubble_preview::BubblePreview preview_;
    std::optional<std::string> host_;
    Clock::time_point last_debug_ = Clock::now();
    std::optional<DisplayBounds> bounds_;
    bool paused_ = false, hello_sent_ = false;
    std::array<PartWindow, 4> strips_{PartWindow("virodada-presence-top"), PartWindow("virodada-presence-bottom"),
                                      PartWindow("virodada-presence-left"), PartWindow("virodada-presence-right")};
    PartWindow label_{"virodada-presence-label"};
    std::unique_ptr<x11::Grabber> grabber_;
};

}  // namespace

// Half the shorter side limits T, so opposite strips do not cross: 1920x1080 gives 3, 4x4 gives 2.
// The floor of 1 wins on anything smaller than 2.
float strip_thickness(const DisplayBounds& d) {
    float W = std::max(d.width, 1.f), H = std::max(d.height, 1.f);
    return std::max(std::min({W * 0.5f, 3.f, H * 0.5f}), 1.f);
}

// The side strips fill the height between top and bottom, so corners are not covered twice. For
// 1920x1080 at the origin T is 3: top is 1920x3 at y 0, bottom 1920x6 at y 1077, left 3x1074 at y
// 3, and right 6x1074 at x 1917.
std::array<Part, 4> strips(const DisplayBounds& d) {
    float W = std::max(d.width, 1.f), H = std::max(d.height, 1.f), T = strip_thickness(d);
    float side = std::max(H - 2 * T, 1.f);
    return {{{"virodada-presence-top", {d.x, d.y, W, T}, kTop},
             // Bottom and right are 2T thick and reach T past the display's edge.
             {"virodada-presence-bottom", {d.x, d.y + H - T, W, 2 * T}, kBottom},
             {"virodada-presence-left", {d.x, d.y + T, T, side}, kLeft},
             {"virodada-presence-right", {d.x + W - T, d.y + T, 2 * T, side}, kRight}}};
}

std::string label_text(const std::optional<std::string>& host) {
    return host ? "Recording from " + *host : std::string("Recording");
}

// The width is estimated at 9 per character plus 28, without measuring the font. "Recording" has 9
// characters, giving 109, raised to 140; 21 characters give 217, and 55 or more reach the limit of
// 520. Text that is not valid UTF-8 is counted in bytes.
RectF label_rect(const DisplayBounds& d, std::string_view text) {
    size_t chars = decode_utf8(text).value_or(std::vector<char32_t>(text.size())).size();
    float w = std::clamp(float(chars) * 9 + 28, kLabelMinWidth, kLabelMaxWidth);
    return {d.x + kLabelInset, d.y + kLabelInset, w, kLabelHeight};
}

Result<void> run_window_loop(const Shared& shared) {
    // Mesa's GL driver is unloaded when the host closes the display, and
    // what it keeps for the life of the process then looks leaked to a
    // sanitizer build's leak check at exit. Kept loaded, it stays reachable.
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    // Must come before the receivers are taken: when no display opens, they stay parked and
    // `window_started` stays false, which lets an unpaired session go on with
    // `run_headless_presence`.
    auto host = TRY_CTX(desktop::Host::init(), "open the display for the recording indicator");
    auto presence = shared.presence->take();
    if (!presence) return fail("presence stream channel missing");
    auto control = shared.control->take();
    if (!control) return fail("presence control channel missing");
    shared.window_started->store(true);
    {
        // The inner scope destroys the app, with its windows and grabber, while `host` is still
        // open.
        PresenceApp app(shared, std::move(*presence), std::move(*control));
        while (app.update()) {
            linux_rt::run_main_queue_for(0ms);
            host->wait(kMainQueueTurn);
        }
    }
    return {};
}

}  // namespace virodada::serve::presence_ui

/*
 * Keeps a round, draggable preview window in step with the placement its owner sets, and works out
 * where on the display the window really ended up. draw() drives it once per indicator frame: it
 * picks the placement to show, opens or moves the window, paints if needed, and returns a
 * rectangle once the window has settled or a drag has ended. set_frame() only masks a picture and
 * parks it in pending_, and paint() uploads it between the window's begin_frame() and end_frame().
 * The mouse filter moves the window and sets flags that the next draw() reads.
 */
#include "serve/bubble_preview.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/sys/sys.hpp"
#include "chrome/chrome.hpp"
#include "fmt/format.h"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/texture.hpp"
#include "platform/desktop/x11_window.hpp"
#include "presence/presence.hpp"

namespace virodada::serve {

Result<std::unique_ptr<desktop::Window>> open_indicator_window(std::string_view name, int x, int y, int width,
                                                               int height, bool transparent, bool click_through) {
    auto* host = desktop::Host::current();
    if (!host) return fail("no desktop host");
    auto w = TRY(host->open({.title = std::string(name),
                             .app_id = std::string(chrome::kAppId),
                             .app_instance = std::string(name),
                             .size = {width, height},
                             .position = desktop::Point{x, y},
                             .transparent = transparent,
                             .decorated = false,
                             .resizable = false,
                             .visible = true,
                             .focus_on_show = false,
                             .unmanaged = true,
                             .clear_colour = {0, 0, 0, 0}}));
    if (click_through) desktop::x11::set_click_through(w->native_id(), true);
    desktop::x11::raise(w->native_id());
    return w;
}

}  // namespace virodada::serve

namespace virodada::serve::bubble_preview {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRepaint = std::chrono::milliseconds(33);

std::optional<std::string> debug_path() {
    const char* v = std::getenv("VIRODADA_PRESENCE_DEBUG");
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

uint8_t premultiply(uint8_t c, uint32_t a) { return uint8_t((uint32_t(c) * a + 127) / 255); }

}  // namespace

void debug_line(std::string_view text) {
    auto path = debug_path();
    if (!path) return;
    // Both statics live under one lock: the first line written fixes time zero, so it reads about
    // 0.000 and later ones count seconds from there.
    static std::mutex mu;
    static std::optional<Clock::time_point> first;
    std::lock_guard lock(mu);
    if (!first) first = Clock::now();
    double secs = std::chrono::duration<double>(Clock::now() - *first).count();
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)sys::write_all(fd, fmt::format("{:.3f} {}\n", secs, text));
    ::close(fd);
}

void circle_mask(control::Image& img) {
    if (img.width == 0 || img.height == 0) return;
    // The radius stops half a pixel short of the nearer edges, and alpha fades out over the next
    // pixel. In a 4 × 4 picture r is 1.5; a corner pixel's centre lies 2.12 from the middle, so an
    // opaque one gets (2.5 - 2.12) * 255, cut to alpha 96, and a colour of 200 becomes 75.
    double r = std::min(img.width, img.height) * 0.5 - 0.5;
    for (uint32_t i = 0; i < img.height; ++i) {
        for (uint32_t j = 0; j < img.width; ++j) {
            double dx = j + 0.5 - img.width * 0.5, dy = i + 0.5 - img.height * 0.5;
            double d = std::sqrt(dx * dx + dy * dy);
            if (d <= r) continue;
            uint8_t* p = img.rgba.data() + (size_t(i) * img.width + j) * 4;
            uint32_t a = 0;
            if (d <= r + 1) {
                uint32_t c = uint32_t(std::clamp((r + 1 - d) * 255, 0.0, 255.0));
                a = uint32_t(p[3]) * c / 255;
            }
            if (a == 255) continue;
            if (a == 0) {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            p[0] = premultiply(p[0], a);
            p[1] = premultiply(p[1], a);
            p[2] = premultiply(p[2], a);
            p[3] = uint8_t(a);
        }
    }
}

WindowPlace place_for(const presence::Bubble& b, const DisplayBounds& d) {
    // The side is a fraction of the display's width, not its height: 0.1 of 1920 points is 192. A
    // NaN, infinite, zero or negative result becomes 1, so the window still has a size.
    float D = b.side * d.width;
    D = std::isfinite(D) && D > 0 ? std::max(D, 1.f) : 1.f;
    return {d.x + b.x * d.width, d.y + b.y * d.height, D};
}

bool fits(const presence::Bubble& b, const DisplayBounds& d) {
    // Only the size is judged, so a placement reaching past an edge still passes. On 1920 × 1080,
    // side 0.5 gives 960 and fits, while 0.6 gives 1152 and does not.
    return place_for(b, d).diameter <= std::max(1.f, std::min(d.width, d.height));
}

std::string refusal_text(const presence::Bubble& b, const DisplayBounds& d) {
    return fmt::format("virodada: presence bubble of side {} refused: {:.0f} points across, larger than the shared "
                       "display of {:.0f}x{:.0f} points",
                       b.side, place_for(b, d).diameter, d.width, d.height);
}

BubblePreview::BubblePreview() {
    if (debug_path()) debug_since_ = Clock::now();
}

BubblePreview::~BubblePreview() { close(); }

void BubblePreview::close() {
    if (!window_) return;
    // The filter captures this and uses window_, so it is taken off before the window goes.
    if (auto* host = desktop::Host::current()) host->set_mouse_filter({});
    if (texture_) {
        // The texture goes with a GL context current, the window's.
        window_->begin_frame();
        texture_.reset();
        window_->end_frame();
    }
    window_.reset();
}

void BubblePreview::set_frame(control::Image image) {
    if (debug_since_) received_++;
    circle_mask(image);
    // A picture not yet uploaded is replaced, so paint() sees just the latest one; with no window
    // open it waits for the next window.
    pending_ = std::move(image);
}

std::optional<presence::serve_to_host::BubbleRect> BubblePreview::draw(const DisplayBounds& display) {
    auto* host = desktop::Host::current();
    if (!placement) {
        // With the accepted placement forgotten, a later one that is too large has nothing to fall
        // back on and shows no window.
        accepted_.reset();
        close();
        return std::nullopt;
    }
    if (debug_since_) {
        draws_++;
        if (Clock::now() - *debug_since_ >= std::chrono::seconds(1)) {
            debug_line(fmt::format("preview received={} uploaded={} draws={} latest={}", received_, uploaded_, draws_,
                                   pending_.has_value()));
            debug_since_ = Clock::now();
        }
    }
    if (!host) return std::nullopt;
    // A placement that does not fit is not taken: the preview stays as the
    // last one that did left it (and is reported where it is), or is not
    // shown when none did.
    presence::Bubble shown = *placement;
    if (!fits(shown, display)) {
        // refused_ keeps this to one message per placement, although the branch runs on each frame
        // while the placement stays.
        if (refused_ != placement) presence::log_line(refusal_text(shown, display));
        refused_ = placement;
        reposition = false;
        report_pending = false;
        if (!accepted_) {
            close();
            return std::nullopt;
        }
        shown = *accepted_;
    } else {
        refused_.reset();
        accepted_ = placement;
    }
    WindowPlace place = place_for(shown, display);
    int side = std::max(1, int(std::lround(place.diameter)));
    if (!window_) {
        auto opened = open_indicator_window(kWindowName, int(std::lround(place.x)), int(std::lround(place.y)), side,
                                            side, true, false);
        // Nothing is consumed on failure, so the next draw() tries again.
        if (!opened) return std::nullopt;
        window_ = std::move(*opened);
        desktop::x11::shape_ellipse(window_->native_id(), side, side);
        // The user moves the preview by dragging it.
        host->set_mouse_filter([this](const desktop::MouseEvent& e) {
            if (!window_ || e.window != window_.get()) return false;
            switch (e.kind) {
                case desktop::MouseEvent::Kind::down:
                    button_down_ = true;
                    grab_x_ = e.x;
                    grab_y_ = e.y;
                    break;
                case desktop::MouseEvent::Kind::dragged:
                    dragging_ = true;
                    // Subtracting the grab point keeps the same spot of the preview under the
                    // pointer: grabbed at 40 and now at screen 500, the window goes to 460.
                    window_->set_position({int(std::lround(e.screen_x - grab_x_)), int(std::lround(e.screen_y - grab_y_))});
                    break;
                case desktop::MouseEvent::Kind::up:
                    button_down_ = false;
                    // A click without movement leaves the flag alone, so it causes no report.
                    if (dragging_) drag_stopped_ = true;
                    dragging_ = false;
                    break;
            }
            window_->request_repaint();
            return true;
        });
    }
    bool placed_now = false;
    if (reposition) {
        reposition = false;
        window_->set_position({int(std::lround(place.x)), int(std::lround(place.y))});
        // The round shape is cut for one size, so a new size needs a new shape.
        if (window_->size() != desktop::Size{side, side}) {
            window_->set_size({side, side});
            desktop::x11::shape_ellipse(window_->native_id(), side, side);
        }
        // Kept so that later frames can compare the window's real position and width with what was
        // asked for.
        requested_ = Requested{place.x, place.y, place.diameter};
        settle_frames_ = 0;
        placed_now = true;
    }
    // Paints at once for a new place or picture, or when no repaint is scheduled; otherwise waits
    // for the deadline paint() set.
    if (placed_now || pending_ || !window_->deadline() || window_->due()) paint(place.diameter);

    desktop::Point at = window_->position();
    desktop::Size size = window_->size();
    if (drag_stopped_) {
        drag_stopped_ = false;
        report_pending = true;
        // A drag overrides the requested place, so the settling check below is skipped and the
        // dropped position is reported directly.
        requested_.reset();
    }
    if (!report_pending || button_down_ || placed_now) return std::nullopt;
    if (requested_) {
        settle_frames_++;
        bool off = std::abs(at.x - requested_->x) > kSettleSlack || std::abs(at.y - requested_->y) > kSettleSlack ||
                   std::abs(size.width - requested_->diameter) > kSettleSlack;
        // Waits until position and width are within 2 points of the request, but the 30th check
        // reports the real rectangle anyway, so a window that cannot reach its place still gets an
        // answer.
        if (off && settle_frames_ < kSettleFrames) return std::nullopt;
    }
    requested_.reset();
    report_pending = false;
    // The lower bound of 1 avoids dividing by zero. Each direction has its own divisor, so a
    // 192-point circle on 1920 × 1080 is reported as 0.1 by about 0.178.
    float w = std::max(display.width, 1.f), h = std::max(display.height, 1.f);
    return presence::serve_to_host::BubbleRect{(float(at.x) - display.x) / w, (float(at.y) - display.y) / h,
                                               float(size.width) / w, float(size.height) / h};
}

void BubblePreview::paint(float diameter) {
    window_->begin_frame();
    if (pending_) {
        if (debug_since_) uploaded_++;
        if (!texture_) {
            auto t = desktop::Texture::create(int(pending_->width), int(pending_->height), pending_->rgba.data());
            if (t) texture_ = std::move(*t);
        } else {
            texture_->update(int(pending_->width), int(pending_->height), pending_->rgba.data());
        }
        pending_.reset();
    }
    ImVec2 avail = ImGui::GetIO().DisplaySize;
    // The circle is held to the drawing area's current size, so it stays whole when that is still
    // smaller than the requested diameter.
    float L = std::min(std::max(std::min(avail.x, avail.y), 1.f), diameter);
    ImVec2 centre(avail.x * 0.5f, avail.y * 0.5f);
    auto* list = ImGui::GetBackgroundDrawList();
    list->AddCircleFilled(centre, L * 0.5f, IM_COL32(kBackdrop[0], kBackdrop[1], kBackdrop[2], 255), 64);
    if (texture_) {
        list->AddImage(texture_->imgui_id(), ImVec2(centre.x - L * 0.5f, centre.y - L * 0.5f),
                       ImVec2(centre.x + L * 0.5f, centre.y + L * 0.5f));
    }
    list->AddCircle(centre, L * 0.5f - 0.5f, IM_COL32(0, 0, 0, kRingAlpha), 64, kRingWidth);
    window_->end_frame();
    window_->request_repaint_after(kRepaint);
}

}  // namespace virodada::serve::bubble_preview

/*
 * Turns images from the camera feed into a texture and draws it, either as a floating round window
 * or inline in the current ImGui window. Both drawing paths call take_picture, which refreshes the
 * texture and drops it when the frame goes stale. The floating path also keeps the feed's position
 * in step with its window, and hands the picture with its place on screen to the recorder's slot.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "app/services/services.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "bubble/view/geometry.hpp"

namespace virodada::app::services {

namespace {

constexpr ImU32 kDark = IM_COL32(28, 28, 31, 255);
constexpr ImU32 kRing = IM_COL32(236, 229, 219, 255);
constexpr std::string_view kBubbleTitle = chrome::kCameraTitle;

float pixels_per_point() {
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    return std::isfinite(scale) ? scale : 1.0f;
}

}  // namespace

// show_original takes its cells from feed before the move empties it. Members initialise in
// declaration order, so show_original must stay declared ahead of feed_.
CameraFeed::CameraFeed(bubble::feed::CameraFeed feed, effects::CameraEffects effects)
    : show_original(feed.cells()),
      feed_(std::make_shared<bubble::feed::CameraFeed>(std::move(feed))),
      effects_(effects) {}

std::optional<CameraFeed> CameraFeed::start(const std::string& id, const effects::CameraEffects& effects,
                                            bubble::avatar::PresentationMode mode, diag::Diag diag) {
    return CameraFeed(bubble::feed::CameraFeed::start({id, "", std::nullopt}, effects, std::move(diag),
                                                      mode == bubble::avatar::PresentationMode::Avatar),
                      effects);
}

bubble::avatar::PresentationMode CameraFeed::presentation() const {
    return feed_->cells()->presentation_avatar.load() ? bubble::avatar::PresentationMode::Avatar
                                                      : bubble::avatar::PresentationMode::Camera;
}

void CameraFeed::set_presentation(bubble::avatar::PresentationMode mode) {
    feed_->set_presentation(mode == bubble::avatar::PresentationMode::Avatar);
}

uint32_t CameraFeed::max_texture_side() const {
    // The renderer is asked only once a texture shows it is there.
    return texture_ ? uint32_t(desktop::Texture::max_side()) : kNoTextureLimit;
}

void CameraFeed::take_picture(bubble::frame::Instant now, bool for_slot) {
    if (auto img = feed_->take_image(now)) {
        // An existing texture is updated in place. If creating one fails, texture_ stays empty and
        // the next image tries again.
        if (texture_) {
            texture_->update(int(img->width), int(img->height), img->rgba.data());
        } else if (auto t = desktop::Texture::create(int(img->width), int(img->height), img->rgba.data())) {
            texture_ = std::move(*t);
        }
        // Each image gets a fresh object, so a holder of the previous one never sees its pixels
        // change.
        if (for_slot) {
            // Both are premultiplied RGBA rows; the recorder keeps its own copy.
            auto copy = std::make_shared<persona::capture::Image>();
            copy->width = img->width;
            copy->height = img->height;
            copy->pixels = img->rgba;
            slot_image_ = std::move(copy);
        }
    }
    // Both go together, so neither the window nor the recorder keeps a frozen picture.
    if (feed_->expire_stale_frame(now)) {
        texture_.reset();
        slot_image_.reset();
    }
}

bool CameraFeed::show(viewport::Viewports& views, ImGuiContext& ctx, float zoom,
                      const std::optional<displays::Display>& display,
                      const std::optional<persona::capture::BubbleSlot>& slot) {
    namespace view = bubble::view;
    auto& f = *feed_;
    if (!std::isfinite(zoom) || zoom <= 0) zoom = 1;
    const auto now = bubble::frame::Clock::now();
    take_picture(now, slot.has_value());

    std::optional<view::Area> area;
    if (display) area = view::Area{display->x, display->y, display->width, display->height};
    // d is the side before zoom: with d 200 and zoom 1.5 the window is prepared at 300 by 300,
    // while its content is still laid out as 200.
    const float d = view::diameter(area, zoom);
    if (!f.placed) {
        const ImVec2 screen = ctx.IO.DisplaySize;
        f.position = view::first_position(area, d, zoom, {0, 0, screen.x, screen.y});
        f.placed = true;
    }
    // Taken after the first placement, so that placement is not reported as a move.
    const auto placed_at = f.position;
    // Reading the request also clears it, so one request moves the window once.
    const bool reposition = std::exchange(f.reposition, false);
    views.prepare(kBubbleTitle,
                  reposition ? std::optional<overlay::Vec2>(overlay::Vec2{f.position.x, f.position.y}) : std::nullopt,
                  {d * zoom, d * zoom});

    // Stays empty if the drawing callback does not run, and the feed is then told nothing about
    // this frame.
    std::optional<bubble::feed::CameraFeed::Viewport> drawn;
    views.show({.title = kBubbleTitle, .size = {d, d}, .round = true, .never_focused = true,
                .overlay = viewport::Level::floating},
               [&] {
        const float ppp = pixels_per_point();
        drawn = bubble::feed::CameraFeed::Viewport{ppp, view::physical_side(view::kSide, ppp, max_texture_side()),
                                                   texture_ ? uint32_t(texture_->width()) : 0,
                                                   texture_ ? uint32_t(texture_->height()) : 0};
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // The smallest extent keeps the bubble round: 180 by 200 available with d 190 gives 180.
        // The floor of 1 is there because InvisibleButton asserts on a zero size.
        const float side = std::max(std::min({avail.x, avail.y, d}), 1.0f);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::InvisibleButton("##bubble", ImVec2(side, side));
        ImGui::PopStyleVar();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddCircleFilled(ImVec2(p.x + side / 2, p.y + side / 2), side / 2, kDark, 96);
        // The picture is round itself, transparent outside its circle.
        if (texture_) dl->AddImage(texture_->imgui_id(), p, ImVec2(p.x + side, p.y + side));
    });
    if (drawn) f.observe_target(drawn->physical_side, now);

    // The whole bubble drags the window.
    views.configure(kBubbleTitle, overlay::Region{0, 0, d, d}, zoom);
    views.set_level(kBubbleTitle, viewport::Level::floating);
    const bool dragged = views.dragging(kBubbleTitle);
    // In the frame that moves the window, f.position keeps the requested place instead of what the
    // window reports.
    if (!reposition) {
        if (auto at = views.position(kBubbleTitle)) f.position = {at->x, at->y};
    }
    if (drawn) f.note_viewport(*drawn);

    if (slot) {
        std::optional<persona::capture::Bubble> placement;
        // Without a picture or its time the slot is still set, to an empty placement, so it does
        // not keep an old one.
        if (slot_image_ && f.image_at()) {
            placement = persona::capture::Bubble{f.position.x, f.position.y, d * zoom, slot_image_, *f.image_at()};
        }
        slot->set(std::move(placement));
    } else {
        slot_image_.reset();
    }
    return dragged || f.position != placed_at;
}

bool CameraFeed::shown_inline_this_frame() const {
    // Frame counts belong to a context, so an equal number from another context must not match.
    // The null test covers the time before the first inline show.
    return inline_context_ && inline_context_ == ImGui::GetCurrentContext() && inline_frame_ == ImGui::GetFrameCount();
}

void CameraFeed::show_inline(float side) {
    inline_context_ = ImGui::GetCurrentContext();
    inline_frame_ = ImGui::GetFrameCount();
    if (!std::isfinite(side) || side <= 0) side = 216;
    const auto now = bubble::frame::Clock::now();
    feed_->observe_target(bubble::view::physical_side(side, pixels_per_point(), max_texture_side()), now);
    // Inline showing makes no copy for the recorder.
    take_picture(now, false);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(side, side));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 c(p.x + side / 2, p.y + side / 2);
    if (texture_)
        dl->AddImage(texture_->imgui_id(), p, ImVec2(p.x + side, p.y + side));
    else
        dl->AddCircleFilled(c, side / 2, kDark, 64);
    // GetColorU32 multiplies by the style's alpha, so the ring fades with the interface: at 0.5
    // its alpha is 128 instead of 255.
    ImU32 ring = ImGui::GetStyle().Alpha < 1 ? ImGui::GetColorU32(ImVec4(236 / 255.f, 229 / 255.f, 219 / 255.f, 1))
                                             : kRing;
    // The stroke straddles the picture's edge: for side 216 it runs from 107.75 to 109.25 around
    // an edge at 108, slightly outside the space reserved by Dummy.
    dl->AddCircle(c, side / 2 + 0.5f, ring, 64, 1.5f);
}

}  // namespace virodada::app::services

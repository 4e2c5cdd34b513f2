// The frame's camera bubble: shown over the selected display's capture area
// while a take is prepared, counted down, recorded or paused. While the
// take gets ready the bubble is placed first (the saved place when it fits)
// and the take's camera readiness is fed; while it records, the feed's
// error and mode reach the panel and the camera row.

#include <imgui.h>

#include <chrono>

#include "app/app.hpp"
#include "app/viewport/viewport.hpp"
#include "bubble/modes/modes.hpp"
#include "bubble/view/geometry.hpp"

namespace virodada::app {

namespace {

constexpr auto kBubbleRepaint = std::chrono::milliseconds(33);

}  // namespace

void VirodadaApp::show_camera_bubble(ImGuiContext& ctx) {
    const bool live = phase == phase::recording || phase == phase::paused;
    const bool getting_ready = phase == phase::preparing || phase == phase::countdown;
    if (!live && !getting_ready) return;
    if (getting_ready && (!camera_feed || !camera_ready)) return;
    if (!camera_feed) {
        // No camera: the recorder composites no bubble.
        if (bubble_slot) bubble_slot->set(std::nullopt);
        return;
    }
    const float zoom = platform().zoom();
    const auto area = capture_area();
    auto& feed = camera_feed->feed();
    if (getting_ready && !feed.placed) {
        std::optional<bubble::view::Area> a;
        if (area) a = bubble::view::Area{area->x, area->y, area->width, area->height};
        if (auto at = bubble::view::first_placement(config.bubble_x, config.bubble_y, a, zoom)) {
            feed.position = *at;
            feed.placed = true;
            feed.reposition = true;
        }
    }

    // The recorder and the remote machines' bubble read the slot; without
    // either there is nobody to hand the placement to.
    std::optional<persona::capture::BubbleSlot> slot;
    if (bubble_slot && (config.features.persona || !discovery.list().entries().empty())) slot = bubble_slot;
    if (camera_feed->show(viewport::of(viewports), ctx, zoom, area, slot)) {
        config.bubble_x = feed.position.x;
        config.bubble_y = feed.position.y;
        save_config();
    }
    platform().request_repaint_after(kBubbleRepaint);

    if (live) {
        setup.camera_error = camera_feed->camera_error();
        const auto cells = feed.cells();
        if (auto note = bubble::modes::camera_row_note(feed.accepted_mode(), setup.camera_error,
                                                       cells->target_side.load())) {
            camera_row_note = *note;
        }
    } else {
        camera_ready->update(camera_feed->picture_at(), camera_feed->camera_error());
    }
}

}  // namespace virodada::app

// The camera-only take's preview in the HUD: the session's camera take
// leaves its newest downscaled picture in a slot; the frame takes it out
// without waiting and draws it.

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "app/app.hpp"
#include "platform/desktop/texture.hpp"
#include "ui/trace.hpp"

namespace virodada::app {

namespace {

constexpr float kRounding = 8;
constexpr ImU32 kBlack = IM_COL32(0, 0, 0, 255);

}  // namespace

void CameraMonitor::show(float width, float height, Platform& platform) {
    std::optional<session::PreviewFrames::Image> image;
    if (frames) {
        // Set once: later calls leave the first handle in place.
        if (!repaint_set) {
            repaint_set = true;
            if (auto ask = platform.repaint_from_any_thread()) frames->set_repaint(std::move(ask));
        }
        std::unique_lock lock(frames->mu, std::try_to_lock);
        if (lock.owns_lock()) image = std::exchange(frames->latest, std::nullopt);
    }
    if (image && image->width > 0 && image->height > 0 &&
        image->rgba.size() == size_t(image->width) * image->height * 4) {
        if (texture) {
            texture->update(int(image->width), int(image->height), image->rgba.data());
        } else if (auto made = desktop::Texture::create(int(image->width), int(image->height), image->rgba.data())) {
            texture = std::move(*made);
        }
    }

    width = std::max(width, 1.0f);
    height = std::max(height, 1.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, height));
    ui::trace::record_item(ui::trace::Kind::Image, "Live camera preview");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + width, at.y + height);
    dl->AddRectFilled(at, end, kBlack, kRounding);
    if (!texture || texture->width() <= 0 || texture->height() <= 0) return;
    const float scale = std::min(width / float(texture->width()), height / float(texture->height()));
    const float w = float(texture->width()) * scale, h = float(texture->height()) * scale;
    const ImVec2 from(at.x + (width - w) / 2, at.y + (height - h) / 2);
    dl->AddImageRounded(texture->imgui_id(), from, ImVec2(from.x + w, from.y + h), ImVec2(0, 0), ImVec2(1, 1),
                        IM_COL32_WHITE, kRounding);
}

}  // namespace virodada::app

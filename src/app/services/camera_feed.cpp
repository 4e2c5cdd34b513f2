#include <imgui.h>

#include <cmath>

#include "app/services/services.hpp"

namespace virodada::app::services {

namespace {

constexpr ImU32 kDark = IM_COL32(28, 28, 31, 255);
constexpr ImU32 kRing = IM_COL32(236, 229, 219, 255);

}  // namespace

CameraFeed::CameraFeed(bubble::feed::CameraFeed feed)
    : show_original(feed.cells()), feed_(std::make_shared<bubble::feed::CameraFeed>(std::move(feed))) {}

std::optional<CameraFeed> CameraFeed::start(const std::string& id, const effects::CameraEffects& effects,
                                            bubble::avatar::PresentationMode mode) {
    return CameraFeed(bubble::feed::CameraFeed::start({id, "", std::nullopt}, effects, {},
                                                      mode == bubble::avatar::PresentationMode::Avatar));
}

bubble::avatar::PresentationMode CameraFeed::presentation() const {
    return feed_->cells()->presentation_avatar.load() ? bubble::avatar::PresentationMode::Avatar
                                                      : bubble::avatar::PresentationMode::Camera;
}

void CameraFeed::set_presentation(bubble::avatar::PresentationMode mode) {
    feed_->set_presentation(mode == bubble::avatar::PresentationMode::Avatar);
}

void CameraFeed::show_inline(float side) {
    if (!std::isfinite(side) || side <= 0) side = 216;
    const auto now = bubble::frame::Clock::now();
    float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    if (!std::isfinite(scale) || scale < 1) scale = 1;
    feed_->observe_target(uint32_t(std::max(1.0f, std::ceil(side * scale))), now);
    feed_->retry_after_error(now);
    if (auto img = feed_->take_image(now)) {
        if (texture_) {
            texture_->update(int(img->width), int(img->height), img->rgba.data());
        } else if (auto t = desktop::Texture::create(int(img->width), int(img->height), img->rgba.data())) {
            texture_ = std::move(*t);
        }
    }
    if (feed_->expire_stale_frame(now)) texture_.reset();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(side, side));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 c(p.x + side / 2, p.y + side / 2);
    if (texture_)
        dl->AddImage(texture_->imgui_id(), p, ImVec2(p.x + side, p.y + side));
    else
        dl->AddCircleFilled(c, side / 2, kDark, 64);
    ImU32 ring = ImGui::GetStyle().Alpha < 1 ? ImGui::GetColorU32(ImVec4(236 / 255.f, 229 / 255.f, 219 / 255.f, 1))
                                             : kRing;
    dl->AddCircle(c, side / 2 + 0.5f, ring, 64, 1.5f);
}

}  // namespace virodada::app::services

/*
 * Guards the icon rectangle with the shared mutex: setting replaces one not yet taken, taking
 * empties the slot so a second take gets nothing, and icon_rect reads without emptying it.
 */
#include "tray/presence.hpp"

#include <utility>

namespace virodada::tray {

Presence::Presence() : shared_(std::make_shared<Shared>()) {}

void Presence::set_icon_rect(const geometry::IconRect& rect) const {
    std::lock_guard lock(shared_->mutex);
    shared_->icon_rect_slot = rect;
}

std::optional<geometry::IconRect> Presence::take_icon_rect() const {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->icon_rect_slot, std::nullopt);
}

std::optional<geometry::IconRect> Presence::icon_rect() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->icon_rect_slot;
}

}  // namespace virodada::tray

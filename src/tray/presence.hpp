#pragma once
// The tray presence: what the tray item's callbacks, the terminate answer and
// the frame share. Copies share one state; the flags are swapped back to
// false by whoever acts on them, so each request is acted on once.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "tray/geometry.hpp"

namespace virodada::tray {

class Presence {
public:
    Presence();

    // Raised when the icon was clicked.
    std::atomic<bool>& click_requested() const { return shared_->click_requested; }
    // Raised when quitting was asked from the menu or by the system.
    std::atomic<bool>& quit_requested() const { return shared_->quit_requested; }

    void set_icon_rect(const geometry::IconRect& rect) const;
    std::optional<geometry::IconRect> take_icon_rect() const;
    std::optional<geometry::IconRect> icon_rect() const;

private:
    struct Shared {
        std::atomic<bool> click_requested{false};
        std::atomic<bool> quit_requested{false};
        std::mutex mutex;
        std::optional<geometry::IconRect> icon_rect_slot;
    };
    std::shared_ptr<Shared> shared_;
};

// Opens the last recording of the settings file with the desktop's opener;
// nothing when there is none. Fails when the opener could not be started.
Result<void> open_last_recording();

}  // namespace virodada::tray

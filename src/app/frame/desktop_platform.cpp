/*
 * Carries out the application's requests on the root window, the tray, the capture indicator and
 * the system dialogs, keeping the little state they need between frames. Opening a dialog stores
 * either the dialog or its error, and polling hands the outcome over once. Repaint requests from
 * other threads are posted to the main thread instead of touching the window directly. The host
 * and root window are held by reference and must outlive the platform.
 */
#include "app/frame/desktop_platform.hpp"

#include <fmt/format.h>

#include "base/lines.hpp"
#include "chrome/chrome.hpp"
#include "focus/focus.hpp"
#include "instance/instance.hpp"
#include "linux_rt/linux_rt.hpp"
#include "overlay/linux.hpp"
#include "paths/paths.hpp"

namespace virodada::app::frame {

// The folder watch is built from config_dir_, so that member has to stay declared before
// show_changes_ in the class.
DesktopPlatform::DesktopPlatform(desktop::Host& host, desktop::Window& root)
    : host_(host), root_(root), config_dir_(paths::config_dir()), show_changes_(config_dir_ / instance::kShowName) {}

DesktopPlatform::~DesktopPlatform() = default;

// The window loop calls this after the application is destroyed and while the host still exists.
void DesktopPlatform::close_windows() {
    indicator_.reset();
    dialog_.reset();
    keeper_.remove();
}

void DesktopPlatform::show_root() { root_.show(); }
void DesktopPlatform::hide_root() { root_.hide(); }

void DesktopPlatform::raise_root() {
    // An iconified window is restored first, then shown and focused.
    if (root_.iconified()) root_.restore();
    root_.show();
    root_.focus();
    focus::linux::raise_setup();
}

// When the front window cannot be determined, the root counts as not focused.
bool DesktopPlatform::root_focused() { return focus::linux::setup_is_frontmost().value_or(false); }

bool DesktopPlatform::close_requested() { return root_.close_requested(); }
void DesktopPlatform::refuse_close() { root_.set_close_requested(false); }

void DesktopPlatform::set_root_size(placement::Size size) {
    // Adding a half rounds to the nearest pixel, where the cast alone would cut off: 639.6 becomes
    // 640, not 639.
    root_.set_size({int(size.width + 0.5f), int(size.height + 0.5f)});
}

std::optional<placement::Rect> DesktopPlatform::root_outer_rect() {
    const auto at = root_.position();
    const auto size = root_.size();
    return placement::Rect{float(at.x), float(at.y), float(size.width), float(size.height)};
}

void DesktopPlatform::move_root(placement::Point p) { root_.set_position({int(p.x), int(p.y)}); }

void DesktopPlatform::request_repaint_after(std::chrono::milliseconds delay) { root_.request_repaint_after(delay); }

std::function<void()> DesktopPlatform::repaint_from_any_thread() {
    // The request is carried out on the main thread, where the windows
    // live, and only while this platform does; one waits there at a time,
    // so a fast producer queues no pile of them.
    return [alive = std::weak_ptr<bool>(alive_), root = &root_, waiting = repaint_waiting_] {
        // exchange returns the previous value, so true means a request is already queued and this
        // one is covered by it.
        if (waiting->exchange(true)) return;
        linux_rt::post_main([alive, root, waiting] {
            // Cleared before the repaint is requested, so a call arriving from now on queues a new
            // request and is not swallowed.
            waiting->store(false);
            if (alive.lock()) root->request_repaint();
        });
    };
}

TrayItem* DesktopPlatform::ensure_tray(const std::shared_ptr<session::Flags>& flags, const tray::Presence& presence) {
    // These pointers share ownership of the whole Flags object while pointing at one member, so
    // the flags stay alive as long as the tray holds either.
    tray::linux::SessionFlags shared{
        std::shared_ptr<const std::atomic<bool>>(flags, &flags->recording),
        std::shared_ptr<const std::atomic<bool>>(flags, &flags->paused),
    };
    tray_.item = keeper_.ensure(shared, presence);
    // The adapter is a member, so the caller gets a borrowed pointer; null means there is no tray
    // item.
    return tray_.item ? &tray_ : nullptr;
}

void DesktopPlatform::remove_tray() {
    keeper_.remove();
    // Cleared because the adapter would otherwise keep pointing at the removed item.
    tray_.item = nullptr;
}

void DesktopPlatform::show_capture_indicator(std::optional<overlay::RectF> area, bool paused) {
    // An empty area creates no indicator, but it is still passed to an existing one.
    if (!area && !indicator_) return;
    if (!indicator_) indicator_ = std::make_unique<overlay::capture_indicator::Indicator>();
    // The border goes round the recording bar, which may lie on the area's
    // edge; its place is asked again only once the bar moved or changed.
    std::vector<overlay::RectF> clear_of;
    if (const desktop::Window* bar = overlay::linux::window(chrome::kRecordingTitle)) {
        // The window pointer and its change count together are the cache key: a different bar or a
        // higher count makes the frame be read again.
        if (bar != bar_seen_.window || bar->geometry_changes() != bar_seen_.changes) {
            const auto at = bar->position();
            const auto size = bar->size();
            bar_seen_ = {bar, bar->geometry_changes(),
                         overlay::RectF{float(at.x), float(at.y), float(size.width), float(size.height)}};
        }
        clear_of.push_back(bar_seen_.frame);
    }
    indicator_->update(area, paused, clear_of);
}

std::optional<placement::Point> DesktopPlatform::pointer() {
    auto p = host_.pointer();
    if (!p) return std::nullopt;
    return placement::Point{float(p->x), float(p->y)};
}

// Drops the previous dialog and any unread error first, so at most one of the two members is set
// afterwards.
void DesktopPlatform::keep(Result<platform::FolderDialog> dialog) {
    dialog_.reset();
    dialog_failed_.reset();
    if (dialog) {
        dialog_.emplace(std::move(*dialog));
    } else {
        dialog_failed_ = std::move(dialog.error());
    }
}

void DesktopPlatform::open_folder_dialog(const std::string& title, const std::optional<fs::path>& start,
                                         std::optional<uint32_t> parent) {
    keep(platform::FolderDialog::open(title, start, parent));
}

void DesktopPlatform::open_file_dialog(const std::string& title, const std::string& filter,
                                       const std::vector<std::string>& extensions) {
    keep(platform::FolderDialog::open_file(title, filter, extensions));
}

// Returns nothing while the dialog is still open, an error when it failed, and otherwise an
// answer, which holds no path when no dialog is open.
std::optional<DialogAnswer> DesktopPlatform::poll_folder_dialog() {
    std::optional<DialogAnswer> answer;
    if (dialog_failed_) {
        // Taking the error out reports it once; the next poll finds neither error nor dialog and
        // returns the empty answer.
        answer = std::unexpected(*std::exchange(dialog_failed_, std::nullopt));
    } else if (!dialog_) {
        return DialogAnswer(std::optional<fs::path>{});
    } else {
        answer = dialog_->poll();
        if (!answer) return std::nullopt;
        // The dialog is finished once it has answered, so it is released here and not polled
        // again.
        dialog_.reset();
    }
    // The view says it in words; the causes go to standard error too.
    if (!*answer) linef("virodada: folder dialog: {:#}", answer->error());
    return answer;
}

bool DesktopPlatform::take_show_request() {
    // The cheap watch is asked first; take_show runs only when it reports a possible change.
    return show_changes_.may_have_changed() && instance::take_show(config_dir_);
}

}  // namespace virodada::app::frame

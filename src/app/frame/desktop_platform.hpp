#pragma once
// The application's platform on this desktop: the root window of the
// viewport host, the tray item kept by its keeper, the capture indicator,
// the folder dialog and the single-instance show request.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "base/sys/folder_watch.hpp"
#include "focus/focus.hpp"
#include "overlay/capture_indicator.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "tray/linux/tray.hpp"

namespace virodada::app::frame {

class DesktopPlatform final : public Platform {
public:
    DesktopPlatform(desktop::Host& host, desktop::Window& root);
    ~DesktopPlatform() override;

    bool closing() const { return closing_; }
    // Closes the windows the platform opened, before the host goes.
    void close_windows();

    void show_root() override;
    void hide_root() override;
    void raise_root() override;
    bool root_focused() override;
    bool close_requested() override;
    void refuse_close() override;
    void close_root() override { closing_ = true; }
    void set_root_size(placement::Size size) override;
    std::optional<uint32_t> root_window_id() override { return root_.native_id(); }
    std::optional<placement::Rect> root_outer_rect() override;
    void move_root(placement::Point outer_top_left) override;
    void request_repaint_after(std::chrono::milliseconds delay) override;
    std::function<void()> repaint_from_any_thread() override;
    float zoom() override { return 1.f; }
    TrayItem* ensure_tray(const std::shared_ptr<session::Flags>& flags, const tray::Presence& presence) override;
    void remove_tray() override;
    bool tray_shown() override { return keeper_.host_present(); }
    void show_capture_indicator(std::optional<overlay::RectF> area, bool paused) override;
    std::optional<placement::Point> pointer() override;
    void open_folder_dialog(const std::string& title, const std::optional<fs::path>& start,
                            std::optional<uint32_t> parent) override;
    std::optional<DialogAnswer> poll_folder_dialog() override;
    // One dialog at a time: a file dialog answers through the same slot.
    void open_file_dialog(const std::string& title, const std::string& filter,
                          const std::vector<std::string>& extensions) override;
    std::optional<DialogAnswer> poll_file_dialog() override { return poll_folder_dialog(); }
    bool take_show_request() override;
    std::optional<std::string> front_other_app() override { return focus::linux::front_other_bundle(); }
    void activate_app(const std::string& app_id) override { focus::linux::activate_bundle(app_id); }

private:
    void keep(Result<platform::FolderDialog> dialog);

    struct TrayAdapter final : TrayItem {
        tray::linux::Tray* item = nullptr;
        Result<void> update() override { return item->update(); }
    };

    desktop::Host& host_;
    desktop::Window& root_;
    bool closing_ = false;
    tray::linux::Keeper keeper_;
    TrayAdapter tray_;
    std::unique_ptr<overlay::capture_indicator::Indicator> indicator_;
    // The recording bar's frame as last asked, and what it was asked for.
    struct BarSeen {
        const desktop::Window* window = nullptr;
        uint64_t changes = 0;
        overlay::RectF frame;
    } bar_seen_;
    std::optional<platform::FolderDialog> dialog_;
    // A dialog that could not be opened answers with why on the next poll.
    std::optional<Error> dialog_failed_;
    fs::path config_dir_;
    // The show request is looked for every frame; its file only after a change.
    sys::FileChanges show_changes_;
    // Lives exactly as long as the platform, for repaint requests queued
    // from other threads.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<std::atomic<bool>> repaint_waiting_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace virodada::app::frame

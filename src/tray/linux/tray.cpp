/*
 * Runs the tray item by polling once per frame. The keeper follows the bus watcher and creates or
 * drops the tray accordingly; the tray pushes the session's state to the item and collects the
 * clicks and menu choices made since. Clicks and quit requests travel on through the shared
 * presence, while opening the last recording happens here directly.
 */
#include "tray/linux/tray.hpp"

#include <cstdio>
#include <filesystem>

#include "base/lines.hpp"
#include "config/config.hpp"
#include "paths/paths.hpp"
#include "platform/dbus/status_item.hpp"
#include "tray/icons.hpp"

namespace virodada::tray::linux {

namespace {

// These are positions in the menu list built by spawn, so both must keep the same order.
enum Entry : size_t { kOpenLast = 0, kQuit = 1 };

platform::dbus::Pixmap pixmap(const Icon& icon) { return {icon.width, icon.height, icon.rgba}; }

// False while there are no settings or no last file; the error code overload makes a failed lookup
// count as missing instead of throwing.
bool last_recording_exists(config::Watch& settings) {
    const auto& current = settings.current();
    if (!current || !current->last_file) return false;
    std::error_code ec;
    return std::filesystem::exists(*current->last_file, ec);
}

std::string tooltip(bool recording, bool paused) {
    if (!recording) return "Virodada";
    return paused ? "Virodada — paused" : "Virodada — recording";
}

}  // namespace

Result<Tray> Tray::spawn(SessionFlags flags, Presence presence) {
    // The idle icon and tooltip match the initial false values of the shown flags, so the first
    // update changes them only if a session is already running or paused.
    platform::dbus::ItemContent content{
        .id = "virodada",
        .title = "Virodada",
        .tooltip = tooltip(false, false),
        .icon = pixmap(idle_icon()),
        .menu = {{kOpenLastLabel, config::Config::load().last_file.has_value()}, {kQuitLabel, true}},
    };
    Tray tray;
    tray.item_ = TRY(platform::dbus::StatusItem::create(content));
    tray.flags_ = std::move(flags);
    tray.presence_ = std::move(presence);
    tray.settings_ = std::make_unique<config::Watch>(paths::config_path());
    return tray;
}

// Defaulted here because the header only forward-declares StatusItem, and destroying its
// unique_ptr needs the complete type.
Tray::Tray(Tray&&) noexcept = default;
Tray& Tray::operator=(Tray&&) noexcept = default;
Tray::~Tray() = default;

const std::string& Tray::bus_name() const { return item_->bus_name(); }

Result<void> Tray::update() {
    const bool recording = flags_.recording && flags_.recording->load();
    const bool paused = flags_.paused && flags_.paused->load();
    if (recording != shown_recording_ || paused != shown_paused_) {
        item_->set_icon(pixmap(recording ? recording_icon() : idle_icon()));
        item_->set_tooltip(tooltip(recording, paused));
        shown_recording_ = recording;
        shown_paused_ = paused;
    }
    item_->set_enabled(kOpenLast, last_recording_exists(*settings_));

    // The host gives the pointer's place at the click; a point-sized icon
    // rectangle there lets the panel open beside it.
    if (auto click = item_->take_activation(); click && !recording) {
        // The rectangle is stored before the flag is raised, so whoever sees the click finds its
        // place already there.
        presence_.set_icon_rect({double(click->x), double(click->y), 1, 1});
        presence_.click_requested() = true;
    }
    Result<void> done;
    // A failed open does not end the loop, so a quit chosen in the same frame still counts.
    for (size_t choice : item_->take_menu_choices()) {
        if (choice == kOpenLast) {
            if (auto opened = open_last_recording(); !opened) done = std::move(opened);
        }
        if (choice == kQuit) presence_.quit_requested() = true;
    }
    return done;
}

Keeper::Keeper(Report report) : report_(std::move(report)) {
    if (!report_) {
        report_ = [](const std::string& text) { line(text); };
    }
}

Keeper::~Keeper() = default;

void Keeper::follow_watcher() {
    // One failed start is final for this keeper.
    if (watch_ || watch_failed_) return;
    auto watch = platform::dbus::WatcherWatch::start();
    if (watch) {
        watch_ = std::move(*watch);
    } else {
        // Without a bus there is nothing to wait for; the first attempt
        // reports why.
        watch_failed_ = true;
    }
}

bool Keeper::host_present() {
    follow_watcher();
    return watch_ && watch_->present();
}

Tray* Keeper::ensure(const SessionFlags& flags, const Presence& presence) {
    follow_watcher();
    const bool appeared = watch_ && watch_->take_appeared();
    // A watcher that went away took the item with it; a new one has never
    // heard of it.
    if (tray_ && watch_ && (appeared || !watch_->present())) tray_.reset();
    // The first call tries even without a watcher, so that its error gets reported. After a
    // failure tried_ stays true, and the following frames skip creation until a watcher appears.
    if (!tray_ && (!tried_ || appeared)) {
        tried_ = true;
        auto spawned = Tray::spawn(flags, presence);
        if (spawned) {
            tray_ = std::move(*spawned);
            // Cleared so that the same error is printed again if it returns after a success.
            last_reported_.clear();
        } else {
            std::string line = fmt::format("virodada: tray item: {:#}", spawned.error());
            if (line != last_reported_) report_(line);
            last_reported_ = std::move(line);
        }
    }
    return get();
}

}  // namespace virodada::tray::linux

// The Shortcuts page and the capture of a new chord from the keyboard.

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/settings/settings.hpp"
#include "app/viewport/viewport.hpp"
#include "base/lines.hpp"
#include "hotkeys/capture.hpp"
#include "portal/portal.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"

namespace virodada::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPress = "Press shortcut";
constexpr std::string_view kHeld = "held by another program";
// Key grabs reach the X server of a Wayland desktop (XWayland), which hears
// keys only while one of its own windows has focus.
constexpr std::string_view kWaylandShortcuts =
    "On this Wayland desktop the shortcuts work only while a Virodada window has focus.";
// Button height and text sizes for the rows. The button text size is used both for measuring and
// for drawing, so the common width fits what is drawn.
constexpr float kButtonHeight = 32;
constexpr float kLabelSize = 13.5f;
constexpr float kButtonTextSize = 13;

// The keys a chord can end in, by the window's key codes (the physical keys
// of a US keyboard).
constexpr std::string_view kChordKeys = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789[]";

// This frame's presses of chord keys in the current window.
std::vector<hotkeys::KeyEvent> chord_presses() {
    const ImGuiIO& io = ImGui::GetIO();
    const hotkeys::Modifiers mods{io.KeyCtrl, io.KeyAlt, io.KeyShift, io.KeySuper};
    std::vector<hotkeys::KeyEvent> out;
    for (char k : kChordKeys) {
        if (ImGui::IsKeyPressed(int(k), false)) out.push_back({hotkeys::Key::character(k), mods, false});
    }
    return out;
}

// Tells whether the slot is among those the hotkey service reports as held elsewhere; false when
// there is no service.
bool held(const VirodadaApp& app, hotkeys::Slot slot) {
    if (!app.hotkeys) return false;
    const auto& h = app.hotkeys->held_elsewhere();
    return std::find(h.begin(), h.end(), slot) != h.end();
}

}  // namespace

// Advances a running capture by one frame. A click in shortcut_settings starts it by storing a
// slot number, this method feeds the keys to capture_step, and every outcome except waiting ends
// it.
void VirodadaApp::capture_shortcut() {
    if (capturing_shortcut == kNoShortcutCapture) return;
    // The cast is valid because the marker for no capture has already been turned away above.
    const auto slot = hotkeys::Slot(capturing_shortcut);
    const bool take_running = phase == phase::recording || phase == phase::paused;
    std::vector<hotkeys::KeyEvent> events;
    // During a take no keys are collected at all; capture_step is told about the take and decides
    // from that.
    if (!take_running) {
        // Escape is looked at first and sent alone, so a chord key pressed in the same frame is
        // ignored.
        if (viewport::key_pressed(ImGuiKey_Escape, false)) {
            events.push_back({hotkeys::Key::escape(), {}, false});
        } else {
            events = chord_presses();
        }
    }
    switch (hotkeys::capture_step(config.shortcuts, slot, take_running, events)) {
        // Returns without clearing the slot, so the capture goes on; the repaint request keeps
        // frames coming while the user thinks.
        case hotkeys::CaptureOutcome::waiting: platform().request_repaint_after(50ms); return;
        case hotkeys::CaptureOutcome::ended: break;
        // The flag outlives the capture so that the page can show the notice. It is cleared by a
        // new capture, a stored chord, a page change or closing the settings.
        case hotkeys::CaptureOutcome::clash: shortcut_clash = true; break;
        case hotkeys::CaptureOutcome::stored:
            // capture_step works on config.shortcuts, so the new chord is saved first and then
            // registered from the same configuration.
            save_config();
            register_shortcuts();
            shortcut_clash = false;
            break;
    }
    capturing_shortcut = kNoShortcutCapture;
}

// Applies the whole set again rather than one slot. Each error is logged without stopping, and the
// notice is refreshed afterwards because the set of held shortcuts may have changed.
void VirodadaApp::register_shortcuts() {
    if (!hotkeys) return;
    for (const auto& e : hotkeys->apply(config.shortcuts)) linef("virodada: shortcut: {:#}", e);
    note_held_shortcuts();
}

void VirodadaApp::note_held_shortcuts() {
    shortcut_notice = hotkeys ? settings::held_shortcuts_notice(hotkeys->held_elsewhere(), config.shortcuts) : "";
}

namespace settings {

// Builds one sentence for any number of held slots. With three, the second is preceded by a comma
// and the last by "and", giving "X (Record), Y (Stop) and Z (Pause)". The rest of the sentence
// switches between singular and plural.
std::string held_shortcuts_notice(const std::vector<hotkeys::Slot>& held, const hotkeys::Shortcuts& shortcuts) {
    if (held.empty()) return "";
    std::string which;
    for (size_t i = 0; i < held.size(); ++i) {
        if (i > 0) which += i + 1 == held.size() ? " and " : ", ";
        which += fmt::format("{} ({})", shortcuts.chord(held[i]).label(), slot_label(held[i]));
    }
    return fmt::format("Another program holds {}, so {} from Virodada; choose {} on the Shortcuts page of the settings.",
                       which, held.size() == 1 ? "that shortcut does nothing" : "those shortcuts do nothing",
                       held.size() == 1 ? "another" : "others");
}

std::string_view slot_label(hotkeys::Slot slot) {
    switch (slot) {
        case hotkeys::Slot::record: return "Record";
        case hotkeys::Slot::stop: return "Stop";
        case hotkeys::Slot::pause: return "Pause";
        case hotkeys::Slot::display_prev: return "Previous display";
        case hotkeys::Slot::display_next: return "Next display";
    }
    // Reached just for a value that is none of the listed slots, which then has an empty label.
    return {};
}

// The slot being captured shows the prompt in place of its chord, so the page needs no separate
// state for it.
std::vector<std::pair<hotkeys::Slot, std::string>> shortcut_rows(const VirodadaApp& app) {
    std::vector<std::pair<hotkeys::Slot, std::string>> rows;
    for (auto slot : hotkeys::kSlots) {
        const bool capturing = app.capturing_shortcut == uint8_t(slot);
        rows.emplace_back(slot, capturing ? std::string(kPress) : app.config.shortcuts.chord(slot).label());
    }
    return rows;
}

// Goes over the rows twice: first to find the widest button text, then to draw every button at
// that width so they line up on the right.
void shortcut_settings(VirodadaApp& app) {
    const auto rows = shortcut_rows(app);
    float width = 0;
    {
        ui::FontScope font(kButtonTextSize);
        // The prompt is measured too, so a button has room for it as soon as its capture begins.
        width = ImGui::CalcTextSize(kPress.data(), kPress.data() + kPress.size()).x;
        for (const auto& [slot, text] : rows) width = std::max(width, ImGui::CalcTextSize(text.c_str()).x);
    }
    width += ImGui::GetStyle().FramePadding.x * 2;
    for (const auto& [slot, text] : rows) {
        // Button ids come from their text, and two rows may show the same chord; the slot keeps
        // them apart.
        ImGui::PushID(int(slot));
        const float start = ImGui::GetCursorPosX();
        // Worked out before the label is drawn, while the remaining width still covers the whole
        // row.
        const float right = start + ImGui::GetContentRegionAvail().x;
        ImGui::AlignTextToFramePadding();
        ui::text(slot_label(slot), kLabelSize, ui::palette::kText);
        if (held(app, slot)) {
            ImGui::SameLine();
            ui::muted(kHeld);
        }
        ImGui::SameLine();
        // Aligns the button to the right, but lets a long label or the held note push it further
        // instead of being overlapped.
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
        bool clicked = false;
        {
            ui::FontScope font(kButtonTextSize);
            clicked = ImGui::Button(text.c_str(), ImVec2(width, kButtonHeight));
        }
        ui::trace::record_item(ui::trace::Kind::Button, fmt::format("{}: {}", slot_label(slot), text));
        if (clicked) {
            // A click during another capture simply moves the capture to this slot. The prompt
            // appears and keys are read from the next frame on, as this frame's rows are already
            // built.
            app.capturing_shortcut = uint8_t(slot);
            app.shortcut_clash = false;
        }
        ImGui::PopID();
        ui::add_space(4);
    }
    if (app.shortcut_clash) ui::muted("That shortcut is already used.");
    ui::muted("Bar focused: Space pause, Esc stop, arrow keys change display.");
    if (portal::capture_path() == portal::CapturePath::Portal) ui::muted(kWaylandShortcuts);
}

}  // namespace settings

}  // namespace virodada::app

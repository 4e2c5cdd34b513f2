#pragma once
// The advanced settings window: its pages, the navigation between them and
// the pieces of each page that tests reach without drawing. The pages are
// drawn into the current window of the settings viewport by the shell.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "hotkeys/chord.hpp"
#include "ui/widgets.hpp"

struct ImGuiContext;

namespace virodada::app::settings {

// The pages in navigation order, which is also the order of arrow-key stepping.
enum class Page : uint8_t { Recording, Stream, Transcript, Quality, App, Machines, Shortcuts };
inline constexpr int kPageCount = 7;

struct PageTexts {
    std::string_view label;
    std::string_view heading;
    std::string_view description;
    std::string_view footnote;  // while no take records
};
const PageTexts& texts(Page page);
// The page's description on this desktop: the App page's speaks of the tray
// only where the desktop shows tray icons.
std::string_view description(Page page, bool tray_shown);
// The footnote under the page's cards for the shell phase.
std::string_view footnote(Page page, uint8_t phase);

// Whether the navigation lists the page: a page drawn by a subsystem that
// is not in the build is left out.
bool listed(Page page);
// The page `step` entries on from `from`, wrapping around and passing over
// pages that are not listed.
Page stepped(Page from, int step);

// This frame's keyboard step: +1 for right-arrow, -1 for left-arrow, 0 for
// neither or both.
int arrow_page(ImGuiContext& ctx);

// The page kept in the settings window's toolkit memory; Recording when
// nothing (or nothing valid) is kept.
Page stored_page();
void store_page(Page page);

// The whole window content for one frame.
void settings_shell(VirodadaApp& app, ImGuiContext& ctx, bool capturing);

// The page bodies, each drawn into the content column.
void recording_settings(VirodadaApp& app);
void transcript_settings(VirodadaApp& app);
void show_quality(VirodadaApp& app);
void app_settings(VirodadaApp& app);
void shortcut_settings(VirodadaApp& app);
// The microphone test at the foot of the Quality page's Microphone card.
void show_mic_test(VirodadaApp& app);

// The Shortcuts page's rows: each slot with the text of its button.
std::vector<std::pair<hotkeys::Slot, std::string>> shortcut_rows(const VirodadaApp& app);
std::string_view slot_label(hotkeys::Slot slot);
// The panel's notice about the shortcuts another program holds; empty when
// none is.
std::string held_shortcuts_notice(const std::vector<hotkeys::Slot>& held, const hotkeys::Shortcuts& shortcuts);

// The hold of the camera preview ends: the feed shows its effects again and a
// running hold waits for the pointer button to go up.
void end_hold(VirodadaApp& app);
// Ends the hold and stops the feed the Quality page opened.
void close_camera_feed(VirodadaApp& app);
// Withdraws an open pairing code and resets the pairing form.
void end_pairing(VirodadaApp& app);

// Saves a group of page changes to the application's settings file.
Result<void> save_group(const VirodadaApp& app);

}  // namespace virodada::app::settings

namespace virodada::app::effects {

// What the pointer did to the "Original camera" button in this frame.
struct OriginalPointer {
    bool focused = false;      // the window has the keyboard focus
    bool lost_focus = false;   // the button lost the keyboard focus this frame
    bool primary_down = false;
    bool pressed = false;      // the primary button went down on the button this frame
    bool clicked = false;

    // Without a button, only the window's focus and the pointer button are read.
    static OriginalPointer from_frame(ImGuiContext& ctx, const ui::Response* button);
};

struct HoldStep {
    bool show_original = false;
    bool click = false;
};

// How long a press may last and still count as a click that turns the
// camera effects off.
inline constexpr std::chrono::milliseconds kClickLimit{250};

// One step of the press-and-hold gesture on the "Original camera" button.
HoldStep apply_original_hold(services::HoldState& hold, const OriginalPointer& pointer, Instant now);

}  // namespace virodada::app::effects

namespace virodada::app::mic_test {

// The microphone the test will use, as the view names it.
std::string microphone_label(const config::Config& config, const std::vector<mics::Microphone>& microphones);
// Whether a running test still matches the settings: the same microphone and
// the same three voice-chain switches (normalising the loudness is done after
// a take, so it does not count).
bool test_fits(const ::virodada::mic_test::Test& test, const config::Config& config);
// The share of a meter filled at `level` dBFS, from -60 (empty) to 0 (full).
float meter_fill(float level_db);
// At or below this peak the test heard nothing worth playing back.
inline constexpr float kNothingHeardDb = -50.0f;
// What a finished test says of its peak: the figure, or, for an input that
// heard nothing, what to check.
struct PeakWords {
    std::string line;
    std::optional<std::string> check;
};
PeakWords peak_words(float peak_db);
// One level meter as wide as the space left.
void meter(std::string_view label, float level_db);

}  // namespace virodada::app::mic_test

namespace virodada::ui::settings {

// One entry of the settings navigation; true when clicked while enabled.
bool navigation(std::string_view label, int page, bool selected, bool enabled);

}  // namespace virodada::ui::settings

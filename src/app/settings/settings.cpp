// The advanced settings window: a second native window with a side
// navigation and one page at a time, drawn while `settings_open` is set.

#include "app/settings/settings.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/material/material.hpp"
#include "app/viewport/viewport.hpp"
#include "chrome/chrome.hpp"
#include "ui/framed.hpp"
#include "ui/trace.hpp"

namespace virodada::app {

namespace {

using namespace std::chrono_literals;
using settings::Page;
namespace sp = ui::settings_palette;

// The window's identity as well as its caption: showing it, bringing it forward, reading its close
// request and applying its material all pass this same string, so they must stay in step.
constexpr std::string_view kTitle = chrome::kSettingsTitle;
constexpr overlay::Vec2 kSize{860, 660};
constexpr overlay::Vec2 kMinSize{720, 480};
constexpr auto kRepaint = 50ms;
// The inline camera preview keeps the camera's pace (about 30 pictures a second).
constexpr auto kPreviewRepaint = 33ms;

constexpr ui::Color kWindowFill = ui::rgb(19, 21, 26).with_alpha(225);
constexpr ui::Color kSideFill = ui::rgb(30, 33, 40).with_alpha(210);
constexpr float kSideWidth = 178;
const ImVec2 kSideMargin{14, 20};
const ImVec2 kContentMargin{28, 24};

}  // namespace

// Runs one frame of the window. The order inside the callback matters: the shortcut capture sees
// the keyboard first, then a pressed hotkey is handled, then a close request or Escape is
// answered, and the page content is drawn last.
void VirodadaApp::show_settings(ImGuiContext&) {
    // The open flag stays set during preparing and countdown, so the window comes back by itself
    // once the phase moves on.
    if (!settings_open || phase == phase::preparing || phase == phase::countdown) return;
    auto& windows = viewport::of(viewports);
    const viewport::Spec spec{
        .title = kTitle, .size = kSize, .transparent = true, .always_on_top = false, .decorated = true,
        .min_size = kMinSize};
    windows.show(spec, [&] {
        ImGuiContext& ctx = *ImGui::GetCurrentContext();
        // Repeats each frame until the Machines page has been drawn, because page_body is what
        // clears the flag.
        if (show_machines) windows.bring_forward(kTitle);
        // Read before capture_shortcut, which may end the capture in this very frame. Read
        // afterwards, the Escape that cancels a capture would also close the window, and an arrow
        // key could turn the page.
        const bool capturing = capturing_shortcut != kNoShortcutCapture;
        capture_shortcut();
        if (hotkeys) {
            if (auto action = hotkeys->take_pressed()) handle_hotkey(*action);
        }
        // While a shortcut is captured Escape is the capture's.
        const bool escape = !capturing && viewport::escape_for_window();
        if (windows.take_close_request(kTitle) || escape) {
            // Returning at once keeps the shell from drawing, and from storing a page, after the
            // state behind it has been torn down.
            close_settings();
            return;
        }
        settings::settings_shell(*this, ctx, capturing);
        // The camera's live picture, when this frame drew it, at its own pace.
        const bool preview = camera_feed && camera_feed->shown_inline_this_frame();
        // Asks for another frame even without input: every 33 ms while the inline preview was
        // drawn, otherwise every 50 ms. It has to follow the shell, since drawing the page is what
        // decides whether the preview was shown.
        platform().request_repaint_after(preview ? kPreviewRepaint : kRepaint);
    });
}

// Ends whatever the pages may have left running: the microphone test, the stream page, pairing, a
// shortcut capture and the camera hold. Both the window's own close path and the Done button come
// through here. The stored page is left alone.
void VirodadaApp::close_settings() {
    mic_test.reset();
    stream_page.close();
    settings::end_pairing(*this);
    settings_open = false;
    capturing_shortcut = kNoShortcutCapture;
    shortcut_clash = false;
    settings::end_hold(*this);
    // Outside idle the feed is kept and just the hold ends. In idle, close_camera_feed calls
    // end_hold a second time, which does no harm because the hold has already been cleared.
    if (phase == phase::idle) settings::close_camera_feed(*this);
}

namespace settings {

namespace {

// Indexed by the numeric value of Page, so the rows must keep the enum's order. Each row gives
// label, heading, description and footnote.
constexpr std::array<PageTexts, kPageCount> kTexts = {{
    {"Recording", "Recording", "Choose where your videos go and what they capture.",
     "Saved automatically · applies to your next recording"},
    {"Stream", "Live streaming", "Share your recording as it happens.",
     "Saved automatically · applies to your next recording"},
    {"Transcript", "Transcripts & names", "Transcribe and name recordings on your device.",
     "Saved automatically · applies to your next recording"},
    {"Quality", "Sound & picture", "Adjust screen recordings, microphone audio, and camera effects.",
     "Saved automatically · applies to your next recording"},
    {"App", "Virodada", "Start at login, stay in the tray, and keep Virodada up to date.",
     "Saved automatically · applies to your next recording"},
    {"Machines", "Your computers", "Keep your recording together as you switch screens.",
     "Paired computers are saved automatically."},
    {"Shortcuts", "Keyboard shortcuts", "Keep your hands on the keyboard.",
     "Saved automatically · available while Virodada is open"},
}};

constexpr std::string_view kAppWithoutTray = "Start at login and keep Virodada up to date.";

constexpr std::string_view kTakeFootnote = "Recording continues while you manage connections.";

// The page's key in the settings window's toolkit memory.
ImGuiID page_key() { return ImHashStr("virodada.settings.page"); }

// A paused take counts as running, so pausing does not unlock the other pages.
bool take_running(uint8_t p) { return p == phase::recording || p == phase::paused; }

// Draws the navigation and reports a click by writing to `page`. The content column is drawn
// afterwards from the same variable, so the chosen page appears in the same frame.
void side_bar(VirodadaApp& app, Page& page) {
    ui::add_space(28);
    ImGui::BeginGroup();
    ui::settings::brand();
    ImGui::EndGroup();
    ui::add_space(20);
    ui::text("SETTINGS", 10, sp::kSecondaryText);
    ui::add_space(4);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    for (int i = 0; i < kPageCount; ++i) {
        const Page p = Page(i);
        if (!listed(p)) continue;
        // Relies on the numeric order of the phases: from recording onwards Machines is the one
        // entry that can be clicked.
        const bool enabled = p == Page::Machines || app.phase < phase::recording;
        if (ui::settings::navigation(texts(p).label, i, p == page, enabled)) page = p;
    }
    ImGui::PopStyleVar();
    ui::add_space(24);
    ui::text("Virodada " VIRODADA_VERSION, 11, sp::kSecondaryText);
}

// Measures the label in the button font and adds the frame padding on both sides, so the caller
// can right-align a button before drawing it.
float action_button_width(std::string_view label) {
    ui::FontScope font(ui::look().text.button);
    return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + ImGui::GetStyle().FramePadding.x * 2;
}

// Draws the body of one page. Some pages are wrapped in a single card here, while the others are
// handed the column as it is.
void page_body(VirodadaApp& app, Page page) {
    switch (page) {
        case Page::Recording: recording_settings(app); break;
        case Page::Stream: ui::settings::card([&] { app.stream_settings(); }); break;
        case Page::Transcript: transcript_settings(app); break;
        case Page::Quality: show_quality(app); break;
        case Page::App: ui::settings::card([&] { app_settings(app); }); break;
        case Page::Machines:
            ui::settings::card([&] { app.machine_settings(); });
            // The request to come forward on this page has been met.
            app.show_machines = false;
            break;
        case Page::Shortcuts: ui::settings::card([&] { shortcut_settings(app); }); break;
    }
}

void content_column(VirodadaApp& app, Page page) {
    ui::add_space(18);
    // The right edge has to be taken before the heading is drawn, while the cursor is still at the
    // start of the row.
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    ui::text(texts(page).heading, 24, sp::kText, true);
    ImGui::SameLine();
    // Right-aligns the button, but never moves left of the cursor, so a long heading in a narrow
    // window pushes the button along instead of being covered by it.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - action_button_width("Done")));
    if (ui::action_button("Done").clicked) app.close_settings();
    ui::text(description(page, app.platform().tray_shown()), 13, sp::kSecondaryText);
    ui::add_space(18);
    // One scroll area per page, so each keeps its own position.
    ImGui::PushID(int(page));
    if (ImGui::BeginChild("##page", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground)) {
        page_body(app, page);
        ui::add_space(10);
        ui::text(footnote(page, app.phase), 11.5f, sp::kSecondaryText);
    }
    // EndChild is required even when BeginChild returned false, so it stands outside the
    // condition.
    ImGui::EndChild();
    ImGui::PopID();
}

}  // namespace

// Indexes without a range check; the page must be one of the enum's values. stored_page ensures
// that for values read back from the toolkit.
const PageTexts& texts(Page page) { return kTexts[size_t(page)]; }

std::string_view description(Page page, bool tray_shown) {
    if (page == Page::App && !tray_shown) return kAppWithoutTray;
    return texts(page).description;
}

std::string_view footnote(Page page, uint8_t p) { return take_running(p) ? kTakeFootnote : texts(page).footnote; }

bool listed(Page page) {
    switch (page) {
        case Page::Stream: return VirodadaApp::has_stream_page();
        case Page::Machines: return VirodadaApp::has_machines_page();
        default: return true;
    }
}

// Adding the count before the second remainder keeps the index positive when stepping left: from
// Recording, (0 - 1) % 7 is -1, then -1 + 7 gives 6, Shortcuts. With Machines unlisted, a step of
// +1 from App tries 5, passes over it and returns 6. The loop makes at most seven tries and then
// falls back to the starting page.
Page stepped(Page from, int step) {
    int i = int(from);
    for (int n = 0; n < kPageCount; ++n) {
        i = ((i + step) % kPageCount + kPageCount) % kPageCount;
        if (listed(Page(i))) return Page(i);
    }
    return from;
}

// Key repeat is off, so holding an arrow moves one page. Both arrows in one frame cancel out to 0.
int arrow_page(ImGuiContext&) {
    const bool right = viewport::key_pressed(ImGuiKey_RightArrow, false);
    const bool left = viewport::key_pressed(ImGuiKey_LeftArrow, false);
    return int(right) - int(left);
}

// The storage belongs to the current ImGui window, so this and store_page must be called with the
// settings window itself current, not inside a child. A missing value reads as 0, and a value
// outside 0 to 6 also becomes Recording.
Page stored_page() {
    const int v = ImGui::GetStateStorage()->GetInt(page_key(), 0);
    return v >= 0 && v < kPageCount ? Page(v) : Page::Recording;
}

void store_page(Page page) { ImGui::GetStateStorage()->SetInt(page_key(), int(page)); }

// Draws one frame in three stages: settle which page applies, draw the side bar and content with
// it, then store the page and clean up after the one that was left. `capturing` is the capture
// state from before this frame's keys were read.
void settings_shell(VirodadaApp& app, ImGuiContext& ctx, bool capturing) {
    material::apply(kTitle);

    Page page = stored_page();
    // A page left during a take may be one this build does not list.
    if (!listed(page)) page = Page::Recording;
    // Arrow keys turn pages just when nothing else claims them: no capture, no running take and,
    // below, no text field with the keyboard.
    bool keyboard = !capturing;
    // A request for Machines wins over the stored page. Arrow keys stay usable afterwards unless a
    // take is running, which pins the window to Machines in the other branch too.
    if (app.show_machines) {
        page = Page::Machines;
        keyboard = keyboard && !take_running(app.phase);
    } else if (take_running(app.phase)) {
        page = Page::Machines;
        keyboard = false;
    }
    // Taken after the forced choices above, so the leaving steps at the end answer to an arrow key
    // or a navigation click.
    const Page previous = page;
    if (keyboard && !ImGui::GetIO().WantTextInput) {
        if (int step = arrow_page(ctx)) page = stepped(page, step);
    }

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Painted on the window's own draw list before the children, so it lies behind them; the
    // content child has no background and lets it show through.
    window->DrawList->AddRectFilled(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y),
                                    material::fill(kWindowFill).u32());
    {
        auto style = ui::settings::style();
        ImGui::PushStyleColor(ImGuiCol_ChildBg, kSideFill.vec4());
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kSideMargin);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
        const bool side = ImGui::BeginChild("##side", ImVec2(kSideWidth, 0), false,
                                            ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
        // BeginChild has already read the padding and rounding. Popping them here keeps them from
        // reaching items and child windows inside the side bar.
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();
        if (side) side_bar(app, page);
        // Position and size are read while the side child is still current; after EndChild they
        // would be those of the whole window. The separator is then drawn on the parent's list.
        const ImVec2 side_min = ImGui::GetWindowPos();
        const ImVec2 side_max(side_min.x + ImGui::GetWindowWidth(), side_min.y + ImGui::GetWindowHeight());
        ImGui::EndChild();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(side_max.x, side_min.y), ImVec2(side_max.x, side_max.y),
                                            sp::kSeparator.u32());
        ImGui::SameLine(0, 0);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kContentMargin);
        const bool content = ImGui::BeginChild("##content", ImVec2(0, 0), false,
                                               ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysUseWindowPadding |
                                                   ImGuiWindowFlags_NoScrollbar);
        ImGui::PopStyleVar();
        if (content) content_column(app, page);
        ImGui::EndChild();
    }

    // Checked every frame rather than on a change, so a test also ends when the page was forced to
    // Machines.
    if (page != Page::Quality) app.mic_test.reset();
    // Both children are closed by now, so the value lands in the storage that stored_page reads
    // next frame.
    store_page(page);
    // Leaving a page commits the stream key or ends pairing, depending on the page, and always
    // drops a shortcut capture and its clash notice. The camera feed is closed just in the idle
    // phase.
    if (page != previous) {
        if (previous == Page::Stream) app.stream_page.commit_key();
        if (previous == Page::Machines) end_pairing(app);
        app.capturing_shortcut = kNoShortcutCapture;
        app.shortcut_clash = false;
        if (app.phase == phase::idle) close_camera_feed(app);
    }
}

// Can be called at any time: without a feed or a started hold the matching part is skipped.
// `released` is set only if a hold was in progress.
void end_hold(VirodadaApp& app) {
    if (app.camera_feed) app.camera_feed->show_original = false;
    if (app.effects_hold.started) {
        app.effects_hold.started.reset();
        app.effects_hold.released = true;
    }
}

// The hold ends first, while the feed still exists to have its flag cleared. The camera id is
// dropped along with the feed so the two never disagree.
void close_camera_feed(VirodadaApp& app) {
    end_hold(app);
    app.camera_feed.reset();
    app.feed_camera_id.reset();
}

void end_pairing(VirodadaApp& app) {
    app.pairing.close_pairing();
    app.pairing.reset_form();
    app.pairing.tick();
}

Result<void> save_group(const VirodadaApp& app) { return app.config.save_to_inner(app.config_path, false); }

}  // namespace settings

}  // namespace virodada::app

namespace virodada::ui::settings {

namespace {

namespace sp = settings_palette;

constexpr float kEntryHeight = 38;
constexpr float kStroke = 1.35f;
constexpr Color kHoverFill = rgb(39, 43, 51);
constexpr Color kDisabledText = rgb(97, 97, 97);
constexpr Color kIconBehind = rgb(40, 43, 51);

// Takes a centre and a size, unlike AddRect, which takes corners: a 16 by 12 outline runs from 8
// left to 8 right of the centre and from 6 above to 6 below.
void rect_outline(ImDrawList* dl, ImVec2 c, float w, float h, float r, ImU32 col) {
    dl->AddRect(ImVec2(c.x - w / 2, c.y - h / 2), ImVec2(c.x + w / 2, c.y + h / 2), col, r, 0, kStroke);
}

void line(ImDrawList* dl, float x0, float y0, float x1, float y1, ImU32 col) {
    dl->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), col, kStroke);
}

// The numbers are those of app::settings::Page, passed as plain integers, so reordering the enum
// means reordering these cases. Shapes are drawn with fixed offsets around the centre; an unknown
// number draws nothing.
void icon(ImDrawList* dl, int page, ImVec2 c, ImU32 col) {
    const float x = c.x, y = c.y;
    switch (page) {
        case 0:  // a screen on its stand
            rect_outline(dl, c, 16, 12, 3, col);
            line(dl, x - 4, y + 8, x + 4, y + 8, col);
            break;
        case 1:  // a broadcast
            dl->AddCircle(c, 7, col, 0, kStroke);
            dl->AddCircleFilled(c, 2, col);
            line(dl, x - 9, y + 9, x - 5, y + 5, col);
            line(dl, x + 9, y + 9, x + 5, y + 5, col);
            break;
        case 2:  // a page of text
            rect_outline(dl, c, 13, 17, 3, col);
            for (float dy : {-4.f, 0.f, 4.f}) line(dl, x - 3, y + dy, x + 3, y + dy, col);
            break;
        case 3:  // three sliders
            // Each pair is a slider's horizontal offset and its knob's height on the track, so the
            // three knobs sit at different levels.
            for (auto [dx, knob] : {std::pair{-6.f, -3.f}, std::pair{0.f, 4.f}, std::pair{6.f, -1.f}}) {
                line(dl, x + dx, y - 8, x + dx, y + 8, col);
                dl->AddCircleFilled(ImVec2(x + dx, y + knob), 2.3f, col);
            }
            break;
        case 4:  // four tiles
            for (float dx : {-4.5f, 4.5f})
                for (float dy : {-4.5f, 4.5f}) rect_outline(dl, ImVec2(x + dx, y + dy), 6, 6, 2, col);
            break;
        case 5: {  // two screens
            // The rear screen reaches 3 right of the centre and 2 below it, while the front one
            // starts at 1 left and level with it, so they overlap.
            rect_outline(dl, ImVec2(x - 3, y - 3), 12, 10, 2, col);
            const ImVec2 a(x + 4 - 5, y + 4 - 4), b(x + 4 + 5, y + 4 + 4);
            // Filling the front screen before outlining it hides the corner of the rear one. The
            // fill is opaque and does not follow the entry's selected or hovered colour.
            dl->AddRectFilled(a, b, kIconBehind.u32(), 2);
            dl->AddRect(a, b, col, 2, 0, kStroke);
            break;
        }
        case 6:  // a keyboard
            rect_outline(dl, c, 18, 12, 3, col);
            for (float dx : {-5.f, 0.f, 5.f}) dl->AddCircleFilled(ImVec2(x + dx, y - 2), 1, col);
            line(dl, x - 5, y + 3, x + 5, y + 3, col);
            break;
        default: break;
    }
}

}  // namespace

// An invisible button handles the pointer and focus, and the visible entry is then painted over
// the same rectangle. The rectangle is worked out before the button is placed, since that moves
// the cursor.
bool navigation(std::string_view label, int page, bool selected, bool enabled) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 max(min.x + width, min.y + kEntryHeight);
    // All entries share the "##nav" label, so the page number is what keeps their ids apart.
    ImGui::PushID(page);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::InvisibleButton("##nav", ImVec2(width, kEntryHeight));
    const bool hovered = ImGui::IsItemHovered();
    const bool focused = ImGui::IsItemFocused();
    trace::record_item(trace::Kind::Choice, label, selected);
    ImGui::EndDisabled();
    ImGui::PopID();

    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected) {
        dl->AddRectFilled(min, max, sp::kSelectionFill.u32(), 10);
    } else if (hovered && enabled) {
        dl->AddRectFilled(min, max, kHoverFill.u32(), 10);
    }
    if (focused) dl->AddRect(min, max, sp::kAccent.u32(), 10, 0, 1.0f);
    // Disabled takes precedence over selected, so an entry that cannot be clicked looks dimmed
    // even while its page is shown.
    const Color colour = !enabled ? kDisabledText : selected ? sp::kText : sp::kSecondaryText;
    const float cy = min.y + kEntryHeight / 2;
    icon(dl, page, ImVec2(min.x + 19, cy), colour.u32());
    ImFont* f = font(13);
    const float size = 13;
    // The measured height centres the text on the same line as the icon, whatever the font's own
    // metrics are.
    const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, 0, label.data(), label.data() + label.size());
    dl->AddText(f, size, ImVec2(min.x + 38, cy - extent.y / 2), colour.u32(), label.data(), label.data() + label.size());
    return clicked && enabled;
}

}  // namespace virodada::ui::settings

/*
 * Drives the interface's widgets without a real window or mouse and checks their geometry,
 * colours, clicks and traced entries. Most tests submit a widget from a draw lambda, let
 * HeadlessUi run it for a frame, and set the pointer or button for the frame after. Dear ImGui is
 * immediate mode, so a widget exists just while a frame submits it; the same lambda is therefore
 * drawn again for each step and leaves its results in captured locals. A trace::Recording on the
 * same context lists what the latest frame drew, so labels and states can be compared without
 * reading pixels.
 */
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "testing/temp_dir.hpp"
#include "testing/ui_frame.hpp"
#include "ui/fonts.hpp"
#include "ui/style.hpp"
#include "ui/trace.hpp"
#include "ui/widgets.hpp"

namespace virodada::ui {
namespace {

using vd_test::HeadlessUi;
using trace::Entry;
using trace::Kind;

// Aiming at the rectangle a widget reported keeps the tests independent of its layout: corners
// (364, 8) and (400, 26) give (382, 17).
ImVec2 centre(const Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); }

TEST(Fonts, EverySizeAndWeightIsLoaded) {
    HeadlessUi ui;
    // These sizes are multiples of a half, which a float holds exactly, so the comparisons need no
    // tolerance.
    for (float size : {11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 15.0f, 16.0f, 17.0f}) {
        EXPECT_EQ(font(size)->FontSize, size);
        ImFont* bold = font(size, true);
        EXPECT_EQ(bold->FontSize, size);
        EXPECT_NE(bold, font(size));
        // The name Dear ImGui stores for a font's source must differ too: two fonts loaded from
        // one file would be different pointers and still look the same.
        EXPECT_STRNE(bold->ConfigData->Name, font(size)->ConfigData->Name);
    }
    EXPECT_EQ(ImGui::GetIO().FontDefault, font(14));
    // The labels' punctuation is in the atlas, not drawn as the fallback box.
    for (ImWchar c : {ImWchar(0x00B7), ImWchar(0x2014), ImWchar(0x2026), ImWchar(0xFFFD)})
        EXPECT_NE(font(14)->FindGlyphNoFallback(c), nullptr) << c;
}

TEST(Fonts, MissingFilesFallBackToTheBuiltInFontWithOneWarning) {
    vd_test::TempDir empty;
    // A context that is handed an atlas does not own it, so this local has to outlive the context
    // destroyed at the end.
    ImFontAtlas atlas;
    ::testing::internal::CaptureStderr();
    load_fonts(atlas, empty.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    // One newline is one line of output: the warning comes once for the whole load, not once per
    // size or weight.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("built-in font"), std::string::npos) << err;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels makes Dear ImGui build the atlas, which also fills in the FontSize
    // values compared below.
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGuiContext* ctx = ImGui::CreateContext(&atlas);
    // CreateContext restores a context that was already current, so the new one is selected
    // explicitly.
    ImGui::SetCurrentContext(ctx);
    EXPECT_EQ(font(13.5)->FontSize, 13.5f);
    EXPECT_EQ(font(16, true)->FontSize, 16.0f);
    ImGui::DestroyContext(ctx);
}

TEST(Style, SharedValuesAndTheSettingsRegion) {
    HeadlessUi ui;
    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.ItemSpacing.x, 10);
    EXPECT_EQ(s.ItemSpacing.y, 8);
    EXPECT_EQ(s.FramePadding.x, 10);
    EXPECT_EQ(s.FramePadding.y, 6);
    EXPECT_EQ(s.WindowRounding, 0);
    // The style stores colours as floats; both sides are compared as the packed 32-bit values used
    // for drawing.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_WindowBg]), palette::kBase.u32());
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Button]), rgb(60, 60, 60).u32());

    ui.frame([] {
        EXPECT_EQ(look().pressed_border, palette::kAccent);
        {
            // The region lasts as long as this object. At the closing brace the shared look
            // returns, seen below as padding 12 going back to 10 and text 13.5 back to 14.
            auto scope = settings::style();
            EXPECT_EQ(look().pressed_border, settings_palette::kAccent);
            EXPECT_EQ(look().min_interact_height, 30);
            EXPECT_EQ(ImGui::GetFontSize(), 13.5f);
            EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 12);
            EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Text), settings_palette::kText.u32());
        }
        EXPECT_EQ(look().pressed_border, palette::kAccent);
        EXPECT_EQ(ImGui::GetFontSize(), 14.0f);
        EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 10);
    });
}

TEST(Style, ASettingsRegionStaysInItsOwnContext) {
    HeadlessUi root;
    HeadlessUi child;
    root.frame([&] {
        auto scope = settings::style();
        // A child window's frame drawn inside the root's settings region.
        ImGuiContext* root_ctx = ImGui::GetCurrentContext();
        // The root's region is still open here, so this holds only if the look is kept per ImGui
        // context and not in one global.
        child.frame([] { EXPECT_EQ(look().pressed_border, palette::kAccent); });
        // The root's context is selected again so that the check, and the clean-up when scope
        // ends, act on the root and not on the child.
        ImGui::SetCurrentContext(root_ctx);
        EXPECT_EQ(look().pressed_border, settings_palette::kAccent);
    });
}

TEST(Toggle, OneClickFlipsOnceAndDrawsTheNewState) {
    HeadlessUi ui;
    trace::Recording rec(ui.context());
    bool on = false;
    Response r;
    int clicks = 0;
    auto draw = [&] {
        // The row returns its control's response, so r is the switch's rectangle and click. The
        // switch is given no text of its own and is traced under the row's label.
        r = setting_row("Record the microphone", [&] { return toggle(on); });
        if (r.clicked) ++clicks;
    };
    ui.frame(draw);
    ui.frame(draw);  // the row places its control from the last frame's size
    ImVec2 at = centre(r);
    ui.pointer_at(at);
    ui.frame(draw);
    // Press and release are drawn in separate frames: the value must hold while the button is down
    // and flip in the frame of the release.
    ui.button(true);
    ui.frame(draw);
    EXPECT_FALSE(on);
    ui.button(false);
    ui.frame(draw);
    EXPECT_TRUE(on);
    EXPECT_EQ(clicks, 1);
    // The frame of the click already traces the new state.
    EXPECT_EQ(rec.of(Kind::Toggle), (std::vector<Entry>{{Kind::Toggle, "Record the microphone", true, true}}));
    // Idle frames after the release must not report the click a second time.
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_TRUE(on);
    EXPECT_EQ(clicks, 1);
}

// An action button and a text field are outlined in their state's border:
// at rest, under the pointer and pressed, in the shared style and inside a
// settings region.
TEST(Borders, FollowTheStateOfTheWidget) {
    enum class State { Rest, Hovered, Pressed };
    struct Case {
        bool settings;
        bool field;
        State state;
    } cases[] = {
        {false, false, State::Rest}, {false, false, State::Hovered}, {false, false, State::Pressed},
        {true, false, State::Rest},  {true, false, State::Hovered},  {true, false, State::Pressed},
        {false, true, State::Hovered}, {true, true, State::Pressed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "settings " << c.settings << ", field " << c.field << ", state "
                                          << int(c.state));
        HeadlessUi ui;
        std::string text = "Type here";
        ImVec2 min, max;
        ImU32 outline = 0;
        // Captured while drawing, because a settings region has already ended when the expected
        // colour is chosen.
        Look drawn_with;
        auto draw = [&] {
            // The optional opens the region on a condition yet keeps it until the lambda returns;
            // a scope declared inside the if would end before the widget is drawn.
            std::optional<settings::StyleScope> region;
            if (c.settings) region.emplace();
            drawn_with = look();
            if (c.field) {
                FieldScope field;
                ImGui::SetNextItemWidth(200);
                // The size counts the terminating null as well: 9 characters give 10.
                ImGui::InputText("##field", &text[0], text.size() + 1);
                min = ImGui::GetItemRectMin();
                max = ImGui::GetItemRectMax();
            } else {
                Response r = action_button("Check again");
                min = r.min;
                max = r.max;
            }
            // The outline is the last shape drawn for the widget.
            outline = ImGui::GetWindowDrawList()->VtxBuffer.back().col;
        };
        ui.frame(draw);
        // The first frame is needed to learn the rectangle. A pressed widget passes through the
        // hovered state first.
        if (c.state != State::Rest) {
            ui.pointer_at(ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2));
            ui.frame(draw);
        }
        if (c.state == State::Pressed) {
            ui.button(true);
            ui.frame(draw);
            // A second frame with the button held reads the colour of a settled press, not of the
            // frame in which it began.
            ui.frame(draw);
        }
        const Color want = c.state == State::Pressed   ? drawn_with.pressed_border
                           : c.state == State::Hovered ? drawn_with.hovered_border
                                                       : drawn_with.inactive_border;
        EXPECT_EQ(outline, want.u32());
    }
}

TEST(SettingRow, PutsTheControlAtTheRightEnd) {
    HeadlessUi ui(ImVec2(400, 300));
    bool on = true;
    Response r;
    auto draw = [&] { r = setting_row("Open at login", [&] { return toggle(on); }); };
    ui.frame(draw);
    ui.frame(draw);
    // In a 400-wide window the 36-wide switch spans 364 to 400.
    EXPECT_FLOAT_EQ(r.max.x, 400);
    EXPECT_FLOAT_EQ(r.max.x - r.min.x, 36);
    EXPECT_FLOAT_EQ((r.min.y + r.max.y) / 2, 17);  // centred in the 34-high row
}

TEST(Stepper, StepsOnceWhenEnabledAndNeverWhenDisabled) {
    for (bool enabled : {true, false}) {
        HeadlessUi ui;
        trace::Recording rec(ui.context());
        std::vector<int> steps;
        auto draw = [&] {
            // The optional is empty in a frame without a step; otherwise it holds 1 for forward or
            // -1 for back.
            if (auto s = hud_stepper("Display 1", 120, enabled)) steps.push_back(*s);
        };
        ui.frame(draw);
        // back chevron: 26 wide; the label box 120; forward chevron after 2 of spacing each.
        ui.click(ImVec2(26 + 2 + 120 + 2 + 13, 14), draw);
        // The forward chevron begins at 26 + 2 + 120 + 2 = 150, so the click before this one hits
        // its middle at 163, and this one the back chevron's at 13. The order of the clicks gives
        // {1, -1}.
        ui.click(ImVec2(13, 14), draw);
        EXPECT_EQ(steps, (enabled ? std::vector<int>{1, -1} : std::vector<int>{})) << enabled;
        // A disabled stepper is still drawn and traced, with all three entries marked disabled.
        EXPECT_EQ(rec.entries(), (std::vector<Entry>{{Kind::Stepper, "Display 1", enabled, false},
                                                     {Kind::Chevron, "back", enabled, false},
                                                     {Kind::Chevron, "forward", enabled, false}}));
    }
}

TEST(ZoomRow, DraggingTheSliderChangesTheValueWithinItsRange) {
    HeadlessUi ui(ImVec2(400, 300));
    trace::Recording rec(ui.context());
    int zoom = 100;
    int changes = 0;
    auto draw = [&] {
        if (zoom_row(zoom, 100, 400).changed) ++changes;
    };
    ui.frame(draw);
    const Entry* slider = rec.find("Zoom");
    ASSERT_NE(slider, nullptr);
    // An assertion that ends the test, because the next line indexes the list.
    ASSERT_EQ(rec.of(Kind::Slider).size(), 1u);
    ImVec2 grab = rec.of(Kind::Slider)[0].centre();
    // The drag ends far beyond the 400-wide window, so the value has to stop at the top of its
    // range.
    ui.drag(grab, ImVec2(1000, grab.y), draw);
    EXPECT_EQ(zoom, 400);
    EXPECT_GT(changes, 0);
    changes = 0;
    // The changed flag tells of an edit in this frame, so an idle frame must leave the counter at
    // 0.
    ui.frame(draw);
    EXPECT_EQ(changes, 0);
}

TEST(PathWell, NeverNarrowerThan80) {
    HeadlessUi ui;
    ImVec2 size;
    ui.frame([&] {
        ImGui::BeginChild("narrow", ImVec2(40, 100));
        path_well("/home/ada/Movies/Recordings", "The recordings folder");
        // Read before EndChild, which makes the child window itself the last item.
        size = ImGui::GetItemRectSize();
        ImGui::EndChild();
    });
    EXPECT_EQ(size.x, 80);
    EXPECT_EQ(size.y, 28);
}

TEST(Card, SpansTheSpaceLeftAndGivesItsContentsTheInnerWidth) {
    HeadlessUi ui(ImVec2(400, 300));
    float inner = 0;
    ImVec2 card_size;
    ui.frame([&] {
        settings::card([&] {
            inner = ImGui::GetContentRegionAvail().x;
            ImGui::TextUnformatted("Quality");
        });
        // The card's item is followed by 6 points of space.
        card_size = ImGui::GetItemRectSize();
    });
    EXPECT_EQ(card_size.x, 400);
    // Padding of 18 on both sides leaves 400 - 36 = 364.
    EXPECT_EQ(inner, 400 - 2 * 18);
    EXPECT_GT(card_size.y, 2 * 18);
}

TEST(Trace, RecordsWhatAViewDrewInOrder) {
    HeadlessUi ui;
    trace::Recording rec(ui.context());
    bool on = true;
    ui.frame([&] {
        auto scope = settings::style();
        settings::section("Recording", "What a take records");
        settings::status("Speech model installed", true);
        setting_row("System audio", [&] { return toggle(on); });
        ImGui::BeginDisabled();
        // ImGui hides the part of a label from ## on, and the trace leaves it out too. The button
        // gets no flag, so its disabled entry comes from the surrounding BeginDisabled.
        action_button("Choose folder…##out");
        ImGui::EndDisabled();
        shutter("Start recording");
        hud_pill("REC", palette::kAccent, palette::kText, 60);
        muted("ready");
    });
    // An entry holds kind, label, enabled and on. The row comes before its toggle, and both carry
    // the row's label.
    const std::vector<Entry> want = {
        {Kind::Heading, "Recording", true, false},
        {Kind::Text, "What a take records", true, false},
        {Kind::Status, "Speech model installed", true, true},
        {Kind::Row, "System audio", true, false},
        {Kind::Toggle, "System audio", true, true},
        {Kind::Button, "Choose folder…", false, false},
        {Kind::Shutter, "Start recording", true, false},
        {Kind::Pill, "REC", true, false},
        {Kind::Text, "ready", true, false},
    };
    EXPECT_EQ(rec.entries(), want);
    // A new frame starts an empty list; nothing is kept once recording stops.
    ui.frame([] {});
    EXPECT_TRUE(rec.entries().empty());
}

TEST(Shutter, ClickedOnceAndDisabledNever) {
    for (bool enabled : {true, false}) {
        HeadlessUi ui;
        int clicks = 0;
        bool focus = false;
        auto draw = [&] {
            if (focus) {
                // Where keyboard navigation leaves the focus: on the button,
                // highlighted, the mouse's hover set aside.
                ImGui::SetFocusID(ImGui::GetID("##shutter"), ImGui::GetCurrentWindow());
                GImGui->NavDisableHighlight = false;
                GImGui->NavDisableMouseHover = true;
            }
            ImGui::BeginDisabled(!enabled);
            if (shutter("Start recording").clicked) ++clicks;
            ImGui::EndDisabled();
        };
        ui.frame(draw);
        ui.click(ImVec2(36, 36), draw);
        EXPECT_EQ(clicks, enabled ? 1 : 0);
        if (!enabled) continue;

        // Its tooltip belongs to the pointer: it goes once the pointer has
        // left the window, even while the toolkit counts the button as
        // hovered because the keyboard focus rests on it.
        trace::Recording trace(ui.context());
        // The button itself is traced as Kind::Shutter, so a Kind::Text entry with this label is
        // the tooltip.
        auto shown = [&] {
            for (const auto& e : trace.of(Kind::Text))
                if (e.label == "Start recording") return true;
            return false;
        };
        ui.frame(draw);
        EXPECT_TRUE(shown()) << "over the button";
        for (const bool focused : {false, true}) {
            focus = focused;
            // Dear ImGui takes -FLT_MAX in both coordinates to mean that there is no mouse
            // position.
            ui.pointer_at(ImVec2(-FLT_MAX, -FLT_MAX));
            ui.frame(draw);
            ui.frame(draw);
            EXPECT_FALSE(shown()) << (focused ? "focused, " : "") << "the pointer gone";
        }
    }
}

}  // namespace
}  // namespace virodada::ui

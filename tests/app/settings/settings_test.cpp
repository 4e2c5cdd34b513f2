// The settings window drawn by the application object over fakes, read back
// through the widget trace; each control's effect is checked in the
// settings file as the settings loader reads it.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "app/settings/settings.hpp"
#include "app/view_harness/harness.hpp"
#include "base/utf8.hpp"
#include "testing/wait.hpp"
#include "platform/x11/keys/key_grabs.hpp"
#include "chrome/chrome.hpp"
#include "platform/folder_dialog/folder_dialog.hpp"
#include "ui/fonts.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace trace = ui::trace;
using settings::Page;
using trace::Kind;

// GLFW's key codes, which the window's key map uses.
constexpr int kEscape = 256, kRight = 262, kLeft = 263;

// A test makes one of these, changes `app` by hand or through clicks and keys, draws a frame, then
// reads the trace. The trace holds what the last frame drew, so after a direct change to `app` a
// `settings_frame()` is needed before `shows()` or `page()` can tell anything about it.
class SettingsWindow : public vd_test::views::Views {
public:
    // The window's size and key map are put in place before the first frame is drawn, so that
    // frame is already laid out at full height and the trace is filled by the time the constructor
    // returns.
    explicit SettingsWindow(config::Config c = vd_test::FakeApp::base_config()) : Views(std::move(c)) {
        app->settings_open = true;
        // Tall enough for the longest page without scrolling.
        window().resized = virodada::overlay::Vec2{860, 1600};
        // ImGui keeps the key map in the context's own IO, so it is set inside the settings
        // window's context. Each entry is an index into `KeysDown`, the same array `press()`
        // writes, which is how a plain key code reaches ImGui as Escape or an arrow.
        in_window([] {
            ImGuiIO& io = ImGui::GetIO();
            io.KeyMap[ImGuiKey_Escape] = kEscape;
            io.KeyMap[ImGuiKey_RightArrow] = kRight;
            io.KeyMap[ImGuiKey_LeftArrow] = kLeft;
        });
        settings_frame();
    }

    vd_test::views::FakeViewports::Window& window() { return viewports->window(chrome::kSettingsTitle); }

    // `ImGui::GetIO()` answers for whichever context is current, and the application draws several
    // windows. The step runs with this window's context current, and the one before is put back so
    // that later drawing does not land in the wrong window.
    template <class F>
    void in_window(F step) {
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(window().ui->context());
        step();
        ImGui::SetCurrentContext(outer);
    }

    // A key pressed and let go in the settings window, with modifiers held.
    void press(int key, bool ctrl = false, bool shift = false) {
        // ImGui reports a press when a key goes from up to down between frames. One frame sees it
        // down and a second sees it up, so two calls with the same key count as two presses.
        // Letters go in as capitals: 'S' is both the character and GLFW's key code.
        in_window([&] {
            ImGuiIO& io = ImGui::GetIO();
            io.KeysDown[key] = true;
            io.KeyCtrl = ctrl;
            io.KeyShift = shift;
        });
        settings_frame();
        in_window([&] {
            ImGuiIO& io = ImGui::GetIO();
            io.KeysDown[key] = false;
            io.KeyCtrl = io.KeyShift = false;
        });
        settings_frame();
    }

    // The page the navigation shows selected.
    std::string page() {
        for (const auto& e : settings()) {
            if (e.kind != Kind::Choice || !e.selected) continue;
            for (int i = 0; i < settings::kPageCount; ++i)
                if (e.label == settings::texts(Page(i)).label) return e.label;
        }
        return "<none>";
    }
    // Labels come out in the order they were drawn and are not made unique, so a page missing,
    // doubled or out of place changes the list.
    std::vector<std::string> listed_pages() {
        std::vector<std::string> out;
        for (const auto& e : settings()) {
            if (e.kind != Kind::Choice) continue;
            for (int i = 0; i < settings::kPageCount; ++i)
                if (e.label == settings::texts(Page(i)).label) out.push_back(e.label);
        }
        return out;
    }

    // The first entry with this label that is a control on screen (a
    // settings row's own entry has no area; its switch has).
    const trace::Entry* control(std::string_view label) {
        // The pointer goes into the list `settings()` hands out for the frame just drawn. Look the
        // control up again after another frame instead of keeping the pointer. Null means no entry
        // with that label has a width.
        for (const auto& e : settings())
            if (e.label == label && e.max.x > e.min.x) return &e;
        return nullptr;
    }
    // Moves to a page by its navigation entry and proves that it got there, so it suits only pages
    // that can be reached. A failed ASSERT returns from this helper alone; the test that called it
    // runs on.
    void go(std::string_view page) {
        const auto* e = control(page);
        ASSERT_NE(e, nullptr) << page;
        click_settings(*e);
        // The click was aimed at the frame already drawn. This further frame puts the new page's
        // controls into the trace for the caller.
        settings_frame();
        ASSERT_EQ(this->page(), page);
    }
    // Clicks the control labelled `label` in the window's last frame.
    void click(std::string_view label) {
        // Takes the first entry with the label that has an area. A drop-down is named by its
        // current value, so clicking "Full display" opens the list while that is the choice, and
        // picks it while the list is open on another one.
        const auto* e = control(label);
        ASSERT_NE(e, nullptr) << label;
        click_settings(*e);
    }
    // The texts the window drew with a character its font has no glyph for
    // (drawn as the fallback "?").
    std::vector<std::string> without_glyphs() {
        std::vector<std::string> out;
        // The font is looked up and searched with the window's context current.
        // `FindGlyphNoFallback` gives null where the plain lookup would hand back the fallback
        // glyph and hide the gap.
        in_window([&] {
            ImFont* font = ui::font(14);
            for (const auto& e : settings()) {
                // A label that does not decode as UTF-8 is passed over here, so this check says
                // nothing about it.
                auto chars = decode_utf8(e.label);
                if (!chars) continue;
                for (char32_t c : *chars) {
                    // Control characters have no glyph to look for. Above 0xFFFF the cast to a
                    // 16-bit `ImWchar` would ask for another character: U+1F600 would be looked up
                    // as U+F600. The break lists a label once however many of its characters are
                    // missing.
                    if (c >= 0x20 && c <= 0xFFFF && !font->FindGlyphNoFallback(ImWchar(c))) {
                        out.push_back(e.label);
                        break;
                    }
                }
            }
        });
        return out;
    }
    // Compares whole labels, of entries of every kind, with or without an area and enabled or not.
    // A sentence must therefore be given exactly as drawn, its punctuation included.
    bool shows(std::string_view label) {
        for (const auto& e : settings())
            if (e.label == label) return true;
        return false;
    }
    // Reads the settings back from the file, while `app->config` is the copy in memory. Tests
    // compare against one or the other on purpose, since a value can change in memory and fail to
    // be saved.
    config::Config saved() const { return fake.saved(); }
};

TEST(SettingsNavigation, ArrowKeysStepThroughTheListedPagesAndWrapAround) {
    SettingsWindow w;
    // The arrow keys walk this order, so the list is pinned first: with Recording at 0 and
    // Shortcuts at 6, the steps below follow from it.
    EXPECT_EQ(w.listed_pages(), (std::vector<std::string>{"Recording", "Stream", "Transcript", "Quality", "App",
                                                          "Machines", "Shortcuts"}));
    EXPECT_EQ(w.page(), "Recording");
    EXPECT_TRUE(w.shows("Choose where your videos go and what they capture."));
    EXPECT_TRUE(w.shows("Saved automatically · applies to your next recording"));

    // Left from the first page, 0, goes round to the last, 6, and Right from there comes back to
    // 0.
    w.press(kLeft);
    EXPECT_EQ(w.page(), "Shortcuts");
    EXPECT_TRUE(w.shows("Keyboard shortcuts"));
    w.press(kRight);
    EXPECT_EQ(w.page(), "Recording");
    w.press(kRight);
    EXPECT_EQ(w.page(), "Stream");
    EXPECT_TRUE(w.shows("Live streaming"));
    w.press(kRight);
    EXPECT_EQ(w.page(), "Transcript");
    EXPECT_TRUE(w.shows("Transcripts & names"));
    // From Transcript, at 2, five presses visit 3, 4, 5, 6 and then 0, so the loop crosses the end
    // of the list once and finishes on Recording.
    for (const char* want : {"Quality", "App", "Machines", "Shortcuts", "Recording"}) {
        w.press(kRight);
        EXPECT_EQ(w.page(), want);
        EXPECT_EQ(w.without_glyphs(), std::vector<std::string>{}) << want;
    }

    // Clicking an entry shows its page at once.
    w.go("App");
    EXPECT_TRUE(w.shows("Quit Virodada"));

    // While a shortcut is captured the arrows stay with the capture.
    w.go("Shortcuts");
    w.click("Record: Ctrl+Shift+R");
    w.settings_frame();
    // `capturing_shortcut` holds the number of the slot being captured, or `kNoShortcutCapture`
    // when there is none, hence the cast of the enum.
    ASSERT_EQ(w.app->capturing_shortcut, uint8_t(hotkeys::Slot::record));
    w.press(kRight);
    EXPECT_EQ(w.page(), "Shortcuts");
}

TEST(SettingsNavigation, ThePageIsKeptWhileTheWindowIsClosedAndAPageChangeEndsACapture) {
    SettingsWindow w;
    w.go("Shortcuts");
    w.click("Stop: Ctrl+Shift+S");
    w.settings_frame();
    EXPECT_TRUE(w.shows("Stop: Press shortcut"));
    // Set by hand so that both halves of a capture's state are present before the page changes:
    // the slot waiting for a chord and the notice of a clash.
    w.app->shortcut_clash = true;
    w.go("Quality");
    EXPECT_EQ(w.app->capturing_shortcut, kNoShortcutCapture);
    EXPECT_FALSE(w.app->shortcut_clash);

    w.click("Done");
    EXPECT_FALSE(w.app->settings_open);
    // The window's own frame count is taken after Done has closed it. If the next application
    // frame leaves it unchanged, nothing was drawn into the window.
    const int frames = w.window().frames;
    w.settings_frame();
    EXPECT_EQ(w.window().frames, frames) << "a closed window is not drawn";
    w.app->settings_open = true;
    w.settings_frame();
    EXPECT_EQ(w.page(), "Quality");
}

TEST(SettingsNavigation, EscapeAndTheCloseButtonCloseTheWindowButNotDuringACapture) {
    SettingsWindow w;
    w.press(kEscape);
    EXPECT_FALSE(w.app->settings_open);

    w.app->settings_open = true;
    w.settings_frame();
    // Stands for the close button of the window's frame. It is a flag the application picks up
    // when it next draws, so a frame has to follow before the result can be read.
    w.window().close_request = true;
    w.settings_frame();
    EXPECT_FALSE(w.app->settings_open);

    // Escape during a capture ends the capture and leaves chord and window.
    w.app->settings_open = true;
    w.settings_frame();
    w.go("Shortcuts");
    w.click("Pause: Ctrl+Shift+P");
    // Without a capture under way the Escape below would close the window, so the test first makes
    // sure that there is one.
    ASSERT_EQ(w.app->capturing_shortcut, uint8_t(hotkeys::Slot::pause));
    w.press(kEscape);
    EXPECT_TRUE(w.app->settings_open);
    EXPECT_EQ(w.app->capturing_shortcut, kNoShortcutCapture);
    EXPECT_EQ(w.app->config.shortcuts.pause, "ctrl+shift+p");
    EXPECT_TRUE(w.shows("Pause: Ctrl+Shift+P"));
    // The next Escape closes.
    w.press(kEscape);
    EXPECT_FALSE(w.app->settings_open);
}

// Escape with a drop-down open closes the drop-down and nothing else; the
// next one closes the window.
TEST(SettingsNavigation, EscapeClosesAnOpenListFirst) {
    SettingsWindow w;
    ASSERT_EQ(w.page(), "Recording");
    w.click("Full display");
    w.settings_frame();
    // The closed control shows only its current value, "Full display". The name of another choice
    // can be seen only while the list is down, which makes it the sign of an open list here and of
    // a closed one below.
    ASSERT_TRUE(w.shows("Landscape 16:9")) << "the Capture area list did not open";
    w.press(kEscape);
    EXPECT_TRUE(w.app->settings_open) << "Escape closed the window with its list open";
    EXPECT_FALSE(w.shows("Landscape 16:9")) << "the list is still open";
    // Escape must leave the list without picking from it, so the frame is still the one the test
    // began with.
    EXPECT_EQ(w.app->config.frame, ::virodada::frame::Frame::Native);
    w.press(kEscape);
    EXPECT_FALSE(w.app->settings_open);
}

TEST(SettingsNavigation, DuringATakeOnlyTheMachinesPageIsShown) {
    SettingsWindow w;
    w.go("Quality");
    // An open feed and its camera id are put in by hand before the take, so that the end of the
    // test can tell whether closing the window touched them.
    w.app->camera_feed.emplace();
    w.app->feed_camera_id = "v4l2:cam";

    // Preparing and counting down draw nothing; the window stays open.
    for (uint8_t p : {phase::preparing, phase::countdown}) {
        w.app->phase = p;
        const int frames = w.window().frames;
        w.settings_frame();
        EXPECT_EQ(w.window().frames, frames);
        EXPECT_TRUE(w.app->settings_open);
    }

    w.app->phase = phase::recording;
    w.settings_frame();
    EXPECT_TRUE(w.shows("Your computers"));
    EXPECT_TRUE(w.shows("Recording continues while you manage connections."));
    for (const auto& e : w.settings()) {
        if (e.kind == Kind::Choice && e.label != "Machines") {
            EXPECT_FALSE(e.enabled) << e.label;
        }
    }
    // `click` and not `go`: the entry is disabled during a take, and `go` would fail because the
    // page does not change. The page's own words are read to show that neither the click nor the
    // arrow key moved it.
    w.click("Quality");
    w.settings_frame();
    EXPECT_TRUE(w.shows("Your computers"));
    w.press(kLeft);
    EXPECT_TRUE(w.shows("Your computers"));
    // The take uses the feed for its bubble: closing leaves it running.
    w.click("Done");
    EXPECT_FALSE(w.app->settings_open);
    EXPECT_TRUE(w.app->camera_feed);
    EXPECT_EQ(w.app->feed_camera_id, "v4l2:cam");

    // Idle again: the window opens on the page it was left on.
    w.app->phase = phase::idle;
    w.app->settings_open = true;
    w.settings_frame();
    // The take did more than cover the Quality page: it moved the kept page to Machines, and that
    // is where the window opens afterwards.
    EXPECT_EQ(w.page(), "Machines");
}

TEST(SettingsNavigation, AMachineNoticeBringsTheWindowForwardOnTheMachinesPage) {
    SettingsWindow w;
    w.go("App");
    // A request from elsewhere in the application, met on the next drawn frame: the page changes,
    // the window is brought forward once and the flag is cleared. A flag left set would bring the
    // window forward again on later frames.
    w.app->show_machines = true;
    w.settings_frame();
    EXPECT_EQ(w.window().brought_forward, 1);
    EXPECT_TRUE(w.shows("Your computers"));
    EXPECT_FALSE(w.app->show_machines) << "the request is met once";
}

TEST(SettingsNavigation, LeavingAPageWhileIdleClosesTheCameraFeedAndEndsAHold) {
    SettingsWindow w;
    w.go("App");
    w.app->camera_feed.emplace();
    // A hold under way is made up from its two halves, the feed showing the original picture and
    // the hold's start time, without needing a mouse button held down over several frames.
    w.app->camera_feed->show_original = true;
    w.app->effects_hold.started = w.clock->now();
    w.app->feed_camera_id = "v4l2:cam";
    w.go("Shortcuts");
    EXPECT_FALSE(w.app->camera_feed);
    EXPECT_FALSE(w.app->feed_camera_id);
    EXPECT_FALSE(w.app->effects_hold.started);
    // The hold ends marked as released, not merely without a start time. In that state a button
    // still down does not begin a new hold, as the steps of the OriginalHold test show.
    EXPECT_TRUE(w.app->effects_hold.released);
}

TEST(SettingsPages, RecordingPageFrameChoiceOpensTheEditorAndSaves) {
    SettingsWindow w;
    // Changed in memory only. Picking another shape must put the default crop in its place, so the
    // check below would fail if the old numbers were carried over to the new shape.
    w.app->config.crop = {0.3, 0.6, 0.5};
    w.click("Choose");
    EXPECT_TRUE(w.app->choose_folder);

    EXPECT_FALSE(w.shows("Adjust capture area…"));
    w.click("Full display");  // opens the drop-down
    w.settings_frame();
    w.click("Landscape 16:9");
    w.settings_frame();
    auto saved = w.saved();
    EXPECT_EQ(saved.frame, ::virodada::frame::Frame::Landscape);
    EXPECT_EQ(saved.crop, ::virodada::frame::Crop{});
    ASSERT_TRUE(w.app->crop_editor);
    // The editor is bound to the id of the display selected at that moment, not to its position in
    // the list.
    EXPECT_EQ(w.app->crop_editor->display, w.app->displays[w.app->selected_display].id);
    EXPECT_TRUE(w.shows("Adjust capture area…"));
    EXPECT_TRUE(w.shows("Drag to move • corners resize at the selected ratio"));

    // "Adjust capture area…" brings back a removed editor without saving.
    w.app->crop_editor.reset();
    // The count of saves, not the file's content, is compared: writing the same values again would
    // leave the content equal and go unnoticed.
    const int saves = w.saves();
    w.click("Adjust capture area…");
    EXPECT_TRUE(w.app->crop_editor);
    EXPECT_EQ(w.saves(), saves);

    w.click("Landscape 16:9");
    w.settings_frame();
    w.click("Full display");
    w.settings_frame();
    EXPECT_EQ(w.saved().frame, ::virodada::frame::Frame::Native);
    EXPECT_FALSE(w.app->crop_editor);
    EXPECT_FALSE(w.shows("Adjust capture area…"));

    // Camera-only takes have no capture area to choose.
    w.app->config.camera_only = true;
    w.settings_frame();
    EXPECT_TRUE(w.shows("Save recordings"));
    EXPECT_FALSE(w.shows("Capture area"));
}

// The guide a new choice of capture area opens is that choice's to keep or
// cancel: its Cancel puts back the area chosen before, in the settings file
// too, and the Record tab names the area in use throughout.
TEST(SettingsPages, TheGuidesCancelPutsBackTheAreaChosenBefore) {
    auto c = vd_test::FakeApp::base_config();
    c.frame = ::virodada::frame::Frame::Landscape;
    c.crop = {0.3, 0.6, 0.5};
    SettingsWindow w(c);
    // Asks the main panel and not the settings window. It draws a panel frame of its own first, so
    // the answer reflects what has just changed, and gives the first of the three names found on
    // the panel.
    auto area = [&] {
        w.panel_frame();
        for (const char* name : {"Full display", "Landscape 16:9", "Shorts 9:16"})
            if (w.panel_find(fmt::format("Capture area: {}", name))) return std::string(name);
        return std::string("<none>");
    };
    EXPECT_EQ(area(), "Landscape 16:9");
    w.click("Landscape 16:9");  // opens the drop-down
    w.settings_frame();
    w.click("Shorts 9:16");
    w.settings_frame();
    EXPECT_EQ(w.saved().frame, ::virodada::frame::Frame::Portrait);
    ASSERT_TRUE(w.app->crop_editor);
    EXPECT_EQ(area(), "Shorts 9:16");

    // The guide is drawn separately from the settings window. Its buttons can be looked up and
    // clicked only after guide frames have been drawn; settings frames do not bring them about.
    w.guide_frame();
    w.guide_frame();
    ASSERT_NE(w.guide_find("Cancel"), nullptr);
    w.click_guide(*w.guide_find("Cancel"));
    EXPECT_FALSE(w.app->crop_editor);
    const auto saved = w.saved();
    EXPECT_EQ(saved.frame, ::virodada::frame::Frame::Landscape) << "the area before is back in the settings file";
    EXPECT_EQ(saved.crop, (::virodada::frame::Crop{0.3, 0.6, 0.5}));
    EXPECT_EQ(area(), "Landscape 16:9");

    // Two choices in a row: Cancel goes back to the one before both; the
    // guide's own "Use this area" keeps the new one.
    w.settings_frame();
    w.click("Landscape 16:9");
    w.settings_frame();
    w.click("Shorts 9:16");
    w.settings_frame();
    w.click("Shorts 9:16");
    w.settings_frame();
    w.click("Landscape 16:9");
    w.settings_frame();
    // The shape is Landscape again, as at the start, so the frame alone could not tell the new
    // choice from the old. The crop can: it is the default now and {0.3, 0.6, 0.5} again after
    // Cancel.
    EXPECT_EQ(w.saved().crop, ::virodada::frame::Crop{});
    w.guide_frame();
    w.guide_frame();
    w.click_guide(*w.guide_find("Cancel"));
    EXPECT_EQ(w.saved().crop, (::virodada::frame::Crop{0.3, 0.6, 0.5}));
    w.click("Landscape 16:9");
    w.settings_frame();
    w.click("Shorts 9:16");
    w.settings_frame();
    w.guide_frame();
    w.guide_frame();
    // The same choice as in the first part, ended by the other button: Portrait stays in the file
    // and on the panel, where Cancel had brought Landscape back.
    ASSERT_NE(w.guide_find("Use this area"), nullptr);
    w.click_guide(*w.guide_find("Use this area"));
    EXPECT_EQ(w.saved().frame, ::virodada::frame::Frame::Portrait);
    EXPECT_EQ(area(), "Shorts 9:16");
}

// Where the desktop has no folder dialog at all, the Recording page says so
// and takes a folder typed there, held to the check a chosen one passes;
// a dialog that failed otherwise says why and offers the same.
TEST(SettingsPages, WithoutAFolderDialogTheFolderIsTyped) {
    const std::string kNoChooser =
        "No folder chooser opened on this desktop (no desktop portal answered, and neither zenity nor kdialog is "
        "installed). Type the folder instead:";
    struct Case {
        const char* name;
        Error error;
        std::string words;
    };
    // The kind attached to an error picks the words, not its message: the first case gets the
    // fixed sentence about missing choosers. The second has no such kind, so its message is quoted
    // within the general sentence.
    const Case cases[] = {
        {"no dialog at all", Error("no folder dialog on this desktop").with_kind(std::string(platform::kNoChooser)),
         kNoChooser},
        {"a dialog that failed", Error("folder dialog ended with status 5"),
         "The folder chooser failed: folder dialog ended with status 5. Type the folder instead:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsWindow w;
        const fs::path before = w.app->config.out_dir;
        fs::create_directories(w.dir / "Typed here");
        // Clicking Choose only leaves a request. The application's update opens the dialog and
        // collects the answer, so the fake's answer is put in place before the call and one update
        // goes through both.
        auto update = [&] { w.root->frame([&] { w.app->update(*w.root->context()); }); };
        EXPECT_FALSE(w.control("Use folder"));
        w.click("Choose");
        w.platform->folder_answer = DialogAnswer(std::unexpected(c.error));
        update();
        EXPECT_EQ(w.platform->count("open_folder_dialog"), 1);
        w.settings_frame();
        EXPECT_TRUE(w.shows(c.words));
        ASSERT_TRUE(w.control("Use folder"));
        // The trace names the field by its hint and not by its content, which is why the typing
        // helper can find it by the same label once text is in it.
        const auto* field = w.settings_find("/home/you/Videos/Recordings");
        ASSERT_TRUE(field);
        EXPECT_TRUE(field->selected) << "the field has the keyboard at once";

        // Typed: a folder that is not there is refused and nothing changes.
        auto type = [&](const std::string& text) {
            // Focuses the field, selects all its text with Ctrl+A, then types over the selection.
            // The second path would otherwise be added to the first.
            w.click("/home/you/Videos/Recordings");
            w.in_window([&] {
                ImGuiIO& io = ImGui::GetIO();
                io.KeyCtrl = true;
                io.KeysDown[io.KeyMap[ImGuiKey_A]] = true;
            });
            w.settings_frame();
            // The characters are sent after Ctrl is let go, in a frame of their own, because an
            // ImGui text field ignores typed characters while Ctrl is held.
            w.in_window([&] {
                ImGuiIO& io = ImGui::GetIO();
                io.KeysDown[io.KeyMap[ImGuiKey_A]] = false;
                io.KeyCtrl = false;
                io.AddInputCharactersUTF8(text.c_str());
            });
            w.settings_frame();
        };
        // The constructor maps only Escape and two arrows. The typing helper uses this entry as an
        // index into `KeysDown`, so it has to be set before the first call.
        w.in_window([] { ImGui::GetIO().KeyMap[ImGuiKey_A] = 'A'; });
        type((w.dir / "Gone").string());
        w.click("Use folder");
        w.settings_frame();
        EXPECT_TRUE(w.shows("There is no folder " + (w.dir / "Gone").string() + "."));
        EXPECT_EQ(w.app->config.out_dir, before);
        EXPECT_EQ(w.saves(), 0);

        // The path is typed with a slash at its end and must be stored without it: both checks
        // below compare with the plain "Typed here".
        type((w.dir / "Typed here").string() + "/");
        w.click("Use folder");
        w.settings_frame();
        EXPECT_EQ(w.app->config.out_dir, w.dir / "Typed here");
        EXPECT_EQ(w.saved().out_dir, w.dir / "Typed here");
        EXPECT_FALSE(w.shows(c.words)) << "gone once a folder is taken";
        EXPECT_FALSE(w.control("Use folder"));
    }
}

// A folder the dialog chose is taken and saved; a cancel changes nothing.
TEST(SettingsPages, AChosenFolderIsSavedAndACancelChangesNothing) {
    SettingsWindow w;
    const fs::path before = w.app->config.out_dir;
    fs::create_directories(w.dir / "Chosen");
    auto update = [&] { w.root->frame([&] { w.app->update(*w.root->context()); }); };
    w.click("Choose");
    // An answer has three forms: an error for a dialog that failed, an empty optional for one that
    // was cancelled, and a path for a choice. Only the error may bring up the field for typing a
    // folder.
    w.platform->folder_answer = DialogAnswer(std::optional<fs::path>());
    update();
    EXPECT_EQ(w.app->config.out_dir, before);
    EXPECT_FALSE(w.app->folder_entry.shown) << "a cancel is not a failure";
    w.click("Choose");
    w.platform->folder_answer = DialogAnswer(std::optional<fs::path>(w.dir / "Chosen"));
    update();
    EXPECT_EQ(w.app->config.out_dir, w.dir / "Chosen");
    EXPECT_EQ(w.saved().out_dir, w.dir / "Chosen");

    // A folder's name is kept as the dialog gave it, blanks at its end too.
    fs::create_directories(w.dir / "Chosen ");
    w.click("Choose");
    w.platform->folder_answer = DialogAnswer(std::optional<fs::path>(w.dir / "Chosen "));
    update();
    // "Chosen" and "Chosen " both exist at this point. A name trimmed on the way would still pass
    // as an existing folder, and recordings would go to the wrong one with no error to show it.
    EXPECT_EQ(w.app->config.out_dir, w.dir / "Chosen ");
    EXPECT_EQ(w.saved().out_dir, w.dir / "Chosen ");
}

// One dialog at a time: Choose pressed while one is open says so, and
// opens no second one once the first has answered.
TEST(SettingsPages, ChooseWhileTheDialogIsOpenOpensNoSecond) {
    const std::string kAlreadyOpen =
        "The folder chooser is already open. Choose a folder there, or close it to choose again.";
    SettingsWindow w;
    fs::create_directories(w.dir / "Chosen");
    auto update = [&] { w.root->frame([&] { w.app->update(*w.root->context()); }); };
    w.click("Choose");
    // No answer at all means that the dialog is still up, which differs from an answer holding an
    // empty optional, a cancel.
    w.platform->folder_answer.reset();  // still open
    update();
    ASSERT_EQ(w.platform->count("open_folder_dialog"), 1);
    w.click("Choose");
    update();
    w.settings_frame();
    EXPECT_EQ(w.platform->count("open_folder_dialog"), 1);
    EXPECT_TRUE(w.shows(kAlreadyOpen));
    w.platform->folder_answer = DialogAnswer(std::optional<fs::path>(w.dir / "Chosen"));
    // The first update can take the answer. The second gives a press that had been kept in waiting
    // its chance to open another dialog, which the count below would show.
    update();
    update();
    w.settings_frame();
    EXPECT_EQ(w.app->config.out_dir, w.dir / "Chosen");
    EXPECT_EQ(w.platform->count("open_folder_dialog"), 1) << "a second dialog opened after the first";
    EXPECT_FALSE(w.shows(kAlreadyOpen)) << "the words outlive the dialog";
}

TEST(SettingsPages, TranscriptSwitchSavesAndAsksForAProbe) {
    SettingsWindow w;
    w.go("Transcript");
    EXPECT_FALSE(w.shows("Set up the speech model to get started"));
    // Counted before the click and compared with "greater than", so the test asks for a new probe
    // without fixing how many are requested.
    const int probes = w.app->transcriber_probe.requests();
    w.click("Create transcripts");
    w.settings_frame();
    EXPECT_TRUE(w.saved().transcript);
    EXPECT_GT(w.app->transcriber_probe.requests(), probes);
    EXPECT_TRUE(w.shows("Set up the speech model to get started"));

    // Put to false by hand so that true afterwards can come only from switching transcripts off,
    // which cancels the speech model's setup.
    w.app->speech_setup.cancel->store(false);
    w.click("Create transcripts");
    w.settings_frame();
    EXPECT_FALSE(w.saved().transcript);
    EXPECT_TRUE(w.app->speech_setup.cancel->load());
    EXPECT_FALSE(w.shows("Set up the speech model to get started"));
}

// The speech model's status is checked when the panel first shows, and
// again each time transcripts are switched back on.
TEST(SettingsPages, SwitchingTranscriptsOnChecksTheSpeechModelAgain) {
    SettingsWindow w;
    w.go("Transcript");
    // Draws a frame on each try, because the panel starts the check as it is drawn and the work
    // ends some time later. A check counts once `finished` has passed the number given and nothing
    // is busy.
    auto checked = [&](uint64_t after) {
        return vd_test::wait_until([&] {
            w.settings_frame();
            const auto s = w.app->speech_setup.snapshot();
            return s.finished > after && !s.busy;
        });
    };
    w.click("Create transcripts");
    ASSERT_TRUE(checked(0)) << "no status check when the panel first showed";
    const uint64_t first = w.app->speech_setup.snapshot().finished;
    w.settings_frame();
    w.settings_frame();
    // `finished` moves on with each completed check. The two frames just drawn leave it where it
    // was, so showing the panel is not by itself a reason to check again.
    EXPECT_EQ(w.app->speech_setup.snapshot().finished, first) << "a check on every frame";

    w.click("Create transcripts");
    w.settings_frame();
    ASSERT_FALSE(w.saved().transcript);
    w.click("Create transcripts");
    w.settings_frame();
    ASSERT_TRUE(w.saved().transcript);
    EXPECT_TRUE(checked(first)) << "switching transcripts on did not check the model again";
}

TEST(SettingsPages, QualityControlsSaveAsOneGroup) {
    SettingsWindow w;
    w.go("Quality");
    EXPECT_TRUE(w.shows("Uses the display size for full-screen takes and 1080p for framed takes."));
    w.click("Up to 4K");
    w.settings_frame();
    EXPECT_EQ(w.saved().capture_resolution, ::virodada::frame::CaptureResolution::UltraHd);
    EXPECT_TRUE(w.shows("Keeps more detail in small text on high-resolution displays. Files can be larger."));

    // The switch starts on, so this click turns it off. The neighbouring effect is read as well,
    // to show that one switch does not take the others in its group with it.
    w.click("Voice isolation");
    auto saved = w.saved();
    EXPECT_FALSE(saved.audio_effects.voice_isolation);
    EXPECT_TRUE(saved.audio_effects.noise_reduction);

    w.click("Blur background");
    EXPECT_TRUE(w.saved().camera_effects.background_blur);

    w.click("Original audio");
    EXPECT_EQ(w.saved().audio_effects, (::virodada::effects::AudioEffects{false, false, false, false}));

    const int saves = w.saves();
    w.click("Restore recommended");
    saved = w.saved();
    // By now the resolution, the sound and the camera effects have all been changed. One more save
    // for the three together means that the file does not pass through states with only some of
    // them restored.
    EXPECT_EQ(w.saves(), saves + 1) << "one save for the whole group";
    EXPECT_EQ(saved.capture_resolution, ::virodada::frame::CaptureResolution::Auto);
    EXPECT_EQ(saved.audio_effects, (::virodada::effects::AudioEffects{true, true, true, true}));
    EXPECT_EQ(saved.camera_effects, (::virodada::effects::CameraEffects{true, true, true, false}));
}

TEST(SettingsPages, AFailedQualitySaveIsShownInThePanelsStatusLine) {
    SettingsWindow w;
    w.go("Quality");
    // A settings file that does not parse is never written over.
    vd_test::write_file(w.fake.config_path(), "mic = \"perhaps\"\n");
    w.click("Voice isolation");
    EXPECT_FALSE(w.app->config.audio_effects.voice_isolation) << "the value stays changed in memory";
    // `rfind` with position 0 can match only at the start, so this asks whether the status begins
    // with these words and leaves the reason after them open.
    EXPECT_EQ(w.app->status.rfind("Save quality settings: ", 0), 0u) << w.app->status;
    EXPECT_EQ(vd_test::read_file(w.fake.config_path()), "mic = \"perhaps\"\n");
}

TEST(SettingsPages, CameraOnlyQualityPageHasOnlyTheMicrophone) {
    auto c = vd_test::FakeApp::base_config();
    c.camera_only = true;
    SettingsWindow w(c);
    w.go("Quality");
    EXPECT_FALSE(w.shows("Screen recording"));
    EXPECT_FALSE(w.shows("Camera"));
    EXPECT_FALSE(w.shows("Restore recommended"));
    EXPECT_FALSE(w.shows("Camera details"));
    // The row depends on this note being there, even for camera-only takes: it was absent a moment
    // ago and appears on the next frame.
    w.app->camera_row_note = "Desk camera · 1280×720";
    w.settings_frame();
    EXPECT_TRUE(w.shows("Camera details"));
    w.click("Automatic level");
    EXPECT_FALSE(w.saved().audio_effects.auto_level);
}

// The camera's details, known once its feed has opened, come last on the
// Quality page: they move none of its controls.
TEST(SettingsPages, TheCamerasDetailsMoveNoControlOfTheQualityPage) {
    SettingsWindow w;
    w.go("Quality");
    const std::vector<std::string> controls = {"Up to 1080p", "Reduce background noise", "Original audio",
                                               "Keep me framed", "Restore recommended"};
    auto places = [&] {
        // A label without a control on screen is left out of the result. The size is therefore
        // compared with the list of labels first; two equally short lists could otherwise pass for
        // unmoved controls.
        std::vector<float> out;
        for (const auto& label : controls)
            if (const auto* e = w.control(label)) out.push_back(e->min.y);
        return out;
    };
    const auto still = places();
    ASSERT_EQ(still.size(), controls.size());
    w.app->camera_row_note = "Desk camera · 1280×720";
    w.settings_frame();
    ASSERT_TRUE(w.shows("Camera details"));
    EXPECT_EQ(places(), still);
    // Top edge against bottom edge: the details begin below the end of the last control, so they
    // do not merely start lower and overlap it.
    EXPECT_GT(w.control("Camera details")->min.y, w.control("Restore recommended")->max.y);
}

TEST(SettingsPages, AppPageSwitchesSaveAndQuitMarksTheSetupSeen) {
    vd_test::TempDir home;
    // Set before the window is made, so the login entry is written to the temporary folder and not
    // to the user's own configuration. The order of these locals also has the window destroyed
    // first, then the variable put back, then the folder removed.
    vd_test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
    SettingsWindow w;
    w.go("App");
    EXPECT_EQ(std::ranges::count_if(w.settings(), [](const trace::Entry& e) { return e.label == "Updates"; }), 1);

    w.click("Open at login");
    EXPECT_TRUE(w.saved().autostart);
    EXPECT_TRUE(std::filesystem::exists(home / "autostart" / "virodada.desktop"));
    w.click("Open at login");
    EXPECT_FALSE(w.saved().autostart);
    EXPECT_FALSE(std::filesystem::exists(home / "autostart" / "virodada.desktop"));

    // Turning the menu-bar item off while the panel is hidden shows the panel.
    w.app->config.menu_bar = true;
    w.platform->has_tray = true;
    w.app->ensure_tray();
    ASSERT_NE(w.app->tray, nullptr);
    // With the panel hidden, the tray icon is the way back to it. Taking the icon away must bring
    // the panel up in the same step, as the checks below ask.
    w.app->panel_visible = false;
    w.settings_frame();
    w.click("Keep in tray");
    EXPECT_FALSE(w.saved().menu_bar);
    EXPECT_EQ(w.app->tray, nullptr);
    EXPECT_EQ(w.platform->count("remove_tray"), 1);
    EXPECT_TRUE(w.app->panel_visible);
    w.click("Keep in tray");
    EXPECT_TRUE(w.saved().menu_bar);
    EXPECT_NE(w.app->tray, nullptr);

    w.click("Quit Virodada");
    EXPECT_TRUE(w.saved().saw_setup);
    EXPECT_TRUE(w.app->quitting);
}

// Without a StatusNotifier host (GNOME without an extension) there is no
// tray to keep the panel in: the App page says so where the switch is, the
// switch is off and out of reach, and the panel says that closing it quits.
TEST(SettingsPages, ADesktopWithoutTrayIconsShowsKeepInTrayUnavailable) {
    SettingsWindow w;
    w.app->config.menu_bar = true;
    w.platform->has_tray = true;
    // Two separate conditions: the platform is able to make a tray icon, but the desktop has
    // nothing to show it in. `ensure_tray` must then leave the tray unset although the setting
    // asks for one.
    w.platform->tray_host = false;
    w.app->ensure_tray();
    EXPECT_EQ(w.app->tray, nullptr);
    w.go("App");
    const auto* row = w.settings_find("Keep in tray");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->enabled);
    EXPECT_TRUE(w.shows("Unavailable: this desktop shows no tray icons, so the panel stays open and closing it quits "
                        "Virodada."));
    // The page's own words promise no tray either.
    EXPECT_TRUE(w.shows("Start at login and keep Virodada up to date."));
    EXPECT_FALSE(w.shows("Start at login, stay in the tray, and keep Virodada up to date."));
    w.click("Keep in tray");
    EXPECT_TRUE(w.app->config.menu_bar) << "the setting is kept for a desktop that shows tray icons";
    w.panel_frame();
    EXPECT_NE(w.panel_find("This desktop shows no tray icons: closing this window quits Virodada."), nullptr);

    // The host turns up while the window is open. The next frame alone has to enable the switch
    // and bring back the other wording; nothing is reopened or set again.
    w.platform->tray_host = true;
    w.settings_frame();
    ASSERT_NE(w.settings_find("Keep in tray"), nullptr);
    EXPECT_TRUE(w.settings_find("Keep in tray")->enabled);
    EXPECT_FALSE(w.shows("Unavailable: this desktop shows no tray icons, so the panel stays open and closing it "
                         "quits Virodada."));
    EXPECT_TRUE(w.shows("Start at login, stay in the tray, and keep Virodada up to date."));
    w.panel_frame();
    EXPECT_EQ(w.panel_find("This desktop shows no tray icons: closing this window quits Virodada."), nullptr);
}

TEST(SettingsPages, OnWaylandTheShortcutsPageSaysTheyNeedAFocusedWindow) {
    const std::string note = "On this Wayland desktop the shortcuts work only while a Virodada window has focus.";
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"x11", false}, {"wayland", true}};
    for (const auto& [session, shown] : cases) {
        vd_test::ScopedEnv type("XDG_SESSION_TYPE", session);
        // Removed in every case, so the session type alone decides and the result does not depend
        // on the desktop the tests happen to run on. Both variables are set before the window is
        // made.
        vd_test::ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
        SettingsWindow w;
        w.go("Shortcuts");
        EXPECT_EQ(w.shows(note), shown) << session.value_or("(unset)");
    }
}

TEST(SettingsPages, ShortcutCaptureStoresRefusesClashesAndShowsTheRows) {
    SettingsWindow w;
    w.go("Shortcuts");
    const std::vector<std::string> want = {"Record: Ctrl+Shift+R", "Stop: Ctrl+Shift+S", "Pause: Ctrl+Shift+P",
                                           "Previous display: Super+Shift+[", "Next display: Super+Shift+]"};
    std::vector<float> widths;
    for (const auto& label : want) {
        const auto* e = w.settings_find(label);
        ASSERT_NE(e, nullptr) << label;
        widths.push_back(e->max.x - e->min.x);
    }
    // The chords differ in length, "Ctrl+Shift+R" against "Super+Shift+[", yet the five buttons
    // have one width, so it does not follow the text.
    for (float width : widths) EXPECT_FLOAT_EQ(width, widths.front());
    EXPECT_TRUE(w.shows("Bar focused: Space pause, Esc stop, arrow keys change display."));

    // Control-Shift-S is the stop slot's: a clash, nothing changes.
    w.click("Record: Ctrl+Shift+R");
    w.settings_frame();
    EXPECT_TRUE(w.shows("Record: Press shortcut"));
    w.press('S', true, true);
    EXPECT_TRUE(w.shows("That shortcut is already used."));
    EXPECT_EQ(w.app->capturing_shortcut, kNoShortcutCapture);
    EXPECT_EQ(w.app->config.shortcuts.record, "ctrl+shift+r");

    // A letter without a modifier is ignored; the capture keeps waiting.
    w.click("Record: Ctrl+Shift+R");
    EXPECT_FALSE(w.app->shortcut_clash) << "a click clears the notice";
    // The capture has to survive a bare letter: the same slot is still waiting, and the full chord
    // that follows is stored without clicking the row again.
    w.press('T');
    EXPECT_EQ(w.app->capturing_shortcut, uint8_t(hotkeys::Slot::record));
    w.press('T', true, true);
    EXPECT_EQ(w.app->capturing_shortcut, kNoShortcutCapture);
    EXPECT_EQ(w.saved().shortcuts.record, "ctrl+shift+t");
    EXPECT_TRUE(w.shows("Record: Ctrl+Shift+T"));

    // A slot may take its own chord again.
    w.click("Stop: Ctrl+Shift+S");
    w.press('S', true, true);
    EXPECT_FALSE(w.app->shortcut_clash);
    EXPECT_EQ(w.saved().shortcuts.stop, "ctrl+shift+s");

    // A take ends a capture at once.
    w.click("Pause: Ctrl+Shift+P");
    w.app->phase = phase::recording;
    // Called directly, with no frame drawn. The phase alone is enough to end the capture, so keys
    // pressed during a take cannot be stored as a shortcut.
    w.app->capture_shortcut();
    EXPECT_EQ(w.app->capturing_shortcut, kNoShortcutCapture);
}

// The desktop's shortcut facility as a list the test reads and a queue it fills.
class FakeFacility final : public hotkeys::Facility {
public:
    // An id is the chord's place in the list counted from 1, so 0 is free to mean none. A held
    // chord is refused with the kind the application tells such a clash by, and is not added to
    // the list.
    Result<uint32_t> register_hotkey(std::string_view text) override {
        if (std::find(held.begin(), held.end(), text) != held.end())
            return std::unexpected(Error(fmt::format("another program holds {}", text)).with_kind(std::string(hotkeys::kHeldElsewhere)));
        registered.emplace_back(text);
        return uint32_t(registered.size());
    }
    // Nothing is removed, so the list is a history of registrations and the ids already given keep
    // their meaning.
    void unregister(uint32_t) override {}
    // The queue is handed over and left empty, so an event reaches the application on one call
    // only, however many frames follow.
    std::vector<hotkeys::HotkeyEvent> drain() override { return std::exchange(queue, {}); }

    // The id the text was last registered under.
    uint32_t id_of(std::string_view text) const {
        // Searches from the end because a chord may be registered again later. With {"a", "b",
        // "a"} the id of "a" is 3, not 1, and for an unknown text it is 0.
        for (size_t i = registered.size(); i > 0; --i)
            if (registered[i - 1] == text) return uint32_t(i);
        return 0;
    }

    std::vector<std::string> registered;
    std::vector<hotkeys::HotkeyEvent> queue;
    std::vector<std::string> held;  // chords another program holds
};

TEST(SettingsPages, GlobalShortcutsActOnceFromTheSettingsWindowAndACaptureRegistersAgain) {
    SettingsWindow w;
    auto owned = std::make_unique<FakeFacility>();
    // Taken before ownership moves to the application, so the test can go on filling the queue and
    // reading the list. It holds for as long as `hotkeys` keeps this facility.
    FakeFacility& facility = *owned;
    w.app->hotkeys.emplace(std::move(owned));
    (void)w.app->hotkeys->apply(w.app->config.shortcuts);

    // A press while the settings window has the focus is carried out once.
    w.app->phase = phase::recording;
    const uint32_t pause = facility.id_of("ctrl+shift+p");
    ASSERT_NE(pause, 0u);
    facility.queue = {{pause, true}, {pause, false}};
    // The first frame carries out the press. The second shows that it is not repeated, and the
    // total of one command shows that the release sent nothing of its own.
    w.settings_frame();
    w.settings_frame();
    auto sent = w.sent();
    EXPECT_EQ(vd_test::count_of<session::cmd::Pause>(sent), 1);
    EXPECT_EQ(sent.size(), 1u);

    // A stored chord is registered at once.
    w.app->phase = phase::idle;
    w.settings_frame();
    w.go("Shortcuts");
    w.click("Record: Ctrl+Shift+R");
    w.press('T', true, true);
    EXPECT_NE(facility.id_of("ctrl+shift+t"), 0u);
}

// A chord another program holds is marked on its row, and the panel says
// so in one notice, until a chord that can be had takes its place.
TEST(SettingsPages, AShortcutAnotherProgramHoldsIsMarkedWhereItIsSet) {
    SettingsWindow w;
    auto owned = std::make_unique<FakeFacility>();
    FakeFacility& facility = *owned;
    facility.held = {"ctrl+shift+s", "ctrl+shift+p"};
    w.app->hotkeys.emplace(std::move(owned));
    w.app->register_shortcuts();
    EXPECT_EQ(w.app->shortcut_notice,
              "Another program holds Ctrl+Shift+S (Stop) and Ctrl+Shift+P (Pause), so those shortcuts do nothing from "
              "Virodada; choose others on the Shortcuts page of the settings.");
    w.go("Shortcuts");
    // Each mark follows its row's label.
    std::vector<std::string> marked;
    const auto& drawn = w.settings();
    // Starts at 1 because a mark is matched with the entry before it. Finding the mark somewhere
    // on the page would not be enough: this ties each one to the row it belongs to.
    for (size_t i = 1; i < drawn.size(); ++i) {
        if (drawn[i].label == "held by another program") marked.push_back(drawn[i - 1].label);
    }
    EXPECT_EQ(marked, (std::vector<std::string>{"Stop", "Pause"}));
    w.panel_frame();
    EXPECT_NE(w.panel_find(w.app->shortcut_notice), nullptr) << "the panel says it";

    // Only one chord stays held from here on. The new choice makes the application register again,
    // and the notice shrinks to the remaining clash, in the singular.
    facility.held = {"ctrl+shift+p"};
    w.click("Stop: Ctrl+Shift+S");
    w.press('X', true, true);
    EXPECT_EQ(w.app->shortcut_notice,
              "Another program holds Ctrl+Shift+P (Pause), so that shortcut does nothing from Virodada; choose "
              "another on the Shortcuts page of the settings.");
    facility.held.clear();
    w.click("Pause: Ctrl+Shift+P");
    w.press('Y', true, true);
    EXPECT_EQ(w.app->shortcut_notice, "");
    w.settings_frame();
    EXPECT_FALSE(w.shows("held by another program"));
}

TEST(SettingsPages, AnUnparsableChordShowsTheDefault) {
    auto c = vd_test::FakeApp::base_config();
    // This text cannot be read as a chord. The row shows the default for its slot and not the text
    // itself or an empty button.
    c.shortcuts.record = "nonsense";
    SettingsWindow w(c);
    w.go("Shortcuts");
    EXPECT_TRUE(w.shows("Record: Ctrl+Shift+R"));
}

TEST(OriginalHold, PressHoldClickAndLostFocus) {
    using effects::OriginalPointer;
    // One hour past the clock's zero point, so that no step's time equals a default-made time
    // point, even at an offset of 0 ms.
    const Instant t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        OriginalPointer pointer;
        Duration at;
        bool show, click;
    };
    // The pointer as one frame sees it. `pressed` is set only in the frame the press begins and
    // `clicked` only in the one where it ends as a click; between them `primary_down` alone says
    // that the button is held.
    const OriginalPointer press{.focused = true, .primary_down = true, .pressed = true};
    const OriginalPointer held{.focused = true, .primary_down = true};
    const OriginalPointer release{.focused = true, .clicked = true};
    const OriginalPointer idle{.focused = true};
    const OriginalPointer away_down{.primary_down = true};
    const OriginalPointer away{};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a quick click turns the effects off", {{press, 0ms, true, false}, {release, 200ms, false, true}}},
        {"a long hold shows the original and changes nothing",
         {{press, 0ms, true, false}, {held, 2s, true, false}, {release, 2s, false, false}}},
        {"exactly the limit is no click", {{press, 0ms, true, false}, {release, 250ms, false, false}}},
        {"losing the window's focus cuts the hold short until the button is up",
         {{press, 0ms, true, false},
          {away_down, 50ms, false, false},
          {held, 60ms, false, false},
          {release, 100ms, false, false},
          {press, 200ms, true, false}}},
        {"the button losing focus counts as the window's",
         {{press, 0ms, true, false},
          {OriginalPointer{.focused = true, .lost_focus = true, .primary_down = true}, 10ms, false, false},
          {release, 20ms, false, false}}},
        {"a keyboard click without a hold is a click", {{release, 0ms, false, true}}},
        {"the pointer down without a press on the button does not start a hold", {{held, 0ms, false, false}}},
        {"a released hold waits for the button to go up", {{press, 0ms, true, false}, {away, 5ms, false, false},
                                                             {idle, 10ms, false, false}, {press, 20ms, true, false}}},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh state, which its steps then share. A press at 0 ms shows
        // the original; a release at 200 ms is under the 250 ms limit and clicks, while one at
        // exactly 250 ms only ends the hold.
        services::HoldState hold;
        int i = 0;
        for (const auto& s : c.steps) {
            auto got = effects::apply_original_hold(hold, s.pointer, t0 + s.at);
            EXPECT_EQ(got.show_original, s.show) << c.name << " step " << i;
            EXPECT_EQ(got.click, s.click) << c.name << " step " << i;
            ++i;
        }
    }
}

TEST(MicTestView, MicrophoneLabelsAndMeters) {
    // The last value marks the system's default microphone. The second list has none, so "default"
    // gives plain "System default" with no name after it.
    const std::vector<mics::Microphone> with_default = {{"usb", "USB mic", false}, {"int", "Built-in", true}};
    const std::vector<mics::Microphone> without_default = {{"usb", "USB mic", false}};
    struct Case {
        std::optional<std::string> id;
        const std::vector<mics::Microphone>* list;
        std::string want;
    } cases[] = {
        {std::nullopt, &with_default, "System default · Built-in"},
        {"", &with_default, "System default · Built-in"},
        {"default", &without_default, "System default"},
        {"usb", &with_default, "USB mic"},
        {"gone", &with_default, "Selected microphone (disconnected)"},
    };
    for (const auto& c : cases) {
        auto config = config::Config::defaults();
        config.mic_id = c.id;
        EXPECT_EQ(mic_test::microphone_label(config, *c.list), c.want) << c.id.value_or("<none>");
    }
    // A silent input says what to check, not only its figure.
    EXPECT_EQ(mic_test::peak_words(-12).line, "Test ready · Peak -12 dBFS");
    EXPECT_FALSE(mic_test::peak_words(-12).check);
    EXPECT_EQ(mic_test::peak_words(-60).line, "Nothing was heard · Peak -60 dBFS");
    // The advice is an optional next to the line: present for a silent input, absent for one that
    // was heard. It is tested first because the next line reads through it.
    ASSERT_TRUE(mic_test::peak_words(-60).check);
    EXPECT_NE(mic_test::peak_words(-60).check->find("not muted"), std::string::npos);
    // The three values fit a scale from -60 to 0 dBFS: (-30 + 60) / 60 gives 0.5, while -75 and 3
    // lie outside it and are held to 0 and 1.
    EXPECT_FLOAT_EQ(mic_test::meter_fill(-30), 0.5f);
    EXPECT_FLOAT_EQ(mic_test::meter_fill(-75), 0.f);
    EXPECT_FLOAT_EQ(mic_test::meter_fill(3), 1.f);
}

TEST(MicTestView, ATestEndsWhenTheMicrophoneOrTheVoiceChainChanges) {
    SettingsWindow w;
    w.go("Quality");
    // Begins a test with the microphone and effects now configured, then draws a frame. The frame
    // matters: it is where the window compares the test with the configuration, and a matching one
    // has to survive it.
    auto start = [&] {
        w.app->mic_test =
            ::virodada::mic_test::Test::start(w.app->config.mic_id, w.app->config.audio_effects);
        w.settings_frame();
    };
    start();
    EXPECT_TRUE(w.app->mic_test);
    EXPECT_TRUE(w.shows("Test microphone · " + mic_test::microphone_label(w.app->config, w.app->microphones)));
    // Normalising the loudness happens after a take; the test goes on.
    w.click("Normalize volume");
    EXPECT_TRUE(w.app->mic_test);
    w.click("Voice isolation");
    EXPECT_FALSE(w.app->mic_test);

    start();
    // Changed behind the window's back and not through a control, so it is the next frame's
    // comparison that ends the test.
    w.app->config.mic_id = "another";
    w.settings_frame();
    EXPECT_FALSE(w.app->mic_test);

    start();
    w.go("App");
    EXPECT_FALSE(w.app->mic_test) << "leaving the Quality page ends the test";

    w.go("Quality");
    start();
    w.click("Done");
    EXPECT_FALSE(w.app->mic_test);
}

TEST(MicTestView, TheButtonsFollowARunningTest) {
    // The test really opens a microphone, so it needs a sound server. Without the variable it is
    // reported as skipped and not as failed.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
    SettingsWindow w;
    w.go("Quality");
    EXPECT_TRUE(w.control("Test microphone")->enabled);
    EXPECT_FALSE(w.control("Play test")->enabled);
    EXPECT_FALSE(w.shows("Stop test"));

    w.click("Test microphone");
    ASSERT_TRUE(w.app->mic_test);
    w.settings_frame();
    // Five seconds of listening: the test is busy for all of them.
    EXPECT_FALSE(w.control("Test microphone")->enabled);
    // Out of reach before the test and while it listens, so the two buttons are disabled together
    // until Stop is pressed.
    EXPECT_FALSE(w.control("Play test")->enabled);
    ASSERT_NE(w.control("Stop test"), nullptr);
    w.click("Stop test");
    EXPECT_FALSE(w.app->mic_test);
    w.settings_frame();
    EXPECT_TRUE(w.control("Test microphone")->enabled);
}

TEST(SettingsPages, TheZoomRowShowsWhileTheControlKnowsTheSelectedCamerasZoom) {
    auto c = vd_test::FakeApp::base_config();
    c.bubble = true;
    c.camera_id = "v4l2:ptz";
    SettingsWindow w(c);
    const aim::UsbIds usb{0x046D, 0x0853};
    w.app->cameras = {{"v4l2:ptz", "PTZ Pro", usb, std::nullopt}};
    w.go("Quality");
    // The first two numbers are the ends of the range, 100 and 400. In `flat` they are equal,
    // which leaves a slider nothing to move over, so that case counts as having no zoom.
    const aim::Caps zoom{std::nullopt, std::nullopt, aim::Zoom{100, 400, 100, 150}, false};
    const aim::Caps no_zoom{};
    const aim::Caps flat{std::nullopt, std::nullopt, aim::Zoom{100, 100, 100, 100}, false};
    struct Case {
        const char* what;
        aim::Device device;
        aim::Caps caps;
        bool shown;
    } cases[] = {
        {"another camera's zoom", {"v4l2:other", usb}, zoom, false},
        {"the same id with other USB ids", {"v4l2:ptz", aim::UsbIds{0x046D, 0x0854}}, zoom, false},
        {"the same id without USB ids", {"v4l2:ptz", std::nullopt}, zoom, false},
        {"no zoom", {"v4l2:ptz", usb}, no_zoom, false},
        {"an empty range", {"v4l2:ptz", usb}, flat, false},
        {"the selected camera's zoom", {"v4l2:ptz", usb}, zoom, true},
    };
    const auto now = w.clock->now();
    for (const auto& k : cases) {
        auto& gate = w.app->ptz.control.gate;
        // Takes the control through its real order: cleared of the last case, aimed at a device,
        // given its first job, then told the result. Only after that does it know what the device
        // can do. The last case leaves the gate with a usable zoom, which the click further down
        // relies on.
        gate = {};
        gate.retarget(k.device, false);
        ASSERT_TRUE(gate.next_job(now, std::nullopt));
        gate.finish(aim::JobResult::done(k.caps), now);
        w.settings_frame();
        EXPECT_EQ(w.shows("Zoom"), k.shown) << k.what;
    }
    // The gate still knows the zoom, so the row disappears because of the configuration alone:
    // without the bubble no camera is selected.
    w.app->config.bubble = false;
    w.settings_frame();
    EXPECT_FALSE(w.shows("Zoom")) << "no camera selected";
    w.app->config.bubble = true;
    w.settings_frame();

    // The slider's middle asks for the middle of the range; the next job is
    // that zoom.
    w.click("Zoom");
    auto& gate = w.app->ptz.control.gate;
    ASSERT_TRUE(gate.wanted_zoom());
    // A click lands in the middle of the slider: (100 + 400) / 2 is 250. The margin of 2 allows
    // for the click falling on a whole pixel.
    EXPECT_NEAR(*gate.wanted_zoom(), 250, 2);
    auto next = gate.next_job(now, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<aim::job::SetZoom>(next->kind).zoom, *gate.wanted_zoom());

    // The page opened the bubble's feed; it is closed and its threads joined
    // before the test ends.
    w.app->config.bubble = false;
    w.settings_frame();
    EXPECT_FALSE(w.app->camera_feed);
    EXPECT_TRUE(vd_test::wait_until([] { return bubble::cleanup::CleanupTasks::default_registry().is_drained(); }));
}

// The window keeps its own pace, and the camera's while it draws the live
// picture: not merely while some feed is open.
TEST(SettingsPages, TheInlineCameraPreviewRepaintsAtTheCamerasPace) {
    auto c = vd_test::FakeApp::base_config();
    c.bubble = true;
    c.camera_id = "v4l2:ptz";
    SettingsWindow w(c);
    w.app->cameras = {{"v4l2:ptz", "PTZ Pro", std::nullopt, std::nullopt}};
    w.go("App");
    // 50 ms is about 20 frames a second, the window's own pace. With the live picture on the page
    // it becomes 33 ms, about 30.
    EXPECT_EQ(w.platform->repaint_after, 50ms);
    w.go("Quality");
    w.settings_frame();
    ASSERT_TRUE(w.app->camera_feed) << "the page opens the bubble's feed";
    EXPECT_EQ(w.platform->repaint_after, 33ms);

    // A take's bubble keeps a feed open while the window shows only the
    // Machines page.
    w.app->phase = phase::recording;
    w.settings_frame();
    EXPECT_TRUE(w.shows("Your computers"));
    ASSERT_TRUE(w.app->camera_feed);
    EXPECT_EQ(w.platform->repaint_after, 50ms);

    w.app->phase = phase::idle;
    // Turned off before going back to Quality, which would otherwise want the feed for its preview
    // again. The wait that follows lets the closed feed's cleanup finish before the next test
    // starts.
    w.app->config.bubble = false;
    w.go("Quality");
    w.settings_frame();
    EXPECT_FALSE(w.app->camera_feed);
    EXPECT_TRUE(vd_test::wait_until([] { return bubble::cleanup::CleanupTasks::default_registry().is_drained(); }));
}

TEST(SettingsFile, ADuplicateShortcutKeyKeepsTheUsersFile) {
    // TOML forbids both forms: a key given twice in one table, and a table opened by a header
    // after a dotted key has already made it. The parser has to refuse them rather than let one
    // value win.
    for (const std::string bad : {
             "out_dir = \"/my/films\"\n[shortcuts]\nrecord = \"ctrl+r\"\nrecord = \"ctrl+t\"\n",
             "out_dir = \"/my/films\"\nshortcuts.record = \"ctrl+r\"\n[shortcuts]\nrecord = \"ctrl+t\"\n",
         }) {
        EXPECT_FALSE(config::Config::parse(bad)) << bad;
        vd_test::TempDir dir;
        const auto path = dir / "config.toml";
        vd_test::write_file(path, bad);
        auto loaded = frame::load_settings(path, std::chrono::system_clock::now());
        EXPECT_FALSE(loaded.notice.empty());
        // The user's text is still there, under the name the notice gives.
        bool kept = false;
        // Looks for a file other than the settings file that holds the very same text and whose
        // name appears in the notice. A copy the notice does not name would not count, since the
        // user could not find it.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            kept = kept || (e.path() != path && vd_test::read_file(e.path()) == bad &&
                            loaded.notice.find(e.path().filename().string()) != std::string::npos);
        EXPECT_TRUE(kept) << loaded.notice;
    }
}

}  // namespace
}  // namespace virodada::app

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/hud/rules.hpp"
#include "config/config.hpp"
#include "app/view_harness/harness.hpp"
#include "testing/ui_frame.hpp"
#include "ui/framed.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace trace = ui::trace;
using trace::Kind;
using vd_test::views::Views;

std::vector<trace::Entry> trace_of_kind(const std::vector<trace::Entry>& all, Kind k) {
    std::vector<trace::Entry> out;
    for (const auto& e : all)
        if (e.kind == k) out.push_back(e);
    return out;
}

constexpr std::string_view kHud = "Virodada recording";

// The take's clock as the pump keeps it, started `ago` before now.
void recording(Views& v, std::chrono::nanoseconds ago = 0s) {
    v.app->phase = phase::recording;
    v.app->take_elapsed.started_at = v.clock->now() - std::chrono::duration_cast<Duration>(ago);
}

std::string time_text(Views& v) {
    for (const auto& e : v.hud())
        if (e.kind == Kind::Text && e.label.find(':') != std::string::npos) return e.label;
    return "<no time>";
}

template <class C>
int count(const std::vector<session::Cmd>& cmds) {
    return static_cast<int>(std::count_if(cmds.begin(), cmds.end(), [](const auto& c) { return std::holds_alternative<C>(c); }));
}

TEST(HudRules, ElapsedText) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {{0s, "00:00"},       {999ms, "00:00"},        {59s, "00:59"},  {61s, "01:01"},
                 {125min + 7s, "125:07"}, {-5s, "00:00"}, {99min + 59s, "99:59"}};
    for (const auto& c : cases) EXPECT_EQ(hud::elapsed_text(c.d), c.want) << c.d.count();
}

TEST(HudRules, PlacementKeepsADraggedPositionOnlyWhileItOverlapsTheDisplay) {
    auto displays = vd_test::views::three_displays();
    const auto& second = displays[1];  // 1280 wide at x 1920
    hud::Point fallback = hud::default_position(&second, 560, 1, 0, 0, 380);
    EXPECT_EQ(fallback, (hud::Point{1920 + 360, 18}));
    EXPECT_EQ(hud::default_position(nullptr, 560, 1, 0, 0, 380), (hud::Point{16, 18}));
    // A display narrower than the HUD keeps 12 points from its left edge.
    displays::Display narrow{.id = "9", .x = 100, .y = 50, .width = 400, .height = 300};
    EXPECT_EQ(hud::default_position(&narrow, 560, 1, 0, 0, 380), (hud::Point{112, 68}));

    struct Case {
        hud::Point remembered;
        bool kept;
    } cases[] = {
        {{2000, 500}, true},
        {{1920 + 1280 - 32, 1024 - 32}, true},   // exactly 32 × 32 inside
        {{1920 + 1280 - 31, 500}, false},        // 31 across
        {{2000, 1024 - 31}, false},              // 31 down
        {{1920 - 560 + 31, 500}, false},         // sticks in from the left by 31
        {{std::nanf(""), 500}, false},
    };
    for (const auto& c : cases) {
        auto got = hud::position(c.remembered, &second, fallback, 560, 1);
        EXPECT_EQ(got == c.remembered, c.kept) << c.remembered.x << "," << c.remembered.y;
        if (!c.kept) {
            EXPECT_EQ(got, fallback);
        }
    }
    EXPECT_EQ(hud::position(std::nullopt, &second, fallback, 560, 1), fallback);
}

// A stream that ended is described by its exit in words, as the stream
// page and the record command describe it, not by the outcome's name.
TEST(HudRules, AStoppedStreamIsDescribedInWords) {
    using K = stream::StreamState::Kind;
    using O = stream::status::ExitOutcome;
    struct Case {
        stream::StreamState state;
        std::optional<std::string> error;
        const char* status_line;
    } cases[] = {
        {{K::Stopped, {}}, std::nullopt, "Stream stopped: stream stopped. The recording continues."},
        {stream::StreamState::ended({O::Kind::Failed}), std::nullopt,
         "Stream stopped: stream stopped: the publisher failed or could not connect. The recording continues."},
        {stream::StreamState::ended({O::Kind::Rejected}), "bad key",
         "Stream stopped: stream key or server rejected (bad key). The recording continues."},
        {stream::StreamState::ended({O::Kind::Code, 7}), std::nullopt,
         "Stream stopped: stream stopped: the publisher exited with status 7. The recording continues."},
    };
    for (const auto& c : cases) {
        session::StreamStatus s;
        s.state = c.state;
        s.error = c.error;
        auto look = hud::stream_look(s);
        EXPECT_EQ(look.pill, "Stream stopped");
        EXPECT_EQ(look.status_line, c.status_line);
    }
    // One that never started was never stopped: the take's own words say why.
    session::StreamStatus never;
    never.state = {K::NotStarted, {}};
    never.error = "the stream key could not be read: the key store is locked; unlock it";
    const auto look = hud::stream_look(never);
    EXPECT_EQ(look.pill, "Not streaming");
    EXPECT_EQ(look.status_line,
              "Not streaming: the stream key could not be read: the key store is locked; unlock it. The recording "
              "continues.");
}

TEST(Hud, TimeLeavesOutThePausesAndTheButtonsFollowThePhase) {
    Views v;
    recording(v);
    v.clock->advance(90s);
    v.hud_frame();
    EXPECT_EQ(time_text(v), "01:30");
    ASSERT_NE(v.hud_find("Pause"), nullptr);
    EXPECT_EQ(v.hud_find("Resume"), nullptr);

    // A pause of 30 s, counted while it lasts.
    v.app->phase = phase::paused;
    v.app->take_elapsed.paused_since = v.clock->now();
    v.clock->advance(30s);
    v.hud_frame();
    EXPECT_EQ(time_text(v), "01:30");
    ASSERT_NE(v.hud_find("Resume"), nullptr);

    // Resumed: the pause is in the total.
    v.app->phase = phase::recording;
    v.app->take_elapsed.paused_total += v.clock->now() - *v.app->take_elapsed.paused_since;
    v.app->take_elapsed.paused_since.reset();
    v.clock->advance(15s);
    v.hud_frame();
    EXPECT_EQ(time_text(v), "01:45");
    // The HUD keeps itself painted.
    EXPECT_EQ(*v.platform->repaint_after, 33ms);
}

// The clock's figures are all one width, so the bar's text does not move
// as the seconds go by.
// The paused bar's buttons hold their labels, in the app's own font, with
// room on both sides, and keep their gaps; Pause and Resume are one width,
// so nothing moves as the take pauses.
TEST(Hud, ThePausedBarsButtonsFitTheirLabels) {
    Views v;
    recording(v);
    v.hud_frame();
    const auto pause = *v.hud_find("Pause");
    v.app->phase = phase::paused;
    v.app->take_elapsed.paused_since = v.clock->now();
    v.hud_frame();
    const auto* resume = v.hud_find("Resume");
    const auto* stop = v.hud_find("Stop");
    ASSERT_NE(resume, nullptr);
    ASSERT_NE(stop, nullptr);
    float label = 0;
    vd_test::HeadlessUi measure;
    measure.frame([&] {
        virodada::ui::FontScope font(12.5f);
        label = ImGui::CalcTextSize("Resume").x;
    });
    EXPECT_GE(resume->max.x - resume->min.x, label + 16) << "label " << label;
    EXPECT_FLOAT_EQ(resume->max.x - resume->min.x, pause.max.x - pause.min.x);
    EXPECT_FLOAT_EQ(resume->min.x, pause.min.x);
    EXPECT_GE(stop->min.x - resume->max.x, 5 - 0.01f) << "Resume touches Stop";
}

// On a Wayland desktop the bar asks for the keyboard as it appears, since
// XWayland hears the shortcuts only while a window of ours has the focus;
// on an X11 desktop it leaves the focus where it is.
TEST(Hud, OnlyOnAWaylandDesktopTheBarAsksForTheKeyboard) {
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "wayland" : "x11");
        vd_test::ScopedEnv session("XDG_SESSION_TYPE", wayland ? std::optional<std::string>("wayland") : std::nullopt);
        vd_test::ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
        Views v;
        recording(v);
        v.hud_frame();
        EXPECT_EQ(v.viewports->window(kHud).takes_keyboard, wayland);
    }
}

TEST(Hud, TheTimeKeepsItsWidthAsTheFiguresChange) {
    Views v;
    recording(v);
    std::vector<std::pair<std::string, float>> widths;
    for (auto at : {0s, 11s, 60s + 11s, 10min + 48s}) {
        v.app->take_elapsed.started_at = v.clock->now() - std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(at));
        v.hud_frame();
        for (const auto& e : v.hud())
            if (e.kind == Kind::Text && e.label.find(':') != std::string::npos) widths.emplace_back(e.label, e.max.x - e.min.x);
    }
    ASSERT_EQ(widths.size(), 4u);
    EXPECT_EQ(widths[1].first, "00:11");
    for (const auto& [text, width] : widths) EXPECT_FLOAT_EQ(width, widths[0].second) << text;
}

TEST(Hud, ButtonsAndKeysSendTheirCommands) {
    Views v;
    recording(v);
    v.app->config.mic = true;
    v.app->config.system_audio = false;
    v.hud_frame();

    struct Case {
        const char* button;
        std::function<bool(const session::Cmd&)> want;
    } cases[] = {
        {"Stop", [](const session::Cmd& c) { return std::holds_alternative<session::cmd::Stop>(c); }},
        {"Pause", [](const session::Cmd& c) { return std::holds_alternative<session::cmd::Pause>(c); }},
        {"Mic",
         [](const session::Cmd& c) {
             auto* m = std::get_if<session::cmd::SetMic>(&c);
             return m && !m->on;
         }},
        {"Sys",
         [](const session::Cmd& c) {
             auto* s = std::get_if<session::cmd::SetSystemAudio>(&c);
             return s && s->on;
         }},
    };
    for (const auto& c : cases) {
        const auto* b = v.hud_find(c.button);
        ASSERT_NE(b, nullptr) << c.button;
        v.click_hud(*b);
        auto sent = v.sent();
        ASSERT_EQ(sent.size(), 1u) << c.button;
        EXPECT_TRUE(c.want(sent[0])) << c.button;
    }

    v.app->phase = phase::paused;
    v.hud_frame();
    v.click_hud(*v.hud_find("Resume"));
    auto sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Resume>(sent[0]));

    // Escape stops and Space pauses, read in the HUD's own window.
    v.app->phase = phase::recording;
    auto& ui = *v.viewports->window(kHud).ui;
    ImGuiContext* outer = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = 300;
    ImGui::GetIO().KeyMap[ImGuiKey_Space] = 301;
    ImGui::GetIO().KeysDown[300] = true;
    ImGui::SetCurrentContext(outer);
    v.hud_frame();
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().KeysDown[300] = false;
    ImGui::GetIO().KeysDown[301] = true;
    ImGui::SetCurrentContext(outer);
    v.hud_frame();
    sent = v.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Stop>(sent[0]));
    EXPECT_TRUE(std::holds_alternative<session::cmd::Pause>(sent[1]));
}

TEST(Hud, CameraOnlyTakesHaveNoSysButtonNoStepperAndAreTaller) {
    Views v;
    recording(v);
    v.hud_frame();
    float screen_height = v.viewports->window(kHud).size.y;
    EXPECT_NE(v.hud_find("Sys"), nullptr);
    EXPECT_FALSE(trace_of_kind(v.hud(), Kind::Stepper).empty());

    v.app->camera_monitor = CameraMonitor{std::make_shared<session::PreviewFrames>()};
    v.hud_frame();
    EXPECT_EQ(v.hud_find("Sys"), nullptr);
    EXPECT_NE(v.hud_find("Camera only"), nullptr);
    EXPECT_TRUE(trace_of_kind(v.hud(), Kind::Stepper).empty());
    EXPECT_EQ(v.viewports->window(kHud).size.y, screen_height + (560 - 24) * 9.0f / 16);
}

// A camera-only take's picture arrives from the take's own thread: the HUD
// takes the newest out of the slot without waiting, fills the space it
// reserves with the preview, and hands the slot its window's repaint once.
TEST(Hud, TheCameraOnlyPreviewTakesTheNewestPictureAndLetsTheTakeAskForRepaints) {
    Views v;
    recording(v);
    auto frames = std::make_shared<session::PreviewFrames>();
    auto picture = [](uint8_t shade) {
        return session::PreviewFrames::Image{std::vector<uint8_t>(4 * 2 * 4, shade), 4, 2};
    };
    frames->latest = picture(10);
    v.app->camera_monitor = CameraMonitor{frames};
    v.app->status = "Camera is recording";
    v.hud_frame();

    const trace::Entry* preview = v.hud_find("Live camera preview");
    const trace::Entry* line = v.hud_find("Camera is recording");
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(preview->kind, Kind::Image);
    EXPECT_FLOAT_EQ(preview->max.x - preview->min.x, line->max.x - line->min.x) << "as wide as the HUD's rows";
    EXPECT_FLOAT_EQ(preview->max.y - preview->min.y, (560 - 24) * 9.0f / 16) << "the height the HUD reserves";
    EXPECT_FALSE(frames->latest) << "the picture was taken out of the slot";

    // The take asks through the slot; a later handle does not replace it.
    EXPECT_EQ(v.platform->repaints_asked->load(), 0);
    frames->ask_repaint();
    EXPECT_EQ(v.platform->repaints_asked->load(), 1);
    int other = 0;
    frames->set_repaint([&] { ++other; });
    v.hud_frame();
    frames->ask_repaint();
    EXPECT_EQ(v.platform->repaints_asked->load(), 2);
    EXPECT_EQ(other, 0);

    // While the take holds the slot, the frame does not wait for it and
    // leaves the picture there for the next frame.
    {
        std::lock_guard busy(frames->mu);
        frames->latest = picture(20);
        v.hud_frame();
        EXPECT_NE(v.hud_find("Live camera preview"), nullptr);
        ASSERT_TRUE(frames->latest);
    }
    v.hud_frame();
    EXPECT_FALSE(frames->latest);
}

// The camera feed's own trouble comes before the take's status and the
// stream's line.
TEST(Hud, TheCameraFeedsStatusIsTheFirstStatusLine) {
    Views v;
    recording(v);
    v.app->status = "Display 1 is recording";
    v.app->camera_feed = services::CameraFeed();
    v.hud_frame();
    auto texts = trace_of_kind(v.hud(), Kind::Text);
    auto index_of = [&](std::string_view label) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].label == label) return int(i);
        return -1;
    };
    ASSERT_GE(index_of("Display 1 is recording"), 0);
    const size_t quiet = texts.size();

    const std::string slow = "Camera processing is slow \u2014 showing the picture without effects";
    v.app->camera_feed->feed().cells()->status_slot.set(slow);
    v.hud_frame();
    texts = trace_of_kind(v.hud(), Kind::Text);
    EXPECT_EQ(texts.size(), quiet + 1);
    ASSERT_GE(index_of(slow), 0);
    EXPECT_LT(index_of(slow), index_of("Display 1 is recording"));
    EXPECT_EQ(index_of(slow), index_of("Display 1 is recording") - 1) << "right before the take's own line";
}

// A microphone the take could not open is said in a status line, and the
// Mic button is off for the take while the setting stays on: pressing it
// asks for the microphone again.
TEST(Hud, AMicrophoneThatCouldNotOpenIsSaidAndItsButtonAsksAgain) {
    Views v;
    recording(v);
    v.app->config.mic = true;
    v.app->mic_unavailable = "the chosen microphone is not connected.";
    v.hud_frame();
    bool said = false;
    for (const auto& t : trace_of_kind(v.hud(), Kind::Text))
        said = said || t.label == "Recording without the microphone: the chosen microphone is not connected.";
    EXPECT_TRUE(said);
    v.click_hud(*v.hud_find("Mic"));
    auto sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    auto* mic = std::get_if<session::cmd::SetMic>(&sent[0]);
    ASSERT_TRUE(mic);
    EXPECT_TRUE(mic->on);
    EXPECT_TRUE(v.app->config.mic);
}

// Status lines are said whole: a long one wraps and the HUD grows to hold
// every row, with no text cut off and no tooltip needed to read it.
TEST(Hud, LongStatusLinesWrapWholeAndTheHudGrowsToHoldThem) {
    Views v;
    recording(v);
    v.hud_frame();
    const float plain = v.viewports->window(kHud).size.y;

    const std::string mic = "no microphone was found. Connect one, or turn Microphone off on the Record tab.";
    const std::string notice = "Capture area: the display went away while the capture area was being moved, so the "
                               "capture area stays where it was before the move began.";
    v.app->config.mic = true;
    v.app->mic_unavailable = mic;
    v.app->status = notice;
    v.hud_frame();
    const auto& window = v.viewports->window(kHud);
    const std::string said_mic = "Recording without the microphone: " + mic;
    int rows = 0;
    for (const std::string& text : {said_mic, notice}) {
        const auto* line = v.hud_find(text);
        ASSERT_NE(line, nullptr) << text;
        EXPECT_LE(line->max.x, window.size.x + 0.5f) << text;
        EXPECT_LE(line->max.y, window.size.y) << text;
        const float height = line->max.y - line->min.y;
        EXPECT_GE(height, 2 * hud::kStatusLineHeight - 0.5f) << text << " is drawn on one row";
        rows += int(std::lround(height / hud::kStatusLineHeight));
    }
    EXPECT_GE(window.size.y, plain + float(rows) * hud::kStatusLineHeight - 0.5f);
    // The controls' row still comes below them, inside the window.
    const auto* stop = v.hud_find("Stop");
    ASSERT_NE(stop, nullptr);
    EXPECT_GE(stop->min.y, v.hud_find(notice)->max.y);
    EXPECT_LE(stop->max.y, window.size.y);
}

// Whatever the bar holds, all it draws (its rounded frame first) lies inside
// its window: nothing is cut off by the window's edge. The controls' row is
// as far from the frame's bottom as the frame's top margin, where nothing
// comes below it: the row is no taller than its buttons.
TEST(Hud, TheBarIsDrawnInsideItsWindow) {
    Views v;
    recording(v);
    struct Case {
        const char* what;
        std::function<void()> set;
    } cases[] = {
        {"plain", [] {}},
        {"status lines",
         [&] {
             v.app->config.mic = true;
             v.app->mic_unavailable = "no microphone was found. Connect one, or turn Microphone off on the Record tab.";
             v.app->status = "Capture area: the display went away while the capture area was being moved.";
         }},
        {"streaming with the area lock",
         [&] {
             v.app->stream_page.live = session::StreamStatus{.state = {stream::StreamState::Kind::Live, {}}, .kbps = 4500};
             v.app->config.frame = frame::Frame::Landscape;
         }},
        {"a camera-only take's preview",
         [&] { v.app->camera_monitor = CameraMonitor{std::make_shared<session::PreviewFrames>()}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        v.hud_frame();
        auto& window = v.viewports->window(kHud);
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(window.ui->context());
        const ImDrawData* drawn = ImGui::GetDrawData();
        ASSERT_NE(drawn, nullptr);
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        // The frame's fill, without its anti-aliased fringe.
        float fill_top = 1e9f, fill_bottom = -1e9f;
        for (int l = 0; l < drawn->CmdListsCount; ++l)
            for (const ImDrawVert& vert : drawn->CmdLists[l]->VtxBuffer) {
                lo = ImVec2(std::min(lo.x, vert.pos.x), std::min(lo.y, vert.pos.y));
                hi = ImVec2(std::max(hi.x, vert.pos.x), std::max(hi.y, vert.pos.y));
                if (vert.col == ui::palette::kWell.u32()) {
                    fill_top = std::min(fill_top, vert.pos.y);
                    fill_bottom = std::max(fill_bottom, vert.pos.y);
                }
            }
        ImGui::SetCurrentContext(outer);
        // Anti-aliased edges reach a pixel past a shape.
        EXPECT_GE(lo.x, -1.0f);
        EXPECT_GE(lo.y, -1.0f);
        EXPECT_LE(hi.x, window.size.x + 1) << "the bar's right end is cut off";
        EXPECT_LE(hi.y, window.size.y + 1) << "the bar's bottom is cut off";
        EXPECT_GE(hi.x, window.size.x - 1) << "the frame fills the window's width";
        const auto* stop = v.hud_find("Stop");
        ASSERT_NE(stop, nullptr);
        constexpr float kMargin = 8;
        if (!v.app->camera_monitor) EXPECT_NEAR(fill_bottom - stop->max.y, kMargin, 1.0f) << "below the buttons";
        if (v.app->status.empty()) EXPECT_NEAR(stop->min.y - fill_top, kMargin, 1.0f) << "above the buttons";
    }
}

// The HUD is at least its set 560 points, 113 more while streaming and
// 57 more while the area lock applies, and wider when its controls need it
// in the app's own font: the last button always ends inside the frame's
// 12-point margin.
TEST(Hud, WidthGrowsWhileStreamingAndWhileTheAreaLockApplies) {
    Views v;
    recording(v);
    auto fits = [&](float at_least) {
        v.hud_frame();
        const float w = v.viewports->window(kHud).size.x;
        EXPECT_GE(w, at_least);
        const auto* stop = v.hud_find("Stop");
        EXPECT_NE(stop, nullptr);
        if (stop) EXPECT_LE(stop->max.x, w - 12 + 0.5f) << "Stop reaches past the frame's margin";
        return w;
    };
    const float plain = fits(560);
    v.app->stream_page.live = session::StreamStatus{.state = {stream::StreamState::Kind::Live, {}}, .kbps = 4500};
    const float streaming = fits(673);
    EXPECT_GE(streaming - plain, 113 - 0.5f);
    EXPECT_NE(v.hud_find("Live 4500 kbps"), nullptr);

    v.app->stream_page.live->state = {stream::StreamState::Kind::Stopped, {}};
    v.app->stream_page.live->error = "ingest refused the key";
    v.hud_frame();
    EXPECT_NE(v.hud_find("Stream stopped"), nullptr);
    EXPECT_NE(v.hud_find("Stream stopped: ingest refused the key. The recording continues."), nullptr);

    v.app->stream_page.live.reset();
    v.app->config.frame = frame::Frame::Landscape;
    fits(560 + 57);
    EXPECT_NE(v.hud_find("Adjust"), nullptr);
}

TEST(Hud, PlacedOnTheSelectedDisplayThenLeftWhereTheUserPutsIt) {
    Views v;
    v.app->selected_display = 1;
    recording(v);
    v.hud_frame();
    auto& w = v.viewports->window(kHud);
    ASSERT_TRUE(w.prepared_at);
    // Centred on the display, 18 below its top.
    const auto& d = v.app->displays[1];
    EXPECT_EQ(*w.prepared_at, (overlay::Vec2{d.x + (d.width - w.size.x) / 2, 18}));
    EXPECT_FALSE(v.app->hud_needs_placement);
    v.hud_frame();
    EXPECT_EQ(w.placements, 1) << "placed once, not every frame";

    // Put elsewhere by the window manager, not dragged: neither remembered
    // nor saved.
    const int saves = v.saves();
    w.position = overlay::Vec2{1920 + 50, 400};
    v.hud_frame();
    v.hud_frame();
    EXPECT_FALSE(v.app->hud_position);
    EXPECT_EQ(v.saves(), saves);
}

TEST(Hud, ADragIsSavedOnceWhenItEnds) {
    Views v;
    v.app->selected_display = 1;
    recording(v);
    v.hud_frame();
    const int saves_before = v.saves();
    auto& w = v.viewports->window(kHud);

    w.dragging = true;
    for (int i = 1; i <= 12; ++i) {
        w.position = overlay::Vec2{2280.0f + 10 * i, 18.0f + 5 * i};
        v.hud_frame();
        ASSERT_TRUE(v.app->hud_position);
        EXPECT_EQ(v.app->hud_position->x, 2280.0f + 10 * i) << "the move is followed as it goes";
    }
    EXPECT_EQ(v.saves(), saves_before) << "nothing is written while the drag goes on";

    w.dragging = false;
    v.hud_frame();
    v.hud_frame();
    v.hud_frame();
    EXPECT_EQ(v.saves(), saves_before + 1);
    auto on_disk = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->hud_x, 2400.0f);
    EXPECT_EQ(on_disk->hud_y, 78.0f);

    // The next take puts it back where it was dragged.
    v.app->hud_needs_placement = true;
    w.position = overlay::Vec2{0, 0};
    v.hud_frame();
    EXPECT_EQ(*w.prepared_at, (overlay::Vec2{2400, 78}));
}

TEST(Hud, CyclingDisplays) {
    Views v;
    recording(v);
    v.app->selected_display = 2;
    v.app->cycle_display(+1);
    auto sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    auto* sw = std::get_if<session::cmd::SwitchDisplay>(&sent[0]);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->id, "63") << "past the last display wraps to the first";
    EXPECT_EQ(v.app->selected_display, 2u) << "the selection follows the session's report";
    ASSERT_EQ(v.app->committed_displays.size(), 1u);
    v.app->cycle_display(-1);
    sent = v.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<session::cmd::SwitchDisplay>(sent[0]).id, "64");

    // While idle with the panel shown the choice is made and remembered.
    v.app->phase = phase::idle;
    v.app->panel_visible = true;
    v.app->cycle_display(+1);
    EXPECT_TRUE(v.sent().empty());
    EXPECT_EQ(v.app->selected_display, 0u);
    auto on_disk = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->last_display, "63");

    // Not while preparing, in camera-only mode, or idle with the panel hidden.
    v.app->panel_visible = false;
    v.app->cycle_display(+1);
    v.app->phase = phase::preparing;
    v.app->panel_visible = true;
    v.app->cycle_display(+1);
    v.app->phase = phase::recording;
    v.app->config.camera_only = true;
    v.app->cycle_display(+1);
    EXPECT_TRUE(v.sent().empty());
    EXPECT_EQ(v.app->selected_display, 0u);
}

}  // namespace
}  // namespace virodada::app

namespace virodada::app {
namespace {

// A machine notice takes one line of the HUD, however long its message, and
// brings its two buttons.
TEST(Hud, AMachineNoticeIsOneLineWithItsButtons) {
    Views v;
    recording(v);
    v.hud_frame();
    const float bare = v.viewports->window(kHud).size.y;
    float with_notice = 0;
    for (const std::string& text :
         {std::string("Not connected to Studio"), "Not connected to Studio: " + std::string(600, 'x')}) {
        SCOPED_TRACE(text.size());
        v.app->machine_notice = services::MachineNotice{"Studio", "k", text};
        v.hud_frame();
        EXPECT_TRUE(v.hud_find(text));
        EXPECT_TRUE(v.hud_find("Check again"));
        EXPECT_TRUE(v.hud_find("Open Machines"));
        const float h = v.viewports->window(kHud).size.y;
        EXPECT_GT(h, bare);
        if (with_notice == 0) with_notice = h;
        EXPECT_EQ(h, with_notice) << "a longer message made the HUD taller";
    }
}

}  // namespace
}  // namespace virodada::app

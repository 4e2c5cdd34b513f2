/*
 * Exercises the capture-area guide: when a crop goes to a running take, when the settings are
 * written, and how the guide is shown, locked and closed. One test calls the send rule directly
 * with a table of cases. The others set up the application's state, run single frames with
 * guide_frame(), and then look at the commands sent, the number of saves and the fake window.
 * Reading the commands with sent() also empties them, so each check covers only what came since
 * the last read. Time moves only when a test advances the clock.
 */
#include <chrono>
#include <variant>

#include <gtest/gtest.h>

#include "app/crop_guide/publish.hpp"
#include "app/view_harness/harness.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
using vd_test::views::Views;
using crop_guide::AreaLock;

constexpr std::string_view kGuide = "Virodada capture area";

// Other kinds of command are left out of the count. A count of 1 therefore doesn't say where the
// SetCrop stands in the list; tests that go on to read cmds[0] also rely on it being first.
int set_crops(const std::vector<session::Cmd>& cmds) {
    return static_cast<int>(std::count_if(cmds.begin(), cmds.end(), [](const session::Cmd& c) {
        return std::holds_alternative<session::cmd::SetCrop>(c);
    }));
}

TEST(CropPublish, SendsAtMostEvery50msAndOnceMoreOnRelease) {
    using C = frame::Crop;
    // An hour past the clock's epoch keeps t0 distinct from a default-constructed time point.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const C a{0.5, 0.5, 0.5}, b{0.6, 0.5, 0.5};
    struct Case {
        const char* name;
        std::optional<C> last;
        // Time between the last send and now. Empty means that no send time is known, which can be
        // so even when `last` holds a crop: the crop is then marked as sent, and any other crop
        // goes out at once.
        std::optional<std::chrono::milliseconds> since;
        C now;
        bool released;
        bool want;
    } cases[] = {
        {"never sent", std::nullopt, std::nullopt, a, false, true},
        {"marked as sent, same crop", a, std::nullopt, a, false, false},
        {"marked as sent, other crop", a, std::nullopt, b, false, true},
        {"changed 20 ms after a send", a, 20ms, b, false, false},
        {"changed 50 ms after a send", a, 50ms, b, false, true},
        {"released 20 ms after a send", a, 20ms, b, true, true},
        {"released without a change", a, 20ms, a, true, false},
        {"unchanged after 2 s", a, 2s, a, false, false},
        {"changed after 2 s", a, 2s, b, false, true},
    };
    // With `since` empty, `at` stays empty and now is t0. With 50ms, `at` is t0 and now is t0 + 50
    // ms, and that case wants a send, so the limit is inclusive. A release lifts the wait but not
    // the need for a change: b goes out after 20 ms, while an unchanged a does not.
    for (const auto& c : cases) {
        std::optional<std::chrono::steady_clock::time_point> at;
        if (c.since) at = t0;
        auto now = t0 + c.since.value_or(0ms);
        EXPECT_EQ(crop_guide::should_send(c.last, at, c.now, now, c.released), c.want) << c.name;
    }
}

// A take recording a landscape crop of the first display.
void landscape_take(Views& v) {
    v.app->config.frame = frame::Frame::Landscape;
    v.app->config.crop = frame::Crop{0.5, 0.5, 0.5};
    v.app->phase = phase::recording;
}

TEST(CropGuide, AreaLockFollowsTheTakeAndTheEditor) {
    Views v;
    // The lock applies only when a take runs, the framing crops the display and the camera isn't
    // recorded alone. The checks add these conditions one at a time.
    EXPECT_EQ(v.app->area_lock(), AreaLock::not_applicable) << "idle";
    v.app->phase = phase::recording;
    EXPECT_EQ(v.app->area_lock(), AreaLock::not_applicable) << "native framing";
    landscape_take(v);
    EXPECT_EQ(v.app->area_lock(), AreaLock::locked);
    v.app->edit_crop();
    ASSERT_TRUE(v.app->crop_editor);
    EXPECT_EQ(v.app->area_lock(), AreaLock::editing);
    // The editor is still open here, so this shows that camera-only outranks editing.
    v.app->config.camera_only = true;
    EXPECT_EQ(v.app->area_lock(), AreaLock::not_applicable) << "camera only";

    // The recorded rectangle of a centred half-size landscape crop.
    v.app->config.camera_only = false;
    // On the 1920 × 1080 display a scale of 0.5 gives 960 × 540. The centre is at (960, 540), so
    // the left edge is 960 - 480 = 480 and the top is 540 - 270 = 270.
    auto area = v.app->capture_area();
    ASSERT_TRUE(area);
    EXPECT_EQ(area->id, "63");
    EXPECT_FLOAT_EQ(area->width, 960);
    EXPECT_FLOAT_EQ(area->height, 540);
    EXPECT_FLOAT_EQ(area->x, 480);
    EXPECT_FLOAT_EQ(area->y, 270);
}

TEST(CropGuide, DuringATakeTheLockedGuideIsKeptButNotShown) {
    Views v;
    landscape_take(v);
    // edit_crop() is not called here: the frame itself makes the editor because a cropped take is
    // running.
    v.guide_frame();
    ASSERT_TRUE(v.app->crop_editor) << "a take makes a locked editor";
    EXPECT_TRUE(v.app->crop_editor->locked);
    EXPECT_EQ(v.viewports->window(kGuide).frames, 0);
    // The take is told the configured crop once, and only once.
    EXPECT_EQ(set_crops(v.sent()), 1);
    v.guide_frame();
    EXPECT_TRUE(v.sent().empty());

    // Unlocked from the HUD, it is shown over the display and covers it.
    v.app->crop_editor->locked = false;
    v.guide_frame();
    auto& w = v.viewports->window(kGuide);
    EXPECT_EQ(w.frames, 1);
    EXPECT_EQ(w.level, viewport::Level::cover);
    ASSERT_TRUE(w.prepared_at);
    EXPECT_EQ(*w.prepared_at, (overlay::Vec2{0, 0}));
    EXPECT_EQ(w.size.x, 1920);

    // Another display selected removes it.
    v.app->selected_display = 1;
    v.guide_frame();
    EXPECT_FALSE(v.app->crop_editor);
}

TEST(CropGuide, ALiveDragSendsAbout20CropsASecondAndSavesOnce) {
    Views v;
    landscape_take(v);
    v.app->edit_crop();
    // Marks the current crop as already sent, so the frame below has nothing new to tell the take.
    v.app->crop_editor->last_sent = v.app->config.crop;
    v.guide_frame();
    // Throws away whatever was sent during setup, so the count below starts from nothing.
    v.sent();
    const int saves_before = v.saves();

    // One second of a drag, a frame every 10 ms, the crop moving each frame.
    auto& ui = *v.viewports->window(kGuide).ui;
    // ImGui's input calls act on the current context, and the guide's window has its own. The
    // context that was current is put back before the next frame runs.
    ImGuiContext* outer = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui.context());
    // The pointer stays away from the area's frame. The button counts as held, while the loop
    // below moves the crop by writing to it directly.
    ui.pointer_at(ImVec2(1, 1));
    ui.button(true);
    ImGui::SetCurrentContext(outer);
    int sent = 0;
    for (int i = 1; i <= 100; ++i) {
        v.clock->advance(10ms);
        v.app->crop_editor->framing.crop.center_x = 0.5 + i * 0.001;
        v.guide_frame();
        sent += set_crops(v.sent());
    }
    // 100 frames of 10 ms make one second, and one send per 50 ms gives about 20. If the first
    // changed frame sends at i = 1, the next are i = 6, 11 and so on up to 96, which is 20 in all.
    EXPECT_GE(sent, 18);
    EXPECT_LE(sent, 21);
    EXPECT_EQ(v.saves(), saves_before) << "nothing written while the button is held";
    EXPECT_DOUBLE_EQ(v.app->config.crop.center_x, 0.6) << "the settings in memory follow at once";

    // Letting go sends the last crop and writes the settings once.
    v.clock->advance(10ms);
    v.app->crop_editor->framing.crop.center_x = 0.61;
    ImGui::SetCurrentContext(ui.context());
    ui.button(false);
    ImGui::SetCurrentContext(outer);
    v.guide_frame();
    // Kept in a variable because a second sent() would come back without these commands.
    auto cmds = v.sent();
    ASSERT_EQ(set_crops(cmds), 1);
    EXPECT_DOUBLE_EQ(std::get<session::cmd::SetCrop>(cmds[0]).framing.crop.center_x, 0.61);
    EXPECT_EQ(std::get<session::cmd::SetCrop>(cmds[0]).framing.frame, frame::Frame::Landscape);
    // Two seconds and two more frames give a late or repeated save the chance to show up in the
    // count.
    v.clock->advance(2s);
    v.guide_frame();
    v.guide_frame();
    EXPECT_EQ(v.saves(), saves_before + 1);
    EXPECT_TRUE(v.sent().empty()) << "an unchanged crop is not sent again";
    auto on_disk = config::Config::load_at(v.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_DOUBLE_EQ(on_disk->crop.center_x, 0.61);
}

TEST(CropGuide, LockingSendsAndSavesOnlyWhatChanged) {
    Views v;
    landscape_take(v);
    v.app->edit_crop();
    v.app->crop_editor->last_sent = v.app->config.crop;
    const int saves_before = v.saves();
    // Set beforehand so that the check below can tell that locking clears it.
    v.app->previous_app_activated = true;
    v.app->lock_area();
    v.guide_frame();
    EXPECT_TRUE(v.app->crop_editor->locked);
    EXPECT_TRUE(v.sent().empty()) << "the crop the take already has";
    EXPECT_EQ(v.saves(), saves_before);
    EXPECT_FALSE(v.app->previous_app_activated);

    v.app->crop_editor->locked = false;
    // Differs from the 0.5 the take started with, so this time locking has something to send and
    // to save.
    v.app->crop_editor->framing.crop.scale = 0.7;
    v.app->lock_area();
    v.guide_frame();
    auto cmds = v.sent();
    ASSERT_EQ(set_crops(cmds), 1);
    EXPECT_DOUBLE_EQ(v.app->config.crop.scale, 0.7);
    EXPECT_EQ(v.saves(), saves_before + 1);
}

TEST(CropGuide, EscapeCancelsOnlyBeforeATakeAndEnterConfirms) {
    // Gives the key an index of its own in ImGui's key table and sets its state there. The key
    // stays down until it is called again with false, and the guide sees the change only in the
    // next guide_frame().
    auto press = [](Views& v, ImGuiKey key, bool down) {
        auto& ui = *v.viewports->window(kGuide).ui;
        ImGuiContext* outer = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(ui.context());
        ImGui::GetIO().KeyMap[key] = 300 + key;
        ImGui::GetIO().KeysDown[300 + key] = down;
        ImGui::SetCurrentContext(outer);
    };

    Views idle;
    idle.app->config.frame = frame::Frame::Portrait;
    idle.app->edit_crop();
    idle.app->crop_editor->framing.crop.center_x = 0.3;
    idle.guide_frame();
    // Before a take, Enter takes over the edited crop, saves it and closes the guide.
    press(idle, ImGuiKey_Enter, true);
    idle.guide_frame();
    EXPECT_FALSE(idle.app->crop_editor) << "used";
    EXPECT_DOUBLE_EQ(idle.app->config.crop.center_x, 0.3);
    auto on_disk = config::Config::load_at(idle.dir / "config.toml");
    ASSERT_TRUE(on_disk);
    EXPECT_DOUBLE_EQ(on_disk->crop.center_x, 0.3);

    idle.app->edit_crop();
    idle.app->crop_editor->framing.crop.center_x = 0.2;
    // Enter is let go and a frame is run before Escape goes down, so the reopened guide isn't
    // confirmed by a key still held from before.
    press(idle, ImGuiKey_Enter, false);
    idle.guide_frame();
    press(idle, ImGuiKey_Escape, true);
    idle.guide_frame();
    EXPECT_FALSE(idle.app->crop_editor) << "cancelled";
    // The edit to 0.2 is dropped and the 0.3 confirmed earlier stays.
    EXPECT_DOUBLE_EQ(idle.app->config.crop.center_x, 0.3);

    Views live;
    landscape_take(live);
    live.app->edit_crop();
    live.guide_frame();
    press(live, ImGuiKey_Escape, true);
    live.guide_frame();
    ASSERT_TRUE(live.app->crop_editor) << "Escape does not close the guide during a take";
    EXPECT_FALSE(live.app->crop_editor->locked);
    press(live, ImGuiKey_Escape, false);
    press(live, ImGuiKey_Enter, true);
    live.guide_frame();
    ASSERT_TRUE(live.app->crop_editor);
    // During a take Enter locks the guide and keeps the editor, where before a take it closed it.
    EXPECT_TRUE(live.app->crop_editor->locked);
}

// Without compositing the guide's window is cut to what its last frame
// drew; with it the whole window is the guide. Either way the guide takes
// the keyboard, and before a take the window's close request cancels it.
TEST(CropGuide, WithoutCompositingTheWindowIsCutToWhatTheGuideDrew) {
    Views v;
    v.viewports->compositing = false;
    v.app->config.frame = frame::Frame::Landscape;
    v.app->config.crop = frame::Crop{0.5, 0.5, 0.5};
    v.app->edit_crop();
    v.guide_frame();
    auto& w = v.viewports->window(kGuide);
    ASSERT_TRUE(w.shape);
    // The shape is set but empty, which cuts away the whole window. An unset shape means the
    // opposite: the window isn't cut at all.
    EXPECT_TRUE(w.shape->empty()) << "nothing is drawn before the first frame";
    EXPECT_TRUE(w.takes_keyboard);
    v.guide_frame();
    ASSERT_TRUE(w.shape);
    // The bands come first and the panel last, and front() and back() below depend on that order.
    // The left band starts 12 outside the area, at 480 - 12 = 468 and 270 - 12 = 258. It is 540 +
    // 2 × 12 = 564 high, and its width of 15 reaches 3 into the area.
    ASSERT_EQ(w.shape->size(), 9u) << "four bands of the frame, four corners, the tools panel";
    // The left band of the frame around the 960 × 540 area at (480, 270).
    EXPECT_EQ(w.shape->front(), (overlay::RectF{468, 258, 15, 564}));
    const auto& panel = w.shape->back();
    EXPECT_LT(panel.y, 270) << "the panel at the top of the display";

    v.viewports->compositing = true;
    v.guide_frame();
    EXPECT_FALSE(w.shape) << "a compositing desktop shows the dimmed guide";
    EXPECT_TRUE(w.takes_keyboard);

    w.close_request = true;
    v.guide_frame();
    EXPECT_FALSE(v.app->crop_editor) << "closing the window cancels the guide";
}

}  // namespace
}  // namespace virodada::app

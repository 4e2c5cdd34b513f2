// The frame, quitting and the creator over fakes: a headless toolkit
// context, a fake platform, a fake session worker and a fake clock.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include "app/frame/frame.hpp"
#include "config/file.hpp"
#include "libs/virodada-pairing/store.hpp"
#include "testing/app_fakes.hpp"
#include "testing/ui_frame.hpp"
#include "ui/trace.hpp"

namespace {

using namespace virodada;
using namespace std::chrono_literals;
using vd_test::count_of;
using vd_test::FakeApp;

// Runs the app's per-frame update, its quit sequence and its creation steps, and judges them by
// what the fakes recorded. A case sets app fields or request flags directly, runs one or more
// frames, then reads calls counted by the fake platform, commands drained from the fake worker, or
// the app's own fields. Events sent to the fake worker are checked only after a following frame,
// since the update is what takes them in. The creation cases work differently: they give
// app::frame::create steps that log their order, or call load_settings on real files in a
// temporary folder.
struct Frame {
    // Declared before the UI, so the app is built first and the toolkit context is destroyed
    // before the app.
    FakeApp f;
    vd_test::HeadlessUi ui;
    explicit Frame(config::Config c = FakeApp::base_config()) : f(std::move(c)) {}
    void run() {
        ui.frame([&] { f.app->update(*ui.context()); });
    }
};

TEST(Frame, IdleFrameShowsAndRaisesThePanelOnceAndAsksForTheNextFrame) {
    Frame fr;
    fr.run();
    // The second frame is what proves "once": a show or raise repeated on each frame would count 2
    // below.
    fr.run();
    EXPECT_EQ(fr.f.platform->count("show_root"), 1);
    EXPECT_EQ(fr.f.platform->count("raise_root"), 1);
    EXPECT_EQ(fr.f.platform->repaint_after, 50ms);
}

TEST(Frame, RecordingHidesTheRootAndRefreshesExclusionsTwicePerTake) {
    Frame fr;
    fr.f.app->phase = app::phase::recording;
    // The phase stays the same over four frames, so a refresh sent on every frame would count 4;
    // the limit of 2 belongs to the take.
    for (int i = 0; i < 4; ++i) fr.run();
    EXPECT_EQ(count_of<session::cmd::RefreshExclusions>(fr.f.worker.drain()), 2);
    EXPECT_FALSE(fr.f.platform->shown);
    EXPECT_FALSE(fr.f.app->panel_visible);
}

// The countdown's end (Countdown 0) takes the panel off the screen, and
// only then is the take told that the screen is clear.
TEST(Frame, TheCountdownsEndHidesThePanelBeforeTheScreenIsClear) {
    Frame fr;
    fr.f.app->phase = app::phase::countdown;
    // No take was started through the app, so the flag it would share is supplied here. It starts
    // false, so a true can only come from the update.
    fr.f.app->screen_clear = std::make_shared<std::atomic<bool>>(false);
    // The number 1 has to bring the panel up first; otherwise the hiding at 0 would have nothing
    // to hide and would prove nothing.
    fr.f.worker.send(session::evt::Countdown{1});
    fr.run();
    EXPECT_TRUE(fr.f.platform->shown);
    EXPECT_FALSE(fr.f.app->screen_clear->load());
    fr.f.worker.send(session::evt::Countdown{0});
    fr.run();
    EXPECT_FALSE(fr.f.platform->shown);
    EXPECT_TRUE(fr.f.app->screen_clear->load());
}

TEST(Frame, CountdownKeepsTheRootHiddenUntilTheFirstNumber) {
    Frame fr;
    fr.f.app->phase = app::phase::countdown;
    // The phase alone must not show the root: no number has arrived yet, so there is nothing to
    // display.
    fr.run();
    EXPECT_FALSE(fr.f.platform->shown);
    fr.f.worker.send(session::evt::Countdown{3});
    fr.run();
    EXPECT_TRUE(fr.f.platform->shown);
}

TEST(Frame, AShowRequestDuringARecordingIsConsumedWithoutEffect) {
    Frame fr;
    fr.f.app->phase = app::phase::recording;
    fr.run();
    fr.f.platform->show_request = true;
    fr.run();
    // The request must be cleared even though it is refused; left set, it would bring the panel up
    // as soon as the take was over.
    EXPECT_FALSE(fr.f.platform->show_request);
    EXPECT_FALSE(fr.f.app->panel_visible);

    // While idle it shows the panel on the Record tab.
    fr.f.app->phase = app::phase::idle;
    // The other tab and a hidden panel are set first, so both results below are changes made by
    // the request and not leftovers.
    fr.f.app->setup.tab = 1;
    fr.f.app->panel_visible = false;
    fr.f.platform->show_request = true;
    fr.run();
    EXPECT_TRUE(fr.f.app->panel_visible);
    EXPECT_EQ(fr.f.app->setup.tab, 0);
}

TEST(Frame, RecordShortcutOfTheFrameStartsATake) {
    Frame fr;
    fr.f.app->handle_hotkey(hotkeys::Action::Record);
    // The commands are read after a whole frame, so the case holds whether Start is sent by the
    // hotkey handler or by the update.
    fr.run();
    EXPECT_EQ(count_of<session::cmd::Start>(fr.f.worker.drain()), 1);
}

TEST(Frame, CloseRequestQuitsOnlyWithoutATrayAndOutsideATake) {
    {
        Frame fr;  // no tray, idle: quits
        fr.f.platform->close_request = true;
        fr.run();
        EXPECT_TRUE(fr.f.app->quitting);
    }
    {
        Frame fr;  // a tray: hides the panel
        fr.f.app->config.menu_bar = true;
        fr.f.platform->has_tray = true;
        // One frame runs with the tray before the close request, so the request meets a panel that
        // is already up. Both the setting and the platform's tray are switched on for this case.
        fr.run();
        fr.f.platform->close_request = true;
        fr.run();
        EXPECT_FALSE(fr.f.app->quitting);
        EXPECT_FALSE(fr.f.app->panel_visible);
        EXPECT_GE(fr.f.platform->count("refuse_close"), 1);
    }
    {
        Frame fr;  // recording: refused, nothing else
        fr.f.app->phase = app::phase::recording;
        fr.f.platform->close_request = true;
        fr.run();
        EXPECT_FALSE(fr.f.app->quitting);
        // The take's phase is enough to refuse the close, with no tray present: exactly one
        // refusal, and no quit is left pending.
        EXPECT_EQ(fr.f.platform->count("refuse_close"), 1);
    }
}

// With a tray, Escape hides the panel; with one of its drop-downs open, it
// closes the drop-down first and the panel stays.
TEST(Frame, EscapeClosesAnOpenDropDownBeforeItHidesThePanel) {
    constexpr int kEscape = 256;
    Frame fr;
    fr.f.app->config.menu_bar = true;
    fr.f.platform->has_tray = true;
    ImGuiContext* ctx = fr.ui.context();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit looks up Escape through this map as an index into KeysDown, so the same index
    // must be used here and where the key is pressed below.
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    ui::trace::Recording trace(ctx);
    // The panel is the root window's whole content, as the program draws it.
    auto frame = [&] {
        // NewFrame is where the toolkit reads the mouse and key fields, so an input set by the
        // case takes effect only in the next call of this lambda.
        ImGui::NewFrame();
        fr.f.app->update(*ctx);
        ImGui::Render();
    };
    // The panel is laid out before any input, because NewFrame finds the hovered window among
    // those already known from earlier frames.
    frame();
    frame();
    ASSERT_TRUE(fr.f.app->panel_visible);
    // The display list's closed text; its entry is marked while the list is open.
    auto list = [&]() -> std::optional<ui::trace::Entry> {
        // Searched anew at each call and returned as a copy, since the entries can change with
        // every frame and a kept reference could go stale.
        for (const auto& e : trace.entries())
            if (e.kind == ui::trace::Kind::Choice && e.label == "Display 1") return e;
        return std::nullopt;
    };
    ASSERT_TRUE(list());
    // Move, press and release each get their own frame. A press and release set between two
    // NewFrame calls would cancel out, and the click would never be seen.
    io.MousePos = list()->centre();
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    ASSERT_TRUE(list() && list()->selected) << "the list did not open";
    auto escape = [&] {
        // The key is released again in a frame of its own, so the second call counts as a new
        // press and not as the first one still held.
        io.KeysDown[kEscape] = true;
        frame();
        io.KeysDown[kEscape] = false;
        frame();
    };
    escape();
    EXPECT_TRUE(fr.f.app->panel_visible) << "Escape hid the panel with its list open";
    ASSERT_TRUE(list());
    EXPECT_FALSE(list()->selected) << "the list is still open";
    escape();
    EXPECT_FALSE(fr.f.app->panel_visible);
}

TEST(Quit, TwoRequestsSendStopAndQuitOnce) {
    FakeApp f;
    f.app->request_quit();
    f.app->request_quit();
    // No frame has run, so everything checked here is done by request_quit itself. Exactly two
    // commands, Stop ahead of Quit, show that the second request added nothing.
    auto cmds = f.worker.drain();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<session::cmd::Stop>(cmds[0]));
    EXPECT_TRUE(std::holds_alternative<session::cmd::Quit>(cmds[1]));
    EXPECT_TRUE(f.app->naming.stop_requested());
    EXPECT_TRUE(f.app->title_setup.cancel->load());
}

TEST(Quit, TheGateWaitsForTheWorkerThenCloses) {
    Frame fr;
    fr.f.app->phase = app::phase::recording;
    // Only the flag is set; it is the next frame that must notice it and start the quit, even in
    // the middle of a take.
    fr.f.app->presence.quit_requested() = true;
    vd_test::HeadlessUi& ui = fr.ui;
    ui::trace::Recording trace(ui.context());
    fr.run();
    EXPECT_TRUE(fr.f.app->quitting);
    // While waiting for the worker the app asks for its next frame after 10 ms, against 50 ms when
    // idle, so the worker's end is noticed sooner.
    EXPECT_EQ(fr.f.platform->repaint_after, 10ms);
    EXPECT_FALSE(fr.f.platform->closed);

    // The take is saved, then the worker ends: only then does the window close.
    fr.f.worker.send(session::evt::Saved{session::Stats{}, "1 MiB"});
    fr.run();
    // A saved take alone does not close the window: the worker is still running until end() below.
    EXPECT_FALSE(fr.f.platform->closed);
    fr.f.worker.end();
    fr.run();
    EXPECT_TRUE(fr.f.platform->closed);
}

TEST(Quit, TheGateNeverGivesUpOnATakeBeingSaved) {
    Frame fr;
    ui::trace::Recording trace(fr.ui.context());
    fr.f.app->phase = app::phase::recording;
    fr.f.app->terminate_requested();
    fr.run();
    ASSERT_TRUE(fr.f.app->quitting);
    // Neither a long wait nor more terminate requests end a save in progress,
    // and nothing offers to.
    for (int i = 0; i < 3; ++i) {
        // The fake clock jumps without waiting, so the three rounds cover 180 seconds, each with
        // another terminate request and a frame in which the app could give up.
        fr.f.clock->advance(60s);
        fr.f.app->terminate_requested();
        fr.run();
        EXPECT_FALSE(fr.f.platform->closed);
        EXPECT_TRUE(trace.of(ui::trace::Kind::Button).empty());
    }
    fr.f.worker.send(session::evt::Saved{session::Stats{}, "1 MiB"});
    // The saved event and the worker's end are both waiting before the one frame that follows, so
    // a single update has to handle them together and still close.
    fr.f.worker.end();
    fr.run();
    EXPECT_TRUE(fr.f.platform->closed);
}

TEST(Quit, OnExitSavesAndTellsTheWorkersToEnd) {
    FakeApp f;
    f.app->config.mic = false;
    // Called with no quit request before it, so on_exit has to send Stop and Quit itself. The
    // microphone setting was changed only in memory and reaches the saved settings through this
    // call.
    f.app->on_exit();
    EXPECT_FALSE(f.saved().mic);
    EXPECT_TRUE(f.app->speech_setup.cancel->load());
    EXPECT_TRUE(f.app->transcriber_probe.shut_down());
    auto cmds = f.worker.drain();
    EXPECT_EQ(count_of<session::cmd::Stop>(cmds), 1);
    EXPECT_EQ(count_of<session::cmd::Quit>(cmds), 1);
}

// Supplies creation steps that log their name and return small fixed results. The lambdas capture
// this object by pointer, so it must stay in place and outlive the steps made from it. It is also
// declared before the created app in the cases below, so it is destroyed after it.
struct Recorded {
    std::vector<std::string> order;
    app::frame::Steps steps(bool hook_ok, const std::filesystem::path& config_path) {
        app::frame::Steps s;
        // The comma operator logs the step first and then yields the result; hook_ok false plays
        // the hook that could not be installed.
        s.install_quit_hook = [this, hook_ok] { return order.push_back("quit hook"), hook_ok; };
        s.spawn_session = [this] {
            order.push_back("session");
            // The app's handle gets the sending end of the commands and the receiving end of the
            // events. The opposite ends move into the members below, which keeps both channels
            // connected after this lambda returns.
            auto [tx, rx] = Channel<session::Cmd>::make();
            auto [etx, erx] = Channel<session::Evt>::make();
            events = std::move(etx);
            commands = std::move(rx);
            return session::Handle{std::move(tx), std::move(erx), std::make_shared<session::Flags>()};
        };
        s.load_settings = [this, config_path] {
            order.push_back("settings");
            return app::frame::LoadedSettings{FakeApp::base_config(), config_path, {}};
        };
        s.apply_autostart = [this](const config::Config&) { order.push_back("autostart"); };
        s.list_displays = [this] { return order.push_back("displays"), std::vector{vd_test::display("1", 0, true)}; };
        s.list_cameras = [this] { return order.push_back("cameras"), std::vector<cameras::Camera>{}; };
        s.list_microphones = [this] { return order.push_back("microphones"), std::vector<mics::Microphone>{}; };
        s.open_hotkeys = [this](const config::Config&) {
            // An empty optional stands for no hotkeys, and creation must still succeed with it.
            return order.push_back("hotkeys"), std::optional<hotkeys::Hotkeys>{};
        };
        return s;
    }
    session::EvtSender events;
    session::CmdReceiver commands;
};

TEST(Creator, BuildsInOrderAndStopsBeforeAnyWorkerWhenTheQuitHookFails) {
    vd_test::HeadlessUi ui;
    vd_test::TempDir dir;
    {
        Recorded r;
        auto steps = r.steps(true, dir.path() / "config.toml");
        auto made = app::frame::create(*ui.context(), steps, std::make_shared<vd_test::FakePlatform>());
        ASSERT_TRUE(made);
        // The whole list is compared, so a step that is added, left out, repeated or moved fails
        // the case.
        EXPECT_EQ(r.order, (std::vector<std::string>{"quit hook", "session", "settings", "autostart", "displays",
                                                      "cameras", "microphones", "hotkeys"}));
        EXPECT_EQ((*made)->displays.size(), 1u);
        EXPECT_EQ((*made)->phase, app::phase::idle);
        EXPECT_TRUE((*made)->panel_visible);
        EXPECT_EQ((*made)->placement, app::placement::Request::at_pointer);
    }
    {
        Recorded r;
        // Only the hook's result differs from the block above. A log that ends after one entry
        // shows that no session worker was started that would then have to be stopped.
        auto steps = r.steps(false, dir.path() / "config.toml");
        auto made = app::frame::create(*ui.context(), steps, std::make_shared<vd_test::FakePlatform>());
        EXPECT_FALSE(made);
        EXPECT_EQ(r.order, std::vector<std::string>{"quit hook"});
    }
}

// Reads the bytes as they are, white space included. A file that cannot be opened gives an empty
// string, so a comparison fails instead of throwing.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Creator, AnUnparsableSettingsFileIsSetAsideNotLost) {
    vd_test::TempDir dir;
    const auto path = dir.path() / "config.toml";
    // The text is well-formed TOML, but the microphone setting, a boolean, is given a string, so
    // the file can be read and still not be accepted.
    const std::string bad = "out_dir = \"/my/films\"\nmic = \"perhaps\"\n";
    // A backup of the same second is already there and must survive.
    const auto earlier = dir.path() / "config.toml.bad-20260304-050607";
    std::ofstream(earlier) << "the first bad file";
    std::ofstream(path) << bad;
    // A fixed UTC time makes the backup's name predictable: 5h + 6min + 7s ends it in 050607. That
    // name is already taken by the earlier backup, so the new one gets "-1" added.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;

    auto loaded = app::frame::load_settings(path, now);

    EXPECT_EQ(file_text(earlier), "the first bad file");
    const auto aside = dir.path() / "config.toml.bad-20260304-050607-1";
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(file_text(aside), bad);
    // The notice has to name the file really written, with its "-1", or the user would be sent to
    // the older backup.
    EXPECT_NE(loaded.notice.find("config.toml.bad-20260304-050607-1"), std::string::npos) << loaded.notice;
    EXPECT_EQ(loaded.config, config::Config::defaults());
    // The defaults took the file's place, so later saves work.
    ASSERT_TRUE(config::Config::load_at(path));
    EXPECT_FALSE(config::saves_held(path));
    loaded.config.mic = false;
    EXPECT_TRUE(loaded.config.save_to_inner(path, false));

    // A readable file is used as it is, and nothing is set aside.
    vd_test::TempDir other;
    auto good = config::Config::defaults();
    good.mic = false;
    ASSERT_TRUE(good.save_to_inner(other.path() / "config.toml", true));
    auto read = app::frame::load_settings(other.path() / "config.toml", now);
    EXPECT_FALSE(read.config.mic);
    EXPECT_TRUE(read.notice.empty());
    // One entry means the settings file alone; a backup beside it would make this 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);
}

// A tray entry that failed is said in the panel's notice for the video; the
// panel comes up on the Recordings tab while it may be shown, and during a
// take only the notice is kept for later.
TEST(Frame, AFailedTrayEntryIsSaidInThePanel) {
    struct Case {
        const char* name;
        uint8_t phase;
        bool shown;  // the panel is brought up on the Recordings tab
    };
    const Case cases[] = {
        {"idle, panel hidden", app::phase::idle, true},
        {"recording", app::phase::recording, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame fr;
        fr.f.platform->has_tray = true;
        fr.f.app->config.menu_bar = true;
        fr.f.app->phase = c.phase;
        // Both cases start hidden and on tab 0, so the panel coming up and the move to tab 1 can
        // only come from the failed entry.
        fr.f.app->panel_visible = false;
        fr.f.app->setup.tab = 0;
        // One frame must carry this text from the tray to the notice, whole, behind "Cannot open
        // the video: ".
        fr.f.platform->tray.fails = "xdg-open is not installed (package xdg-utils)";
        fr.run();
        EXPECT_EQ(fr.f.app->library.notice, "Cannot open the video: xdg-open is not installed (package xdg-utils)");
        EXPECT_EQ(fr.f.app->panel_visible, c.shown);
        EXPECT_EQ(fr.f.app->setup.tab, c.shown ? 1 : 0);
    }
}

// A settings file that could not be read stays where it is, untouched by
// saves of the defaults, until a setting is changed.
TEST(Creator, AnUnreadableSettingsFileIsLeftInPlace) {
    const auto now = std::chrono::system_clock::now();
    {
        SCOPED_TRACE("a folder at the path");
        vd_test::TempDir dir;
        const auto path = dir.path() / "config.toml";
        // Reading a folder as a file fails for root too, so this case needs no change of user,
        // unlike the last one.
        std::filesystem::create_directory(path);
        std::ofstream(path / "inside") << "kept";
        auto loaded = app::frame::load_settings(path, now);
        EXPECT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(file_text(path / "inside"), "kept");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing set aside";
        EXPECT_NE(loaded.notice.find("until you change a setting"), std::string::npos) << loaded.notice;
        EXPECT_EQ(loaded.config, config::Config::defaults());
        // True here does not mean that a file was written: the path is still a folder. Saves are
        // held back while the settings equal the defaults, and changing one lifts the hold, so the
        // next save really tries and fails.
        EXPECT_TRUE(loaded.config.save_to_inner(path, false)) << "the unchanged defaults are not written";
        loaded.config.mic = false;
        EXPECT_FALSE(loaded.config.save_to_inner(path, false)) << "a changed setting is saved as usual, and fails";
        // The hold is gone although the save that lifted it failed.
        EXPECT_FALSE(config::saves_held(path));
    }
    {
        // Its extra keys would only be parsed into memory: it is refused
        // with its size and left as it is.
        SCOPED_TRACE("a file far larger than any settings file");
        vd_test::TempDir dir;
        const auto path = dir.path() / "config.toml";
        std::string big = "out_dir = \"/my/films\"\n";
        // Numbered keys keep the text valid, since TOML forbids repeating a key, so the size is
        // the only ground for refusal. The loop stops within one short line of 1,500,000 bytes,
        // which the notice gives as 1.5 MB, counting a million bytes to the megabyte.
        for (int i = 0; big.size() < 1'500'000; ++i) big += "unused_" + std::to_string(i) + " = 1\n";
        std::ofstream(path) << big;
        auto loaded = app::frame::load_settings(path, now);
        EXPECT_NE(loaded.notice.find(path.string() + " is 1.5 MB, more than a settings file can be (1 MB)"),
                  std::string::npos)
            << loaded.notice;
        EXPECT_NE(loaded.notice.find("until you change a setting"), std::string::npos) << loaded.notice;
        // The text begins with a valid out_dir, so plain defaults show that no part of the file
        // was taken over.
        EXPECT_EQ(loaded.config, config::Config::defaults());
        EXPECT_EQ(file_text(path), big);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing set aside";
    }
    {
        SCOPED_TRACE("a file this user may not read");
        vd_test::TempDir dir;
        const auto path = dir.path() / "config.toml";
        auto mine = config::Config::defaults();
        // Settings that differ from the defaults, so the child can tell defaults from a file that
        // was read after all.
        mine.mic = false;
        mine.out_dir = "/my/films";
        ASSERT_TRUE(mine.save_to_inner(path, true));
        const std::string before = file_text(path);
        std::filesystem::permissions(path, std::filesystem::perms::none);
        // Root reads any file, so the run that cannot read it gives up root.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code, because a failed expectation in it would not
        // reach the parent's results. It leaves with _exit, which runs no destructors, so the
        // temporary folder stays the parent's to clean up. Code 10 means root could not be given
        // up, 11 the notice, 12 the defaults, 13 the save.
        if (child == 0) {
            if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
            auto loaded = app::frame::load_settings(path, now);
            if (loaded.notice.find("until you change a setting") == std::string::npos) _exit(11);
            if (!(loaded.config == config::Config::defaults())) _exit(12);
            if (!loaded.config.save_to_inner(path, false)) _exit(13);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit code has a meaning only after a normal exit; a child killed by a signal stops
        // the case here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The parent needs read permission back before it can compare the text; without it,
        // file_text would return an empty string for an ordinary user.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(file_text(path), before) << "the user's settings are still there";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing set aside";
    }
}

// The transcript worker starts right after the session worker, before the
// settings are loaded; a worker that cannot start ends the creation there.
TEST(Creator, TheTranscriptWorkerStartsBeforeTheSettingsAreLoaded) {
    vd_test::HeadlessUi ui;
    vd_test::TempDir dir;
    Recorded r;
    auto steps = r.steps(true, dir.path() / "config.toml");
    // Recorded::steps does not set this step, so it is added here. It logs itself and then fails,
    // and the log ending at "transcripts" shows that the settings were not touched.
    steps.spawn_transcripts = [&r](std::shared_ptr<const std::atomic<bool>>)
        -> Result<transcript::worker::Handle> {
        r.order.push_back("transcripts");
        return fail("not in this test");
    };
    auto made = app::frame::create(*ui.context(), steps, std::make_shared<vd_test::FakePlatform>());
    EXPECT_FALSE(made);
    EXPECT_EQ(r.order, (std::vector<std::string>{"quit hook", "session", "transcripts"}));
}

}  // namespace

namespace {

// The machine list takes the paired computers this one may record; one that
// may only record this computer is left out.
TEST(Frame, MachineListHoldsThePairedComputersThisOneMayRecord) {
    Frame fr;
    const auto store_path = fr.f.dir.path() / "paired-computers.json";
    {
        // This store lives only in the inner block, so it is gone before the app's hook opens the
        // same path again.
        auto store = virodada_pairing::Store::open(store_path);
        ASSERT_TRUE(store) << store.error().to_string();
        struct Case {
            const char* name;
            bool may_record, can_record;
        };
        uint8_t key = 1;
        // "Both" and "Mine" have can_record set and are listed; "Watcher" has only may_record,
        // which lets it record this computer, and is left out.
        for (const Case& c : {Case{"Watcher", true, false}, Case{"Both", true, true}, Case{"Mine", false, true}}) {
            virodada_pairing::Peer p;
            // The three peers share an address and a discovery id; keys filled with 1, 2 and 3 and
            // their names tell them apart.
            p.key.fill(key++);
            p.name = c.name;
            p.address = "127.0.0.1:1";
            p.discovery_id = std::string(32, 'a');
            p.may_record = c.may_record;
            p.can_record = c.can_record;
            ASSERT_TRUE(store->add(p));
        }
    }
    app::pairing::Hooks hooks;
    // The path is captured by value: the app inside fr outlives store_path, which is declared
    // later and so destroyed earlier, and a reference could be left dangling.
    hooks.open_store = [store_path] { return virodada_pairing::Store::open(store_path); };
    hooks.listen = [](auto, std::string) -> Result<std::unique_ptr<app::pairing::Listener>> {
        return fail("no network in this test");
    };
    // Both the listener and discovery fail, so the paired rows have to come from the store alone.
    hooks.discovery = []() -> Result<discovery::Discovery> { return fail("no responder"); };
    hooks.computer_name = [] { return std::string("Desk"); };
    fr.f.app->pairing = app::services::PairingPanel::initialized(hooks);
    fr.run();
    std::vector<std::string> paired;
    for (const auto& row : fr.f.app->discovery.rows()) {
        // Rows that are not paired are passed over, so the result does not depend on what else the
        // list holds.
        if (row.paired) paired.push_back(row.name);
    }
    EXPECT_EQ(paired, (std::vector<std::string>{"Both", "Mine"}));
}

TEST(Frame, TrayClicksAndThePreviousApplication) {
    Frame fr;
    fr.f.app->config.menu_bar = true;
    fr.f.platform->has_tray = true;
    fr.f.platform->front_app = "Xclock";
    fr.run();
    EXPECT_EQ(fr.f.platform->tray.updates, 1);
    EXPECT_EQ(fr.f.app->previous_app, "Xclock");

    // A click during a recording is consumed and changes nothing; the
    // application that was in front is brought back once per take.
    fr.f.app->phase = app::phase::recording;
    // Nothing is in front any more, so the name to bring back must be the one remembered from the
    // first frame. Two frames follow, and a count of 1 shows that it is not activated again on the
    // second.
    fr.f.platform->front_app.reset();
    fr.f.app->presence.click_requested() = true;
    fr.run();
    fr.run();
    EXPECT_FALSE(fr.f.app->presence.click_requested());
    EXPECT_FALSE(fr.f.app->panel_visible);
    EXPECT_EQ(fr.f.platform->count("activate Xclock"), 1);

    // While idle a click toggles the panel.
    fr.f.app->phase = app::phase::idle;
    // The recording left the panel hidden, so the toggle has to end with it visible.
    fr.f.app->presence.click_requested() = true;
    fr.run();
    EXPECT_TRUE(fr.f.app->panel_visible);
}

}  // namespace

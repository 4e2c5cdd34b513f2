// The window application end to end: the real program on a private X server
// with a window manager, the test sound server, and takes driven by the
// global shortcuts; what it saved is read back with ffprobe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "cli/media.hpp"
#include "recordings/layout.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/saved_take.hpp"
#include "testing/temp_dir.hpp"
#include "xtest/fresh_pulse.hpp"
#include "xtest/signal_analysis.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

// Light takes: a small screen, no audio effects, no tray, no login entry.
std::string settings(const fs::path& out_dir) {
    return "out_dir = \"" + out_dir.string() +
           "\"\nmenu_bar = false\nautostart = false\n"
           "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\nauto_level = false\n"
           "loudness = false\n";
}

class App : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        fs::create_directories(tmp.path() / "config");
        vd_test::write_file(tmp.path() / "config" / "config.toml", settings(library()));
    }

    fs::path library() const { return tmp.path() / "library"; }

    std::vector<std::string> env() const {
        return {"VIRODADA_CONFIG_DIR=" + (tmp.path() / "config").string(), "HOME=" + tmp.path().string(),
                "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(), "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR",
                // Mesa's GL driver is unloaded at exit before the leak checker
                // runs; what it kept then shows as leaks of an unmapped module.
                "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
    }

    std::unique_ptr<vd_test::Child> start(const std::string& name) {
        fs::create_directories(tmp.path() / name);
        return std::make_unique<vd_test::Child>(kVirodada, std::vector<std::string>{}, env(), tmp.path() / name);
    }

    static bool panel_shown() {
        auto out = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Virodada$"});
        return out && !out->empty();
    }
    static bool bar_shown() {
        auto out = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Virodada recording$"});
        return out && !out->empty();
    }
    static void keys(const char* chord) { ASSERT_TRUE(vd_test::Desktop::xdotool({"key", chord})) << chord; }

    // The panel is up and the shortcuts registered (the panel appears after
    // the creator has registered them).
    void wait_ready() { ASSERT_TRUE(vd_test::wait_until(panel_shown, 60s)) << "no visible Virodada window"; }

    // The record shortcut, the countdown, then the recording: the panel
    // leaves the screen after the countdown and the recording bar shows
    // once the take records. When it was seen.
    Clock::time_point record() {
        keys("ctrl+shift+r");
        EXPECT_TRUE(vd_test::wait_until([] { return !panel_shown() && bar_shown(); }, 60s))
            << "the take did not start recording";
        return Clock::now();
    }

    // Holds the take as it is for `d`.
    static void hold(Clock::duration d) {
        const auto until = Clock::now() + d;
        vd_test::wait_until([&] { return Clock::now() >= until; }, std::chrono::duration_cast<std::chrono::milliseconds>(d) + 1s);
    }

    std::optional<fs::path> saved_video() const { return vd_test::saved_video(library()); }

    // The index of a saved take says what its file holds. A take whose
    // capture stopped before it was asked to end is "cut short".
    static void expect_complete(const fs::path& video, bool or_cut_short = false) {
        namespace layout = virodada::recordings::layout;
        auto index = layout::read_index(video.parent_path());
        ASSERT_TRUE(index) << index.error().to_string();
        if (!or_cut_short || index->state != layout::kStateCutShort) {
            EXPECT_EQ(index->state, layout::kStateComplete);
        }
        ASSERT_TRUE(index->duration_ms);
        EXPECT_NEAR(double(*index->duration_ms) / 1000.0, vd_cli_test::container_duration(video), 0.1);
    }

    // Stops the take with its shortcut; the saved take is complete and its
    // index is read.
    void stop_and_read(fs::path& video, virodada::recordings::layout::Index& index) const {
        keys("ctrl+shift+s");
        ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && panel_shown(); }, 90s)) << "no saved take";
        video = *saved_video();
        expect_complete(video);
        auto read = virodada::recordings::layout::read_index(video.parent_path());
        ASSERT_TRUE(read) << read.error().to_string();
        index = *read;
    }

    // A take stopped from outside (a signal, the X server's end) is saved
    // whole: it decodes, its index says what it holds, and it keeps what
    // was recorded before the stop. How soon a busy machine shows the take
    // as recording and acts on the stop is not ours to know; the take
    // cannot start before its shortcut nor outlast the program, though.
    void expect_saved_whole(const std::string& log, Clock::time_point pressed, Clock::time_point recording,
                            Clock::time_point stopped, Clock::time_point exited, bool or_cut_short = false) const {
        SCOPED_TRACE(log);
        const auto video = saved_video();
        ASSERT_TRUE(video);
        EXPECT_EQ(vd_cli_test::decode_error(*video), std::nullopt);
        expect_complete(*video, or_cut_short);
        const double duration = vd_cli_test::container_duration(*video);
        EXPECT_GT(duration, std::chrono::duration<double>(stopped - recording).count() - 1.2);
        EXPECT_LT(duration, std::chrono::duration<double>(exited - pressed).count());
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 640, .height = 400}};
    vd_test::TempDir tmp;
};

TEST_F(App, RecordsPausesAndSavesATakeThroughTheShortcuts) {
    auto app = start("first");
    wait_ready();

    const auto recording = record();
    hold(2s);
    keys("ctrl+shift+p");
    const auto paused = Clock::now();
    hold(6s);
    keys("ctrl+shift+p");
    const auto resumed = Clock::now();
    hold(2s);
    keys("ctrl+shift+s");
    const auto stopped = Clock::now();

    // Saved: the panel comes back and the bundle is complete.
    ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && panel_shown(); }, 90s)) << "no saved take";
    const auto video = *saved_video();
    EXPECT_EQ(vd_cli_test::decode_error(video), std::nullopt);
    const double expected = std::chrono::duration<double>((paused - recording) + (stopped - resumed)).count();
    const double got = vd_cli_test::container_duration(video);
    // Nothing recorded is lost, and the pause is left out: the file is well
    // short of the take's wall time. How late a busy machine acts on each
    // key is not ours to know (a heavily loaded one was seen acting on the
    // pause over 2 s later than on the resume), so the pause is long enough
    // that 1.5 s of it must be missing whatever the delays.
    const double wall = std::chrono::duration<double>(stopped - recording).count();
    EXPECT_GT(got, expected - 1.2) << "wall " << wall;
    EXPECT_LT(got, wall - 1.5) << "expected " << expected;

    // A second start shows the first one's panel and ends at once.
    auto second = start("second");
    auto outcome = second->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(vd_test::wait_until([&] { return !fs::exists(tmp.path() / "config" / "virodada.show"); }, 20s))
        << "the running instance did not take the show request";

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// Paused and resumed twice with its shortcut, the take keeps the
// microphone from each resume on: a tone played into it without a break
// leaves no silence in the saved take, and no gap is said.
TEST_F(App, EveryResumeThroughTheShortcutKeepsTheMicrophone) {
    vd_cli_test::Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    auto app = start("paused");
    wait_ready();
    record();
    for (auto paused : {1500ms, 1000ms}) {
        hold(1500ms);
        keys("ctrl+shift+p");
        hold(paused);
        keys("ctrl+shift+p");
    }
    hold(1500ms);
    fs::path video;
    virodada::recordings::layout::Index index;
    ASSERT_NO_FATAL_FAILURE(stop_and_read(video, index));
    EXPECT_FALSE(index.sound_gaps.microphone_ms);
    auto quiet = vd_cli_test::silences(video, 0, 0.15);
    ASSERT_TRUE(quiet) << "the take's sound cannot be decoded";
    for (const auto& [from, until] : *quiet) {
        ADD_FAILURE() << "silent from " << from << " to " << until << " s of "
                      << vd_cli_test::container_duration(video) << " s";
    }
    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// With the default voice effects and the loudness pass, a steady tone into
// the microphone (peak 0.125, a quiet one) is at the level it keeps from the
// take's first picture on: no 50 ms more than 3 dB above it, and no sample
// over full scale, the loudness pass's gain included.
TEST_F(App, WithTheDefaultEffectsATakeStartsAtTheLevelItKeepsAndNeverClips) {
    vd_test::write_file(tmp.path() / "config" / "config.toml",
                        "out_dir = \"" + library().string() + "\"\nmenu_bar = false\nautostart = false\n");
    vd_cli_test::Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    auto app = start("effects");
    wait_ready();
    record();
    hold(4s);
    fs::path video;
    virodada::recordings::layout::Index index;
    ASSERT_NO_FATAL_FAILURE(stop_and_read(video, index));
    // The quiet take is turned up by the loudness pass, which says so.
    const fs::path log = tmp.path() / "effects" / "stderr";
    ASSERT_TRUE(vd_test::wait_until(
        [&] { return vd_test::read_file(log).find("virodada: loudness ") != std::string::npos; }, 60s))
        << vd_test::read_file(log);
    const std::vector<float> sound = vd_cli_test::sound_of(video, 0);
    ASSERT_GT(sound.size(), size_t(3 * 48000)) << "the take's sound cannot be decoded";
    const size_t end = sound.size() - 24000;
    const double steady = vd_test::level(sound, end - 48000, 48000);
    ASSERT_GT(steady, 0.005) << "the tone is not in the take";
    const vd_test::Burst most = vd_test::loudest_50ms(sound, 0, end, 48000, steady);
    EXPECT_LE(most.db, 3.0) << "50 ms from " << double(most.at) / 48000 << " s";
    float peak = 0;
    for (float x : sound) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 1.0f) << "over full scale";
    RecordProperty("start_db", std::to_string(most.db));
    RecordProperty("peak", std::to_string(peak));
    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// A sound server that dies mid-take and is started again on the same
// socket costs the take only the sound of the time it was away: the take
// says so as it happens, records the microphone again once the server is
// back, and is saved whole with the gap in its index.
TEST_F(App, ASoundServerThatDiesMidTakeCostsOnlyItsGap) {
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok() && server.pid() > 0);
    std::optional<vd_cli_test::Tone> tone(std::in_place, std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    auto app = start("restarted");
    wait_ready();
    record();
    hold(1500ms);
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    tone.reset();  // its player went with the server
    const fs::path log = tmp.path() / "restarted" / "stderr";
    auto said = [&](const std::string& text) {
        return vd_test::wait_until([&] { return vd_test::read_file(log).find(text) != std::string::npos; }, 20s);
    };
    ASSERT_TRUE(said("virodada: The sound server went away at ")) << vd_test::read_file(log);
    hold(1s);
    ASSERT_TRUE(server.restart());
    tone.emplace(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    ASSERT_TRUE(said("virodada: The sound server is back: the microphone records again from "))
        << vd_test::read_file(log);
    hold(1500ms);
    fs::path video;
    virodada::recordings::layout::Index index;
    ASSERT_NO_FATAL_FAILURE(stop_and_read(video, index));
    ASSERT_TRUE(index.sound_gaps.microphone_ms);
    EXPECT_GT(*index.sound_gaps.microphone_ms, 1000u);
    // The tone played once the server was back is in the take to its end.
    auto last = vd_cli_test::last_sound(video, 0);
    ASSERT_TRUE(last) << "the tone is not in the take";
    EXPECT_GT(*last, vd_cli_test::container_duration(video) - 0.5);
    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// The system's terminate request and Ctrl-C in the terminal that started
// the application both save the take before the program ends.
class AppStop : public App, public ::testing::WithParamInterface<int> {};

TEST_P(AppStop, DuringATakeSavesTheTake) {
    auto app = start("first");
    wait_ready();
    const auto pressed = Clock::now();
    const auto recording = record();
    hold(2s);
    ::kill(app->pid(), GetParam());
    const auto asked = Clock::now();
    auto ended = app->wait();
    const auto exited = Clock::now();
    EXPECT_EQ(ended.status, 0) << ended.err;
    expect_saved_whole(ended.err, pressed, recording, asked, exited);
}

INSTANTIATE_TEST_SUITE_P(Signals, AppStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The X server goes away under a take (a logout that ends it before any
// signal arrives): the take is stopped and saved as quitting would, and
// only then does the program end.
TEST_F(App, AnXServerThatGoesAwaySavesTheTakeFirst) {
    auto app = start("first");
    wait_ready();
    const auto pressed = Clock::now();
    const auto recording = record();
    hold(2s);
    ::kill(desk.server_pid(), SIGKILL);
    const auto killed = Clock::now();
    auto ended = app->wait();
    const auto exited = Clock::now();
    EXPECT_EQ(ended.status, 1) << ended.err;
    EXPECT_NE(ended.err.find("virodada: the connection to the X server was lost"), std::string::npos) << ended.err;
    // Whether the capture saw its display go before the stop came is the
    // machine's timing.
    expect_saved_whole(ended.err, pressed, recording, killed, exited, true);
}

}  // namespace

namespace {

// The recording HUD's window on screen: its id and top-left corner.
struct HudWindow {
    std::string id;
    int x = 0, y = 0;
};

std::optional<HudWindow> hud_window() {
    auto ids = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Virodada recording$"});
    if (!ids || ids->empty()) return std::nullopt;
    HudWindow w{ids->substr(0, ids->find('\n'))};
    auto geometry = vd_test::run_tool({"xdotool", "getwindowgeometry", "--shell", w.id});
    if (!geometry) return std::nullopt;
    auto value = [&](const std::string& key) {
        auto at = geometry->find(key + "=");
        return at == std::string::npos ? 0 : std::stoi(geometry->substr(at + key.size() + 1));
    };
    w.x = value("X");
    w.y = value("Y");
    return w;
}

// The settings file's identity: a save replaces it with a new file.
std::optional<std::pair<ino_t, std::string>> settings_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_ino, vd_test::read_file(p)};
}

// A FIFO in place of the settings file would hold the start before any
// window, and with it the one-instance lock, for ever, so that every later
// start only left a show request. It is refused by its kind before the
// lock: a second start is refused the same way, and once a settings file
// is there a start runs.
TEST_F(App, ASettingsFileThatIsAFifoIsRefusedBeforeTheLock) {
    const fs::path file = tmp.path() / "config" / "config.toml";
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (const char* run : {"refused", "refused again"}) {
        SCOPED_TRACE(run);
        const auto began = Clock::now();
        auto refused = start(run)->wait();
        // At once: a sanitizer build's start on a busy machine, no more.
        EXPECT_LT(Clock::now() - began, 10s);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("Error: " + file.string() + " is a FIFO, not a settings file"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(tmp.path() / "config" / "virodada.show"));
    }
    fs::remove(file);
    vd_test::write_file(file, settings(library()));
    auto app = start("later");
    wait_ready();
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait().status, 0);
}

// The application's standard error on a terminal that then goes away (its
// window closed): every line after that fails (EIO) and is lost, never the
// take. On the session's own terminal the hang-up sends SIGHUP, which
// quits; on another the hang-up comes alone, and here the X server's end
// then stops the take, with nowhere left to write its lines.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        if (const char* name = ::ptsname(master_)) name_ = name;
        // What the program writes is read away, so that it never waits on a
        // full terminal.
        reader_ = std::thread([this] {
            char buf[4096];
            while (!closing_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard lock(mu_);
                seen_.append(buf, size_t(n));
            }
        });
    }
    ~Terminal() { hang_up(); }
    bool ok() const { return !name_.empty(); }
    const std::string& device() const { return name_; }
    // Its master end goes, as when the terminal's window closes.
    void hang_up() {
        closing_ = true;
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    std::string seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    int master_ = -1;
    std::string name_;
    std::atomic<bool> closing_{false};
    mutable std::mutex mu_;
    std::string seen_;
    std::thread reader_;
};

class AppOnATerminal : public App, public ::testing::WithParamInterface<bool> {};

TEST_P(AppOnATerminal, ThatGoesAwayLosesLinesButNeverTheTakeOrTheSettings) {
    const bool the_sessions = GetParam();
    Terminal term;
    ASSERT_TRUE(term.ok());
    fs::create_directories(tmp.path() / "first");
    // Its input and error on the terminal; on the session's terminal
    // (setsid's new session takes it as its controlling one) as a shell
    // started from it runs the program.
    std::vector<std::string> argv = {kVirodada.string()};
    if (the_sessions) argv.insert(argv.begin(), {"setsid", "--wait", "--ctty"});
    auto started = virodada::sys::Child::start(
        argv, {.in = virodada::sys::Stdio::file(term.device()),
               .out = virodada::sys::Stdio::file(tmp.path() / "first" / "stdout"),
               .err = virodada::sys::Stdio::file(term.device()),
               .env = vd_test::env_changes(env())});
    ASSERT_TRUE(started) << started.error().to_string();
    virodada::sys::Child app = std::move(*started);
    wait_ready();
    const auto pressed = Clock::now();
    const auto recording = record();
    hold(2s);
    const std::string before = term.seen();
    term.hang_up();
    auto stopped = Clock::now();
    if (!the_sessions) {
        // The hang-up alone ends nothing: the take records on.
        hold(1s);
        ::kill(desk.server_pid(), SIGKILL);
        stopped = Clock::now();
    }
    auto ended = app.wait();
    const auto exited = Clock::now();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->shell_code(), the_sessions ? 0 : 1) << before;
    // With the X server gone, whether the capture saw its display go before
    // the stop came is the machine's timing, as in the test above.
    expect_saved_whole(before, pressed, recording, stopped, exited, !the_sessions);
    const auto video = saved_video();
    ASSERT_TRUE(video);
    // The settings were written on the way out: they name the saved take.
    EXPECT_NE(vd_test::read_file(tmp.path() / "config" / "config.toml").find(video->string()), std::string::npos)
        << vd_test::read_file(tmp.path() / "config" / "config.toml");
}

INSTANTIATE_TEST_SUITE_P(Hangups, AppOnATerminal, ::testing::Values(true, false), [](const auto& info) {
    return info.param ? "TheSessionsTerminalSendsSighup" : "AnotherTerminalThenTheXServerGoes";
});

}  // namespace

TEST_F(App, TheHudShowsDuringATakeAndADragIsSavedWhenItEnds) {
    auto app = start("first");
    wait_ready();
    record();
    std::optional<HudWindow> hud;
    ASSERT_TRUE(vd_test::wait_until([&] { return (hud = hud_window()).has_value(); }, 30s)) << "no HUD during the take";
    const fs::path config = tmp.path() / "config" / "config.toml";
    // Its first place is the default one, which is no choice of the user's:
    // it is not saved.
    const auto before = settings_file(config);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->second.find("hud_x"), std::string::npos) << before->second;

    // Placed at the top of the display, 18 points below its edge.
    EXPECT_EQ(hud->y, 18);
    EXPECT_GE(hud->x, 12);
    EXPECT_LE(hud->x + 560, 640);

    // Drag it by its handle (left end, 12 + 7 across, 8 + 14 down), a step
    // at a time; the file stays as it was until the button is let go.
    const int hx = hud->x + 19, hy = hud->y + 22;
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", std::to_string(hx), std::to_string(hy)}));
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mousedown", "1"}));
    // The press reaches the window's own event queue before the motion.
    hold(200ms);
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(vd_test::Desktop::xdotool({"mousemove", std::to_string(hx + 10 * step), std::to_string(hy + 8 * step)}));
        std::optional<HudWindow> now;
        ASSERT_TRUE(vd_test::wait_until([&] {
            now = hud_window();
            return now && now->x == hud->x + 10 * step && now->y == hud->y + 8 * step;
        }, 20s)) << "the HUD did not follow the pointer at step " << step << ": at "
                 << (now ? std::to_string(now->x) + "," + std::to_string(now->y) : "nowhere");
        // Nothing to wait for but frames: the HUD repaints every 33 ms, so a
        // save per frame would show within this.
        hold(150ms);
        EXPECT_EQ(settings_file(config), before) << "saved during the drag, at step " << step;
    }
    ASSERT_TRUE(vd_test::Desktop::xdotool({"mouseup", "1"}));
    ASSERT_TRUE(vd_test::wait_until([&] { return settings_file(config) != before; }, 20s)) << "the drag was not saved";
    const auto after = settings_file(config);
    auto number = [&](const std::string& key) {
        auto at = after->second.find(key + " = ");
        return at == std::string::npos ? -1.0 : std::stod(after->second.substr(at + key.size() + 3));
    };
    // Where it was let go, in screen points from the primary monitor's
    // corner, which is the root's.
    auto final_place = hud_window();
    ASSERT_TRUE(final_place);
    EXPECT_EQ(final_place->x, hud->x + 40);
    EXPECT_EQ(final_place->y, hud->y + 32);
    EXPECT_EQ(number("hud_x"), final_place->x) << after->second;
    EXPECT_EQ(number("hud_y"), final_place->y) << after->second;
    hold(300ms);
    EXPECT_EQ(settings_file(config), after) << "saved again after the drag";

    // Stopped: the HUD goes with the take.
    keys("ctrl+shift+s");
    ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && panel_shown(); }, 90s)) << "no saved take";
    EXPECT_TRUE(vd_test::wait_until([] { return !hud_window(); }, 20s)) << "the HUD stayed after the take";
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait().status, 0);
}

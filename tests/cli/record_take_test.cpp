// Real takes of `virodada record` on the test X server and sound server,
// each checked by what its bundle and its MPEG-4 file hold.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/lines.hpp"
#include "base/sys/child.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/file_age.hpp"
#include "testing/wait.hpp"
#include "cli/media.hpp"
#include "xtest/commands.hpp"
#include "xtest/fresh_pulse.hpp"
#include "xtest/signal_analysis.hpp"
#include "xtest/test_monitors.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "app/library/state.hpp"

namespace vd_cli_test {

using vd_test::Child;
using vd_test::Outcome;
namespace fs = std::filesystem;
inline const std::filesystem::path kVirodada = std::filesystem::path(VD_BUILD_DIR) / "src/main/virodada";
namespace {

using namespace std::chrono_literals;
namespace layout = virodada::recordings::layout;

// Room for the bundle's folders and index and a few seconds of a take of
// the test screen, which is mostly still.
constexpr int kSmallDisk = 32 * 1024;
// Room for the bundle and the file's header, and not for its first fragment.
constexpr int kNoFragmentDisk = 12 * 1024;

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

struct Take {
    Outcome outcome;
    fs::path video;
};

class RecordTake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!env_or_null("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (!env_or_null("PULSE_SERVER") || !env_or_null("VIRODADA_TEST_SINK")) {
            GTEST_SKIP() << "needs the test sound server: run under scripts/test (PULSE_SERVER is unset)";
        }
        settings("");
    }

    void settings(const std::string& extra) {
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + (tmp / "lib").string() + "\"\n" + extra);
    }

    std::vector<std::string> env() const {
        return {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME", "VIRODADA_DIAG_DIR"};
    }

    Take record(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        args.insert(args.begin(), "record");
        auto vars = env();
        vars.insert(vars.end(), extra_env.begin(), extra_env.end());
        return taken(Child(kVirodada, args, vars, tmp.path()).wait());
    }

    static Take taken(Outcome outcome) {
        Take t;
        t.outcome = std::move(outcome);
        std::smatch m;
        static const std::regex wrote("virodada: wrote (.*) encoder=");
        if (std::regex_search(t.outcome.err, m, wrote)) t.video = m[1].str();
        return t;
    }

    // A finished take: status 0, the sanitizer build too.
    void expect_saved(const Take& t) {
        ASSERT_FALSE(t.video.empty()) << t.outcome.err;
        EXPECT_EQ(t.outcome.status, 0) << t.outcome.err;
        auto index = layout::read_index(t.video.parent_path());
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(index->state, layout::kStateComplete);
        ASSERT_TRUE(index->duration_ms);
        // The index holds the file's own duration.
        EXPECT_NEAR(double(*index->duration_ms) / 1000.0, container_duration(t.video), 0.1);
        EXPECT_TRUE(fs::exists(t.video.parent_path() / ".virodada" / "metadata" / "video.presentation.json"));
    }

    Take take_changed_midway(const fs::path& dir, const std::function<fs::path(const fs::path& bundle)>& change);

    vd_test::TempDir tmp;
};

using vd_test::TestMonitors;

// Two monitors side by side.
TestMonitors split_screen() {
    return TestMonitors({{"vd-test-left", "640/169x720/190+0+0"}, {"vd-test-right", "640/169x720/190+640+0"}});
}

// A sixteenth of the screen. Takes whose checks are about tracks and sound, not
// pixels, record it, so that the sanitizer build's encoders keep up with
// 30 frames a second without depending on spare CPU.
TestMonitors small_screen() {
    return TestMonitors(std::vector<std::pair<std::string, std::string>>{{"vd-test-small", "320/85x180/48+0+0"}});
}

TEST_F(RecordTake, PlainTakeHoldsTheScreenAndWhatTheSpeakersPlay) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    Take t = record({"--secs", "3", "--system-audio"});
    expect_saved(t);
    EXPECT_NE(t.outcome.err.find("audio=mic+system "), std::string::npos) << t.outcome.err;
    // What it records is said in words, not as a program's structure.
    EXPECT_NE(t.outcome.err.find("virodada: the take records Full display at 320x180\n"), std::string::npos)
        << t.outcome.err;
    EXPECT_EQ(t.outcome.err.find(" { "), std::string::npos) << t.outcome.err;
    auto ts = tracks(t.video);
    ASSERT_EQ(count(ts, "video"), 1u);
    ASSERT_EQ(count(ts, "audio"), 1u);
    EXPECT_NEAR(container_duration(t.video), 3.0, 0.6);
    // The tone on the speakers is in the file.
    auto loudest = max_volume(t.video, 0);
    ASSERT_TRUE(loudest);
    EXPECT_GT(*loudest, -30.0) << "the tone was not heard";
    EXPECT_TRUE(t.video.string().starts_with((tmp / "Videos" / "Recordings").string())) << t.video;
}

TEST_F(RecordTake, WithEverySourceOffTheSoundIsSilent) {
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    Take t = record({"--secs", "2", "--no-mic"});
    expect_saved(t);
    EXPECT_NE(t.outcome.err.find("audio=none "), std::string::npos) << t.outcome.err;
    auto ts = tracks(t.video);
    EXPECT_EQ(count(ts, "video"), 1u);
    for (int i = 0; i < int(count(ts, "audio")); ++i) {
        auto loudest = max_volume(t.video, i);
        ASSERT_TRUE(loudest);
        EXPECT_LT(*loudest, -80.0) << "audio track " << i;
    }
}

// The sound starts with the picture: a tone that plays without a break is in
// the file from the first picture on, take after take. The test sound server
// is fresh, so its sinks render ahead as they do for ordinary players, and a
// recording stream opened only at the start would get nothing for up to two
// seconds.
struct SoundStartCase {
    const char* name;
    const char* sink;  // the variable naming where the tone plays
    std::vector<std::string> args;
    const char* effects;
    // The tone reaches the file as it was played, sample after sample.
    bool unchanged = false;
};

void PrintTo(const SoundStartCase& c, std::ostream* os) { *os << c.name; }

class TheSoundStartsWithThePicture : public RecordTake, public ::testing::WithParamInterface<SoundStartCase> {};

TEST_P(TheSoundStartsWithThePicture, InEveryTake) {
    const SoundStartCase& c = GetParam();
    settings(std::string("[audio_effects]\nloudness = false\n") + c.effects);
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path tone = tmp / "tone.wav";
    ASSERT_TRUE(make_sound(tone, {"synth", "60", "sine", "440", "vol", "0.5"}));
    Played playing(std::getenv(c.sink), tone);
    ASSERT_TRUE(playing.ok());
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(fmt::format("take {}", n));
        Take t = record(c.args);
        expect_saved(t);
        auto heard = first_sound(t.video, 0);
        ASSERT_TRUE(heard) << "the tone is not in the take";
        EXPECT_LE(*heard, 0.1) << "the tone begins " << *heard << " s after the first picture";
        if (c.unchanged) {
            auto sound = sound_of(t.video, 0);
            auto loud = vd_test::loud_part(sound, 48000, 0.05);
            EXPECT_GT(loud.end - loud.begin, 48000u);
            EXPECT_EQ(vd_test::slips(sound, loud.begin, loud.end), 0u) << "the tone slips (a sample inserted or dropped)";
        }
    }
}

const char* const kNoVoiceEffects = "noise_reduction = false\nvoice_isolation = false\nauto_level = false\n";

INSTANTIATE_TEST_SUITE_P(
    Sources, TheSoundStartsWithThePicture,
    ::testing::Values(SoundStartCase{"Microphone", "VIRODADA_TEST_VOICE_SINK", {"--secs", "2"}, ""},
                      SoundStartCase{"MicrophoneWithoutVoiceEffects", "VIRODADA_TEST_VOICE_SINK", {"--secs", "2"},
                                     kNoVoiceEffects, true},
                      SoundStartCase{"SystemAudioAlone", "VIRODADA_TEST_SINK",
                                     {"--secs", "2", "--no-mic", "--system-audio"}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A beep just after the take's first picture (the start says what it
// records a moment before its first picture) is in the file.
TEST_F(RecordTake, ABeepJustAfterTheFirstPictureIsInTheFile) {
    settings("[audio_effects]\nloudness = false\n");
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path beep = tmp / "beep.wav";
    ASSERT_TRUE(make_sound(beep, {"synth", "0.2", "sine", "1000", "vol", "0.5", "pad", "0.1", "0"}));
    Child take(kVirodada, {"record", "--secs", "2"}, env(), tmp.path());
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            return vd_test::read_file(tmp / "stderr").find("virodada: the take records ") != std::string::npos;
        },
        30s))
        << vd_test::read_file(tmp / "stderr");
    Played played(std::getenv("VIRODADA_TEST_VOICE_SINK"), beep);
    Take t = taken(take.wait());
    expect_saved(t);
    auto heard = first_sound(t.video, 0);
    ASSERT_TRUE(heard) << "the beep is not in the take";
    EXPECT_LT(*heard, 1.0);
    auto loudest = max_volume(t.video, 0);
    ASSERT_TRUE(loudest);
    EXPECT_GT(*loudest, -20.0) << "what is heard is not the beep";
}

// With diagnostics on, the report says the take came from the command line
// and holds the camera effects of the user's settings with the effects'
// state of a fresh start.
TEST_F(RecordTake, DiagnosticsNameTheCommandAndTheCameraSettings) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("\n[camera_effects]\nauto_frame = false\nauto_light = true\ndetail = false\nbackground_blur = true\n");
    const fs::path diag = tmp / "diag";
    Take t = record({"--secs", "1", "--no-mic"}, {"VIRODADA_DIAG_DIR=" + diag.string()});
    expect_saved(t);
    EXPECT_NE(t.outcome.err.find("virodada: diagnostics " + diag.string()), std::string::npos) << t.outcome.err;
    const std::string report = vd_test::read_file(diag / "diag.json");
    ASSERT_FALSE(report.empty()) << t.outcome.err;
    const auto doc = nlohmann::json::parse(report);
    auto fact = [&](const std::string& key) {
        for (const auto& f : doc.at("facts"))
            if (f.at("key") == key) return f.at("value");
        return nlohmann::json();
    };
    EXPECT_EQ(fact("session.kind"), "cli");
    EXPECT_EQ(fact("camera.effects"),
              nlohmann::json({{"auto_frame", false}, {"auto_light", true}, {"detail", false}, {"background_blur", true}}));
    EXPECT_EQ(fact("camera.bypass"), nlohmann::json({{"disabled", false}, {"reason", ""}, {"over_budget", false}}));
    EXPECT_EQ(fact("session.outcome"), "saved");
}

// A settings file that cannot be used is said before the take, which then
// runs on the default settings: one that cannot be parsed, and a FIFO in
// its place, whose open would wait for a writer for ever. (The reader's
// other refusals, a file far larger than any settings file among them,
// are the settings tests'.)
TEST_F(RecordTake, ASettingsFileThatCannotBeUsedIsSaidAndTheTakeRunsOnDefaults) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path file = tmp / "config" / "config.toml";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const Case cases[] = {
        {"unparsable", [&] { settings("[audio_effects\nnoise_reduction = = false\n"); }, ""},
        {"a FIFO",
         [&] {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         file.string() + " is a FIFO, not a settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto started = std::chrono::steady_clock::now();
        Take t = record({"--secs", "1", "--no-mic"});
        expect_saved(t);
        const std::string line = "virodada: settings file " + file.string() +
                                 " could not be read, so this take runs on the default settings: " + c.why;
        EXPECT_NE(t.outcome.err.find(line), std::string::npos) << t.outcome.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        fs::remove(file);
    }
}

// Without a microphone the sound server's default input is the monitor of
// an output. That is no microphone: the take skips it, says so, and its
// summary names only what it recorded.
TEST_F(RecordTake, AMonitorAsTheDefaultInputIsNoMicrophone) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const std::string speakers = std::getenv("VIRODADA_TEST_SINK");
    ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "set-default-source", speakers + ".monitor"}));
    struct Case {
        std::vector<std::string> args;
        const char* audio;
    } cases[] = {
        {{"--secs", "2", "--system-audio"}, "audio=system "},
        {{"--secs", "2"}, "audio=none "},
    };
    Tone tone(speakers, 440);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio);
        Take t = record(c.args);
        expect_saved(t);
        EXPECT_NE(t.outcome.err.find(c.audio), std::string::npos) << t.outcome.err;
        EXPECT_NE(t.outcome.err.find("virodada: microphone skipped: "), std::string::npos) << t.outcome.err;
        // The system audio the start kept has its sound from the first picture on.
        if (std::string(c.audio) == "audio=system ") {
            auto heard = first_sound(t.video, 0);
            ASSERT_TRUE(heard) << "the tone is not in the take";
            EXPECT_LE(*heard, 0.1) << "the tone begins " << *heard << " s after the first picture";
        }
    }
}

TEST_F(RecordTake, EditableTakeKeepsTheCleanScreenAndSeparateSources) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("\n[features]\npersona = true\n");
    Tone speakers(std::getenv("VIRODADA_TEST_SINK"), 440);
    Take t = record({"--secs", "2", "--system-audio"});
    expect_saved(t);
    auto ts = tracks(t.video);
    ASSERT_EQ(count(ts, "video"), 2u) << t.outcome.err;
    ASSERT_EQ(count(ts, "audio"), 3u);
    // Only the composed screen and the mixed sound play by default.
    EXPECT_TRUE(ts[0].enabled);
    EXPECT_FALSE(ts[1].enabled);
}

// The pause and resume lines state the span the file leaves out: beeps
// every 0.2 s are played through the take, and across the cut they step by
// the cut's length (modulo 0.2 s). The player asks for a short buffer: with
// the server's default of 2 s, the null sink plays about 0.2 % slow from
// some 2 s after a low-latency recording of its monitor begins (as parec and
// a player fed from a pipe show too), the take's clock follows it, and one
// period across the cut is no longer the beeps' on the host clock.
TEST_F(RecordTake, APauseIsClosedUpInTheFile) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path beeps = tmp / "beeps.wav";
    ASSERT_TRUE(make_sound(beeps, {"synth", "30", "sine", "1000", "synth", "30", "square", "amod", "5", "vol", "0.5"}));
    Played playing(std::getenv("VIRODADA_TEST_SINK"), beeps, 200);
    ASSERT_TRUE(playing.ok());
    const auto began = std::chrono::steady_clock::now();
    Take t = record({"--secs", "4", "--no-mic", "--system-audio", "--pause-from", "1", "--pause-until", "2.5"});
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    expect_saved(t);
    // The times the pause and the resume took effect, as the take says; on a
    // busy machine they come late, so the checks are built on them.
    std::smatch m;
    static const std::regex paused("virodada: scheduled pause at=(\\d+\\.\\d+)");
    static const std::regex resumed("virodada: scheduled resume at=(\\d+\\.\\d+)");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, paused)) << t.outcome.err;
    const double pause_at = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, resumed)) << t.outcome.err;
    const double resume_at = std::stod(m[1]);
    EXPECT_GE(pause_at, 1.0);
    EXPECT_GE(resume_at, 2.5);
    const double gap = resume_at - pause_at;
    // The take stops no earlier than 4 s, so all after the resume is there;
    // it cannot hold more than the process lived, less the pause.
    const double duration = container_duration(t.video);
    EXPECT_GE(duration, 4.0 - resume_at - 0.3) << t.outcome.err;
    EXPECT_LE(duration, ran - gap) << t.outcome.err;
    // Closed up: no stretch of the paused length is missing between frames.
    EXPECT_LT(largest_frame_gap(t.video), gap - 0.5) << "the pause left a hole in the video";
    auto ts = tracks(t.video);
    ASSERT_EQ(count(ts, "audio"), 1u);
    for (const auto& track : ts) EXPECT_NEAR(track.duration, container_duration(t.video), 0.3) << track.type;

    // Each beep before the cut against each after it, well away from it:
    // their step, less the stated span, is a whole number of the beeps'
    // period in the file (0.2 s, as far as the sound's clock keeps time).
    const std::vector<double> onsets = beep_onsets(t.video, 0);
    std::vector<double> before, after, periods;
    for (double o : onsets) {
        if (o > 0.2 && o < pause_at - 0.1) before.push_back(o);
        if (o > pause_at + 0.3) after.push_back(o);
    }
    for (const auto* side : {&before, &after})
        for (size_t i = 1; i < side->size(); ++i) periods.push_back((*side)[i] - (*side)[i - 1]);
    ASSERT_FALSE(before.empty() || after.empty() || periods.empty()) << onsets.size() << " beeps in the take";
    std::sort(periods.begin(), periods.end());
    const double period = periods[periods.size() / 2];
    ASSERT_NEAR(period, 0.2, 0.002);
    std::vector<double> off;
    for (double b : before)
        for (double a : after) off.push_back(std::remainder(b - a - gap, period));
    std::sort(off.begin(), off.end());
    EXPECT_NEAR(off[off.size() / 2], 0.0, 0.003) << "the lines state a span that is not what the file leaves out\n"
                                                 << t.outcome.err;
}

// A pause cuts only the paused span: the microphone, with a tone played into
// it without a break, is heard from the resume on, as before the pause, so
// the saved take has no silence anywhere and says no gap.
TEST_F(RecordTake, APauseKeepsTheMicrophoneFromTheResumeOn) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    struct Case {
        const char* from;
        const char* until;
    };
    for (const Case& c : {Case{"1", "3.5"}, Case{"2.5", "4"}}) {
        SCOPED_TRACE(std::string("paused from ") + c.from + " until " + c.until);
        Take t = record({"--secs", "6", "--pause-from", c.from, "--pause-until", c.until});
        expect_saved(t);
        EXPECT_NE(t.outcome.err.find("virodada: scheduled resume at="), std::string::npos) << t.outcome.err;
        EXPECT_EQ(t.outcome.err.find("sound_gaps="), std::string::npos) << t.outcome.err;
        // The sound runs with the pictures to the end, as in a take without a pause.
        for (const auto& track : tracks(t.video))
            EXPECT_NEAR(track.duration, container_duration(t.video), 0.3) << track.type;
        auto quiet = silences(t.video, 0, 0.15);
        ASSERT_TRUE(quiet) << "the take's sound cannot be decoded";
        for (const auto& [from, until] : *quiet) {
            ADD_FAILURE() << "silent from " << from << " to " << until << " s of "
                          << container_duration(t.video) << " s\n" << t.outcome.err;
        }
    }
}

TEST_F(RecordTake, ScheduledSwitchesMoveBetweenDisplays) {
    TestMonitors split = split_screen();
    ASSERT_TRUE(split.ok());
    Take t = record({"--secs", "3", "--no-mic", "--switch", "prev@2", "--switch", "next@1"});
    expect_saved(t);
    std::smatch m;
    const std::string& err = t.outcome.err;
    static const std::regex first("virodada: x11 display=(\\d+)");
    static const std::regex switched("virodada: scheduled switch display=(\\d+) at=(\\d\\.\\d{3})");
    ASSERT_TRUE(std::regex_search(err, m, first)) << err;
    const std::string start_id = m[1];
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), switched); it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1]);
    }
    ASSERT_EQ(ids.size(), 2u) << err;
    EXPECT_NE(ids[0], start_id);  // next, applied first at 1 s
    EXPECT_EQ(ids[1], start_id);  // prev, back again at 2 s
    EXPECT_EQ(count(tracks(t.video), "video"), 1u);
}

// The writer composes the bubble itself in an editable take, whose clean
// screen track leaves it out.
TEST_F(RecordTake, SyntheticBubbleIsComposedOntoTheScreen) {
    settings("\n[features]\npersona = true\n\n[[machines]]\nname = \"studio\"\nssh = \"me@studio\"\n");
    Take t = record({"--secs", "3", "--no-mic", "--synthetic-bubble", "--remote", "studio", "--remote-from", "0.5",
                     "--remote-until", "2"});
    expect_saved(t);
    // Another computer cannot be recorded in this build: the take stays local.
    EXPECT_NE(t.outcome.err.find("virodada: remote switch failed: "), std::string::npos) << t.outcome.err;
    // The disc sits 40 points from the top and right edges of the 1280-wide
    // screen: its centre is at (1120, 160).
    auto centre = pixel(t.video, 2.0, 1120, 160);
    ASSERT_TRUE(centre);
    EXPECT_GT((*centre)[0], 200) << int((*centre)[0]) << "," << int((*centre)[1]) << "," << int((*centre)[2]) << "\n"
                                 << t.outcome.err;
    EXPECT_GT((*centre)[2], 200);
    auto clean = pixel(t.video, 2.0, 1120, 160, 1);
    ASSERT_TRUE(clean);
    EXPECT_FALSE((*clean)[0] > 200 && (*clean)[2] > 200) << "the clean screen shows the bubble";
    auto outside = pixel(t.video, 2.0, 600, 600);
    ASSERT_TRUE(outside);
    EXPECT_FALSE((*outside)[0] > 200 && (*outside)[2] > 200 && (*outside)[1] < 100);
}

// A display of 2560 × 1440, recorded at its own size as the command does.
// What the take's work held (the heap's blocks in use and the capture's
// shared memory, which the allocator counts alike in a sanitizer build,
// without its shadow memory) lies under the cap's share beyond the
// program's own base, and above half of it: a take that needs twice the
// memory would fail the command.
TEST_F(RecordTake, A1440pTakeHoldsItsCapFromBothSides) {
    vd_test::Desktop screen({.window_manager = false, .width = 2560, .height = 1440});
    ASSERT_FALSE(screen.failure()) << *screen.failure();
    Take t = record({"--secs", "3", "--no-mic"});
    expect_saved(t);
    EXPECT_EQ(capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                       "-of", "csv=p=0", t.video.string()}),
              "2560,1440\n");
    std::smatch m;
    static const std::regex rss("RSS start=[0-9.]+ MiB peak=([0-9.]+) MiB last=[0-9.]+ MiB cap=([0-9.]+) MiB(.*)");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, rss)) << t.outcome.err;
    if (m[3].str().find("not checked") == std::string::npos) EXPECT_LE(std::stod(m[1].str()), std::stod(m[2].str()));
    static const std::regex work("working set peak=([0-9.]+) MiB cap beyond the base=([0-9.]+) MiB");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, work)) << t.outcome.err;
    const double held = std::stod(m[1].str()), share = std::stod(m[2].str());
    EXPECT_LE(held, share) << m[0].str();
    EXPECT_GT(2 * held, share) << m[0].str();
}

TEST_F(RecordTake, AKilledTakeLeavesAPlayableFileAndAnUnfinishedBundle) {
    Child child(kVirodada, {"record", "--secs", "120", "--no-mic"}, env(), tmp.path());
    // The take is killed once the fragments on disk hold more than a second
    // and a half, however long the writer needs to get there.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    fs::path bundle;
    double written = 0;
    while (written <= 1.5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        std::error_code ec;
        for (auto& e : fs::directory_iterator(tmp / "Videos" / "Recordings", ec)) bundle = e.path();
        if (!bundle.empty() && fs::exists(bundle / "video.mp4")) written = container_duration(bundle / "video.mp4");
    }
    ASSERT_GT(written, 1.5) << "no fragments of 1.5 s within 90 s\n" << vd_test::read_file(tmp / "stderr");
    ::kill(child.pid(), SIGKILL);
    Outcome o = child.wait();
    EXPECT_EQ(o.status, 128 + SIGKILL);

    const fs::path video = bundle / "video.mp4";
    EXPECT_EQ(layout::read_index(bundle)->state, layout::kStateRecording);
    // The fragments written before the kill play.
    EXPECT_GT(container_duration(video), 1.5);
    EXPECT_EQ(count(tracks(video), "video"), 1u);
    EXPECT_EQ(decode_error(video), std::nullopt);
}

// What a path held, to tell that a refused take left it as it was.
struct Held {
    mode_t mode = 0;
    ino_t inode = 0;
    dev_t device = 0;
    std::string bytes;
    bool operator==(const Held&) const = default;
};

Held held(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    Held h{st.st_mode, st.st_ino, st.st_rdev, {}};
    if (S_ISREG(st.st_mode)) h.bytes = vd_test::read_file(p);
    return h;
}

// The bundle a take makes in `library`, once its folder is there; empty
// when none came within three minutes.
fs::path first_bundle(const fs::path& library) {
    fs::path bundle;
    vd_test::wait_until(
        [&] {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(library, ec)) bundle = e.path();
            return !bundle.empty();
        },
        180s);
    return bundle;
}

// The newest bundle folder below `dir`, once its video holds more than
// `secs` of whole fragments; empty when that did not happen in time.
fs::path bundle_past(const fs::path& dir, double secs, std::chrono::seconds limit = 90s) {
    fs::path bundle;
    vd_test::wait_until(
        [&] {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(dir, ec)) bundle = e.path();
            return !bundle.empty() && fs::exists(bundle / "video.mp4") &&
                   container_duration(bundle / "video.mp4") > secs;
        },
        limit);
    if (bundle.empty() || !fs::exists(bundle / "video.mp4") || container_duration(bundle / "video.mp4") <= secs) {
        return {};
    }
    return bundle;
}

bool stderr_has(const fs::path& dir, const std::string& text, std::chrono::seconds limit = 90s) {
    return vd_test::wait_until([&] { return vd_test::read_file(dir / "stderr").find(text) != std::string::npos; },
                               limit);
}

// The kernel's word that an entry was made in, or a file closed after
// writing in, a folder, as it happens: a test acts at that very moment.
class FolderEvents {
public:
    FolderEvents(const fs::path& folder, uint32_t mask) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) (void)::inotify_add_watch(fd_, folder.c_str(), mask);
    }
    ~FolderEvents() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // The name of the first entry reported that begins with `prefix`.
    std::optional<std::string> wait(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(struct inotify_event) char buf[8192];
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            struct pollfd p {fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                at += ssize_t(sizeof(struct inotify_event) + e->len);
                if (e->len > 0 && std::string(e->name).starts_with(prefix)) return std::string(e->name);
            }
        }
        return std::nullopt;
    }

private:
    int fd_;
};

// A small movie of the user's own, which ffmpeg makes.
bool make_movie(const fs::path& path) {
    auto r = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x64:r=10",
                                               "-f", "lavfi", "-i", "sine=d=1", "-shortest", "-y", path.string()},
                                              {});
    return r && r->status.success() && fs::exists(path);
}

// Nothing of a loudness pass is left in the folder.
void expect_no_pass_left(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_FALSE(e.path().filename().string().find(".loudness-") != std::string::npos) << "left: " << e.path();
    }
}

// The moments of a loudness pass a test can wait for: its folder made, its
// rewrite begun, its rewrite written. `act` runs at the moment, once.
bool at_pass_moment(const fs::path& dir, const std::string& take_name, int moment, const std::function<void()>& act,
                    std::chrono::seconds limit = 90s) {
    FolderEvents made(dir, IN_CREATE);
    auto folder = made.wait("." + take_name + ".loudness-", limit);
    if (!folder) return false;
    if (moment == 0) {
        act();
        return true;
    }
    FolderEvents inside(dir / *folder, moment == 1 ? IN_CREATE : IN_CLOSE_WRITE);
    // The rewrite may have begun before the watch did.
    if (moment == 1 && !fs::exists(dir / *folder / "take.mp4") && !inside.wait("take.mp4", limit)) return false;
    if (moment == 2 && !inside.wait("take.mp4", limit)) return false;
    act();
    return true;
}

// The user's own file put in the place of a finishing take, at several
// moments of its loudness pass: the take moved away and a movie (or
// another file) copied to its name, or the take removed first. The user's
// file keeps every byte; the rewrite goes where the take itself is, or,
// with the take gone, beside it under a new name; the last line names
// that place, and nothing of the pass is left.
TEST_F(RecordTake, AFileThatTakesTheNameOfAFinishingTakeIsNeverReplaced) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    const fs::path movie = tmp / "usermovie.mp4";
    ASSERT_TRUE(make_movie(movie));
    vd_test::write_file(tmp / "notes.txt", "not a movie at all");
    struct Case {
        const char* what;
        int moment;  // 0 the pass's folder made, 1 its rewrite begun, 2 its rewrite written
        bool removed;  // the take removed, not moved
        fs::path users;
    };
    const Case cases[] = {
        {"moved as the pass began", 0, false, movie},
        {"moved during the rewrite", 1, false, movie},
        {"moved once the rewrite was written", 2, false, movie},
        {"moved, another kind of file in its place", 1, false, tmp / "notes.txt"},
        {"removed during the rewrite", 1, true, movie},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / fmt::format("swapped-{}", i);
        fs::create_directories(dir);
        const fs::path out = dir / "take.mp4";
        const std::string users = vd_test::read_file(c.users);
        Child child(kVirodada, {"record", "--secs", "4", "--system-audio", "--out", out.string()}, env(), dir);
        const bool acted = at_pass_moment(dir, "take.mp4", c.moment, [&] {
            if (c.removed) {
                fs::remove(out);
            } else {
                fs::rename(out, dir / "moved.mp4");
            }
            fs::copy_file(c.users, out);
        });
        Take t = taken(child.wait());
        ASSERT_TRUE(acted) << "no loudness pass was seen\n" << t.outcome.err;
        const std::string& err = t.outcome.err;
        EXPECT_EQ(t.outcome.status, 0) << err;
        EXPECT_EQ(vd_test::read_file(out), users) << "the user's file was changed";
        const fs::path want = fs::weakly_canonical(c.removed ? dir / "take (normalised).mp4" : dir / "moved.mp4");
        EXPECT_EQ(fs::weakly_canonical(t.video), want) << err;
        EXPECT_NE(fs::weakly_canonical(t.video), fs::weakly_canonical(out)) << err;
        EXPECT_NE(err.find("virodada: loudness "), std::string::npos) << err;
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        if (c.removed) EXPECT_NE(err.find("the normalised take was kept beside it at " + want.string()), std::string::npos) << err;
        EXPECT_EQ(decode_error(want), std::nullopt);
        EXPECT_NEAR(container_duration(want), 4.0, 1.0);
        expect_no_pass_left(dir);
    }
}

// A bundle renamed while its take is in its loudness pass: the take is
// finished where the bundle is now, with its index and its presentation
// record, the command says so and succeeds, nothing of the pass is left,
// and nothing is made at the bundle's old place.
TEST_F(RecordTake, ABundleRenamedDuringTheFinishIsFinishedWhereItIsNow) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    for (int moment : {0, 2}) {
        SCOPED_TRACE(moment);
        const fs::path dir = tmp / fmt::format("renamed-{}", moment);
        fs::create_directories(dir);
        auto vars = env();
        vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
        Child child(kVirodada, {"record", "--secs", "4", "--system-audio"}, vars, dir);
        const fs::path library = dir / "Recordings";
        fs::path bundle = first_bundle(library);
        ASSERT_FALSE(bundle.empty()) << "no bundle in " << library;
        const fs::path tidied = library / "Tidied";
        const bool acted = at_pass_moment(bundle, "video.mp4", moment, [&] { fs::rename(bundle, tidied); });
        Take t = taken(child.wait());
        ASSERT_TRUE(acted) << "no loudness pass was seen\n" << t.outcome.err;
        const std::string& err = t.outcome.err;
        EXPECT_EQ(t.outcome.status, 0) << err;
        EXPECT_EQ(fs::weakly_canonical(t.video), fs::weakly_canonical(tidied / "video.mp4")) << err;
        EXPECT_NE(err.find("virodada: loudness "), std::string::npos) << err;
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        expect_saved(t);
        EXPECT_FALSE(fs::exists(bundle)) << "something was made at the bundle's old place";
        expect_no_pass_left(tidied);
    }
}

// A take whose process stood still (stopped, as a suspended laptop or a
// stalled machine leaves it) for longer than the sound may run ahead of
// what is written goes on when it runs again: saved whole, as long as the
// time it recorded, the pictures held over the gap and the sound after it.
// The take of 30 s stopped for 30 s that failed before crossed the same two
// seconds this one does.
TEST_F(RecordTake, AStoppedProcessGoesOnAfterTheGap) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    constexpr int kSecs = 10;
    // The stimulus: how long the process stands still.
    constexpr auto kStopped = 4s;
    const fs::path dir = tmp / "stopped";
    fs::create_directories(dir);
    auto vars = env();
    vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
    Child child(kVirodada, {"record", "--secs", std::to_string(kSecs), "--system-audio"}, vars, dir);
    const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
    ASSERT_FALSE(bundle.empty()) << "no fragments of 1.5 s within 90 s\n" << vd_test::read_file(dir / "stderr");
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(kStopped);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    Outcome o = child.wait();
    ASSERT_EQ(o.status, 0) << o.err;
    Take t{o, bundle / "video.mp4"};
    expect_saved(t);
    EXPECT_NEAR(container_duration(t.video), kSecs, 0.6) << o.err;
    EXPECT_GE(largest_frame_gap(t.video), 3.0) << "the pictures hold over the gap";
    auto after = max_volume(t.video, 0, kSecs - 2.0);
    ASSERT_TRUE(after);
    EXPECT_GT(*after, -30.0) << "the tone after the gap was not heard";
}

// ---- a sound server that stops answering, or goes away ----

// A daemon of the test's own held stopped (SIGSTOP: it keeps its socket and
// takes connections, and answers nothing) until the guard goes.
class Frozen {
public:
    explicit Frozen(int pid) : pid_(pid) { ok_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
    ~Frozen() {
        if (ok_) ::kill(pid_, SIGCONT);
    }
    bool ok() const { return ok_; }

private:
    int pid_;
    bool ok_ = false;
};

// Whether the process has ended (exited, or a zombie waiting to be reaped).
bool ended(pid_t pid) {
    const std::string stat = vd_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The module id of the first module of `name` on the test's own server.
std::optional<std::string> module_of(const std::string& name) {
    const std::string listed = capture({"pactl", "list", "short", "modules"});
    for (size_t at = 0; at < listed.size();) {
        size_t end = std::min(listed.find('\n', at), listed.size());
        const std::string row = listed.substr(at, end - at);
        if (row.find("\t" + name + "\t") != std::string::npos || row.find("\t" + name) != std::string::npos)
            return row.substr(0, row.find('\t'));
        at = end + 1;
    }
    return std::nullopt;
}

class SoundServerGone : public RecordTake {
protected:
    void SetUp() override {
        RecordTake::SetUp();
        if (IsSkipped()) return;
        settings("[audio_effects]\nloudness = false\n");
        server.emplace(VD_SOURCE_DIR);
        ASSERT_TRUE(server->ok() && server->pid() > 0) << "the test's own sound server did not start";
    }
    void TearDown() override { server.reset(); }

    // A take started in a folder of its own.
    Child start(const std::string& name, std::vector<std::string> args) {
        dir = tmp / name;
        fs::create_directories(dir);
        auto vars = env();
        vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
        args.insert(args.begin(), "record");
        return Child(kVirodada, args, vars, dir);
    }
    std::string err() const { return vd_test::read_file(dir / "stderr"); }

    std::optional<vd_test::FreshPulse> server;
    fs::path dir;
};

// With the sound server frozen before the take, a stop signal is heard at
// once wherever the take stands, and a take left alone starts within its
// bound without the sound, saying so.
TEST_F(SoundServerGone, AFrozenServerHoldsUpNeitherTheStartNorAStop) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Frozen frozen(server->pid());
    ASSERT_TRUE(frozen.ok());
    // How long the command may take to hear a stop signal (it says so),
    // and for a take to start once its countdown began. Its exit after
    // that (a sanitizer build checks its memory then) has longer on a busy
    // machine.
    constexpr auto kStopBound = 3s;
    constexpr auto kStartBound = 10s;
    constexpr auto kExitLimit = 30s;
    struct Moment {
        const char* name;
        const char* after;  // the line after which the signal comes
        int signo;
        const char* signame;
    };
    for (const Moment& m : {Moment{"countdown", "virodada: 3\n", SIGTERM, "SIGTERM"},
                            Moment{"late countdown", "virodada: 1\n", SIGINT, "SIGINT"},
                            Moment{"take", "virodada: the take records ", SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(m.name);
        Child child = start(m.name, {"--secs", "120", "--system-audio"});
        ASSERT_TRUE(stderr_has(dir, m.after, 60s)) << err();
        ASSERT_EQ(::kill(child.pid(), m.signo), 0);
        EXPECT_TRUE(stderr_has(dir, std::string("by ") + m.signame, kStopBound))
            << "the signal was not heard within " << kStopBound.count() << " s\n" << err();
        EXPECT_TRUE(vd_test::wait_until([&] { return ended(child.pid()); }, kExitLimit)) << err();
        child.wait();
    }
    SCOPED_TRACE("left alone");
    Child child = start("alone", {"--secs", "2", "--system-audio"});
    ASSERT_TRUE(stderr_has(dir, "virodada: 3\n", 60s)) << err();
    EXPECT_TRUE(stderr_has(dir, "virodada: the take records ", kStartBound)) << err();
    Take t = taken(child.wait());
    expect_saved(t);
    EXPECT_NE(t.outcome.err.find(" audio=none "), std::string::npos) << t.outcome.err;
    EXPECT_NE(t.outcome.err.find("virodada: microphone skipped: "), std::string::npos) << t.outcome.err;
    EXPECT_NE(t.outcome.err.find("virodada: system audio skipped: "), std::string::npos) << t.outcome.err;
    EXPECT_NE(t.outcome.err.find("did not answer within"), std::string::npos) << t.outcome.err;
}

// A server frozen during the take leaves a hole in its sound, which the
// last line, the notice and the index say with its length; "audio=" names
// what the file holds. Frozen from the start, the microphone recorded
// nothing at all, and the take says that instead of "audio=mic".
TEST_F(SoundServerGone, SoundThatStopsArrivingIsSaidWithTheLengthOfTheGap) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    constexpr int kSecs = 6;
    Child child = start("during", {"--secs", std::to_string(kSecs)});
    const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
    ASSERT_FALSE(bundle.empty()) << "no fragments of 1.5 s within 90 s\n" << err();
    std::optional<Frozen> frozen(std::in_place, server->pid());
    ASSERT_TRUE(frozen->ok());
    Take t = taken(child.wait());
    frozen.reset();
    expect_saved(t);
    std::smatch m;
    static const std::regex gaps(" audio=mic .* sound_gaps=mic:([0-9.]+)s");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, gaps)) << t.outcome.err;
    const double gap = std::stod(m[1].str());
    // The hole in the file is the gap said: the tone stops where the server froze.
    auto last = last_sound(t.video, 0);
    ASSERT_TRUE(last) << "the tone is not in the take";
    const double hole = container_duration(t.video) - *last;
    EXPECT_GT(gap, 1.0);
    EXPECT_NEAR(gap, hole, 0.5) << t.outcome.err;
    static const std::regex words("the microphone delivered no sound for ([0-9.]+) s of the take");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, words)) << t.outcome.err;
    EXPECT_NEAR(std::stod(m[1].str()), gap, 0.06);
    auto index = layout::read_index(t.video.parent_path());
    ASSERT_TRUE(index) << index.error().to_string();
    ASSERT_TRUE(index->sound_gaps.microphone_ms);
    EXPECT_NEAR(double(*index->sound_gaps.microphone_ms) / 1000.0, gap, 0.01);
    EXPECT_FALSE(index->sound_gaps.system_audio_ms);
}

// What a take that lost the microphone's sound for `gap` seconds must show:
// the gap in its index, the tone heard again up to its end, and no silence
// in the file longer than the gap (within `longer_silence`).
struct GapSlack {
    double heard_until;
    double longer_silence;
    bool system_gap = false;
};
void expect_only_the_gap_missing(const Take& t, double gap, GapSlack slack) {
    auto index = layout::read_index(t.video.parent_path());
    ASSERT_TRUE(index) << index.error().to_string();
    ASSERT_TRUE(index->sound_gaps.microphone_ms);
    EXPECT_NEAR(double(*index->sound_gaps.microphone_ms) / 1000.0, gap, 0.01);
    if (slack.system_gap) EXPECT_TRUE(index->sound_gaps.system_audio_ms);
    auto last = last_sound(t.video, 0);
    ASSERT_TRUE(last) << "the tone is not in the take";
    EXPECT_GT(*last, container_duration(t.video) - slack.heard_until)
        << "the tone after the gap is not heard to the end\n" << t.outcome.err;
    auto quiet = silences(t.video, 0, 0.15);
    ASSERT_TRUE(quiet);
    for (const auto& [from, until] : *quiet) {
        std::fprintf(stderr, "silent from %.2f to %.2f s\n", from, until);
        EXPECT_LE(until - from, gap + slack.longer_silence) << t.outcome.err;
    }
}

// A server that stands still mid-take and then goes on hands out late what
// it rendered meanwhile, stamped as if nothing had happened: the span in
// which no sound came is still a gap, said with its length in the last
// line, the notice and the index, and the sound after it is in its place
// (heard to the end of a take as long as it ran).
TEST_F(SoundServerGone, AServerThatStandsStillAndGoesOnLeavesAGapThatIsSaid) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    constexpr int kSecs = 7;
    // The stimulus: how long the server stands still.
    constexpr auto kFrozen = 2s;
    Child child = start("stood still", {"--secs", std::to_string(kSecs)});
    const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
    ASSERT_FALSE(bundle.empty()) << "no fragments of 1.5 s within 90 s\n" << err();
    const auto froze = std::chrono::steady_clock::now();
    {
        Frozen frozen(server->pid());
        ASSERT_TRUE(frozen.ok());
        std::this_thread::sleep_for(kFrozen);
    }
    const double stood = std::chrono::duration<double>(std::chrono::steady_clock::now() - froze).count();
    Take t = taken(child.wait());
    expect_saved(t);
    std::smatch m;
    static const std::regex gaps(" audio=mic .* sound_gaps=mic:([0-9.]+)s");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, gaps)) << t.outcome.err;
    const double gap = std::stod(m[1].str());
    EXPECT_NEAR(gap, stood, 0.5) << t.outcome.err;
    static const std::regex words("the microphone delivered no sound for ([0-9.]+) s of the take");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, words)) << t.outcome.err;
    EXPECT_NEAR(std::stod(m[1].str()), gap, 0.06);
    EXPECT_NEAR(container_duration(t.video), kSecs, 0.6) << t.outcome.err;
    expect_only_the_gap_missing(t, gap, {.heard_until = 0.3, .longer_silence = 0.2});
}

// A server that dies mid-take costs only the sound of the time it is away:
// the take goes on to its end and is saved with status 0, says when the
// server went away and when it was back (as it happens, and at the end),
// records the same sources again once the server answers on the same
// socket, and says the silence between as a gap. The take runs until it is
// stopped, two seconds of the file after the server is back: on a busy
// machine the file, the server's start and the reconnection each lag, and
// a take of a fixed length had ended before the server was killed or before
// it was back.
TEST_F(SoundServerGone, AServerThatDiesAndComesBackCostsOnlyItsGap) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    std::optional<Tone> tone(std::in_place, std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    // The stimulus: how long the server stays away.
    constexpr auto kAway = 1500ms;
    Child child = start("restarted", {"--secs", "120", "--system-audio"});
    const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
    ASSERT_FALSE(bundle.empty()) << "no fragments of 1.5 s within 90 s\n" << err();
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    tone.reset();  // its player went with the server
    ASSERT_TRUE(stderr_has(dir, "virodada: The sound server went away at ", 10s)) << err();
    std::this_thread::sleep_for(kAway);
    ASSERT_TRUE(server->restart());
    tone.emplace(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    // Both sources back in one round are said on one line, and in one
    // sentence when they came back in the same tenth of a second.
    auto said_back = [&](const std::string& source) {
        static const std::regex back("The sound server is back: (.+?) records? again from ");
        const std::string said = vd_test::read_file(dir / "stderr");
        for (std::sregex_iterator it(said.begin(), said.end(), back), end; it != end; ++it) {
            const std::string who = (*it)[1].str();
            if (who == source || who.starts_with(source + " and ") || who.ends_with(" and " + source)) return true;
        }
        return false;
    };
    for (const char* source : {"the microphone", "the system audio"}) {
        EXPECT_TRUE(vd_test::wait_until([&] { return said_back(source); }, 20s))
            << source << " was not said to record again\n" << err();
    }
    const double at_back = container_duration(bundle / "video.mp4");
    EXPECT_FALSE(bundle_past(dir / "Recordings", at_back + 2.0).empty())
        << "the file did not grow by 2 s after the server was back\n" << err();
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    Take t = taken(child.wait());
    expect_saved(t);
    std::smatch m;
    static const std::regex early("virodada: stopped early by SIGTERM at ([0-9.]+) s of 120 s");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, early)) << t.outcome.err;
    EXPECT_NEAR(container_duration(t.video), std::stod(m[1].str()), 0.6) << t.outcome.err;
    static const std::regex gaps(" audio=mic\\+system .* sound_gaps=mic:([0-9.]+)s,system:([0-9.]+)s");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, gaps)) << t.outcome.err;
    const double gap = std::stod(m[1].str());
    EXPECT_GT(gap, 1.0) << t.outcome.err;
    // The microphone is said alone, or with the system audio when both went
    // and came back in the same tenth of a second.
    static const std::regex words("the sound server went away at 0:[0-5][0-9]\\.[0-9] and was back at "
                                  "0:[0-5][0-9]\\.[0-9], so (the microphone is|the microphone and the system "
                                  "audio are|the system audio and the microphone are) silent in between");
    EXPECT_TRUE(std::regex_search(t.outcome.err, words)) << t.outcome.err;
    // The tone played after the server came back is in the take to its end.
    expect_only_the_gap_missing(t, gap, {.heard_until = 0.5, .longer_silence = 0.3, .system_gap = true});
}

// The microphone unloaded: the server moves the take's stream to what an
// output plays, which is no microphone. Unloaded during the countdown, the
// take goes on without it and says so; during the take, what follows is a
// gap the take says, not the outputs' sound.
TEST_F(SoundServerGone, AMicrophoneUnloadedIsNotFollowedToAMonitor) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone speakers(std::getenv("VIRODADA_TEST_SINK"), 440);
    Tone voice(std::getenv("VIRODADA_TEST_VOICE_SINK"), 660);
    struct Case {
        const char* name;
        bool during_take;
    };
    for (const Case& c : {Case{"countdown", false}, Case{"take", true}}) {
        SCOPED_TRACE(c.name);
        const auto mic = module_of("module-remap-source");
        ASSERT_TRUE(mic);
        Child child = start(c.name, {"--secs", c.during_take ? "6" : "2"});
        if (c.during_take) {
            ASSERT_FALSE(bundle_past(dir / "Recordings", 1.5).empty()) << "no fragments of 1.5 s\n" << err();
        } else {
            ASSERT_TRUE(stderr_has(dir, "virodada: 3\n", 60s)) << err();
        }
        ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "unload-module", *mic}));
        Take t = taken(child.wait());
        expect_saved(t);
        if (c.during_take) {
            // The microphone's sound ends where it was unloaded, and the rest is said as a gap.
            EXPECT_NE(t.outcome.err.find(" audio=mic "), std::string::npos) << t.outcome.err;
            EXPECT_NE(t.outcome.err.find(" sound_gaps=mic:"), std::string::npos) << t.outcome.err;
            auto last = last_sound(t.video, 0);
            ASSERT_TRUE(last) << "the microphone's tone is not in the take";
            EXPECT_LT(*last, container_duration(t.video) - 1.0) << "the outputs' sound was recorded as the microphone";
        } else {
            EXPECT_NE(t.outcome.err.find(" audio=none "), std::string::npos) << t.outcome.err;
            EXPECT_NE(t.outcome.err.find("virodada: microphone skipped: "), std::string::npos) << t.outcome.err;
            auto ts = tracks(t.video);
            for (int i = 0; i < int(count(ts, "audio")); ++i) {
                auto loudest = max_volume(t.video, i);
                ASSERT_TRUE(loudest);
                EXPECT_LT(*loudest, -80.0) << "audio track " << i << " holds what an output plays";
            }
        }
        // The microphone back for the next case.
        ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "load-module", "module-remap-source", "source_name=vd_mic",
                                               "master=vd_voice.monitor"}));
        ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "set-default-source", "vd_mic"}));
    }
}

// A server that stops answering while the take is paused costs the rest
// of the take its microphone, not the take: the resume goes on with the
// source it kept open, and the silence after it is said as a gap.
TEST_F(SoundServerGone, AServerFrozenDuringAPauseCostsTheSoundAfterItNotTheTake) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone voice(std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    Child child = start("paused", {"--secs", "8", "--pause-from", "1", "--pause-until", "3"});
    ASSERT_TRUE(stderr_has(dir, "virodada: scheduled pause at=", 90s)) << err();
    std::optional<Frozen> frozen(std::in_place, server->pid());
    ASSERT_TRUE(frozen->ok());
    Take t = taken(child.wait());
    frozen.reset();
    expect_saved(t);
    for (const char* said : {"virodada: scheduled resume at=", " audio=mic ", " sound_gaps=mic:"}) {
        EXPECT_NE(t.outcome.err.find(said), std::string::npos) << said << "\n" << t.outcome.err;
    }
    // Silent from the pause on: all of the take after it.
    std::smatch m;
    static const std::regex gaps(" sound_gaps=mic:([0-9.]+)s");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, gaps)) << t.outcome.err;
    EXPECT_GT(std::stod(m[1].str()), container_duration(t.video) - 1.5) << t.outcome.err;
}

// A server that dies during a pause and is not back by the resume costs
// the take the sound after the pause, never what was captured before it:
// the tone is heard up to where the pause began.
TEST_F(SoundServerGone, AServerThatDiesDuringAPauseKeepsTheSoundBeforeIt) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    std::optional<Tone> tone(std::in_place, std::getenv("VIRODADA_TEST_VOICE_SINK"), 440);
    Child child = start("died paused", {"--secs", "8", "--pause-from", "1", "--pause-until", "5"});
    ASSERT_TRUE(stderr_has(dir, "virodada: scheduled pause at=", 90s)) << err();
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    tone.reset();  // its player went with the server
    Take t = taken(child.wait());
    expect_saved(t);
    std::smatch m;
    static const std::regex paused("virodada: scheduled pause at=(\\d+\\.\\d+)");
    ASSERT_TRUE(std::regex_search(t.outcome.err, m, paused)) << t.outcome.err;
    // The pause took effect after the moment said, on a timeline that began
    // with the first picture, before the take's clock did.
    const double pause_at = std::stod(m[1]);
    auto quiet = silences(t.video, 0, 0.15);
    ASSERT_TRUE(quiet) << "the take's sound cannot be decoded";
    ASSERT_FALSE(quiet->empty()) << "the sound after the pause is not silent\n" << t.outcome.err;
    std::fprintf(stderr, "paused at %.3f s, silent from %.3f s\n", pause_at, quiet->front().first);
    EXPECT_GT(quiet->front().first, pause_at - 0.03)
        << "silent from " << quiet->front().first << " s, paused at " << pause_at << " s\n" << t.outcome.err;
    EXPECT_NE(t.outcome.err.find(" sound_gaps=mic:"), std::string::npos) << t.outcome.err;
}

// A server that dies during the countdown of a take with the system audio
// costs the take its sound, as a lost microphone does: the take goes on,
// says what it left out, and is saved.
TEST_F(SoundServerGone, AServerThatDiesDuringTheCountdownCostsTheSoundNotTheTake) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Child child = start("died", {"--secs", "2", "--system-audio"});
    ASSERT_TRUE(stderr_has(dir, "virodada: 3\n", 60s)) << err();
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    Take t = taken(child.wait());
    expect_saved(t);
    EXPECT_NE(t.outcome.err.find(" audio=none "), std::string::npos) << t.outcome.err;
    EXPECT_NE(t.outcome.err.find("virodada: system audio skipped: "), std::string::npos) << t.outcome.err;
    EXPECT_NE(t.outcome.err.find("virodada: microphone skipped: "), std::string::npos) << t.outcome.err;
}

// Whatever is at --out, of any kind, stays as it was: the take is refused
// before the capture starts.
TEST_F(RecordTake, AnOutPathThatExistsIsRefusedAndLeftAsItWas) {
    const fs::path other = tmp / "lib" / "Demo";
    fs::create_directories(other);
    ASSERT_TRUE(virodada::recordings::initialize(other, "video.mp4"));
    vd_test::write_file(other / "video.mp4", "an earlier take");
    vd_test::write_file(tmp / "earlier.mp4", "another earlier take");
    fs::create_directories(tmp / "folder.mp4");
    fs::create_symlink(tmp / "nowhere.mp4", tmp / "dangling.mp4");
    std::vector<fs::path> paths = {other / "video.mp4", tmp / "earlier.mp4", tmp / "folder.mp4",
                                   tmp / "dangling.mp4"};
    // A device node in a private folder: a take once turned /dev/null into
    // a regular file.
    const fs::path devices = tmp / "private";
    fs::create_directories(devices);
    fs::permissions(devices, fs::perms::owner_all);
    if (::mknod((devices / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) paths.push_back(devices / "null");
    const std::string index_before = vd_test::read_file(other / ".virodada" / "recording.json");

    for (const auto& p : paths) {
        SCOPED_TRACE(p.string());
        const Held before = held(p);
        Take t = record({"--secs", "1", "--no-mic", "--out", p.string()});
        EXPECT_EQ(t.outcome.status, 1) << t.outcome.err;
        EXPECT_NE(t.outcome.err.find(p.string() + " already exists; choose another path"), std::string::npos)
            << t.outcome.err;
        EXPECT_EQ(t.outcome.err.find("starting screen capture"), std::string::npos) << t.outcome.err;
        EXPECT_TRUE(held(p) == before);
    }
    EXPECT_EQ(vd_test::read_file(other / ".virodada" / "recording.json"), index_before);
}

// Mistakes in --out are told before the countdown, each in its own words,
// and leave nothing behind; a bare name is the current folder's.
TEST_F(RecordTake, AnOutPathItCannotWriteIsToldBeforeTheCountdown) {
    struct Case {
        std::string name;
        fs::path out;
        std::string says;
        std::vector<std::string> run_as;  // a prefix, to run as another user
    };
    std::vector<Case> cases = {
        {"no such folder", tmp / "nowhere" / "take.mp4",
         "the folder " + (tmp / "nowhere").string() + " does not exist"},
        {"a file as the folder", tmp / "file.txt" / "take.mp4", (tmp / "file.txt").string() + " is not a folder"},
        {"a folder as the name", tmp / "folder.mp4/", "it names a folder, not a file"},
        {"a folder that is a link whose target is gone", tmp / "usb" / "take.mp4",
         (tmp / "usb").string() + " is a link to " + (tmp / "unplugged").string() + ", which does not exist"},
        {"a folder that takes no file", "/proc/take.mp4",
         "the folder /proc exists, but nothing can be made in it: No such file or directory"},
        // The terminal shows the name; it is not steered by it.
        {"a name that would colour the terminal", tmp / "\x1b[31mred" / "take.mp4",
         "the folder " + (tmp / "\x1b[31mred").string() + " does not exist"},
    };
    vd_test::write_file(tmp / "file.txt", "a file");
    fs::create_directory_symlink(tmp / "unplugged", tmp / "usb");
    std::optional<std::string> unmount;
    if (::geteuid() == 0) {
        // Root writes in any folder: another user meets the folder's mode.
        const fs::path shut = tmp / "shut";
        fs::create_directories(shut);
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        fs::permissions(shut, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        cases.push_back({"a folder it may not write in", shut / "take.mp4",
                         "the folder " + shut.string() + " is not writable",
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}});
        const fs::path ro = tmp / "ro";
        fs::create_directories(ro);
        auto mounted =
            virodada::sys::run_to_completion({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", ro.string()});
        if (mounted && mounted->status.success()) {
            unmount = ro.string();
            cases.push_back({"a read-only file system", ro / "take.mp4",
                             "the folder " + ro.string() + " is on a read-only file system"});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.run_as;
        args.insert(args.end(), {kVirodada.string(), "record", "--secs", "1", "--no-mic", "--out", c.out.string()});
        const fs::path program = args.front();
        args.erase(args.begin());
        Outcome o = Child(program, args, env(), tmp.path()).wait();
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(virodada::printable("Error: cannot record to " + c.out.string() + ": " + c.says)),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << virodada::printable(o.err);
        EXPECT_EQ(o.err.find("starting screen capture"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("virodada: 3"), std::string::npos) << o.err;
    }
    if (unmount) (void)virodada::sys::run_to_completion({"umount", *unmount});

    // A take that cannot start after its --out was made leaves no file there.
    const fs::path unused = tmp / "unused.mp4";
    auto vars = env();
    vars.push_back("DISPLAY=:65000");
    Outcome failed = Child(kVirodada, {"record", "--secs", "1", "--no-mic", "--out", unused.string()}, vars,
                           tmp.path())
                         .wait();
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_FALSE(fs::exists(unused)) << failed.err;

    // A bare name is the current folder's, for the take and what goes beside it.
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path here = tmp / "here";
    fs::create_directories(here);
    Outcome bare = Child("/bin/sh",
                         {"-c", "cd \"$1\" && exec \"$0\" record --secs 1 --no-mic --out bare.mp4", kVirodada.string(),
                          here.string()},
                         env(), here)
                       .wait();
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.err.find("virodada: wrote " + (here / "bare.mp4").string() + " "), std::string::npos) << bare.err;
    EXPECT_EQ(bare.err.find("presentation sidecar:"), std::string::npos) << bare.err;
    EXPECT_EQ(decode_error(here / "bare.mp4"), std::nullopt);
}

// Two takes started at once on one path: one records, the other fails at
// once instead of reporting a take it does not have.
TEST_F(RecordTake, TwoTakesOnOnePathLeaveOneWholeFile) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path out = tmp / "same.mp4";
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    const std::vector<std::string> args = {"record", "--secs", "2", "--no-mic", "--out", out.string()};
    Child a(kVirodada, args, env(), tmp / "a");
    Child b(kVirodada, args, env(), tmp / "b");
    Outcome oa = a.wait(), ob = b.wait();
    const Outcome& saved = oa.status == 0 ? oa : ob;
    const Outcome& refused = oa.status == 0 ? ob : oa;
    ASSERT_EQ(saved.status, 0) << oa.err << "\n---\n" << ob.err;
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.err.find("virodada: wrote"), std::string::npos) << refused.err;
    // At once: the first take made the path its own before its countdown.
    EXPECT_NE(refused.err.find(out.string() + " already exists; choose another path"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("virodada: 3"), std::string::npos) << refused.err;
    EXPECT_NEAR(container_duration(out), 2.0, 0.6);
    EXPECT_EQ(decode_error(out), std::nullopt);
}

// Ctrl-C, a kill and a closed terminal end the take as its deadline would:
// saved, summed up, the bundle complete; a second signal while it is being
// saved changes nothing.
TEST_F(RecordTake, AStopSignalEndsTheTakeAsItsDeadlineWould) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    struct Case {
        int signo;
        std::string name;
    };
    for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        auto vars = env();
        vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
        // Started as a terminal starts a command, SIGINT at its default.
        std::optional<Child> child;
        child.emplace(kVirodada, std::vector<std::string>{"record", "--secs", "120", "--no-mic"}, vars, dir);
        const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
        ASSERT_FALSE(bundle.empty()) << "no fragments of 1.5 s within 90 s\n" << vd_test::read_file(dir / "stderr");
        ::kill(child->pid(), c.signo);
        EXPECT_TRUE(stderr_has(dir, "virodada: saving", 30s)) << vd_test::read_file(dir / "stderr");
        ::kill(child->pid(), c.signo);
        Outcome o = child->wait();
        ASSERT_EQ(o.status, 0) << o.err;
        std::smatch m;
        static const std::regex early("virodada: stopped early by (SIG[A-Z]+) at ([0-9.]+) s of 120 s");
        ASSERT_TRUE(std::regex_search(o.err, m, early)) << o.err;
        EXPECT_EQ(m[1].str(), c.name);
        const double recorded = std::stod(m[2].str());
        EXPECT_NE(o.err.find("virodada: wrote "), std::string::npos) << o.err;
        Take t{o, bundle / "video.mp4"};
        expect_saved(t);
        // The last moments before the signal are in the file too.
        EXPECT_NEAR(container_duration(t.video), recorded, 0.6) << o.err;
        EXPECT_EQ(decode_error(t.video), std::nullopt);
    }
}

// A script's take started in the background shares the terminal's process
// group with the script: the Ctrl-C typed for the script's foreground
// command must not end it. A shell without job control starts it with
// SIGINT ignored, and that stays so; the take runs its length.
TEST_F(RecordTake, ABackgroundTakeOfAScriptRunsItsLengthThroughCtrlC) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path dir = tmp / "script";
    fs::create_directories(dir);
    const fs::path out = dir / "take.mp4";
    Child script("/bin/sh", {"-c", "\"$0\" record --secs 8 --no-mic --out \"$1\" & wait", kVirodada.string(),
                             out.string()},
                 env(), dir);
    ASSERT_TRUE(vd_test::wait_until([&] { return fs::exists(out) && container_duration(out) > 1.5; }, 90s))
        << vd_test::read_file(dir / "stderr");
    // The terminal's Ctrl-C: SIGINT to the whole process group.
    ASSERT_EQ(::kill(-script.pid(), SIGINT), 0);
    script.wait();
    ASSERT_TRUE(stderr_has(dir, "virodada: RSS start=", 60s)) << vd_test::read_file(dir / "stderr");
    const std::string err = vd_test::read_file(dir / "stderr");
    EXPECT_EQ(err.find("stopped early"), std::string::npos) << err;
    EXPECT_NEAR(container_duration(out), 8.0, 0.6) << err;
}

// Standard error on a pipe whose reader has gone (the `tee` of
// `virodada record 2>&1 | tee log`, ended): the lines are lost, the take
// is not.
TEST_F(RecordTake, AClosedPipeOnStandardErrorLosesLinesNotTheTake) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    const fs::path out = tmp / "piped.mp4";
    auto vars = env();
    auto started = virodada::sys::Child::start(
        {kVirodada.string(), "record", "--secs", "3", "--no-mic", "--out", out.string()},
        {.out = virodada::sys::Stdio::null(), .err = virodada::sys::Stdio::pipe(), .env = vd_test::env_changes(vars)});
    ASSERT_TRUE(started) << started.error().to_string();
    virodada::sys::Child take = std::move(*started);
    // Read until the countdown shows, then the reader goes.
    std::string seen;
    char buf[4096];
    while (seen.find("virodada: 2") == std::string::npos) {
        const ssize_t n = ::read(take.stderr_pipe().get(), buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    ASSERT_NE(seen.find("virodada: 2"), std::string::npos) << seen;
    take.stderr_pipe().reset();
    auto ended = take.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->shell_code(), 0) << seen;
    EXPECT_NEAR(container_duration(out), 3.0, 0.6);
    EXPECT_EQ(decode_error(out), std::nullopt);
}

// A take into a folder on a small tmpfs that fills up: the file is cut back
// to its whole fragments and decodes without an error, the index says it
// was cut short and how long it is, and the command says what was kept and
// where. A disk that fills before the first fragment is whole keeps
// nothing, and the command says so: no bundle is left.
TEST_F(RecordTake, AFullDiskKeepsAWholeFileAndSaysWhatWasKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The bundle's index and its reserve take a page each.
    for (const int size : {kSmallDisk, kNoFragmentDisk}) {
        SCOPED_TRACE(size);
        const fs::path disk = tmp / fmt::format("disk-{}", size);
        fs::create_directories(disk);
        auto mounted = virodada::sys::run_to_completion(
            {"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(size), "vd-test-disk", disk.string()},
            {.err = virodada::sys::Stdio::as_stdout()});
        if (!mounted || !mounted->status.success()) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << (mounted ? mounted->out : "");
        }
        struct Unmount {
            fs::path at;
            ~Unmount() { (void)virodada::sys::run_to_completion({"umount", "-l", at.string()}, {}); }
        } unmount{disk};

        Take t = record({"--secs", "90", "--no-mic"}, {"XDG_VIDEOS_DIR=" + disk.string()});
        EXPECT_EQ(t.outcome.status, 1) << t.outcome.err;
        EXPECT_NE(t.outcome.err.find("No space left on device"), std::string::npos) << t.outcome.err;
        if (size == kNoFragmentDisk) {
            EXPECT_NE(t.outcome.err.find("Error: no video was kept at " + (disk / "Recordings").string() + "/"),
                      std::string::npos)
                << t.outcome.err;
            size_t left = 0;
            for (const auto& e : fs::directory_iterator(disk / "Recordings")) left += !e.path().empty();
            EXPECT_EQ(left, 0u) << "a bundle was left";
            continue;
        }
        std::smatch m;
        static const std::regex kept("virodada: cut short: kept ([0-9.]+) s at (.*)\n");
        ASSERT_TRUE(std::regex_search(t.outcome.err, m, kept)) << t.outcome.err;
        const fs::path video = m[2].str();
        EXPECT_TRUE(video.string().starts_with((disk / "Recordings").string())) << video;
        EXPECT_EQ(decode_error(video), std::nullopt);
        const double length = container_duration(video);
        EXPECT_GT(length, 1.5);
        EXPECT_NEAR(std::stod(m[1].str()), length, 0.1);
        auto index = layout::read_index(video.parent_path());
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(index->state, layout::kStateCutShort);
        ASSERT_TRUE(index->duration_ms);
        EXPECT_NEAR(double(*index->duration_ms) / 1000.0, length, 0.1);
    }
}

// A take of up to two minutes whose files `change` alters once its first
// fragment is on disk, then stopped as Ctrl-C stops it. `change` gets the
// bundle and answers where the take's video is then.
Take RecordTake::take_changed_midway(const fs::path& dir,
                                     const std::function<fs::path(const fs::path& bundle)>& change) {
    fs::create_directories(dir);
    auto vars = env();
    vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
    Child child(kVirodada, {"record", "--secs", "120", "--system-audio"}, vars, dir);
    const fs::path bundle = bundle_past(dir / "Recordings", 1.5);
    if (bundle.empty()) {
        ADD_FAILURE() << "no fragments of 1.5 s within 90 s\n" << vd_test::read_file(dir / "stderr");
        ::kill(child.pid(), SIGKILL);
        return {child.wait(), {}};
    }
    const fs::path video = change(bundle);
    ::kill(child.pid(), SIGINT);
    return {child.wait(), video};
}

// A user tidying the library while a take records: the take's bundle
// renamed, or moved to another folder of the file system, or its video
// moved out of it. The take is finished where the video is now, with the
// loudness pass, the presentation record and the index, and its words name
// that place; nothing the user put in the bundle goes.
TEST_F(RecordTake, ATakeIsFinishedWhereItsFolderOrVideoWasMoved) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& bundle, const fs::path& dir)> move;
        bool in_bundle;
    };
    const std::vector<Case> cases = {
        {"the folder renamed",
         [](const fs::path& bundle, const fs::path&) {
             fs::rename(bundle, bundle.parent_path() / "Tidied");
             return bundle.parent_path() / "Tidied" / "video.mp4";
         },
         true},
        {"the folder moved to another folder",
         [](const fs::path& bundle, const fs::path& dir) {
             fs::create_directories(dir / "Archive");
             fs::rename(bundle, dir / "Archive" / bundle.filename());
             return dir / "Archive" / bundle.filename() / "video.mp4";
         },
         true},
        {"the video moved out",
         [](const fs::path& bundle, const fs::path& dir) {
             vd_test::write_file(bundle / "notes.txt", "mine");
             fs::create_directories(dir / "Clips");
             fs::rename(bundle / "video.mp4", dir / "Clips" / "clip.mp4");
             return dir / "Clips" / "clip.mp4";
         },
         false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / fmt::format("moved-{}", i);
        fs::path bundle;
        Take t = take_changed_midway(dir, [&](const fs::path& b) {
            bundle = b;
            return c.move(b, dir);
        });
        if (t.video.empty()) continue;
        const std::string& err = t.outcome.err;
        ASSERT_EQ(t.outcome.status, 0) << err;
        // The place as the kernel names it, which a symbolic link on the
        // way to the test's folder would change.
        const fs::path place = fs::weakly_canonical(t.video);
        EXPECT_NE(err.find("virodada: wrote " + place.string() + " encoder="), std::string::npos) << err;
        // The tone is quieter than the target, so the pass rewrote the take.
        EXPECT_NE(err.find("virodada: loudness "), std::string::npos) << err;
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        EXPECT_EQ(err.find("presentation sidecar:"), std::string::npos) << err;
        EXPECT_EQ(decode_error(t.video), std::nullopt);
        if (c.in_bundle) {
            expect_saved(t);
            EXPECT_FALSE(fs::exists(bundle)) << "something was made at the bundle's old place";
        } else {
            EXPECT_TRUE(fs::exists(t.video.parent_path() / "clip.presentation.json"));
            EXPECT_EQ(vd_test::read_file(bundle / "notes.txt"), "mine");
        }
    }
}

// Where a take cannot be finished where its video is, it fails, saying where
// the video is, and removes nothing of the user's: an index that cannot be
// written (a file in place of the data folder stops root too), or a video
// moved to another file system, which copies it as it was then and removes
// the file being written.
TEST_F(RecordTake, ATakeThatCannotBeFinishedSaysWhereItsVideoIs) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    struct Case {
        std::string name;
        std::function<void(const fs::path& bundle, const fs::path& dir)> change;
        std::function<std::string(const fs::path& video)> says;
        bool video_stays;
    };
    std::vector<Case> cases = {
        {"a file in place of the data folder",
         [](const fs::path& bundle, const fs::path& dir) {
             fs::rename(bundle / ".virodada", dir / "moved-data");
             vd_test::write_file(bundle / ".virodada", "not a folder");
         },
         [](const fs::path& video) {
             return "Error: the video was saved at " + video.string() +
                    ", but its index could not be written: the recording's data folder " +
                    (video.parent_path() / ".virodada").string() + " is a regular file, not a folder";
         },
         true},
    };
    std::optional<fs::path> other_disk;
    if (::geteuid() == 0) {
        const fs::path disk = tmp / "other-disk";
        fs::create_directories(disk);
        auto mounted = virodada::sys::run_to_completion(
            {"mount", "-t", "tmpfs", "-o", "size=64m", "vd-test-other", disk.string()},
            {.err = virodada::sys::Stdio::as_stdout()});
        if (mounted && mounted->status.success()) {
            other_disk = disk;
            cases.push_back({"the video moved to another file system",
                             [disk](const fs::path& bundle, const fs::path&) {
                                 // As mv does it: a copy there, the original removed.
                                 fs::copy_file(bundle / "video.mp4", disk / "video.mp4");
                                 fs::remove(bundle / "video.mp4");
                             },
                             [](const fs::path& video) {
                                 return "the video " + video.string() +
                                        " was removed or moved to another file system during the take, so it "
                                        "could not be finished";
                             },
                             false});
        }
    }
    struct Unmount {
        std::optional<fs::path> at;
        ~Unmount() {
            if (at) (void)virodada::sys::run_to_completion({"umount", "-l", at->string()}, {});
        }
    } unmount{other_disk};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / fmt::format("unfinished-{}", i);
        fs::path bundle;
        Take t = take_changed_midway(dir, [&](const fs::path& b) {
            bundle = b;
            vd_test::write_file(b / "notes.txt", "mine");
            c.change(b, dir);
            return b / "video.mp4";
        });
        if (t.video.empty()) continue;
        const std::string& err = t.outcome.err;
        EXPECT_EQ(t.outcome.status, 1) << err;
        EXPECT_NE(err.find(c.says(t.video)), std::string::npos) << err;
        EXPECT_EQ(err.find("virodada: wrote "), std::string::npos) << err;
        EXPECT_EQ(vd_test::read_file(bundle / "notes.txt"), "mine");
        if (c.video_stays) {
            EXPECT_EQ(decode_error(t.video), std::nullopt);
            EXPECT_GT(container_duration(t.video), 1.5);
        }
    }
}

// --out names up to the longest that leaves room for the records kept
// beside the video get the loudness pass and the presentation record; a
// longer one is refused before the countdown, with the limit named.
TEST_F(RecordTake, LongOutNamesAreFinishedOrRefusedWithTheLimit) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    struct Case {
        size_t bytes;  // of the file name, ".mp4" included
        bool kept;
    };
    // 240: the capture clock an editable take keeps beside it,
    // NAME.persona-clock.json, is 255 bytes.
    for (const Case& c : {Case{232, true}, Case{240, true}, Case{241, false}, Case{255, false}, Case{256, false}}) {
        SCOPED_TRACE(c.bytes);
        const fs::path folder = tmp / fmt::format("long-{}", c.bytes);
        fs::create_directories(folder);
        const std::string stem(c.bytes - 4, 'n');
        const fs::path out = folder / (stem + ".mp4");
        Take t = record({"--secs", "2", "--system-audio", "--out", out.string()});
        const std::string& err = t.outcome.err;
        std::error_code ec;
        if (!c.kept) {
            EXPECT_EQ(t.outcome.status, 1) << err;
            EXPECT_NE(err.find(fmt::format("its name has {} bytes", c.bytes)), std::string::npos) << err;
            EXPECT_NE(err.find("need it to have at most 240, as the file system allows 255 bytes in a name"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("virodada: 3"), std::string::npos) << err;
            EXPECT_TRUE(fs::is_empty(folder, ec)) << "the refused take left something";
            continue;
        }
        ASSERT_EQ(t.outcome.status, 0) << err;
        EXPECT_NE(err.find("virodada: loudness "), std::string::npos) << err;
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        EXPECT_EQ(err.find("presentation sidecar:"), std::string::npos) << err;
        EXPECT_EQ(decode_error(out), std::nullopt);
        EXPECT_TRUE(fs::exists(folder / (stem + ".presentation.json")));
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(folder, ec)) entries += !e.path().empty();
        EXPECT_EQ(entries, 2u) << "the take left something of its own beside its file";
    }
}

// `--out` owns only its own file: what lies beside it under the names a
// take would use for its sidecar and the loudness pass stays as it was.
TEST_F(RecordTake, FilesBesideTheOutPathAreLeftAsTheyWere) {
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    const fs::path out = tmp / "out" / "Talk.mp4";
    fs::create_directories(out.parent_path());
    const std::vector<std::pair<fs::path, std::string>> beside = {
        {out.parent_path() / "Talk.presentation.json", "{\"mine\": true}"},
        {out.parent_path() / ".Talk.mp4.loudness.mp4", "my own file"},
        {out.parent_path() / ".Talk.mp4.loudness.mp4.sb-1" / "notes.txt", "my notes"},
    };
    for (const auto& [path, text] : beside) {
        fs::create_directories(path.parent_path());
        vd_test::write_file(path, text);
    }
    Take t = record({"--secs", "3", "--system-audio", "--out", out.string()});
    EXPECT_EQ(t.outcome.status, 0) << t.outcome.err;
    EXPECT_EQ(decode_error(out), std::nullopt);
    EXPECT_NE(t.outcome.err.find("Talk.presentation.json already exists; it was left as it was"), std::string::npos)
        << t.outcome.err;
    // The tone is quieter than the target, so the pass staged a rewrite.
    EXPECT_NE(t.outcome.err.find("virodada: loudness "), std::string::npos) << t.outcome.err;
    for (const auto& [path, text] : beside) EXPECT_EQ(vd_test::read_file(path), text) << path;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(out.parent_path())) entries += e.path() != out;
    EXPECT_EQ(entries, 3u) << "the take left something of its own beside its file";
}

// The library's scans of `folder`, three in a row as the view makes them
// while it is shown: the last list.
virodada::app::library::Entries scanned(const fs::path& folder) {
    auto memory = virodada::app::library::new_scan_memory();
    virodada::app::library::Entries last;
    for (int round = 0; round < 3; ++round) {
        if (auto got = virodada::app::library::scan_folder(folder, *memory)) last = std::move(*got);
    }
    return last;
}

// A take killed during its countdown has a bundle and no video: the
// library lists it as failed, by its folder, so the user can remove it.
TEST_F(RecordTake, AKilledCountdownLeavesABundleTheLibraryShowsAsFailed) {
    Child child(kVirodada, {"record", "--secs", "3", "--no-mic"}, env(), tmp.path());
    ASSERT_TRUE(stderr_has(tmp.path(), "virodada: 3")) << vd_test::read_file(tmp / "stderr");
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    const fs::path library = tmp / "Videos" / "Recordings";
    std::vector<fs::path> bundles;
    for (const auto& e : fs::directory_iterator(library)) bundles.push_back(e.path());
    ASSERT_EQ(bundles.size(), 1u);
    const fs::path bundle = bundles.front();
    ASSERT_FALSE(fs::exists(bundle / "video.mp4")) << "killed before its first picture";
    EXPECT_EQ(layout::read_index(bundle)->state, layout::kStateRecording);
    vd_test::age_tree(bundle, 2min);

    const auto entries = scanned(library);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, bundle);
    EXPECT_EQ(entries[0].name, bundle.filename().string());
    EXPECT_TRUE(entries[0].detail.ends_with(" · failed")) << entries[0].detail;
    auto index = layout::read_index(bundle);
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_EQ(index->state, layout::kStateFailed);
    EXPECT_FALSE(index->duration_ms);
    EXPECT_FALSE(index->recorder);
}

// The bundle's video swapped (moved, and the user's movie copied to its
// name), renamed, or removed and replaced, at several moments of the
// finish: the index names the take's own file where it is in the bundle
// now, "complete" with its length, as the last line does, the command
// succeeds and the library lists the same file; the user's movie keeps its
// bytes and is never named as the take's.
TEST_F(RecordTake, TheIndexNamesTheTakeWhereTheFinishLeftIt) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    const fs::path movie = tmp / "usermovie.mp4";
    ASSERT_TRUE(make_movie(movie));
    const std::string users = vd_test::read_file(movie);
    enum class Change { swapped, renamed, replaced };
    struct Case {
        const char* what;
        int moment;  // as `at_pass_moment`
        Change change;
        const char* leaf;  // the take's name in its bundle then
    };
    const Case cases[] = {
        {"swapped as the pass began", 0, Change::swapped, "moved.mp4"},
        {"swapped once the rewrite was written", 2, Change::swapped, "moved.mp4"},
        {"renamed during the rewrite", 1, Change::renamed, "moved.mp4"},
        {"removed and replaced as the pass began", 0, Change::replaced, "video (normalised).mp4"},
        {"removed and replaced once the rewrite was written", 2, Change::replaced, "video (normalised).mp4"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path dir = tmp / fmt::format("index-{}", i);
        fs::create_directories(dir);
        auto vars = env();
        vars.push_back("XDG_VIDEOS_DIR=" + dir.string());
        Child child(kVirodada, {"record", "--secs", "4", "--system-audio"}, vars, dir);
        const fs::path library = dir / "Recordings";
        fs::path bundle = first_bundle(library);
        ASSERT_FALSE(bundle.empty()) << "no bundle in " << library;
        const bool acted = at_pass_moment(bundle, "video.mp4", c.moment, [&] {
            if (c.change == Change::replaced) {
                fs::remove(bundle / "video.mp4");
            } else {
                fs::rename(bundle / "video.mp4", bundle / "moved.mp4");
            }
            if (c.change != Change::renamed) fs::copy_file(movie, bundle / "video.mp4");
        });
        Take t = taken(child.wait());
        ASSERT_TRUE(acted) << "no loudness pass was seen\n" << t.outcome.err;
        const std::string& err = t.outcome.err;
        EXPECT_EQ(t.outcome.status, 0) << err;
        const fs::path want = bundle / c.leaf;
        EXPECT_EQ(fs::weakly_canonical(t.video), fs::weakly_canonical(want)) << err;
        EXPECT_EQ(err.find("loudness unchanged"), std::string::npos) << err;
        auto index = layout::read_index(bundle);
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(index->video, c.leaf);
        EXPECT_EQ(index->state, layout::kStateComplete);
        ASSERT_TRUE(index->duration_ms);
        EXPECT_NEAR(double(*index->duration_ms) / 1000.0, container_duration(want), 0.1);
        EXPECT_EQ(decode_error(want), std::nullopt);
        if (c.change != Change::renamed) EXPECT_EQ(vd_test::read_file(bundle / "video.mp4"), users);
        EXPECT_TRUE(fs::exists(bundle / ".virodada" / "metadata" /
                               (fs::path(c.leaf).stem().string() + ".presentation.json")));
        const auto entries = scanned(library);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, want);
        EXPECT_FALSE(entries[0].detail.ends_with(" · failed")) << entries[0].detail;
        expect_no_pass_left(bundle);
    }
}

// A finish killed in its loudness pass beside a take saved with `--out`
// leaves its folder; the next take into that folder, under another name,
// removes it once it is proven dead, and nothing else.
TEST_F(RecordTake, AKilledOutFinishsStagingGoesWithTheNextTakeInItsFolder) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    const fs::path dir = tmp / "takes";
    fs::create_directories(dir);
    // A folder of the user's with a name like a pass's.
    const fs::path users = dir / ".take.mp4.loudness-Mine12";
    fs::create_directories(users);
    fs::permissions(users, fs::perms::owner_all, fs::perm_options::replace);
    vd_test::write_file(users / "notes.txt", "mine");
    Child child(kVirodada, {"record", "--secs", "3", "--system-audio", "--out", (dir / "take.mp4").string()}, env(),
                dir);
    const bool acted = at_pass_moment(dir, "take.mp4", 1, [&] { ::kill(child.pid(), SIGKILL); });
    Outcome killed = child.wait();
    ASSERT_TRUE(acted) << "no loudness pass was seen\n" << killed.err;
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    fs::path staging;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".take.mp4.loudness-") && e.path() != users) staging = e.path();
    ASSERT_FALSE(staging.empty()) << "the kill left no staging folder to clear";
    // As a minute later, when the scan would take it for dead too.
    vd_test::age_tree(staging, 2min);
    Take t = record({"--secs", "2", "--system-audio", "--out", (dir / "take2.mp4").string()});
    EXPECT_EQ(t.outcome.status, 0) << t.outcome.err;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".loudness-") != std::string::npos) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{users});
    EXPECT_TRUE(fs::exists(dir / "take.mp4")) << "the killed take's own file went";
    EXPECT_EQ(vd_test::read_file(users / "notes.txt"), "mine");
}

// A take killed during its loudness pass: the scan that settles it removes
// the pass's staging folder too, and nothing else of the take's.
TEST_F(RecordTake, AKilledLoudnessPassLeavesNothingTheScanKeeps) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    Child child(kVirodada, {"record", "--secs", "4", "--no-mic", "--system-audio"}, env(), tmp.path());
    const fs::path library = tmp / "Videos" / "Recordings";
    std::optional<fs::path> staging;
    vd_test::wait_until(
        [&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(library, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->path().filename().string().starts_with(".video.mp4.loudness-")) staging = it->path();
            }
            return staging.has_value();
        },
        90s);
    ASSERT_TRUE(staging) << "no loudness pass was seen\n" << vd_test::read_file(tmp / "stderr");
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    const fs::path bundle = staging->parent_path();
    ASSERT_TRUE(fs::exists(*staging));
    const std::string video = vd_test::read_file(bundle / "video.mp4");
    vd_test::age_tree(bundle, 2min);

    const auto entries = scanned(library);
    ASSERT_EQ(entries.size(), 1u);
    auto index = layout::read_index(bundle);
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_NE(index->state, layout::kStateRecording);
    EXPECT_FALSE(fs::exists(*staging)) << "the killed pass's staging is left";
    EXPECT_EQ(vd_test::read_file(bundle / "video.mp4"), video);
}

// A finish killed in its loudness pass whose take is settled by then (its
// index says "complete" and names no recorder, as a take finished by
// another way would): the next scan that finds the pass's folder unheld
// and quiet removes it; the folder of a pass that still runs stays.
TEST_F(RecordTake, AKilledFinishsStagingGoesAtTheNextScanSettledOrNot) {
    TestMonitors small = small_screen();
    ASSERT_TRUE(small.ok());
    settings("[audio_effects]\nloudness = true\n");
    Tone tone(std::getenv("VIRODADA_TEST_SINK"), 440);
    Child child(kVirodada, {"record", "--secs", "4", "--no-mic", "--system-audio"}, env(), tmp.path());
    const fs::path library = tmp / "Videos" / "Recordings";
    fs::path bundle = first_bundle(library);
    ASSERT_FALSE(bundle.empty()) << "no bundle in " << library;
    fs::path staging;
    const bool seen = at_pass_moment(bundle, "video.mp4", 1, [&] {
        ::kill(child.pid(), SIGKILL);
        for (const auto& e : fs::directory_iterator(bundle)) {
            if (e.path().filename().string().starts_with(".video.mp4.loudness-")) staging = e.path();
        }
    });
    if (!seen) ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    ASSERT_TRUE(seen) << vd_test::read_file(tmp / "stderr");
    ASSERT_TRUE(fs::exists(staging));
    // Settled by other means, naming no recorder.
    auto index = layout::read_index(bundle);
    ASSERT_TRUE(index) << index.error().to_string();
    index->state = std::string(layout::kStateComplete);
    index->duration_ms = 4000;
    index->recorder.reset();
    {
        auto data = virodada::sys::open(bundle / ".virodada", O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(data);
        ASSERT_TRUE(virodada::recordings::replace_index(data->get(), *index));
    }
    // A pass that runs: its folder is held.
    const fs::path running = bundle / ".video.mp4.loudness-Run123";
    fs::create_directory(running);
    fs::permissions(running, fs::perms::owner_all, fs::perm_options::replace);
    auto held = virodada::sys::open(running, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(held);
    ASSERT_TRUE(virodada::sys::flock(held->get(), LOCK_EX | LOCK_NB));
    const std::string video = vd_test::read_file(bundle / "video.mp4");
    vd_test::age_tree(bundle, 2min);

    const auto entries = scanned(library);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(fs::exists(staging)) << "the killed pass's staging is left";
    EXPECT_TRUE(fs::exists(running)) << "a running pass's folder was removed";
    EXPECT_EQ(vd_test::read_file(bundle / "video.mp4"), video);
    EXPECT_EQ(layout::read_index(bundle)->state, layout::kStateComplete);
}

}  // namespace
}  // namespace vd_cli_test

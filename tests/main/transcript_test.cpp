// A take's transcript end to end: the program (built with a test's speech
// model registry) on a private X server, the tiny speech model installed in
// its store, espeak-ng speech played into the test microphone during a take,
// and the transcript card's "Open transcript" going to a fake opener.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/panel_trace.hpp"
#include "recordings/library.hpp"
#include "recordings/names.hpp"
#include "testing/child_process.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"
#include "transcriber/support.hpp"
#include "transcript/render/render.hpp"
#include "xtest/commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = vd_transcriber_test;
namespace models = virodada_transcript_models;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(VD_BUILD_DIR) / "tests/main/virodada-app-under-test";

class Transcript : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server: run under scripts/test";
        ASSERT_FALSE(desk.failure()) << *desk.failure();
        // The tiny model, active in the program's store.
        gen = vt::make_generation(tmp / "store");
        ASSERT_TRUE(models::write_json(tmp / "store" / "active.json",
                                       models::Active{models::kActiveSchema, gen.dir.filename().string()}));
        fs::create_directories(tmp / "config");
        vd_test::write_file(tmp / "config" / "config.toml",
                            "out_dir = \"" + library().string() +
                                "\"\nmenu_bar = false\nautostart = false\ntranscript = true\n"
                                "[audio_effects]\nnoise_reduction = false\nvoice_isolation = false\n"
                                "auto_level = false\nloudness = false\n");
        // The desktop's opener says what it was asked to open.
        fs::create_directories(tmp / "bin");
        vd_test::write_file(tmp / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"" + opened().string() + "\"\n");
        fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
    }

    fs::path library() const { return tmp / "library"; }
    fs::path opened() const { return tmp / "opened"; }
    fs::path panel_file() const { return tmp / "panel.txt"; }

    std::unique_ptr<vd_test::Child> start() {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        std::vector<std::string> env{
            "VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
            "XDG_CONFIG_HOME=" + (tmp / "xdg").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
            "XAUTHORITY=" + (tmp / ".Xauthority").string(), "XDG_VIDEOS_DIR", "VIRODADA_DIAG_DIR",
            "VIRODADA_MODEL_STORE=" + (tmp / "store").string(), "VD_TEST_REGISTRY=" + gen.registry.string(),
            "VD_TEST_PANEL_TRACE=" + panel_file().string(), "PATH=" + (tmp / "bin").string() + ":" + path,
            // Mesa's driver and onnxruntime keep allocations to the end of
            // the process, which the leak checker would report.
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
        fs::create_directories(tmp / "run");
        return std::make_unique<vd_test::Child>(kProgram, std::vector<std::string>{}, env, tmp / "run");
    }

    std::optional<vd_test::panel::Widget> widget(const std::string& label) const {
        return vd_test::panel::find(panel_file(), label);
    }

    void click(const std::string& label) { vd_test::panel::click(panel_file(), label); }

    std::optional<fs::path> saved_video() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(library(), ec)) {
            if (fs::exists(e.path() / "video.mp4")) return e.path() / "video.mp4";
        }
        return std::nullopt;
    }

    vd_test::Desktop desk{vd_test::Desktop::Options{.window_manager = true, .width = 1280, .height = 800}};
    vd_test::TempDir tmp;
    vt::Generation gen;
};

TEST_F(Transcript, ATakeWithSpeechGetsATranscriptThatOpens) {
    const fs::path speech = tmp / "speech.wav";
    ASSERT_EQ(vd_test::run_command({"espeak-ng", "-w", speech.string(),
                                    "The quick brown fox jumps over the lazy dog. Every good boy does fine."}),
              0);
    auto app = start();
    ASSERT_TRUE(vd_test::wait_until([] { return vd_test::panel::window().has_value(); }, 60s)) << "no visible Virodada window";

    // A take with the speech on the microphone, played once the recording
    // bar shows that the take records.
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "ctrl+shift+r"}));
    ASSERT_TRUE(vd_test::wait_until(
        [] {
            auto bar = vd_test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Virodada recording$"});
            return !vd_test::panel::window() && bar && !bar->empty();
        },
        60s))
        << "the take did not start recording";
    ASSERT_EQ(vd_test::run_command({"paplay", std::string("--device=") + std::getenv("VIRODADA_TEST_VOICE_SINK"),
                                    speech.string()}),
              0);
    ASSERT_TRUE(vd_test::Desktop::xdotool({"key", "ctrl+shift+s"}));
    ASSERT_TRUE(vd_test::wait_until([&] { return saved_video() && vd_test::panel::window(); }, 90s)) << "no saved take";
    const fs::path video = *saved_video();

    // The card of the Recordings tab reaches its ready state.
    click("Recordings");
    ASSERT_TRUE(vd_test::wait_until([&] { return widget("Transcript · Ready").has_value(); }, 180s))
        << vd_test::read_file(panel_file()) << vd_test::read_file(tmp / "run" / "stderr");
    EXPECT_TRUE(widget("Transcript for " + virodada::recordings::display_name(video)))
        << vd_test::read_file(panel_file());

    // The plain-text transcript beside the video is what the segments say.
    const fs::path txt = video.parent_path() / "video.txt";
    auto jsonl =
        virodada::transcript::render::read_jsonl(virodada::recordings::transcript_dir(video) / "video.transcript.jsonl");
    ASSERT_TRUE(jsonl) << fmt::format("{:#}", jsonl.error());
    EXPECT_FALSE(jsonl->second.segments.empty()) << "no speech found in the take";
    EXPECT_EQ(vd_test::read_file(txt), virodada::transcript::render::to_text(jsonl->second, true));

    click("Open transcript");
    // The opener writes one whole line per file.
    ASSERT_TRUE(vd_test::wait_until([&] { return vd_test::read_file(opened()).ends_with("\n"); }, 30s))
        << "nothing was opened";
    EXPECT_EQ(vd_test::read_file(opened()), txt.string() + "\n");

    ::kill(app->pid(), SIGTERM);
    auto ended = app->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

}  // namespace

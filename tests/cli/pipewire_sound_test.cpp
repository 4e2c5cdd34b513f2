// `virodada record` against PipeWire's pulse server as a desktop runs it (a
// private PipeWire with WirePlumber, on the test X server): the microphone
// is the default source WirePlumber keeps, and with no default source kept
// the take goes on without it and says so and what to do.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "base/sys/child.hpp"
#include "cli/media.hpp"
#include "testing/child_process.hpp"
#include "testing/pipewire_rig.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"
#include "xtest/test_monitors.hpp"

namespace vd_cli_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

// A sine played into a sink of the rig's pulse server until it goes away.
class RigTone {
public:
    RigTone(const std::string& server, const std::string& sink) {
        // The sine has no duration, so ffmpeg plays until it is signalled; `-re` paces it at real
        // time.
        auto started = virodada::sys::Child::start({"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i",
                                                    "sine=frequency=440:sample_rate=48000", "-af", "volume=0.5",
                                                    "-f", "pulse", "-server", server, "-device", sink,
                                                    "virodada test tone"});
        // After a failed start `child_` stays as constructed, and `ok()` is how the test learns of
        // it.
        if (started) child_ = std::move(*started);
    }
    ~RigTone() {
        // Waits only when the signal was delivered; otherwise the endless player would block the
        // destructor.
        if (child_.running() && child_.signal(SIGINT)) (void)child_.wait();
    }
    // Tells that the player process runs, not that its sound has reached the sink yet.
    bool ok() const { return child_.running(); }

private:
    virodada::sys::Child child_;
};

struct Case {
    const char* name;
    // Goes to the rig as its option and also picks which half of the expectations applies.
    bool default_nodes;
};

// Without this, gtest would print a failing parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PipeWireMicrophone : public ::testing::TestWithParam<Case> {};

TEST_P(PipeWireMicrophone, IsTheDefaultSourceOrSaidToBeMissing) {
    const Case& c = GetParam();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
    vd_test::PipeWireRig rig({.pulse = true, .default_nodes = c.default_nodes});
    ASSERT_TRUE(rig.ok()) << rig.failure();
    const std::string server = rig.pulse_server();
    auto pactl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"pactl", "-s", server});
        return vd_test::command_output(args);
    };
    // The rig can be up before its pulse server answers, and the modules below can be loaded only
    // once it does.
    ASSERT_TRUE(vd_test::wait_until([&] { return !pactl({"info"}).empty(); })) << rig.logs();
    // A microphone as the service's PulseAudio has one: a source remapped
    // from the monitor of a sink the test speaks into.
    ASSERT_FALSE(pactl({"load-module", "module-null-sink", "sink_name=vd_voice"}).empty()) << rig.logs();
    ASSERT_FALSE(pactl({"load-module", "module-remap-source", "source_name=vd_mic", "master=vd_voice.monitor"}).empty())
        << rig.logs();
    ASSERT_TRUE(vd_test::wait_until([&] {
        const std::string sources = pactl({"list", "short", "sources"});
        return sources.find("vd_mic") != std::string::npos;
    }));
    // WirePlumber picks the default some time after the source appears; a take started sooner
    // could find none.
    if (c.default_nodes) {
        ASSERT_TRUE(vd_test::wait_until([&] { return pactl({"get-default-source"}).starts_with("vd_mic"); }))
            << pactl({"info"}) << rig.logs();
    }
    // Plays in both cases, so silence in the second cannot come from a quiet sink. Declared after
    // the rig, it is destroyed first, while the server still runs.
    RigTone tone(server, "vd_voice");
    ASSERT_TRUE(tone.ok());

    vd_test::TestMonitors small(std::vector<std::pair<std::string, std::string>>{{"vd-test-small", "320/85x180/48+0+0"}});
    ASSERT_TRUE(small.ok());
    vd_test::TempDir tmp;
    fs::create_directories(tmp / "config");
    vd_test::write_file(tmp / "config" / "config.toml", "out_dir = \"" + (tmp / "lib").string() + "\"\n");
    std::vector<std::string> env = {"VIRODADA_CONFIG_DIR=" + (tmp / "config").string(), "HOME=" + tmp.path().string(),
                                    "PULSE_SERVER=" + server, "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME",
                                    "VIRODADA_DIAG_DIR"};
    vd_test::Outcome done = vd_test::Child(kVirodada, {"record", "--secs", "2"}, env, tmp.path()).wait();
    std::smatch m;
    // Asserted, since the checks of the sound need the path captured here.
    ASSERT_TRUE(std::regex_search(done.err, m, std::regex("virodada: wrote (.*) encoder="))) << done.err;
    EXPECT_EQ(done.status, 0) << done.err;
    const fs::path video = m[1].str();
    auto loudest = max_volume(video, 0);
    ASSERT_TRUE(loudest) << done.err;
    if (c.default_nodes) {
        // The trailing space rules out a longer value such as `audio=mic+system`.
        EXPECT_NE(done.err.find("audio=mic "), std::string::npos) << done.err;
        // ffmpeg's sine has amplitude 1/8, about -18 dB, and `volume=0.5` takes off 6 more: it is
        // played at about -24 dB, above this limit.
        EXPECT_GT(*loudest, -30.0) << "the tone is not in the take";
    } else {
        EXPECT_NE(done.err.find("audio=none "), std::string::npos) << done.err;
        // The message lists vd_mic, so the source must exist in this case too, just not as the
        // default.
        EXPECT_NE(done.err.find("the sound server has no default source to record from (its microphones: vd_mic); "
                                "set one in the desktop's sound settings, or with `pactl set-default-source NAME`"),
                  std::string::npos)
            << done.err;
        EXPECT_LT(*loudest, -80.0) << "sound from somewhere in a take without its microphone";
    }
}

// The generator's names become part of the test names, where gtest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Defaults, PipeWireMicrophone,
                         ::testing::Values(Case{"KeptByWirePlumber", true}, Case{"NoneKept", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vd_cli_test

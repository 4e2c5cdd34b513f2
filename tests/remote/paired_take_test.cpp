// A paired computer on loopback recorded by `virodada record --remote`: the
// take's paired-pipe reaches the shared computer's listener in this process,
// whose channel runs our own `serve` with the test pattern; the saved bundle
// is then read back with ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>

#include "recordings/layout.hpp"
#include "testing/child_process.hpp"
#include "testing/paired_computers.hpp"
#include "testing/remote_take.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace layout = virodada::recordings::layout;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";

class RemotePaired : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "needs an X server: run under scripts/test (DISPLAY is unset)";
        if (pair.failure()) FAIL() << *pair.failure();
        // A small monitor, listed first: both ends record and encode it, so
        // the sanitizer build keeps pace without spare CPU.
        ASSERT_TRUE(run_quietly({"xrandr", "--setmonitor", "vd-remote-small", "320/85x180/48+0+0", "none"}));
    }
    void TearDown() override { (void)run_quietly({"xrandr", "--delmonitor", "vd-remote-small"}); }

    static bool run_quietly(const std::vector<std::string>& argv) {
        auto r = virodada::sys::run_to_completion(argv);
        return r && r->status.success();
    }

    // A running take of `secs` seconds that records the paired computer's
    // display from `from` to `until`, found by its name alone.
    vd_test::Child take(int secs, double from, double until) {
        vd_test::write_file(pair.host_dir() / "config.toml", "out_dir = \"" + (tmp / "lib").string() + "\"\n");
        std::vector<std::string> args = {"record", "--secs", std::to_string(secs), "--remote",
                                         PairedComputers::kSharedName, "--remote-from", std::to_string(from),
                                         "--remote-until", std::to_string(until)};
        std::vector<std::string> env = {"VIRODADA_CONFIG_DIR=" + pair.host_dir().string(), "HOME=" + tmp.path().string(),
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (tmp / "no-bus").string(),
                                        "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME", "VIRODADA_DIAG_DIR"};
        return vd_test::Child(kVirodada, args, env, tmp.path());
    }

    using PairedComputers = vd_test::PairedComputers;
    vd_test::TempDir tmp;
    PairedComputers pair{kVirodada};
};

TEST_F(RemotePaired, WholeTakeOfThePairedDisplay) {
    auto running = take(vd_test::kLongTake, 0, vd_test::kLongTake + 1);
    auto o = vd_test::stop_after(running, tmp / "stderr", vd_test::kFirstPicture, 4s);
    const fs::path video = vd_test::video_of(o);
    ASSERT_FALSE(video.empty()) << o.err;
    ASSERT_EQ(o.err.find("remote switch failed"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("virodada: remote started "), std::string::npos) << o.err;
    auto index = layout::read_index(video.parent_path());
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_EQ(index->state, layout::kStateComplete);
    const auto secs = vd_test::stopped_at(o);
    ASSERT_TRUE(secs) << o.err;
    vd_test::expect_duration(video, *secs);
    // When the other side's pictures begin depends on how fast its serve
    // starts its indicator and encoder; from then on the take is theirs.
    EXPECT_TRUE(vd_test::pattern_from_its_start_to(video, vd_test::every_second_of(*secs))) << o.err;

    // One stream of the take's first display, for this computer by name,
    // which ended on the take's goodbye.
    auto runs = pair.serve_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].starts_with("serve --display 0 --fps 30 --max-size ")) << runs[0];
    EXPECT_TRUE(runs[0].ends_with("|host-box")) << runs[0];
    // It ends by itself with status 0, unless a busy machine keeps it past
    // the channel's grace after the goodbye: it is then killed and leaves no
    // status (that grace is checked by the channel's own tests).
    EXPECT_TRUE(vd_test::wait_until(
        [&] { return !pair.serve_statuses().empty() || pair.serve_processes().empty(); }, 10s));
    auto statuses = pair.serve_statuses();
    EXPECT_LE(statuses.size(), 1u);
    for (const auto& status : statuses) EXPECT_EQ(status, "0");
}

}  // namespace

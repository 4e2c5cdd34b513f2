// A writer killed mid-take leaves a file that plays up to its last complete
// fragment. The writing child is this test binary run again with one case.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/sys/child.hpp"
#include "native/writer/probe.hpp"
#include "native/writer/writer_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {
namespace {

constexpr const char* kChildEnv = "VD_WRITER_CRASH_CHILD";
constexpr int kSecondsBeforeKill = 7;

// Runs only inside the child the crash test starts; writes until killed and
// reports each second it has handed over completely on the pipe.
TEST(WriterCrash, ChildWritesUntilKilled) {
    const char* path = std::getenv(kChildEnv);
    if (!path) GTEST_SKIP() << "runs only as the child of WriterCrash.KilledWriterLeavesPlayableFile";
    int report = std::atoi(std::getenv("VD_WRITER_CRASH_FD"));
    char err[1024] = {};
    VDWriter* w = vd_writer_new(path, 160, 120, true, true, false, false, false, true, err, sizeof err);
    ASSERT_NE(w, nullptr) << err;
    auto frame = bgra_frame(160, 120, 40, 90, 200);
    for (int64_t n = 0;; ++n) {
        int64_t at = n * kSecond / 30;
        vd_writer_push(w, screen(frame, n), kSampleScreen);
        vd_writer_push(w, tone(n * 1600, 1600, 440, 0.3f, at), kSampleSystemAudio);
        settle(w);
        if (n % 30 == 29) {
            char second = char((n + 1) / 30);
            if (write(report, &second, 1) != 1) _exit(3);
        }
    }
}

TEST(WriterCrash, KilledWriterLeavesPlayableFile) {
    TempDir dir;
    fs::path file = dir / "video.mp4";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    virodada::sys::Fd report(fds[0]), child_end(fds[1]);
    constexpr int kReportFd = 3;
    auto child = virodada::sys::Child::start(
        {"/proc/self/exe", "--gtest_filter=WriterCrash.ChildWritesUntilKilled"},
        {.env = {{kChildEnv, file.string()}, {"VD_WRITER_CRASH_FD", std::to_string(kReportFd)}},
         .fds = {{child_end.get(), kReportFd}}});
    ASSERT_TRUE(child) << child.error().to_string();
    child_end.reset();
    int seconds = 0;
    char c;
    while (seconds < kSecondsBeforeKill && read(report.get(), &c, 1) == 1) seconds = c;
    ASSERT_TRUE(child->signal(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(seconds, kSecondsBeforeKill) << "the child stopped early";
    ASSERT_EQ(status->signal, SIGKILL);

    auto boxes = read_boxes(file);
    ASSERT_GE(boxes.fragments.size(), 2u) << "no complete fragment on disk";
    auto streams = probe_streams(file);
    ASSERT_EQ(streams.size(), 5u);
    // At most the fragment being written (2 s) and what the encoder still
    // held is lost.
    EXPECT_GE(boxes.track_end[0], kSecondsBeforeKill - 2.7);
    EXPECT_GE(boxes.track_end[2], kSecondsBeforeKill - 2.7);
    auto pictures = decode_video(file, 0, 1000);
    EXPECT_GE(double(pictures.size()), (kSecondsBeforeKill - 2.7) * 30);
    auto pcm = decode_audio(file, 2);
    EXPECT_GT(rms(pcm, 0.5, boxes.track_end[2] - 0.2), 0.15);
    std::string probe = ffprobe({"-show_entries", "format=nb_streams", "-of", "csv=p=0", file.string()});
    if (!probe.empty()) EXPECT_EQ(probe, "5\n");
}

}  // namespace
}  // namespace vd_test

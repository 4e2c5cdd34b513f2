// The screen encoder's threads follow the cores the process may use: a
// writer run under `taskset` on 2 and on 4 cores says which threads it took,
// and they are the rule's for that many cores. The writing child is this
// test binary run again with one case.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "native/writer/mp4_output.hpp"
#include "native/writer/writer_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {
namespace {

constexpr const char* kThreadsChildEnv = "VD_WRITER_THREADS_CHILD";
constexpr int kThreadsWidth = 2560, kThreadsHeight = 1600;

TEST(WriterThreads, ChildWritesAFewPictures) {
    const char* path = std::getenv(kThreadsChildEnv);
    if (!path) GTEST_SKIP() << "runs only as the child of WriterThreads.FollowTheMask";
    char err[1024] = {};
    VDWriter* w = vd_writer_new(path, kThreadsWidth, kThreadsHeight, false, false, false, false, false, false, err, sizeof err);
    ASSERT_NE(w, nullptr) << err;
    auto frame = bgra_frame(kThreadsWidth, kThreadsHeight, 40, 90, 200);
    for (int64_t n = 0; n < 3; ++n) {
        vd_writer_push(w, screen(frame, n), kSampleScreen);
        settle(w);
    }
    uint64_t frames = 0;
    EXPECT_TRUE(vd_writer_finish(w, err, sizeof err, &frames)) << err;
    vd_writer_free(w);
}

TEST(WriterThreads, FollowTheMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    int ran = 0;
    for (int cores : {2, 4}) {
        if (int(cpus.size()) < cores) continue;
        std::string list;
        for (int i = 0; i < cores; ++i) list += (i ? "," : "") + std::to_string(cpus[size_t(i)]);
        SCOPED_TRACE("taskset -c " + list);
        TempDir dir;
        auto out = virodada::sys::run_to_completion(
            {"taskset", "-c", list, fs::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=WriterThreads.ChildWritesAFewPictures"},
            {.env = {{kThreadsChildEnv, (dir / "video.mp4").string()}}});
        ASSERT_TRUE(out) << out.error().to_string();
        ASSERT_TRUE(out->status.success()) << out->out << out->err;
        std::smatch m;
        static const std::regex said(
            "virodada: screen encoder: x264 with ([0-9]+) (slice|frame) threads for 2560x1600 on ([0-9]+) cores");
        ASSERT_TRUE(std::regex_search(out->err, m, said)) << out->err;
        const auto rule = virodada::media::x264_thread_rule(kThreadsWidth, kThreadsHeight, 1, cores);
        EXPECT_EQ(std::stoi(m[3].str()), cores);
        EXPECT_EQ(std::stoi(m[1].str()), rule.count);
        EXPECT_EQ(m[2].str(), rule.sliced ? "slice" : "frame");
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "this process may use fewer than 2 cores";
}

}  // namespace
}  // namespace vd_test

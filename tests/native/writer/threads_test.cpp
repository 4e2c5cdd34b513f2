// The screen encoder's threads follow the cores the process may use: a
// writer run under `taskset` on 2 and on 4 cores says which threads it took,
// and they are the rule's for that many cores. The writing child is this
// test binary run again with one case.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

// Threads of this process by nice value, from /proc.
std::map<int, int> threads_by_nice() {
    std::map<int, int> count;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the name in parentheses: the nice value is the 17th.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        for (int i = 0; i < 17 && rest >> field; ++i) {
        }
        if (rest) ++count[std::stoi(field)];
    }
    return count;
}

// The screen encoder's thread and every thread x264 starts run below the
// writer queue, its video lane and the muxer, which stay where the take's
// threads are.
TEST(WriterThreads, TheEncodersRunBelowTheTakesOtherThreads) {
    errno = 0;
    const int mine = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    if (mine + virodada::media::kEncoderNiceSteps > 19) GTEST_SKIP() << "this process runs too nice to go lower";
    const int low = mine + virodada::media::kEncoderNiceSteps;
    auto before = threads_by_nice();
    TempDir dir;
    char err[1024] = {};
    VDWriter* w = vd_writer_new((dir / "video.mp4").c_str(), 2560, 1440, false, true, false, false, false, false,
                                err, sizeof err);
    ASSERT_NE(w, nullptr) << err;
    auto after = threads_by_nice();
    const auto rule = virodada::media::x264_thread_rule(2560, 1440);
    // The encoder's own thread and x264's.
    EXPECT_GE(after[low] - before[low], rule.count + 1);
    // The writer queue, the video lane and the muxer.
    EXPECT_GE(after[mine] - before[mine], 3);
    vd_writer_free(w);
}

}  // namespace
}  // namespace vd_test

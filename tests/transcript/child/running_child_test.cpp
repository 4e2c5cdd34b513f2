// The process-group runner with real processes: signals reach the whole
// group, each at most once, and the group is always reaped.

#include "libs/virodada-transcript-process/running_child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/wait.hpp"
#include "transcript/child/scripts.hpp"

namespace virodada_transcript_process {
namespace {

using namespace std::chrono_literals;
using vd_test::TempDir;

// Counts the SIGINTs it gets and leaves a grandchild in its group.
std::string counting_body(const TempDir& dir) {
    return fmt::format(R"(trap 'echo int >> {0}/ints' INT
sleep 1000 &
echo $! > {0}/grandchild
echo ready > {0}/ready
while :; do sleep 0.05; done)", dir.path().native());
}

RunningChild start(const std::filesystem::path& program) {
    auto c = RunningChild::spawn({program.string()}, {.in = virodada::sys::Stdio::null()});
    EXPECT_TRUE(c) << fmt::format("{:#}", c.error());
    return std::move(*c);
}

int read_pid(const std::filesystem::path& p) { return std::stoi(vd_test::read_file(p)); }

TEST(RunningChild, StopsOnceKillsAfterTheGraceAndReapsTheGroup) {
    TempDir dir;
    RunningChild child = start(vd_test::script(dir, "helper", counting_body(dir)));
    ASSERT_TRUE(vd_test::wait_until([&] { return std::filesystem::exists(dir / "ready"); }));
    const int grandchild = read_pid(dir / "grandchild");

    child.request_stop();
    child.request_stop();
    ASSERT_TRUE(vd_test::wait_until([&] { return !vd_test::read_file(dir / "ints").empty(); }));
    child.kill_if_due(1h);
    EXPECT_FALSE(child.killed_at());
    EXPECT_EQ(child.watch_leader().value(), Leader::running);
    child.kill_if_due(0s);
    ASSERT_TRUE(child.killed_at());
    ASSERT_TRUE(vd_test::wait_until([&] { return child.watch_leader().value() == Leader::exited; }));
    EXPECT_EQ(vd_test::read_file(dir / "ints"), "int\n");
    auto status = child.reap_once();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }));

    // Reaped: nothing is signalled or watched any more.
    const auto killed = *child.killed_at();
    child.kill_group();
    child.request_stop();
    EXPECT_EQ(child.killed_at(), killed);
    EXPECT_EQ(child.watch_leader().value(), Leader::no_information);
    EXPECT_EQ(child.reap_once()->signal, SIGKILL);
}

TEST(RunningChild, LastKillReachesWhatAnExitedLeaderLeftBehind) {
    TempDir dir;
    RunningChild child = start(vd_test::script(dir, "helper", fmt::format(R"(sleep 1000 >/dev/null &
echo $! > {}/grandchild
exit 3)", dir.path().native())));
    ASSERT_TRUE(vd_test::wait_until([&] { return child.watch_leader().value() == Leader::exited; }));
    const int grandchild = read_pid(dir / "grandchild");
    EXPECT_FALSE(vd_test::process_gone(grandchild));
    child.kill_group();
    EXPECT_EQ(child.reap_once()->code, 3);
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }));
}

TEST(RunningChild, DroppingARunningChildKillsAndReapsItsGroup) {
    TempDir dir;
    int leader = 0;
    {
        RunningChild child = start(vd_test::script(dir, "helper", counting_body(dir)));
        ASSERT_TRUE(vd_test::wait_until([&] { return std::filesystem::exists(dir / "ready"); }));
        leader = child.pgid();
    }
    // Reaped at once: no zombie of the leader is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(read_pid(dir / "grandchild")); }));
}

// Once the leader has been reaped by someone else its pid, and so the group
// id, may belong to another process: nothing may be sent there any more.
TEST(RunningChild, NothingIsSignalledOnceTheLeaderIsGone) {
    TempDir dir;
    int grandchild = 0;
    {
        RunningChild child = start(vd_test::script(dir, "helper", fmt::format(R"(sleep 1000 >/dev/null &
echo $! > {}/grandchild
exit 0)", dir.path().native())));
        ASSERT_TRUE(vd_test::wait_until([&] { return std::filesystem::exists(dir / "grandchild"); }));
        ASSERT_TRUE(vd_test::wait_until([&] { return !vd_test::read_file(dir / "grandchild").empty(); }));
        grandchild = read_pid(dir / "grandchild");
        int status = 0;
        ASSERT_EQ(::waitpid(child.pgid(), &status, 0), child.pgid());
        EXPECT_EQ(child.watch_leader().value(), Leader::no_information);
        EXPECT_TRUE(child.leader_gone());
        child.request_stop();
        child.kill_group();
        EXPECT_FALSE(child.killed_at());
    }
    // The one process left in the group shows that no signal went there: a
    // kill would have ended it well within this wait.
    EXPECT_FALSE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }, std::chrono::seconds(2)));
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(grandchild); }));
}

TEST(FlagOnDrop, SetsItsFlagHoweverItsHolderEnds) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    { FlagOnDrop drop(returned); }
    EXPECT_TRUE(returned->load());

    auto threw = std::make_shared<std::atomic<bool>>(false);
    try {
        FlagOnDrop drop(threw);
        throw std::runtime_error("the body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(threw->load());
}

}  // namespace
}  // namespace virodada_transcript_process

#include "instance/instance.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

// The kernel refuses a lock for a reason other than another holder where
// this machine cannot show it (an NFS home without its lock service says
// ENOLCK): while set, this program's flock answers with that error.
std::atomic<int> g_flock_refusal{0};

extern "C" int flock(int fd, int operation) {
    if (int e = g_flock_refusal.load()) {
        errno = e;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using namespace std::chrono_literals;

using vd_test::wait_until;

TEST(InstanceLock, CreatesTheFolderAndIsBusyWhileHeld) {
    vd_test::TempDir tmp;
    const fs::path dir = tmp / "a" / "b";
    {
        auto first = instance::take(dir);
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(first->has_value());
        EXPECT_TRUE(fs::is_regular_file(dir / "virodada.lock"));
        // A second open file description conflicts even in the same process.
        auto second = instance::take(dir);
        ASSERT_TRUE(second) << second.error().to_string();
        EXPECT_FALSE(second->has_value());
    }
    // The file left behind does not block the next start.
    auto again = instance::take(dir);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST(InstanceLock, KeepsTheContentOfAnExistingLockFile) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "virodada.lock", "pid 42\n");
    auto lock = instance::take(tmp.path());
    ASSERT_TRUE(lock && lock->has_value());
    EXPECT_EQ(vd_test::read_file(tmp / "virodada.lock"), "pid 42\n");
}

TEST(InstanceLock, ReportsFoldersAndFilesItCannotUse) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "file", "");
    auto no_folder = instance::take(tmp / "file" / "virodada");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message(), "mkdir " + (tmp / "file" / "virodada").string());
    EXPECT_EQ(no_folder.error().os_code(), ENOTDIR);

    fs::create_directory(tmp / "virodada.lock");
    auto no_file = instance::take(tmp.path());
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().message(), "open " + (tmp / "virodada.lock").string());
    EXPECT_EQ(no_file.error().os_code(), EISDIR);
}

// A lock the system cannot give is an error that ends the start, not a
// busy instance: a busy start would only leave a show request that no
// running instance reads and end with status 0, starting nothing.
TEST(InstanceLock, ALockTheSystemCannotGiveIsAnErrorNotBusy) {
    vd_test::TempDir tmp;
    g_flock_refusal = ENOLCK;
    auto refused = instance::take(tmp.path());
    g_flock_refusal = 0;
    ASSERT_FALSE(refused) << "taken as " << (refused && refused->has_value() ? "the lock" : "busy");
    EXPECT_EQ(refused.error().to_string(), "lock " + (tmp / "virodada.lock").string() + ": No locks available");
    EXPECT_EQ(refused.error().os_code(), ENOLCK);
    // Nothing was left behind that blocks the next start.
    auto again = instance::take(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST(ShowRequest, IsOneFileConsumedOnce) {
    vd_test::TempDir tmp;
    EXPECT_FALSE(instance::take_show(tmp.path()));
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    instance::request_show(tmp.path());
    instance::request_show(tmp.path());
    EXPECT_EQ(vd_test::read_file(tmp / "virodada.show"), "show\n");
    EXPECT_TRUE(instance::take_show(tmp.path()));
    EXPECT_FALSE(instance::take_show(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / "virodada.show"));
}

TEST(ShowRequest, FailuresAreSwallowed) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "file", "");
    instance::request_show(tmp / "file");  // the folder cannot exist
    fs::create_directory(tmp / "virodada.show");
    instance::request_show(tmp.path());  // the file cannot be opened
    EXPECT_TRUE(fs::is_directory(tmp / "virodada.show"));
}

struct Probe {
    Probe(const fs::path& config, const fs::path& out)
        : out_dir(out), child((fs::create_directories(out), VD_INSTANCE_PROBE), {config.string()}, {}, out) {}
    std::string out() const { return vd_test::read_file(out_dir / "stdout"); }
    fs::path out_dir;
    vd_test::Child child;
};

TEST(InstanceProcesses, ASecondStartSendsTheShowRequestAndExitsZero) {
    vd_test::TempDir tmp;
    const fs::path config = tmp / "config";
    Probe first(config, tmp / "first");
    ASSERT_TRUE(wait_until([&] { return first.out() == "held\n"; })) << first.out();

    Probe second(config, tmp / "second");
    auto ended = second.child.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "busy\n");

    auto shown = first.child.wait();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "held\nshown\n");
    EXPECT_FALSE(fs::exists(config / "virodada.show"));
}

TEST(InstanceProcesses, AKilledInstanceLeavesNoLockBehind) {
    vd_test::TempDir tmp;
    const fs::path config = tmp / "config";
    Probe first(config, tmp / "first");
    ASSERT_TRUE(wait_until([&] { return first.out() == "held\n"; }));
    ASSERT_EQ(::kill(first.child.pid(), SIGKILL), 0);
    EXPECT_EQ(first.child.wait().status, 128 + SIGKILL);

    auto lock = instance::take(config);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value());
}

TEST(InstanceProcesses, AnUnusableFolderEndsWithStatusOne) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "file", "");
    Probe probe(tmp / "file" / "config", tmp / "out");
    auto ended = probe.child.wait();
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err.rfind("Error: mkdir " + (tmp / "file" / "config").string() + "\n", 0), 0u) << ended.err;
    EXPECT_EQ(ended.out, "");
}

}  // namespace

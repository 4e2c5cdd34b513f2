// The cores a process may use: the quota texts as the kernel writes them,
// and real processes started under `taskset` and inside a cgroup of the
// test's own with a CPU quota, each saying what it counts.

#include "base/sys/cores.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"

namespace virodada::sys {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildEnv = "VD_CORES_CHILD";

// Runs only inside the processes the tests below start.
TEST(Cores, ChildSaysWhatItCounts) {
    if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of the Cores tests";
    auto quota = quota_cores();
    std::printf("affinity=%d quota=%d usable=%d\n", affinity_cores(), quota ? *quota : 0, usable_cores());
}

struct Counted {
    int affinity = -1, quota = -1, usable = -1;
};

// This test program run again (under `wrapper`, when given) for the child
// case alone.
Counted counted_by_child(std::vector<std::string> wrapper) {
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=Cores.ChildSaysWhatItCounts");
    auto out = run_to_completion(argv, {.env = {{kChildEnv, "1"}}});
    Counted c;
    if (!out || !out->status.success()) {
        ADD_FAILURE() << (out ? out->err : out.error().to_string());
        return c;
    }
    auto at = out->out.find("affinity=");
    if (at == std::string::npos || std::sscanf(out->out.c_str() + at, "affinity=%d quota=%d usable=%d", &c.affinity,
                                               &c.quota, &c.usable) != 3)
        ADD_FAILURE() << out->out;
    return c;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

TEST(Cores, QuotaTextsAsTheKernelWritesThem) {
    struct Case {
        const char* text;
        std::optional<int> cores;
    } cpu_max[] = {
        {"max 100000\n", std::nullopt},  // the default: no limit
        {"max 250000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},  // a CPU and a half runs on two at once
        {"100000 100000\n", 1},
        {"50000 100000\n", 1},   // never below one
        {"1000 1000\n", 1},      // the smallest the kernel takes
        {"350000 50000\n", 7},
        {"", std::nullopt},
        {"a lot\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"1 2 3\n", std::nullopt},
    };
    for (const auto& c : cpu_max) EXPECT_EQ(cores_of_cpu_max(c.text), c.cores) << "cpu.max " << c.text;

    struct Pair {
        const char *quota, *period;
        std::optional<int> cores;
    } cfs[] = {
        {"-1\n", "100000\n", std::nullopt},  // v1's default: no limit
        {"250000\n", "100000\n", 3},
        {"100000\n", "100000\n", 1},
        {"30000\n", "100000\n", 1},
        {"400000\n", "50000\n", 8},
        {"\n", "100000\n", std::nullopt},
        {"100000\n", "soon\n", std::nullopt},
    };
    for (const auto& c : cfs)
        EXPECT_EQ(cores_of_cfs_quota(c.quota, c.period), c.cores) << "cfs " << c.quota << " / " << c.period;
}

TEST(Cores, TasksetMaskIsCounted) {
    auto cpus = allowed_cpus();
    for (size_t n : {size_t(1), size_t(2), size_t(4)}) {
        if (cpus.size() < n) continue;
        std::string list;
        for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
        SCOPED_TRACE("taskset -c " + list);
        Counted c = counted_by_child({"taskset", "-c", list});
        EXPECT_EQ(c.affinity, int(n));
        EXPECT_EQ(c.usable, c.quota > 0 ? std::min<int>(int(n), c.quota) : int(n));
    }
}

// A cgroup of the test's own: v2 where the cpu controller is there to
// enable, else v1's cpu hierarchy.
class QuotaCgroup {
public:
    QuotaCgroup(int64_t quota_us, int64_t period_us) {
        const std::string name = "vd-cores-test-" + std::to_string(::getpid());
        for (const auto& [root, v2] : mounts()) {
            fs::path dir = root / name;
            std::error_code ec;
            if (v2) {
                // The controller must be handed down from the root.
                std::ofstream(root / "cgroup.subtree_control") << "+cpu";
                if (!fs::create_directory(dir, ec)) continue;
                if (!(std::ofstream(dir / "cpu.max") << quota_us << " " << period_us) || !fs::exists(dir / "cpu.max")) {
                    fs::remove(dir, ec);
                    continue;
                }
            } else {
                if (!fs::create_directory(dir, ec)) continue;
                std::ofstream(dir / "cpu.cfs_period_us") << period_us;
                if (!(std::ofstream(dir / "cpu.cfs_quota_us") << quota_us)) {
                    fs::remove(dir, ec);
                    continue;
                }
            }
            dir_ = dir;
            return;
        }
    }
    ~QuotaCgroup() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    // The cgroup2 mount and the v1 mount that carries the cpu controller.
    static std::vector<std::pair<fs::path, bool>> mounts() {
        std::vector<std::pair<fs::path, bool>> found;
        std::ifstream in("/proc/self/mounts");
        std::string source, point, type, options;
        while (in >> source >> point >> type >> options) {
            std::string rest;
            std::getline(in, rest);
            if (type == "cgroup2") found.emplace_back(point, true);
            else if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos)
                found.emplace_back(point, false);
        }
        return found;
    }
    fs::path dir_;
};

TEST(Cores, ACgroupQuotaCountsItsWholeCores) {
    QuotaCgroup group(150000, 100000);
    if (group.dir().empty()) GTEST_SKIP() << "no cgroup with a CPU quota can be made here (needs root and a cpu controller)";
    // The child joins the cgroup before it counts.
    Counted c = counted_by_child(
        {"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", group.dir().string()});
    EXPECT_EQ(c.quota, 2);
    EXPECT_EQ(c.usable, std::min(2, c.affinity));
}

}  // namespace
}  // namespace virodada::sys

// The test script's count of the cores it may use (scripts/lib/cores.sh):
// the affinity mask and the cgroup's CPU quota, the smaller. A real cgroup
// with a quota where this machine lets a test make one; the files of both
// cgroup versions as the kernel writes them otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kCores = fs::path(VD_SOURCE_DIR) / "scripts/lib/cores.sh";

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) out.push_back(i);
    }
    return out;
}

// What `cores` prints, run by bash after `prefix` (a command that runs its
// arguments), with `env` changes.
std::string cores(const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {},
                  const std::string& before = "") {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"bash", "-c", before + "source '" + kCores.string() + "' && cores"});
    auto r = virodada::sys::run_to_completion(args, {.env = vd_test::env_changes(env)});
    if (!r) return "error: " + r.error().to_string();
    if (!r->status.success()) return "exit: " + r->err;
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Cores, FollowTheAffinityMask) {
    const auto cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(cores(), std::to_string(cpus.size()));
    EXPECT_EQ(cores({"taskset", "-c", std::to_string(cpus[0])}), "1");
    if (cpus.size() >= 2) {
        EXPECT_EQ(cores({"taskset", "-c", std::to_string(cpus[0]) + "," + std::to_string(cpus.back())}), "2");
    }
}

// A cgroup v1 cpu hierarchy this process belongs to, where a group of our
// own can be made (root on a machine that mounts it writable).
struct QuotaGroup {
    fs::path dir;
    std::string failure;

    explicit QuotaGroup(long quota_us) {
        std::ifstream in("/proc/self/cgroup");
        std::string line, path;
        for (; std::getline(in, line);) {
            auto a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            if (controllers.find(",cpu,") != std::string::npos) path = line.substr(b + 1);
        }
        fs::path root;
        for (const char* m : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            if (fs::exists(fs::path(m) / "cpu.cfs_quota_us")) root = m;
        }
        if (root.empty() || path.empty()) {
            failure = "no cgroup v1 cpu hierarchy here";
            return;
        }
        dir = root / path.substr(1) / ("vd-cores-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!fs::create_directory(dir, ec)) {
            failure = "cannot make a cgroup: " + ec.message();
            dir.clear();
            return;
        }
        std::ofstream(dir / "cpu.cfs_period_us") << 100000;
        std::ofstream q(dir / "cpu.cfs_quota_us");
        q << quota_us;
        q.close();
        if (!q) failure = "cannot set the quota";
    }
    ~QuotaGroup() {
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

TEST(Cores, FollowARealCgroupQuotaRoundedUpAndTheMaskWhenItIsSmaller) {
    QuotaGroup group(150000);
    if (!group.failure.empty()) GTEST_SKIP() << group.failure;
    const auto cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 1u);
    // 1.5 cores of quota: 2 whole ones, on a machine with as many.
    const std::string join = "echo $$ > '" + (group.dir / "cgroup.procs").string() + "' && ";
    EXPECT_EQ(cores({}, {}, join), std::to_string(std::min<size_t>(2, cpus.size())));
    // A mask of one CPU inside it is smaller still.
    EXPECT_EQ(cores({"taskset", "-c", std::to_string(cpus[0])}, {}, join), "1");
}

// The kernel's files, laid out below a folder of the test's own.
struct Layout {
    std::string name;
    std::string membership;  // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;
    long quota;  // whole cores, 0 for none
};

TEST(Cores, ReadTheQuotaFilesOfBothCgroupVersions) {
    const std::vector<Layout> layouts = {
        {"v2, the tightest along the path",
         "0::/user.slice/ci.scope\n",
         {{"cgroup.controllers", "cpu memory\n"},
          {"user.slice/cpu.max", "300000 100000\n"},
          {"user.slice/ci.scope/cpu.max", "max 100000\n"}},
         3},
        {"v2, a part of a core is a whole one", "0::/ci\n", {{"cgroup.controllers", "cpu\n"}, {"ci/cpu.max", "50000 100000\n"}}, 1},
        {"v2, just over a core", "0::/ci\n", {{"cgroup.controllers", "cpu\n"}, {"ci/cpu.max", "100001 100000\n"}}, 2},
        {"v2, no quota", "0::/ci\n", {{"cgroup.controllers", "cpu\n"}, {"ci/cpu.max", "max 100000\n"}}, 0},
        {"v2 below unified beside v1",
         "1:memory:/\n0::/ci\n",
         {{"unified/cgroup.controllers", "cpu\n"}, {"unified/ci/cpu.max", "200000 100000\n"}},
         2},
        {"v1 cpu,cpuacct",
         "5:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n0::/\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1, no quota",
         "2:cpu:/\n",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a quota that is no number", "0::/ci\n", {{"cgroup.controllers", "cpu\n"}, {"ci/cpu.max", "lots 100000\n"}}, 0},
    };
    const size_t mask = allowed_cpus().size();
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        vd_test::TempDir tmp;
        vd_test::write_file(tmp / "membership", l.membership);
        for (const auto& [file, text] : l.files) {
            fs::create_directories((tmp / "mount" / file).parent_path());
            vd_test::write_file(tmp / "mount" / file, text);
        }
        const size_t want = l.quota > 0 ? std::min<size_t>(mask, size_t(l.quota)) : mask;
        EXPECT_EQ(cores({}, {"VIRODADA_CGROUP_ROOT=" + (tmp / "mount").string(),
                             "VIRODADA_PROC_CGROUP=" + (tmp / "membership").string()}),
                  std::to_string(want));
    }
}

}  // namespace

/*
 * Works out how many cores the process can keep busy as the smaller of two limits, the scheduler's
 * affinity mask and the CPU quota of its cgroups. For the quota, the two /proc/self texts are read
 * once and searched twice, for cgroup v2 and for v1. Each search joins the mount point with the
 * process's path, then climbs back to the mount point and keeps the smallest quota. On the quota
 * side, whatever cannot be read or parsed becomes an empty optional, which counts as no limit.
 */
#include "base/sys/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"

namespace virodada::sys {

namespace {

namespace fs = std::filesystem;

// /proc/self/mountinfo of a machine with many mounts is a few hundred KiB.
constexpr size_t kMaxMountInfo = 4u << 20;
// Bounds /proc/self/cgroup as well as each quota file read on the climb.
constexpr size_t kMaxCgroupFile = 64u << 10;

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "a,,b" gives
// three and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Trimming comes first because kernel files end in a newline and the whole text must be used up by
// the parse. Empty, partly numeric or out-of-range text gives none.
std::optional<int64_t> number(std::string_view s) {
    s = trim_white_space(s);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Adding period - 1 rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A quota of -1 is v1's
// "no limit" and leaves at the first test. The cap of 1 << 20 keeps the result within an int.
std::optional<int> whole_cores(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return int(std::max<int64_t>(1, std::min<int64_t>((quota + period - 1) / period, 1 << 20)));
}

// The kernel writes a space, tab, newline or backslash in a mount path as
// an octal escape.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                           std::all_of(s.begin() + long(i) + 1, s.begin() + long(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            // Three octal digits make one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space.
            out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

struct Mount {
    std::string root, point;
};

// The cgroup2 mount, or the v1 mount that carries the cpu controller.
std::optional<Mount> cgroup_mount(const std::string& mountinfo, bool v2) {
    for (auto line : split(mountinfo, '\n')) {
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields before the "-" varies, so the type and options are counted
        // from the dash. Four entries from the dash on make dash[1] and dash[3] valid, and five
        // fields in all do so for fields[4].
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        std::string_view type = dash[1];
        if (v2 ? type != "cgroup2" : type != "cgroup") continue;
        if (!v2) {
            // Compared as whole names, so "cpuset" or "cpuacct" alone does not pass for "cpu".
            auto options = split(dash[3], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        }
        return Mount{unescape(fields[3]), unescape(fields[4])};
    }
    return std::nullopt;
}

// This process's path in the hierarchy: v2's "0::" line, or the v1 line
// whose controllers include cpu.
std::optional<std::string> cgroup_path(const std::string& cgroups, bool v2) {
    for (auto line : split(cgroups, '\n')) {
        // Only the first two colons separate fields; the path is all that follows and may hold
        // colons itself.
        auto first = line.find(':');
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (v2 && id == "0" && controllers.empty()) return std::string(path);
        if (!v2) {
            auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") != names.end()) return std::string(path);
        }
    }
    return std::nullopt;
}

// A file that cannot be read gives none, so the climb passes over that level instead of failing.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = read_small_file(path, kMaxCgroupFile);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The smallest quota from the process's own cgroup up to the mount's root.
std::optional<int> smallest_quota(const std::string& mountinfo, const std::string& cgroups, bool v2) {
    auto mount = cgroup_mount(mountinfo, v2);
    auto path = cgroup_path(cgroups, v2);
    if (!mount || !path) return std::nullopt;
    std::string_view rel = *path;
    // Inside a cgroup namespace the path is already relative to the mount.
    if (mount->root != "/" && rel.starts_with(mount->root)) rel.remove_prefix(mount->root.size());
    const fs::path top = fs::path(mount->point).lexically_normal();
    fs::path dir = top;
    // Leaving out ".." keeps `dir` at or below `top`, which the end of the climb relies on.
    for (auto part : split(rel, '/'))
        if (!part.empty() && part != "." && part != "..") dir /= std::string(part);
    std::optional<int> least;
    // With the mount at /sys/fs/cgroup and the path /a/b, this looks in a/b, then a, then the
    // mount point itself. An ancestor's quota binds its descendants too, so the climb cannot stop
    // at the first one found.
    for (;; dir = dir.parent_path()) {
        std::optional<int> here;
        if (v2) {
            if (auto t = read_text(dir / "cpu.max")) here = cores_of_cpu_max(*t);
        } else {
            auto q = read_text(dir / "cpu.cfs_quota_us");
            auto p = read_text(dir / "cpu.cfs_period_us");
            if (q && p) here = cores_of_cfs_quota(*q, *p);
        }
        if (here) least = least ? std::min(*least, *here) : *here;
        // Tested after the reading, so `top` is looked at as well. Each parent is a shorter path,
        // so the length tells when `top` is reached.
        if (dir.native().size() <= top.native().size()) break;
    }
    return least;
}

}  // namespace

int affinity_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. If the mask cannot be had, one core is the cautious answer.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

std::optional<int> cores_of_cpu_max(std::string_view text) {
    auto fields = split(trim_white_space(text), ' ');
    if (fields.empty() || fields.size() > 2) return std::nullopt;
    // "max" is looked for before the parse and needs no period beside it.
    if (trim_white_space(fields[0]) == "max") return std::nullopt;
    auto quota = number(fields[0]);
    // A period left out is the kernel's default.
    auto period = fields.size() == 2 ? number(fields[1]) : std::optional<int64_t>(100000);
    if (!quota || !period) return std::nullopt;
    return whole_cores(*quota, *period);
}

std::optional<int> cores_of_cfs_quota(std::string_view quota_us, std::string_view period_us) {
    auto quota = number(quota_us);
    auto period = number(period_us);
    if (!quota || !period) return std::nullopt;
    return whole_cores(*quota, *period);
}

std::optional<int> quota_cores() {
    auto mountinfo = read_small_file("/proc/self/mountinfo", kMaxMountInfo);
    auto cgroups = read_small_file("/proc/self/cgroup", kMaxCgroupFile);
    if (!mountinfo || !cgroups) return std::nullopt;
    // Both hierarchies can be mounted at once, with the cpu controller in either, so both are
    // searched and the tighter quota wins.
    auto v2 = smallest_quota(*mountinfo, *cgroups, true);
    auto v1 = smallest_quota(*mountinfo, *cgroups, false);
    if (v2 && v1) return std::min(*v2, *v1);
    return v2 ? v2 : v1;
}

int usable_cores() {
    int cores = affinity_cores();
    // Without a quota the affinity count stands alone.
    if (auto quota = quota_cores()) cores = std::min(cores, *quota);
    return std::max(1, cores);
}

}  // namespace virodada::sys

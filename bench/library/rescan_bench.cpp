// The CPU time of the library view's scan of a large library: the first
// scan, which reads every recording, against the rescans that follow it,
// with nothing changed and with one recording changed each time, beside the
// first scan of a library of 50 (the peer, measured in the same run).
// Fails when a scan missed a recording, a changed one was not read again,
// or a scan took no time.
//
//   library_rescan_bench [bundles] [rounds]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/library/state.hpp"
#include "bench/common/smoke.hpp"
#include "recordings/bundle.hpp"

namespace fs = std::filesystem;
namespace library = virodada::app::library;

namespace {

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A library of saved takes, each made by the bundle code as a take makes it.
bool make_library(const fs::path& lib, int bundles) {
    fs::create_directories(lib);
    for (int i = 0; i < bundles; ++i) {
        const fs::path bundle = lib / fmt::format("rec-20250314-{:06}", i);
        fs::create_directory(bundle);
        if (auto made = virodada::recordings::initialize(bundle, "video.mp4"); !made) {
            fmt::print(stderr, "initialize: {:#}\n", made.error());
            return false;
        }
        std::ofstream(bundle / "video.mp4") << "video " << i;
        (void)virodada::recordings::finalized(bundle / "video.mp4", 60 + i % 600, 0);
    }
    // Older than the file system's clock tick, as a library at rest is.
    const auto then = std::chrono::file_clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
        fs::last_write_time(it->path(), then);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int bundles = argc > 1 ? vd_bench::count_arg("library_rescan_bench", "the bundles", argv[1]) : vd_bench::full_or_smoke(5000, 100);
    const int rounds = argc > 2 ? vd_bench::count_arg("library_rescan_bench", "the rounds", argv[2]) : vd_bench::full_or_smoke(20, 2);
    constexpr int kPeer = 50;
    std::string tmpl = (fs::temp_directory_path() / "vd-rescan-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;
    const fs::path big = root / "big", small = root / "small";
    if (!make_library(big, bundles) || !make_library(small, kPeer)) return 1;

    auto timed = [&](auto&& scan) {
        const double start = cpu_seconds();
        for (int r = 0; r < rounds; ++r) scan(r);
        return (cpu_seconds() - start) / rounds;
    };
    size_t listed = 0, peer_listed = 0, rereads = 0, reread_total = 0;
    const double peer = timed([&](int) { peer_listed = library::scan_folder(small).size(); });
    const double first = timed([&](int) { listed = library::scan_folder(big).size(); });

    auto memory = library::new_scan_memory();
    (void)library::scan_folder(big, *memory);
    const double unchanged = timed([&](int) {
        (void)library::scan_folder(big, *memory, &rereads);
        reread_total += rereads;
    });
    const size_t unchanged_rereads = reread_total;
    reread_total = 0;
    const double one_changed = timed([&](int r) {
        const fs::path video = big / fmt::format("rec-20250314-{:06}", r % bundles) / "video.mp4";
        std::ofstream(video, std::ios::app) << " more";
        fs::last_write_time(video, std::chrono::file_clock::now() - std::chrono::minutes(5));
        (void)library::scan_folder(big, *memory, &rereads);
        reread_total += rereads;
    });

    fmt::print("bundles {}  listed {}  rounds {}  (cpu time of one scan, this process)\n", bundles, listed, rounds);
    fmt::print("first scan of {:>5}           {:9.2f} ms\n", kPeer, peer * 1e3);
    fmt::print("first scan of {:>5}           {:9.2f} ms\n", bundles, first * 1e3);
    fmt::print("rescan, nothing changed      {:9.2f} ms  ({} recordings read again)\n", unchanged * 1e3,
               unchanged_rereads);
    fmt::print("rescan, one changed          {:9.2f} ms  ({} recordings read again)\n", one_changed * 1e3,
               reread_total);
    fmt::print("ratio unchanged rescan of {} / first scan of {}: {:.2f}\n", bundles, kPeer, unchanged / peer);
    fmt::print("ratio first scan / unchanged rescan of {}: {:.1f}\n", bundles, first / unchanged);
    std::error_code ec;
    fs::remove_all(root, ec);
    vd_bench::Measured measured("library_rescan_bench");
    measured(bundles > 0 && listed == size_t(bundles) && peer_listed == size_t(kPeer), "a recording a scan left out");
    measured(reread_total >= size_t(rounds), "a changed recording the rescan did not read again");
    measured(peer > 0 && first > 0 && unchanged > 0 && one_changed > 0, "a scan that took no time");
    return measured.code();
}

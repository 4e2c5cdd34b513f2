// Lists a library of bundles and compares the time per bundle with a plain
// recursive walk of the same tree, measured in the same run. Fails when the
// list missed a bundle or either side took no time.
//
//   library_bench [bundles] [rounds]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/common/smoke.hpp"
#include "recordings/bundle.hpp"
#include "recordings/library.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a throwaway library under the temp directory, times repeated listings and then repeated
// plain walks of it, and prints both per bundle with their ratio. Both loops use the same round
// count and the same tree, so their totals can be divided directly. The tree is removed before the
// checks decide the exit code.
int main(int argc, char** argv) {
    const int bundles = argc > 1 ? vd_bench::count_arg("library_bench", "the bundles", argv[1]) : vd_bench::full_or_smoke(1000, 50);
    const int rounds = argc > 2 ? vd_bench::count_arg("library_bench", "the rounds", argv[2]) : vd_bench::full_or_smoke(20, 2);
    // mkdtemp overwrites the X characters in place, so the path sits in a writable string and is
    // read back from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vd-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path lib = tmpl;

    for (int i = 0; i < bundles; ++i) {
        const fs::path bundle = lib / fmt::format("rec-20250314-{:06}", i);
        fs::create_directory(bundle);
        if (auto made = virodada::recordings::initialize(bundle, "video.mp4"); !made) {
            fmt::print(stderr, "initialize: {:#}\n", made.error());
            return 1;
        }
        // The temporary stream closes at the end of the statement, so its buffer is flushed before
        // the listing starts.
        std::ofstream(bundle / "video.mp4") << "video";
    }

    size_t listed = 0, walked = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) listed = virodada::recordings::list(lib).size();
    const double list_s = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Reset each round so that the count is of one walk, not the sum over the rounds.
        walked = 0;
        for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
            ++walked;
        }
    }
    const double walk_s = std::chrono::duration<double>(Clock::now() - start).count();

    // Turns total seconds into microseconds per bundle and round: 20 rounds of 1000 bundles give a
    // factor of 50, so 0.4 s prints as 20.00.
    const double per = 1e6 / (double(rounds) * bundles);
    fmt::print("bundles {}  listed {}  entries walked {}  rounds {}\n", bundles, listed, walked, rounds);
    fmt::print("list            {:8.2f} us/bundle\n", list_s * per);
    fmt::print("directory walk  {:8.2f} us/bundle\n", walk_s * per);
    fmt::print("ratio list/walk {:8.2f}\n", list_s / walk_s);
    std::error_code ec;
    fs::remove_all(lib, ec);
    vd_bench::Measured measured("library_bench");
    measured(bundles > 0 && listed == size_t(bundles), "a bundle the list left out");
    measured(walked > 0 && list_s > 0 && walk_s > 0, "a list or a walk that took no time");
    return measured.code();
}

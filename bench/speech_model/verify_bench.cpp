// Verifies a 1 GiB file with the store's digest copy and with sha256sum in
// the same run and prints the speed ratio (goal: at least 0.9). Fails when
// sha256sum gave no digest or either side took no time.
// Usage: bench_speech_model_verify [folder for the test file]
// (VIRODADA_BENCH_SMOKE=1: a 32 MiB file)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/child.hpp"
#include "bench/common/smoke.hpp"
#include "libs/virodada-transcript-models/store.hpp"

namespace fs = std::filesystem;
namespace m = virodada_transcript_models;

namespace {

// Must stay a multiple of the 1 MiB block that main writes, since ours() passes this figure as the
// length of the file: the full size takes 1024 writes, the smoke size 32.
const uint64_t kBytes = vd_bench::full_or_smoke(1ull << 30, 32ull << 20);

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The time covers starting the process as well as hashing. The tool prints 64 hex digits and then
// the file name, so the first 64 characters are the digest; a run that fails returns an empty
// string.
std::string sha256sum(const fs::path& p, double* secs) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = virodada::sys::run_to_completion({"sha256sum", p.string()}, {.err = virodada::sys::Stdio::inherit()});
    *secs = seconds_since(t0);
    return r ? r->out.substr(0, 64) : std::string();
}

// Times opening, reading and closing together, to set against a whole sha256sum run. The digest
// passed in is the one sha256sum gave for the same file.
bool ours(const fs::path& p, const std::string& digest, double* secs) {
    m::CancelFlag never{false};
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = m::digest_copy(m::fd_source(fd), {}, kBytes, digest, never);
    ::close(fd);
    *secs = seconds_since(t0);
    if (!r) std::fprintf(stderr, "verify failed: %s\n", fmt::format("{:#}", r.error()).c_str());
    return bool(r);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    // The process id keeps runs that share a folder from writing to the same file.
    fs::path file = dir / ("vd-bench-verify-" + std::to_string(getpid()) + ".bin");
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<uint64_t> block(1 << 17);
        // Xorshift needs a nonzero seed, as zero would only yield zeros. The state carries on from
        // block to block, and the fixed seed gives the same contents on every run.
        uint64_t x = 88172645463325252ull;
        for (uint64_t written = 0; written < kBytes; written += block.size() * 8) {
            for (auto& v : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = x;
            }
            if (::write(fd, block.data(), block.size() * 8) != ssize_t(block.size() * 8)) return 1;
        }
        ::close(fd);
    }
    double warm = 0, theirs = 0, mine = 0;
    std::string digest = sha256sum(file, &warm);  // also brings the file into the page cache
    double best_theirs = 1e9, best_mine = 1e9;
    // The two sides take turns and each keeps its shortest time, so a passing load on the machine
    // weighs less on the ratio.
    for (int round = 0; round < 2; ++round) {
        sha256sum(file, &theirs);
        if (!ours(file, digest, &mine)) return 1;
        best_theirs = std::min(best_theirs, theirs);
        best_mine = std::min(best_mine, mine);
    }
    fs::remove(file);
    double gib = double(kBytes) / double(1ull << 30);
    std::printf("sha256sum:      %.3f s (%.2f GiB/s)\n", best_theirs, gib / best_theirs);
    std::printf("store verifier: %.3f s (%.2f GiB/s)\n", best_mine, gib / best_mine);
    // Speed is the inverse of time, so theirs goes on top: 1.00 s against our 1.25 s gives 0.80.
    // The goal is only printed; neither check below looks at the ratio.
    std::printf("speed ratio (store / sha256sum): %.2f (goal >= 0.90)\n", best_theirs / best_mine);
    vd_bench::Measured measured("bench_speech_model_verify");
    measured(digest.size() == 64, "a digest from sha256sum");
    measured(best_theirs > 0 && best_mine > 0, "a verification that took no time");
    return measured.code();
}

/*
 * Reads the memory use of this process and tracks it on a thread of its own. The thread collects
 * into a private Usage and copies it to the shared one just before it ends, so the values may be
 * read only after the thread is joined, as Sampler::join does. The stop flag ends the loop and
 * Wake only cuts the pause short; a join without the flag set lasts until the time limit.
 */
#include "rss/rss.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the blocks the program holds (its
// public interface; g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/thread.hpp"

namespace virodada::rss {

std::optional<uint64_t> resident_kib() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    // The file counts in pages: 2560 pages of 4096 bytes are 10240 KiB.
    return uint64_t(resident) * uint64_t(page) / 1024;
}

uint64_t working_kib() {
#if defined(__SANITIZE_ADDRESS__)
    uint64_t heap = __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    // Large blocks that the allocator maps on their own are counted only in `hblkhd`, so both
    // parts are needed.
    uint64_t heap = m.uordblks + m.hblkhd;
#endif
    uint64_t shared_kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "RssShmem: %lu kB", &shared_kib) == 1) break;
        std::fclose(f);
    }
    // The heap is in bytes, the shared memory already in KiB; it counts as 0 if its line was not
    // found.
    return heap / 1024 + shared_kib;
}

bool avoid_huge_pages() { return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; }

void Sampler::Wake::notify() {
    // Taking the lock orders the stop flag before the thread's check of it.
    { std::lock_guard lock(mu); }
    cv.notify_all();
}

Sampler::~Sampler() {
    // The pointers are null in a sampler that has been moved from.
    if (stop_) stop_->store(true);
    if (wake_) wake_->notify();
    if (thread_.joinable()) thread_.join();
}

Usage Sampler::join() {
    if (wake_) wake_->notify();
    if (thread_.joinable()) thread_.join();
    return out_ ? *out_ : Usage{};
}

Sampler sampler(std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds max_duration) {
    auto out = std::make_shared<Usage>();
    auto wake = std::make_shared<Sampler::Wake>();
    try {
        std::thread t = spawn_named("virodada-rss", [stop, out, wake, max_duration] {
            auto started = std::chrono::steady_clock::now();
            Usage u;
            if (auto first = resident_kib()) u.start_kib = u.peak_kib = u.last_kib = *first;
            auto sample = [&u] {
                if (auto kib = resident_kib()) {
                    if (*kib > u.peak_kib) u.peak_kib = *kib;
                    u.last_kib = *kib;
                }
                u.working_peak_kib = std::max(u.working_peak_kib, working_kib());
            };
            while (!stop->load()) {
                sample();
                if (std::chrono::steady_clock::now() - started > max_duration) break;
                std::unique_lock lock(wake->mu);
                // A wake without the stop flag set goes back to waiting for the rest of the
                // interval.
                wake->cv.wait_for(lock, kInterval, [&] { return stop->load(); });
            }
            // A last sample after the loop makes `last_kib` date from the stop, not from up to one
            // interval before.
            sample();
            *out = u;
        });
        return Sampler(std::move(t), out, stop, wake);
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

}  // namespace virodada::rss

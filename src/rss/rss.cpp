#include "rss/rss.hpp"

#include <sys/prctl.h>
#include <unistd.h>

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
    return uint64_t(resident) * uint64_t(page) / 1024;
}

bool avoid_huge_pages() { return ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; }

Sampler::~Sampler() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

Usage Sampler::join() {
    if (thread_.joinable()) thread_.join();
    return out_ ? *out_ : Usage{};
}

Sampler sampler(std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds max_duration) {
    auto out = std::make_shared<Usage>();
    try {
        std::thread t = spawn_named("virodada-rss", [stop, out, max_duration] {
            auto started = std::chrono::steady_clock::now();
            Usage u;
            if (auto first = resident_kib()) u.start_kib = u.peak_kib = u.last_kib = *first;
            auto sample = [&u] {
                if (auto kib = resident_kib()) {
                    if (*kib > u.peak_kib) u.peak_kib = *kib;
                    u.last_kib = *kib;
                }
            };
            while (!stop->load()) {
                sample();
                if (std::chrono::steady_clock::now() - started > max_duration) break;
                std::this_thread::sleep_for(kInterval);
            }
            sample();
            *out = u;
        });
        return Sampler(std::move(t), out, stop);
    } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

}  // namespace virodada::rss

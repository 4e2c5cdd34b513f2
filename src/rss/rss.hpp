#pragma once
// Resident-memory sampler: the process's resident size at the start of a
// take, its peak and its last value, read every 200 ms on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace virodada::rss {

struct Usage {
    uint64_t start_kib = 0;
    uint64_t peak_kib = 0;
    uint64_t last_kib = 0;
    // The peak of `working_kib`, sampled with the resident size.
    uint64_t working_peak_kib = 0;
};

// The resident size of this process in KiB, or none when it cannot be read.
std::optional<uint64_t> resident_kib();

// What a take's work holds beyond the program itself, in KiB: the heap's
// blocks in use (the encoders' pictures, the writer's queues) and the
// resident shared memory (the screen capture's buffers). The allocator
// counts the heap, so in a sanitizer build too it is the program's own,
// without the shadow memory and the quarantine of freed blocks.
uint64_t working_kib();

// Whether the resident size is the program's own memory. In a sanitizer
// build the sanitizer's shadow memory and its quarantine of freed blocks are
// resident too, several times what the program itself holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentIsProgramsOwn = false;
#else
inline constexpr bool kResidentIsProgramsOwn = true;
#endif

// Keeps this process off transparent huge pages. The H.264 encoder asks for
// them on its picture buffers, rounded up to 2 MiB each, and a huge page is
// resident whole however little of it a picture uses. False when the system
// refuses.
bool avoid_huge_pages();

class Sampler {
public:
    // Wakes the thread from its pause between samples once the flag is set.
    struct Wake {
        std::mutex mu;
        std::condition_variable cv;
        void notify();
    };
    Sampler(std::thread thread, std::shared_ptr<Usage> out, std::shared_ptr<std::atomic<bool>> stop,
            std::shared_ptr<Wake> wake)
        : thread_(std::move(thread)), out_(std::move(out)), stop_(std::move(stop)), wake_(std::move(wake)) {}
    Sampler(Sampler&&) = default;
    Sampler& operator=(Sampler&&) = default;
    // Stops the thread and waits for it: a take that ends early on an error
    // must not wait out the sampler's time limit.
    ~Sampler();
    // Waits for the thread (set the stop flag first) and gives its values.
    Usage join();

private:
    std::thread thread_;
    std::shared_ptr<Usage> out_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<Wake> wake_;
};

inline constexpr std::chrono::milliseconds kInterval{200};
inline constexpr std::chrono::seconds kMaxDuration{600};

// Starts sampling until `stop` is set or `max_duration` has passed. A thread
// that cannot be started ends the program.
Sampler sampler(std::shared_ptr<std::atomic<bool>> stop,
                std::chrono::milliseconds max_duration = kMaxDuration);

}  // namespace virodada::rss

#include "linux_rt/linux_rt.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/lines.hpp"

namespace virodada::linux_rt {

namespace {

struct MainQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    std::thread::id main_id = std::this_thread::get_id();
    std::atomic<void (*)()> wake{nullptr};
};

MainQueue& queue() {
    static MainQueue q;
    return q;
}

// Static initialisation runs on the thread that starts the program.
const bool g_main_marked = [] {
    (void)queue();
    return true;
}();

}  // namespace

void set_main_thread() {
    std::lock_guard lock(queue().mu);
    queue().main_id = std::this_thread::get_id();
}

bool is_main_thread() {
    std::lock_guard lock(queue().mu);
    return queue().main_id == std::this_thread::get_id();
}

void post_main(std::function<void()> work) {
    auto& q = queue();
    {
        std::lock_guard lock(q.mu);
        q.work.push_back(std::move(work));
    }
    q.cv.notify_all();
    if (auto wake = q.wake.load()) wake();
}

void set_main_wake(void (*wake)()) { queue().wake.store(wake); }

void run_main_queue_for(std::chrono::milliseconds slice, const std::atomic<bool>* done) {
    auto& q = queue();
    auto deadline = std::chrono::steady_clock::now() + slice;
    auto ended = [done] { return done && done->load(); };
    std::unique_lock lock(q.mu);
    for (;;) {
        while (!q.work.empty()) {
            auto next = std::move(q.work.front());
            q.work.pop_front();
            lock.unlock();
            next();
            lock.lock();
        }
        if (ended()) return;
        // A wait whose time is already up still sleeps in the kernel until
        // its timer fires: a slice of zero (the frame loop's) only runs what
        // is queued.
        if (std::chrono::steady_clock::now() >= deadline) return;
        if (!q.cv.wait_until(lock, deadline, [&] { return !q.work.empty() || ended(); })) return;
    }
}

void wake_main() {
    auto& q = queue();
    // Taking the lock orders the flag before a waiter's check of it.
    { std::lock_guard lock(q.mu); }
    q.cv.notify_all();
}

void die(const char* message) {
    line(message);
    std::abort();
}

}  // namespace virodada::linux_rt

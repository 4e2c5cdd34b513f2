#include "native/core/queue.hpp"

#include <optional>

#include "base/thread.hpp"

namespace virodada::media {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    std::mutex ready_mu;
    std::condition_variable ready_cv;
    bool ready = false;
    thread_ = spawn_named(label_, [this, &ready_mu, &ready_cv, &ready] {
        {
            std::lock_guard lock(ready_mu);
            thread_id_ = std::this_thread::get_id();
            ready = true;
        }
        ready_cv.notify_one();
        loop();
    });
    std::unique_lock lock(ready_mu);
    ready_cv.wait(lock, [&] { return ready; });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        timers_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        if (on_queue()) thread_.detach();
        else thread_.join();
    }
}

void SerialQueue::async(Work work) {
    {
        std::lock_guard lock(mu_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void SerialQueue::run_sync(const std::function<void()>& f) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
        f();
        {
            std::lock_guard lock(done_mu);
            done = true;
        }
        done_cv.notify_one();
    });
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
}

SerialQueue::TimerId SerialQueue::after(std::chrono::nanoseconds delay, Work work) {
    TimerId id;
    {
        std::lock_guard lock(mu_);
        id = next_timer_++;
        timers_[id] = Timer{std::chrono::steady_clock::now() + delay, std::chrono::nanoseconds(0), std::move(work)};
    }
    cv_.notify_one();
    return id;
}

SerialQueue::TimerId SerialQueue::every(std::chrono::nanoseconds interval, Work work) {
    if (interval <= std::chrono::nanoseconds(0)) interval = std::chrono::nanoseconds(1);
    TimerId id;
    {
        std::lock_guard lock(mu_);
        id = next_timer_++;
        timers_[id] = Timer{std::chrono::steady_clock::now() + interval, interval, std::move(work)};
    }
    cv_.notify_one();
    return id;
}

bool SerialQueue::cancel(TimerId id) {
    std::lock_guard lock(mu_);
    return timers_.erase(id) > 0;
}

void SerialQueue::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!work_.empty()) {
            Work w = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            w();
            w = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        // The earliest due timer becomes ordinary work.
        auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.due <= now) {
                work_.push_back(it->second.work);
                if (it->second.interval.count() > 0) {
                    it->second.due = now + it->second.interval;
                    ++it;
                } else {
                    it = timers_.erase(it);
                }
                continue;
            }
            if (!next || it->second.due < *next) next = it->second.due;
            ++it;
        }
        if (!work_.empty()) continue;
        if (next) cv_.wait_until(lock, *next);
        else cv_.wait(lock);
    }
}

}  // namespace virodada::media

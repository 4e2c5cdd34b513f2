/*
 * Runs closures one at a time on a thread that sleeps until work, a due timer or a stop arrives.
 * Callers and the thread share one state block under one mutex, and the thread holds its own
 * reference, so the block outlives the queue object. A due timer joins the same list as other
 * work. Calls that wait queue a closure that signals them once it is reached.
 */
#include "native/core/queue.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "base/lines.hpp"
#include "base/thread.hpp"

namespace virodada::media {

struct Latch::State {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
};

Latch::Latch() : state_(std::make_shared<State>()) {}

void Latch::signal() const {
    {
        std::lock_guard lock(state_->mu);
        state_->set = true;
    }
    state_->cv.notify_all();
}

bool Latch::wait_for(std::chrono::duration<double> limit) const {
    std::unique_lock lock(state_->mu);
    // The flag is tested before sleeping, so a signal sent before the wait began still returns
    // true at once.
    return state_->cv.wait_for(lock, limit, [&] { return state_->set; });
}

struct SerialQueue::State {
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::nanoseconds interval{0};
        Work work;
    };

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Work> work;
    std::map<TimerId, Timer> timers;
    TimerId next_timer = 1;
    bool stopping = false;

    TimerId add_timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval, Work w);
    void loop();
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::mutex ready_mu;
    std::condition_variable ready_cv;
    bool ready = false;
    thread_ = spawn_named(label_, [this, state = state_, &ready_mu, &ready_cv, &ready] {
        {
            // Told under the lock: once `ready` is seen the constructor
            // returns, and its condition variable goes with it.
            std::lock_guard lock(ready_mu);
            // Stored before `ready` is set, so after construction on_queue() can read it without a
            // lock.
            thread_id_ = std::this_thread::get_id();
            ready = true;
            ready_cv.notify_one();
        }
        state->loop();
    });
    std::unique_lock lock(ready_mu);
    ready_cv.wait(lock, [&] { return ready; });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mu);
        // The loop tests this only when its list is empty, so queued work runs first; a timer
        // which that work adds from here on never fires.
        state_->stopping = true;
        state_->timers.clear();
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
        if (on_queue()) thread_.detach();
        else thread_.join();
    }
}

void SerialQueue::async(Work work) {
    {
        std::lock_guard lock(state_->mu);
        state_->work.push_back(std::move(work));
    }
    state_->cv.notify_one();
}

void SerialQueue::run_sync(const std::function<void()>& f) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
        f();
        // Told under the lock, as the caller's condition variable goes once
        // it sees `done`.
        std::lock_guard lock(done_mu);
        done = true;
        done_cv.notify_one();
    });
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
}

bool SerialQueue::drain_within(std::chrono::duration<double> limit) {
    if (on_queue()) return false;
    Latch done;
    // Captured by copy: after a timeout the closure is still queued and later signals a state it
    // keeps alive itself.
    async([done] { done.signal(); });
    return done.wait_for(limit);
}

SerialQueue::TimerId SerialQueue::State::add_timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                                                   Work w) {
    TimerId id;
    {
        std::lock_guard lock(mu);
        id = next_timer++;
        timers[id] = Timer{std::chrono::steady_clock::now() + delay, interval, std::move(w)};
    }
    cv.notify_one();
    return id;
}

SerialQueue::TimerId SerialQueue::after(std::chrono::nanoseconds delay, Work work) {
    return state_->add_timer(delay, std::chrono::nanoseconds(0), std::move(work));
}

SerialQueue::TimerId SerialQueue::every(std::chrono::nanoseconds interval, Work work) {
    // The loop takes an interval of 0 as one-shot, so 1 ns keeps the timer repeating.
    if (interval <= std::chrono::nanoseconds(0)) interval = std::chrono::nanoseconds(1);
    return state_->add_timer(interval, interval, std::move(work));
}

bool SerialQueue::cancel(TimerId id) {
    std::lock_guard lock(state_->mu);
    // A one-shot timer leaves the map once due, so this is false even while its work waits in the
    // list. A repeating one stays, so this can be true with a run already queued.
    return state_->timers.erase(id) > 0;
}

void SerialQueue::State::loop() {
    std::unique_lock lock(mu);
    for (;;) {
        if (!work.empty()) {
            Work w = std::move(work.front());
            work.pop_front();
            lock.unlock();
            w();
            // Destroys the captures while the mutex is free, as their destructors may call into
            // this queue or destroy it.
            w = nullptr;
            lock.lock();
            continue;
        }
        if (stopping) return;
        // The earliest due timer becomes ordinary work.
        auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        // Reached only with no work left, so a backlog delays timers. Those due in one pass are
        // queued by id, not by due time.
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->second.due <= now) {
                work.push_back(it->second.work);
                if (it->second.interval.count() > 0) {
                    // Counted from now, so missed periods are not made up: with a 10 ms interval,
                    // due at 100 and seen at 135, it runs once and is next due at 145.
                    it->second.due = now + it->second.interval;
                    ++it;
                } else {
                    it = timers.erase(it);
                }
                continue;
            }
            if (!next || it->second.due < *next) next = it->second.due;
            ++it;
        }
        if (!work.empty()) continue;
        if (next) cv.wait_until(lock, *next);
        else cv.wait(lock);
    }
}

bool run_within(std::string label, std::function<void()> work, std::chrono::duration<double> limit) {
    Latch done;
    // Copied beforehand, because the call below moves `label` away and its arguments have no fixed
    // order.
    std::string name = label;
    spawn_named(std::move(label), [work = std::move(work), done, name = std::move(name)] {
        // Nobody waits for a result, so a failure is only said on stderr.
        try {
            work();
        } catch (const std::exception& e) {
            linef("virodada: {} failed: {}", name, e.what());
        } catch (...) {
            linef("virodada: {} failed", name);
        }
        // Reached after a throw too, so work that fails within the limit still gives true.
        done.signal();
    }).detach();
    return done.wait_for(limit);
}

}  // namespace virodada::media

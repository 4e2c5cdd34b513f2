/*
 * Builds a latch and a serial task queue whose state is shared between the handle and the detached
 * thread, so neither side can leave the other with freed memory. async pushes under the mutex and
 * wakes the thread, which pops one task at a time; drain_within and run_within wait on a latch
 * that their task signals.
 */
#include "native/loudness/work_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.hpp"

namespace virodada::native::loudness {

struct Latch::State {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
};

Latch::Latch() : state_(std::make_shared<State>()) {}

void Latch::signal() {
    std::lock_guard lock(state_->mu);
    state_->set = true;
    state_->cv.notify_all();
}

bool Latch::wait_for(std::chrono::duration<double> limit) {
    std::unique_lock lock(state_->mu);
    // The predicate makes a signal sent before the wait count.
    return state_->cv.wait_for(lock, limit, [&] { return state_->set; });
}

struct WorkQueue::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
};

WorkQueue::WorkQueue(std::string label) : state_(std::make_shared<State>()) {
    spawn_named(std::move(label), [state = state_] {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(state->mu);
                state->cv.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
                // Closing alone doesn't end the thread: tasks queued before the destructor still
                // run first.
                if (state->tasks.empty()) return;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            // Runs without the lock, so a task may call async.
            task();
        }
    }).detach();
}

WorkQueue::~WorkQueue() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
}

void WorkQueue::async(std::function<void()> task) {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    state_->cv.notify_all();
}

bool WorkQueue::drain_within(std::chrono::duration<double> limit) {
    // Copies share one state, so a task that signals after the time limit still finds it alive.
    Latch done;
    async([done]() mutable { done.signal(); });
    return done.wait_for(limit);
}

bool run_within(std::function<void()> block, std::chrono::duration<double> limit) {
    Latch done;
    spawn_named("virodada.loudness.stop", [block = std::move(block), done]() mutable {
        try {
            block();
        } catch (...) {
        }
        done.signal();
    }).detach();
    return done.wait_for(limit);
}

}  // namespace virodada::native::loudness

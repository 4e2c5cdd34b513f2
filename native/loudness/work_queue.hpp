#pragma once
// The private serial queues of the loudness calls: one named thread running
// tasks in order. The thread owns the queue's state, so a handle can be let
// go while a task is stuck in the media libraries; the thread then ends on
// its own once the task returns.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace virodada::native::loudness {

// A one-shot signal that can be waited for with a time limit.
class Latch {
public:
    Latch();
    void signal();
    bool wait_for(std::chrono::duration<double> limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

class WorkQueue {
public:
    explicit WorkQueue(std::string label);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void async(std::function<void()> task);
    // Queues an empty task and waits up to `limit` for it to run: true when
    // every task queued before it has ended.
    bool drain_within(std::chrono::duration<double> limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `block` on a short-lived thread and waits up to `limit` for it;
// whatever it throws is dropped. True when it ended in time.
bool run_within(std::function<void()> block, std::chrono::duration<double> limit);

}  // namespace virodada::native::loudness

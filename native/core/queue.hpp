#pragma once
// A serial work queue on one thread of its own: work runs one piece at a
// time in the order it was queued. `sync` waits for its work; called from
// the queue's own thread it runs the work at once, so a queue never waits
// for itself. Timers queue work after a delay.
//
// The thread shares the queue's state, so a queue may be destroyed by its
// own work (the work held the last reference to the queue's owner): the
// thread then runs what is left and ends on its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace virodada::media {

// A one-shot signal; copies share it.
class Latch {
public:
    Latch();
    void signal() const;
    // True once signalled, else false after `limit`.
    bool wait_for(std::chrono::duration<double> limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class SerialQueue {
public:
    using Work = std::function<void()>;
    using TimerId = uint64_t;

    // `label` names the queue ("virodada.media.writer") and its thread.
    explicit SerialQueue(std::string label);
    // Runs the work already queued, drops pending timers and joins the
    // thread (on the queue's own thread: lets it finish alone).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    bool on_queue() const { return std::this_thread::get_id() == thread_id_; }

    void async(Work work);

    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (on_queue()) return f();
        if constexpr (std::is_void_v<R>) {
            run_sync([&] { f(); });
        } else {
            std::optional<R> out;
            run_sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }

    // Waits up to `limit` for the work queued so far: true when all of it
    // has run. For callers that must not hang on work stuck in a library.
    // False at once on the queue's own thread.
    bool drain_within(std::chrono::duration<double> limit);

    // Queues `work` once `delay` has passed; the id cancels it.
    TimerId after(std::chrono::nanoseconds delay, Work work);
    // Queues `work` every `interval` until cancelled.
    TimerId every(std::chrono::nanoseconds interval, Work work);
    // Whether the timer was still waiting; work already running is not stopped.
    bool cancel(TimerId id);

private:
    struct State;

    void run_sync(const std::function<void()>& f);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id thread_id_;
};

// Runs `work` on a short-lived thread named `label` and waits up to `limit`
// for it; a thread that takes longer is let go. Whatever it throws is
// reported on standard error. True when it ended in time.
bool run_within(std::string label, std::function<void()> work, std::chrono::duration<double> limit);

}  // namespace virodada::media

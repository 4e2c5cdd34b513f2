#pragma once
// A serial work queue on one thread of its own: work runs one piece at a
// time in the order it was queued. `sync` waits for its work; called from
// the queue's own thread it runs the work at once, so a queue never waits
// for itself. Timers queue work after a delay.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace virodada::media {

class SerialQueue {
public:
    using Work = std::function<void()>;
    using TimerId = uint64_t;

    // `label` names the queue ("virodada.media.writer") and its thread.
    explicit SerialQueue(std::string label);
    // Runs the work already queued, drops pending timers and joins the thread.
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

    // Queues `work` once `delay` has passed; the id cancels it.
    TimerId after(std::chrono::nanoseconds delay, Work work);
    // Queues `work` every `interval` until cancelled.
    TimerId every(std::chrono::nanoseconds interval, Work work);
    // Whether the timer was still waiting; work already running is not stopped.
    bool cancel(TimerId id);

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::nanoseconds interval{0};
        Work work;
    };

    void run_sync(const std::function<void()>& f);
    void loop();

    std::string label_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Work> work_;
    std::map<TimerId, Timer> timers_;
    TimerId next_timer_ = 1;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace virodada::media

#pragma once
// The main thread and its queue of work. Calls into the capture stream and
// the windows happen on the main thread; other threads hand work to it with
// `on_main`, and the main thread keeps its queue turning while it waits for
// slow work with `run_off_main`. The main loop of the program calls
// `run_main_queue_for` in every turn.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/thread.hpp"

namespace virodada::linux_rt {

// The thread that started the program is the main thread; a test or a
// program with another arrangement may name the calling thread instead.
void set_main_thread();
bool is_main_thread();

// Queues work for the main thread.
void post_main(std::function<void()> work);
// On the main thread: runs queued work until `slice` has passed, or until
// `done` is set and `wake_main` is called.
void run_main_queue_for(std::chrono::milliseconds slice, const std::atomic<bool>* done = nullptr);
// Ends a `run_main_queue_for` waiting on a `done` flag just set.
void wake_main();
// The main loop's own way to stop waiting on its events when work is
// queued, called by the posting thread after the work is in (null: none).
void set_main_wake(void (*wake)());

inline constexpr std::chrono::milliseconds kWaitSlice{50};

[[noreturn]] void die(const char* message);

template <class F>
auto on_main(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_main_thread()) return work();
    std::promise<R> done;
    auto result = done.get_future();
    post_main([&work, &done] {
        if constexpr (std::is_void_v<R>) {
            work();
            done.set_value();
        } else {
            done.set_value(work());
        }
    });
    return result.get();
}

template <class F>
auto run_off_main(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!is_main_thread()) return work();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    // The waiting main thread returns as soon as the work ends, not at the
    // end of its current slice.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
    try {
        worker = spawn_named("virodada-off-main", [done, ended, work = std::forward<F>(work)]() mutable {
            // The work and what it holds end on this thread before the main
            // thread is told, so the join below never waits on the main queue.
            auto run = [&] {
                auto job = std::move(work);
                return job();
            };
            if constexpr (std::is_void_v<R>) {
                run();
                done->set_value();
            } else {
                done->set_value(run());
            }
            done.reset();
            ended->store(true);
            wake_main();
        });
    } catch (const std::system_error&) {
        die("failed to spawn thread");
    }
    done.reset();  // the worker holds the only promise now: its end without a value shows
    for (;;) {
        if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            // Joined, not left to run on: a thread still ending while the
            // program exits has its per-thread clean-up (libcrypto's error
            // state, say) skipped or run against libraries already shut down.
            worker.join();
            try {
                return result.get();
            } catch (const std::future_error&) {
                die("virodada: writer thread ended without a result");
            }
        }
        run_main_queue_for(kWaitSlice, ended.get());
    }
}

}  // namespace virodada::linux_rt

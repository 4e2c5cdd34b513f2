#pragma once
// Named worker threads. The OS keeps at most 15 bytes of a thread's name, so
// it gets a short form ("virodada-session" -> "vd-session"); the full name
// stays readable through `current_thread_name` for logs.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/lines.hpp"

namespace virodada {

std::string short_thread_name(std::string_view full);
void set_current_thread_name(std::string_view full);
const std::string& current_thread_name();

// Lowers the calling thread's nice value by `steps` (a higher scheduling
// priority), or as far as this process's nice limit allows; fails when it
// cannot be raised at all.
Result<void> raise_current_thread_priority(int steps);
// Raises the calling thread's nice value by `steps` (up to 19), so that it
// yields to the process's other threads on a busy machine; threads it
// starts afterwards inherit the value. Any thread may do this.
Result<void> lower_current_thread_priority(int steps);

// Runs `body` on a new thread named `name`. Nothing escapes the thread: an
// exception is reported on standard error and the thread ends.
template <class F>
std::thread spawn_named(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_thread_name(name);
        try {
            body();
        } catch (const std::exception& e) {
            linef("virodada: thread {} failed: {}", name, e.what());
        } catch (...) {
            linef("virodada: thread {} failed", name);
        }
    });
}

namespace detail {
// Holds `t` until `ended` is set or the program joins what is left.
void keep_unwaited(std::thread t, std::shared_ptr<const std::atomic<bool>> ended);
}  // namespace detail

// Runs `body` as `spawn_named` does, on a thread nobody waits for while the
// program runs (a stream still draining after its take has stopped, say).
// Such threads are joined by `join_unwaited_threads` before the program
// exits: one still ending then would have its per-thread clean-up
// (libcrypto's error state, say) skipped or run against libraries already
// shut down. Throws std::system_error when no thread can be started.
template <class F>
void spawn_unwaited(std::string name, F&& body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t = spawn_named(std::move(name), [ended, body = std::forward<F>(body)]() mutable {
        struct Mark {
            std::atomic<bool>& ended;
            ~Mark() { ended.store(true); }
        } mark{*ended};
        // The work and what it holds are gone before the thread counts as ended.
        auto job = std::move(body);
        job();
    });
    detail::keep_unwaited(std::move(t), std::move(ended));
}

// Joins every thread of `spawn_unwaited` still held; the program calls it
// as it leaves `main`.
void join_unwaited_threads();

}  // namespace virodada

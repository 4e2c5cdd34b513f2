#pragma once
// Named worker threads. The OS keeps at most 15 bytes of a thread's name, so
// it gets a short form ("virodada-session" -> "vd-session"); the full name
// stays readable through `current_thread_name` for logs.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace virodada {

std::string short_thread_name(std::string_view full);
void set_current_thread_name(std::string_view full);
const std::string& current_thread_name();

// Lowers the calling thread's nice value by `steps` (a higher scheduling
// priority), or as far as this process's nice limit allows; fails when it
// cannot be raised at all.
Result<void> raise_current_thread_priority(int steps);

// Runs `body` on a new thread named `name`. Nothing escapes the thread: an
// exception is reported on standard error and the thread ends.
template <class F>
std::thread spawn_named(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_thread_name(name);
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "virodada: thread %s failed: %s\n", name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "virodada: thread %s failed\n", name.c_str());
        }
    });
}

}  // namespace virodada

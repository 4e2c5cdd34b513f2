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

namespace virodada {

std::string short_thread_name(std::string_view full);
void set_current_thread_name(std::string_view full);
const std::string& current_thread_name();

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

/*
 * Counts stop signals in two atomics that the handler writes and ordinary code polls. After
 * install, pending looks without changing anything, while take empties the count: SIGINT followed
 * by SIGTERM gives a count of 2 with SIGTERM as the last.
 */
#include "base/sys/stop_signals.hpp"

#include <signal.h>

#include <atomic>

namespace virodada::sys::stop_signals {

namespace {

std::atomic<int> g_count{0};
std::atomic<int> g_last{0};
// A handler can interrupt code at any point; an atomic built on a lock could deadlock there.
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int signo) {
    g_last.store(signo, std::memory_order_relaxed);
    g_count.fetch_add(1, std::memory_order_relaxed);
}

bool handle(int signo) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes resume instead of failing with EINTR; poll still returns it.
    sa.sa_flags = SA_RESTART;
    return sigaction(signo, &sa, nullptr) == 0;
}

// Counted unless the process was started with it ignored.
bool handle_unless_ignored(int signo) {
    struct sigaction now{};
    if (sigaction(signo, nullptr, &now) != 0) return false;
    return now.sa_handler == SIG_IGN || handle(signo);
}

}  // namespace

// SIGTERM is taken even when inherited as ignored.
bool install() { return handle_unless_ignored(SIGINT) && handle(SIGTERM) && handle_unless_ignored(SIGHUP); }

Requests take() {
    Requests r;
    r.count = g_count.exchange(0, std::memory_order_relaxed);
    if (r.count > 0) r.last = g_last.load(std::memory_order_relaxed);
    return r;
}

bool pending() { return g_count.load(std::memory_order_relaxed) > 0; }

const char* name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace virodada::sys::stop_signals

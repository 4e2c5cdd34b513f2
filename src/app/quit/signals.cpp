#include "app/quit/signals.hpp"

#include <signal.h>

#include <atomic>

namespace virodada::app::shutdown {

namespace {

std::atomic<int> g_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_terminate(int) { g_requests.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool install_terminate_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGHUP, &sa, nullptr) == 0;
}

int take_terminate_requests() { return g_requests.exchange(0, std::memory_order_relaxed); }

}  // namespace virodada::app::shutdown

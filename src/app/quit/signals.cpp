/*
 * Hands installing and counting over to sys::stop_signals, passing on only the pending count.
 */
#include "app/quit/signals.hpp"

#include "base/sys/stop_signals.hpp"

namespace virodada::app::shutdown {

bool install_terminate_signals() { return sys::stop_signals::install(); }

int take_terminate_requests() { return sys::stop_signals::take().count; }

}  // namespace virodada::app::shutdown

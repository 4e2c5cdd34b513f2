/*
 * Asks the calling thread's innermost live scope whether to give up waiting.
 */
#include "platform/sound/sound.hpp"

namespace virodada::sound {

namespace {
thread_local const InterruptScope* t_scope = nullptr;
}

InterruptScope::InterruptScope(std::function<bool()> interrupted)
    : interrupted_(std::move(interrupted)), outer_(t_scope) {
    t_scope = this;
}

// Scopes must end innermost first, on the thread that made them.
InterruptScope::~InterruptScope() { t_scope = outer_; }

bool interrupted() { return t_scope && t_scope->interrupted_ && t_scope->interrupted_(); }

}  // namespace virodada::sound

#pragma once
// The program's engine for the take: screen grants from the portal, the
// recording engine's takes, and the services around them.

#include <memory>

#include "session/engine.hpp"

namespace virodada::session::recorder {

std::unique_ptr<Engine> make();

}  // namespace virodada::session::recorder

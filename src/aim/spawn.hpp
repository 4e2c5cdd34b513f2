#pragma once
// Starting the aiming workers' threads, which the system may refuse; tests
// stand in a refusal.

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace virodada::aim {

// Starts a named thread; none when the system refuses one.
using Spawn = std::function<std::optional<std::thread>(std::string name, std::function<void()> body)>;
Spawn spawn_thread();

}  // namespace virodada::aim

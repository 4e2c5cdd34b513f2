/*
 * Turns the std::system_error of a refused thread into an empty optional, so callers handle it as
 * an ordinary failure.
 */
#include "aim/spawn.hpp"

#include <system_error>

#include "base/thread.hpp"

namespace virodada::aim {

Spawn spawn_thread() {
    return [](std::string name, std::function<void()> body) -> std::optional<std::thread> {
        try {
            return spawn_named(std::move(name), std::move(body));
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    };
}

}  // namespace virodada::aim

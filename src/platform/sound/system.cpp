#include "platform/sound/system.hpp"

#include "platform/pulse/pulse.hpp"

namespace virodada::sound {

ServerRef system_server() {
    static const ServerRef server = std::make_shared<pulse::SoundServer>();
    return server;
}

}  // namespace virodada::sound

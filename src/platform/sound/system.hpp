#pragma once
// The desktop's sound server: PulseAudio, which PipeWire desktops also
// answer through their PulseAudio service. The one place that picks the
// sound backend.

#include "platform/sound/sound.hpp"

namespace virodada::sound {

// The server PULSE_SERVER names, else the user's.
ServerRef system_server();

}  // namespace virodada::sound

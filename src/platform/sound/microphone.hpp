#pragma once
// The microphone as a take and the microphone test both open it, so both
// hear the same source or both say there is none.

#include <memory>

#include "base/error.hpp"
#include "platform/sound/sound.hpp"

namespace virodada::sound {

// A recording stream of the source `settings` names, or of the server's
// default input when it names none. A sound server without a microphone
// makes the monitor of an output its default input: recording that would
// add what the speakers play a second time and call it the microphone, so
// that, like no default input at all, fails with `kNoMicrophone` (the
// latter at the stream's start, where the server tells it). The stream
// records nothing of a monitor the server gives it at its start (also
// `kNoMicrophone`) or moves it to later (`kMovedToMonitor`).
Result<std::unique_ptr<capture::AudioSource>> open_microphone(const Server& server, CaptureSettings settings,
                                                              capture::ClockRef clock);

}  // namespace virodada::sound

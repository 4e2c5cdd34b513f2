#pragma once
// The microphone and camera-bubble effect switches of the settings.

namespace virodada::effects {

struct AudioEffects {
    bool noise_reduction = true;
    bool voice_isolation = true;
    bool auto_level = true;
    // The loudness normalisation pass over a finished take.
    bool loudness = true;

    bool operator==(const AudioEffects&) const = default;
};

struct CameraEffects {
    bool auto_frame = true;
    bool auto_light = true;
    bool detail = true;
    bool background_blur = false;

    bool operator==(const CameraEffects&) const = default;
};

}  // namespace virodada::effects

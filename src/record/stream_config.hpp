#pragma once
// How a take configures the screen-capture stream: the encoded picture for
// its framing, the captured area, and the audio sources.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "frame/framing.hpp"
#include "platform/screen_stream/screen_stream.hpp"

namespace virodada::record::stream_config {

struct VideoFrame {
    screen::StreamConfig config;
    uint32_t width = 0, height = 0;  // the encoded picture
};

// The encoded size for the framing on a source of width × height (the
// grant's configuration size for `Auto`, else its pixel size), and the
// configuration locked to it on a display of the logical size.
VideoFrame video_frame(const screen::StreamConfig& config, uint32_t width, uint32_t height,
                       const frame::Framing& framing, double logical_width, double logical_height);

// Picture size, source rectangle and scaling set.
screen::StreamConfig locked_video(const screen::StreamConfig& config, const frame::Framing& framing,
                                  uint32_t width, uint32_t height, double logical_width, double logical_height);

// Audio settings: system audio, the microphone and its device ("default",
// empty or none: the default input), 48 kHz, 2 channels with system audio,
// 1 with the microphone alone.
screen::StreamConfig audio_config(const screen::StreamConfig& config, bool microphone,
                                  const std::optional<std::string>& microphone_id, bool system_audio);

// Whether a capture failure was the microphone's.
bool is_microphone_error(const Error& error);

}  // namespace virodada::record::stream_config

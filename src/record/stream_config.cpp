/*
 * Builds stream configurations by copying the one given and overwriting fields, so settings not
 * named here pass through. The picture side asks the framing for the encoded size first, then
 * locks the copy to it; the audio side leaves the picture fields alone.
 */
#include "record/stream_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace virodada::record::stream_config {

screen::StreamConfig locked_video(const screen::StreamConfig& config, const frame::Framing& framing,
                                  uint32_t width, uint32_t height, double logical_width, double logical_height) {
    screen::StreamConfig c = config;
    c.width = width;
    c.height = height;
    // The rectangle is in the display's logical units while width and height are the encoded size,
    // so scaling has to be on to join them.
    frame::Rect r = framing.source_rect(logical_width, logical_height);
    c.source_rect = capture::Rect{r.x, r.y, r.w, r.h};
    c.scales_to_fit = true;
    return c;
}

VideoFrame video_frame(const screen::StreamConfig& config, uint32_t width, uint32_t height,
                       const frame::Framing& framing, double logical_width, double logical_height) {
    frame::OutputSize size = framing.output_size(width, height);
    return {locked_video(config, framing, size.width, size.height, logical_width, logical_height), size.width,
            size.height};
}

screen::StreamConfig audio_config(const screen::StreamConfig& config, bool microphone,
                                  const std::optional<std::string>& microphone_id, bool system_audio) {
    screen::StreamConfig c = config;
    c.captures_audio = system_audio;
    c.excludes_current_process_audio = true;
    c.captures_microphone = microphone;
    // Otherwise the device already in the copied configuration stays.
    if (microphone && microphone_id && !microphone_id->empty() && *microphone_id != "default") {
        c.microphone_device = *microphone_id;
    }
    // With both sources off, the rate and channel count keep their incoming values.
    if (microphone || system_audio) {
        c.sample_rate = 48'000;
        c.channel_count = system_audio ? 2 : 1;
    }
    return c;
}

bool is_microphone_error(const Error& error) {
    std::string text = error.to_string(true);
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find("microphone") != std::string::npos;
}

}  // namespace virodada::record::stream_config

#include "record/stream_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace virodada::record::stream_config {

namespace {

uint32_t even_down(uint32_t v) { return v & ~1u; }

uint32_t scaled_side(double side, double s) { return uint32_t(std::max(std::round(side * s), 2.0)); }

}  // namespace

screen::StreamConfig locked_video(const screen::StreamConfig& config, const frame::Framing& framing,
                                  uint32_t width, uint32_t height, double logical_width, double logical_height) {
    screen::StreamConfig c = config;
    c.width = width;
    c.height = height;
    frame::Rect r = framing.source_rect(logical_width, logical_height);
    c.source_rect = capture::Rect{r.x, r.y, r.w, r.h};
    c.scales_to_fit = true;
    return c;
}

VideoFrame video_frame(const screen::StreamConfig& config, uint32_t width, uint32_t height,
                       const frame::Framing& framing, double logical_width, double logical_height) {
    uint32_t w = 2, h = 2;
    using frame::CaptureResolution;
    if (framing.resolution == CaptureResolution::FullHd || framing.resolution == CaptureResolution::UltraHd) {
        frame::Rect r = framing.source_rect(width, height);
        double L = framing.resolution == CaptureResolution::FullHd ? 1920 : 3840;
        double S = framing.resolution == CaptureResolution::FullHd ? 1080 : 2160;
        double s = std::min({L / std::max(r.w, r.h), S / std::min(r.w, r.h), 1.0});
        w = scaled_side(r.w, s);
        h = scaled_side(r.h, s);
    } else {
        switch (framing.frame) {
        case frame::Frame::Landscape:
            w = 1920, h = 1080;
            break;
        case frame::Frame::Portrait:
            w = 1080, h = 1920;
            break;
        case frame::Frame::Native:
            w = std::max(width, 2u), h = std::max(height, 2u);
            break;
        }
    }
    w = even_down(w);
    h = even_down(h);
    return {locked_video(config, framing, w, h, logical_width, logical_height), w, h};
}

screen::StreamConfig audio_config(const screen::StreamConfig& config, bool microphone,
                                  const std::optional<std::string>& microphone_id, bool system_audio) {
    screen::StreamConfig c = config;
    c.captures_audio = system_audio;
    c.excludes_current_process_audio = true;
    c.captures_microphone = microphone;
    if (microphone && microphone_id && !microphone_id->empty() && *microphone_id != "default") {
        c.microphone_device = *microphone_id;
    }
    if (microphone || system_audio) {
        c.sample_rate = 48'000;
        c.channel_count = system_audio ? 2 : 1;
    }
    return c;
}

bool is_microphone_error(const Error& error) {
    std::string text = error.to_string(true);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find("microphone") != std::string::npos;
}

}  // namespace virodada::record::stream_config

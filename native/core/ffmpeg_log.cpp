/*
 * Caps FFmpeg's log level at errors, once per process however many threads call in together.
 */
#include "native/core/ffmpeg_log.hpp"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace virodada::media {

void quiet_ffmpeg_logs() {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
}

}  // namespace virodada::media

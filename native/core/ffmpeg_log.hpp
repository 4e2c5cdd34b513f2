#pragma once
// FFmpeg's informational lines (x264's per-file statistics, the AAC
// encoder's closing report, muxer notes) are noise on standard error beside
// our own lines. Every native part that drives FFmpeg calls this before its
// first use; it lowers the process-wide level to errors once and leaves a
// level already set lower (by a caller that wants silence) alone.

namespace virodada::media {

void quiet_ffmpeg_logs();

}  // namespace virodada::media

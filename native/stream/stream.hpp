#pragma once
// The live-stream encoder: while a take is streamed, the recording writer
// hands it every screen frame it appends and every block of mixed audio it
// writes. It encodes H.264 (libx264) and AAC-LC (FFmpeg's aac) on the
// recording timeline, repeats the last picture at the stream's frame rate
// when the screen sends nothing new, and hands each encoded unit to the
// application's stream feed through the three callbacks at the bottom.
//
// Every entry point may be called from any thread. Video work runs on the
// queue "virodada.stream.video" (which also emits kinds 0 and 1, under the
// emit lock), audio work on "virodada.stream.audio" (kinds 2 and 3). Any
// failure of the live encoder ends the live stream, never the recording.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/core/media_time.hpp"

struct VDStream;
struct VDWriter;

// Kinds of encoded stream frames.
inline constexpr uint8_t kStreamParameterSets = 0;  // SPS and PPS, each after 00 00 00 01
inline constexpr uint8_t kStreamVideo = 1;          // one access unit in Annex-B form
inline constexpr uint8_t kStreamAudioConfig = 2;    // the AAC AudioSpecificConfig
inline constexpr uint8_t kStreamAudio = 3;          // one raw AAC-LC frame of 1024 samples
inline constexpr uint8_t kStreamEnd = 4;            // end of stream, never produced here

// Null on failure, with the reason in `error` (512 bytes is enough). `sink`
// is handed back in every callback and must stay valid until
// `vd_stream_close` has returned. `clock` is the host clock the repeat timer
// reckons with (the monotonic clock when null).
VDStream* vd_stream_new(void* sink, int32_t width, int32_t height, int32_t fps, int32_t video_kbps,
                        int32_t audio_kbps, char* error, size_t error_size,
                        std::shared_ptr<const virodada::media::Clock> clock = nullptr);

// A screen frame (BGRA or NV12, any size) at timeline time `t`. Only the
// newest frame waits; a newer one replaces it and counts as skipped.
void vd_stream_video(VDStream* stream, const virodada::media::FrameRef& frame, virodada::media::MediaTime t);
// `count` interleaved float stereo frames at 48 kHz starting at sample index
// `index` on the timeline; copied before the call returns.
void vd_stream_audio(VDStream* stream, const float* frames, size_t count, int64_t index);
void vd_stream_pause(VDStream* stream, bool paused);
// Four values: frames encoded from the screen, screen frames skipped,
// repeated frames, audio gaps (encoder restarts).
void vd_stream_counts(VDStream* stream, int64_t* out);
// Stops both encoders; once it returns no callback runs any more.
void vd_stream_close(VDStream* stream);
// Releases the handle; close first.
void vd_stream_free(VDStream* stream);

// Attaches the encoder to a recording writer, which keeps its own reference;
// null detaches.
void vd_writer_attach_stream(VDWriter* writer, VDStream* stream);

// ---- implemented by the application (the stream feed) ----

// One encoded stream frame; `bytes` are copied. Must not block for long.
void vd_stream_emit(void* sink, uint8_t kind, int32_t keyframe, int64_t time_ns, const uint8_t* bytes,
                    size_t length);
// Give up: the live stream ends with `message`.
void vd_stream_fail(void* sink, const char* message);
// Whether anyone still takes frames.
bool vd_stream_wanted(void* sink);

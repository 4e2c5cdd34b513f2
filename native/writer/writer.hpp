#pragma once
// The recording writer: one take's screen frames, microphone and system
// audio (and, for an editable take, the camera-bubble image of each frame)
// into one fragmented MPEG-4 file.
//
// Tracks: 1 screen with the bubble (enabled), 2 clean screen (editable,
// disabled), 3 mixed audio (enabled), 4 microphone and 5 system audio
// (editable, disabled). H.264 at the canvas size, AAC 48 kHz stereo
// 128 kbit/s, 2-second fragments.
//
// Every entry point may be called from any thread. Pushes never block.
// Screen frames are converted on a video lane of their own, apart from
// audio, and encoded on each screen track's encoder thread. While the take
// runs, a frame that finds 3 others waiting for the lane, or the encoder
// with its allowance of converted pictures full, is dropped and counted
// (`vd_writer_drops`), and the take goes on. Once the take is ending (the
// end mark or the finish) nothing from before its end is dropped: finishing
// waits for the encoder. Audio is never dropped; only 1024 audio samples
// waiting (seconds of a stalled machine) end the take.
// Errors are written into caller-owned buffers (1024 bytes is enough), cut
// to fit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/writer/stream_sink.hpp"

struct VDWriter;

// Kinds of `vd_writer_push`.
inline constexpr int32_t kSampleScreen = 0;
inline constexpr int32_t kSampleMicrophone = 1;
inline constexpr int32_t kSampleSystemAudio = 2;

// Null on failure, with the reason in `error`. The file must not exist yet.
// `clock` is the host clock for pauses and the finish moment (the monotonic
// clock when null); samples carry their own presentation times.
VDWriter* vd_writer_new(const char* path, int32_t width, int32_t height, bool mic_on, bool system_audio_on,
                        bool noise_reduction, bool voice_isolation, bool auto_level, bool editable, char* error,
                        size_t error_size, std::shared_ptr<const virodada::media::Clock> clock = nullptr);

// Kind 0 screen frame, 1 microphone, anything else system audio.
void vd_writer_push(VDWriter* writer, const virodada::media::SampleRef& sample, int32_t kind);
// A screen frame with the current bubble: `rgba` is width × height × 4 bytes
// of premultiplied RGBA (copied at once), `rect` x, y, width, height on the
// canvas. Null `rgba` or `rect` pushes the frame without a bubble. A bubble
// out of range is left off that frame; the frame itself is still written.
void vd_writer_push_editable(VDWriter* writer, const virodada::media::SampleRef& sample, const uint8_t* rgba,
                             uint32_t width, uint32_t height, const int32_t* rect);
// Samples pushed and not yet handled.
uint32_t vd_writer_pending(VDWriter* writer);
// Converted pictures handed to the encoders and not yet taken by them.
uint32_t vd_writer_encoding(VDWriter* writer);
// Screen frames dropped because the video lane or an encoder was behind;
// neither the repeat of the last picture at the end nor frames from after
// the end mark count.
uint64_t vd_writer_drops(VDWriter* writer);
// A new descriptor of the file the writer made (the caller's to close), or
// -1 once it let go of it: the file wherever its name leads now.
int vd_writer_file(VDWriter* writer);

void vd_writer_mute(VDWriter* writer, bool mic_on, bool system_audio_on);
// Pauses or resumes; returns the moment on the writer's clock (nanoseconds)
// from which the file leaves out (the pause's first, also when it was
// already paused) or takes up again: what a pause cuts lies between the two.
int64_t vd_writer_pause(VDWriter* writer, bool paused);
// Appended frames and written audio also go to `stream`; null detaches.
void vd_writer_attach_stream(VDWriter* writer, std::shared_ptr<VDStreamSink> stream);

// True, with the text, when the writer has failed or was overloaded.
bool vd_writer_error(VDWriter* writer, char* text, size_t size);
// The take ends now: later screen frames are left out and the file ends
// here however long the stop takes to reach `vd_writer_finish` (a stop that
// first waits for a remote source to say goodbye). The first call counts.
void vd_writer_mark_end(VDWriter* writer);
// Finishes the file: true when complete, else false with the reason. Always
// stores the number of screen frames written. Blocks for at most a minute;
// then it gives up with "Writer finalization timed out" and leaves the file
// as far as it was written (its finished fragments play), never cancelled.
bool vd_writer_finish(VDWriter* writer, char* text, size_t size, uint64_t* frames);
// After a finish that failed: whether the file had begun and a write into
// it failed, so that its whole fragments were kept.
bool vd_writer_failed_after_start(VDWriter* writer);

// For tests: `hook` runs on the screen encoders' threads before each picture
// is encoded, so a test can hold the encoder back; and the finish's limit
// in place of the minute.
void vd_writer_set_encode_hook(VDWriter* writer, std::function<void()> hook);
void vd_writer_set_finish_limit(VDWriter* writer, std::chrono::milliseconds limit);

// After finishing (-1 after a finish that timed out). Microseconds, or -1.
int64_t vd_writer_duration(VDWriter* writer);
// Where the host-clock moment `host_ns` falls on the take's timeline, its
// paused time left out, in microseconds; -1 before the first picture.
int64_t vd_writer_timeline_at(VDWriter* writer, int64_t host_ns);
// Editable writers: `clock` gets 4 values (first and last screen frame on the
// source clock, last frame and video end on the timeline); `spans` up to
// `span_capacity` (begin, end) host-clock pairs. Returns the span count or -1.
int64_t vd_writer_clock(VDWriter* writer, int64_t* clock, int64_t* spans, size_t span_capacity);
// Editable writers: 40-byte bubble-region records (five int64 each) into
// `records` when `capacity` suffices. Returns the record count or -1.
int64_t vd_writer_regions(VDWriter* writer, int64_t* records, size_t capacity);

// Cancels a file still being written (unless finishing began) and releases.
void vd_writer_free(VDWriter* writer);

// The aspect-fit rectangle of a source in a canvas.
void vd_fit(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h);

#pragma once
// Persona media: reads a recording's camera and voice back as RGB frames
// and 22,050 Hz mono float chunks, writes re-rendered frames as H.264 and
// muxes that video with audio into the render's result.
//
// One handle type serves as reader, writer, mux or inspection result. Every
// entry point returns a handle or a small status; the handle keeps the first
// error, after which every later call on it fails, and `vd_pm_message`
// gives its text. Each handle is used by one thread at a time; nothing runs
// in the background, so `vd_pm_status` answers at once.

#include <cstddef>
#include <cstdint>

struct VDPersonaMedia;

// A reader of one track (counted among the tracks of its kind). Opening
// problems surface at the first `vd_pm_next`.
VDPersonaMedia* vd_pm_reader(const char* path, uint32_t track, bool audio);
// 1 an item (bytes valid until the next call or the release), 0 the end of
// the track, -1 an error. Video: packed RGB, width × 3 bytes a row. Audio:
// mono float samples at 22,050 Hz, width and height 0.
int32_t vd_pm_next(VDPersonaMedia* media, const uint8_t** bytes, size_t* length, uint32_t* width,
                   uint32_t* height, int64_t* time_value, int32_t* timescale);

// An H.264 MP4 writer of width × height frames; the file must not exist.
VDPersonaMedia* vd_pm_writer(const char* path, uint32_t width, uint32_t height);
// 1 appended (the encoder takes every frame within the call), -1 an error.
int32_t vd_pm_push(VDPersonaMedia* media, const uint8_t* rgb, uint32_t width, uint32_t height, int64_t time_value,
                   int32_t timescale);
// Ends the video at `end_us` and completes the file.
void vd_pm_finish(VDPersonaMedia* media, int64_t end_us);
// 1 done, 0 still working, -1 failed (and -1 for readers and inspections).
int32_t vd_pm_status(VDPersonaMedia* media);

// Video track 0 of `video`, audio track 0 of `extra_audio` (when given) and
// audio track `audio_track` of `audio_source` (when not -1), each cut to
// [0, duration_us], into one MP4 whose audio tracks are mixed at full volume
// into its single AAC track.
VDPersonaMedia* vd_pm_mux(const char* video, const char* audio_source, const char* extra_audio, int32_t audio_track,
                          const char* output, int64_t duration_us);

// The outputs are written only on success. `video_end_us`, when given, gets
// the end of the longest video track (an audio track may run a little past
// it, padded to whole encoder frames).
VDPersonaMedia* vd_pm_inspect(const char* path, int64_t* duration_us, uint32_t* video_tracks,
                              uint32_t* audio_tracks, int64_t* video_end_us = nullptr);

// The handle's error text, else "Native media operation failed".
void vd_pm_message(VDPersonaMedia* media, char* text, size_t size);
void vd_pm_free(VDPersonaMedia* media);

// The writer's average bit rate for a size, in bit/s.
int64_t vd_pm_bit_rate(uint32_t width, uint32_t height);

#pragma once
// Native entry points of the loudness pass: decode a take's enabled audio
// track, list its tracks, and rewrite it with that track processed and
// re-encoded. Every call runs its work on private queues under a stall
// watchdog, so a broken take can never hang the end of a recording.

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Decoded blocks: interleaved stereo float at 48 kHz, at least one frame.
// Nonzero to go on, 0 to stop.
typedef int (*vd_loudness_block_fn)(void* context, const float* frames, int64_t count);

// Processed track of a rewrite: frames is null (count 0) once the source has
// ended. Returns the frames produced and points *out at them, or -1.
typedef int64_t (*vd_loudness_process_fn)(void* context, const float* frames, int64_t count,
                                          const float** out);

enum { VD_LOUDNESS_INSPECTION_SIZE = 792, VD_LOUDNESS_MAX_TRACKS = 16 };

// 1 decoded to the end; 0 no enabled audio track; -1 failed (the work has
// stopped); -2 failed and the work may still be running: the context must
// then stay alive for the rest of the process.
int vd_loudness_decode(const char* path, vd_loudness_block_fn block, void* context,
                       double stall_limit_seconds, char* error, size_t error_size);

// Fills the 792-byte inspection result: track count (i32 at 0), file
// duration value (i64 at 8) and timescale (i32 at 16), then 16 track records
// of 48 bytes at 24 (media type u32, enabled u8 at 4, sample count i64 at 8,
// start value i64 at 16, timescale i32 at 24, duration value i64 at 32,
// timescale i32 at 40).
bool vd_loudness_inspect(const char* path, void* result, double stall_limit_seconds, char* error,
                         size_t error_size);

// 1 the destination is complete; 0 failed and no callback runs any more; -1
// failed and a callback may still be running: the context must then stay
// alive. A null process callback copies every track unchanged.
int vd_loudness_rewrite(const char* source, const char* destination, int aac_bit_rate,
                        vd_loudness_process_fn process, void* context, double stall_limit_seconds,
                        char* error, size_t error_size);

}  // extern "C"

#pragma once
// The capture half of the microphone test: a running recording of one
// microphone as 48 kHz mono float, read out by the test's worker, and a
// player for the processed test as a WAV in memory. Nothing is written to
// disk. Errors are written into caller-owned buffers (1024 bytes is
// enough), cut to fit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sound/system.hpp"

struct VDMicTest;

// An empty or "default" id is the sound server's default input. Null on
// failure, with the reason in `error`.
VDMicTest* vd_mic_test_open(const char* device_id, char* error, size_t error_size);
// Moves up to `max` samples out (0 when none waits), or -1 with the
// capture's failure.
int64_t vd_mic_test_read(VDMicTest* test, float* dst, size_t max, char* error, size_t error_size);
// Stops capturing; returns once no capture callback runs.
void vd_mic_test_stop(VDMicTest* test);
// Stops any earlier playback and plays `wav` (16-bit PCM) from the start.
bool vd_mic_test_play(VDMicTest* test, const uint8_t* wav, size_t size, char* error, size_t error_size);
bool vd_mic_test_playing(VDMicTest* test);
// Stops playback and capture, waits for running callbacks, releases.
void vd_mic_test_free(VDMicTest* test);

namespace virodada::media {

inline constexpr int kMicTestRate = 48000;
// Captured samples may wait at most one second for the worker.
inline constexpr size_t kMicTestPendingBytes = 192000;

// Where the flat entry point connects, open for tests.
struct MicTestOptions {
    sound::ServerRef sound = sound::system_server();
    std::string playback_sink;  // empty: the server's default output
};

VDMicTest* open_mic_test(const std::string& device_id, const MicTestOptions& options, std::string& error);

}  // namespace virodada::media

#pragma once
// Recordings made by our own writer for the transcript tests: a small
// screen and the given sound on the microphone.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vd_test {

// Writes `path` (which must not exist) from 16 kHz mono `mic` samples,
// with 30 screen frames a second for as long as the sound lasts. An
// editable take also has the separate microphone and system tracks.
void record_take(const std::filesystem::path& path, const std::vector<int16_t>& mic, bool editable);

}  // namespace vd_test

#pragma once
// Media and model packs for the persona tests and the benchmark: clips made
// with ffmpeg's test sources, a real portrait photograph from Debian, and
// synthetic model packs with the real onnxruntime beside them.

#include <filesystem>
#include <string>
#include <vector>

namespace vd_persona_test {

namespace fs = std::filesystem;

// Runs ffmpeg quietly with `args`; false (with its error output printed)
// when it failed.
bool ffmpeg(const std::vector<std::string>& args);
// Standard output of `ffprobe -v error` with `args`.
std::string ffprobe(const std::vector<std::string>& args);
// One value of one stream, as ffprobe prints it ("1280", "0.900000").
std::string probe_value(const fs::path& file, const std::string& stream, const std::string& entry);

// A real photograph with one face (skimage's astronaut, 512 × 512).
fs::path portrait_photo();
// The pinned onnxruntime library from the npm package.
fs::path onnxruntime_library();

// Writes the synthetic models of `kind` ("voice" or "portrait") into
// `folder` with a copy of the runtime library, and puts the digests of
// exactly those files in the runtime's pin table.
bool make_pack(const std::string& kind, const fs::path& folder);

// Gives the first video track of an MP4 a quarter-turn display matrix.
bool rotate(const fs::path& file);

// A take as the recording writer lays out an editable one, sized
// width × height, `frames` frames at `fps`: video track 0 the screen with
// the portrait photo pasted at (face_x, face_y) scaled to face_size, track 1
// the clean screen, audio track 0 a 1 kHz microphone tone at `mic_gain`.
bool make_take(const fs::path& file, int width, int height, int frames, int fps, int face_x, int face_y,
               int face_size, double mic_gain = 0.5);

}  // namespace vd_persona_test

/*
 * Builds the media and model packs that tests work on, by running ffmpeg, ffprobe and a Python
 * script as child processes. make_take composes a clip in one ffmpeg call, rotate patches the
 * bytes of a finished file, and probe_value reads single properties back. make_pack also changes
 * state shared by the whole process: it enters the digests of the new files in the runtime's pin
 * table, so it has to run before those files are loaded.
 */
#include "persona/fixtures.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/sys/child.hpp"
#include "libs/virodada-persona-native/runtime.hpp"
#include "transcript/identity/identity.hpp"

// onnxruntime keeps a few bytes of its own for the life of the process (the
// runtime is never unloaded); they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:/proc/self/fd/\n"; }

namespace vd_persona_test {

namespace {
constexpr const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
}

// With -nostdin and -y ffmpeg neither waits for input nor asks before overwriting. The message
// tells a child that could not be run from one that ran and reported an error.
bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = virodada::sys::run_to_completion(argv);
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().to_string().c_str());
        return false;
    }
    return true;
}

// If ffprobe cannot be run the result is an empty string, the same as for a probe that prints
// nothing.
std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = virodada::sys::run_to_completion(argv, {.err = virodada::sys::Stdio::null()});
    return r ? r->out : std::string();
}

// An empty stream asks about the container, otherwise the entry is read from the selected stream.
// Frames are counted by reading that stream through, so counted entries are available too.
// Trailing commas and line ends are cut: "1280,\n" becomes "1280".
std::string probe_value(const fs::path& file, const std::string& stream, const std::string& entry) {
    std::vector<std::string> args{"-show_entries", (stream.empty() ? "format=" : "stream=") + entry, "-of", "csv=p=0"};
    if (!stream.empty()) args.insert(args.end(), {"-count_frames", "-select_streams", stream});
    args.push_back(file.string());
    std::string out = ffprobe(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

fs::path portrait_photo() { return kPhoto; }

fs::path onnxruntime_library() {
    return fs::path(VD_SOURCE_DIR) / "node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

bool make_pack(const std::string& kind, const fs::path& folder) {
    fs::create_directories(folder);
    auto r = virodada::sys::run_to_completion(
        {"/usr/bin/python3", fs::path(VD_SOURCE_DIR "/tests/persona/make_models.py").string(), kind, folder.string()});
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "make_models failed: %s\n", r ? r->err.c_str() : "");
        return false;
    }
    std::error_code ec;
    fs::copy_file(onnxruntime_library(), folder / virodada_persona_native::runtime::kLibraryFile,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    // Starts from the present table, so pins of a pack made earlier stay unless a file has the
    // same name.
    auto pins = virodada_persona_native::runtime::pins();
    // Runs after the library was copied, so that it is pinned as well. Whatever else lies in the
    // folder is pinned too.
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto id = virodada::transcript::identity::RecordingIdentity::of(entry.path());
        if (!id) return false;
        pins[entry.path().filename().string()] = id->sha256;
    }
    // Reached only when all digests could be read; an early return leaves the table as it was.
    virodada_persona_native::runtime::replace_pins(pins);
    return true;
}

// Overwrites 36 bytes in place. The file keeps its length, so no box size or offset in it has to
// change.
bool rotate(const fs::path& file) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t at = bytes.find("tkhd");
    // The byte after the box type is the version. Other versions store wider times, which would
    // put the matrix elsewhere, so they are refused.
    if (at == std::string::npos || bytes[at + 4] != 0) return false;
    // Version 0: the matrix follows flags, two times, track id, a reserved
    // word, the duration, 8 reserved bytes, layer, group, volume, reserved.
    size_t matrix = at + 4 + 4 + 4 * 5 + 8 + 8;
    // Fixed-point numbers: 65536 is 1.0 with 16 fraction bits, and the last entry is 1.0 with 30.
    const int32_t quarter_turn[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    for (int i = 0; i < 9; ++i) {
        uint32_t v = uint32_t(quarter_turn[i]);
        // MP4 stores the high byte first, so 65536 is written as 0, 1, 0, 0.
        for (int b = 0; b < 4; ++b) bytes[matrix + 4 * i + b] = char(v >> (24 - 8 * b));
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

bool make_take(const fs::path& file, int width, int height, int frames, int fps, int face_x, int face_y,
               int face_size, double mic_gain) {
    // Divided as doubles: 45 frames at 30 fps last 1.5 seconds, not 1.
    double seconds = double(frames) / fps;
    // The test picture is split because one copy gets the face and the other becomes the clean
    // track. The photo is a still looped without end, so shortest=1 is what ends the overlay with
    // the background.
    std::string graph = fmt::format(
        "[0:v]split[bg1][bg2];[1:v]scale={s}:{s}[face];[bg1][face]overlay={x}:{y}:shortest=1[drv];"
        "[2:a]volume={g}[mic]",
        fmt::arg("s", face_size), fmt::arg("x", face_x), fmt::arg("y", face_y), fmt::arg("g", mic_gain));
    // The order of the -map options fixes the order of the tracks. An odd width or height cannot
    // be stored with halved colour planes, hence yuv444p there.
    return ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}:d={}", width, height, fps, seconds),
                   "-loop", "1", "-i", kPhoto, "-f", "lavfi", "-i",
                   fmt::format("sine=f=1000:sample_rate=48000:d={}", seconds), "-filter_complex", graph, "-map",
                   "[drv]", "-map", "[bg2]", "-map", "[mic]", "-frames:v", std::to_string(frames), "-c:v", "libx264",
                   "-preset", "ultrafast", "-crf", "12", "-pix_fmt", width % 2 || height % 2 ? "yuv444p" : "yuv420p", "-c:a", "aac",
                   "-ac", "1", file.string()});
}

}  // namespace vd_persona_test

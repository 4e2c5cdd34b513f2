// The persona media layer on real files: clips made by ffmpeg's test
// sources and by the layer's own writer, read back and checked by ffprobe.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "native/persona_media/persona_media.hpp"
#include "persona/fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace {

using vd_persona_test::ffmpeg;
using vd_persona_test::probe_value;
namespace fs = std::filesystem;

// Copies the handle's text out as a string, so it must be called before vd_pm_free. A null handle
// is accepted too and gives a general failure text, which the last test checks.
std::string message(VDPersonaMedia* m) {
    char text[1024];
    vd_pm_message(m, text, sizeof(text));
    return text;
}

// One decoded picture or chunk of sound. `value / scale` is its start in seconds: for a picture
// the frame's time, for sound a count of samples over a scale of 22050, with a width of 0.
struct Item {
    std::vector<uint8_t> bytes;
    uint32_t width = 0, height = 0;
    int64_t value = 0;
    int32_t scale = 0;
};

// Every item of a track; `error` gets the text when reading failed.
std::vector<Item> read_all(const fs::path& file, uint32_t track, bool audio, std::string* error = nullptr) {
    // A reader that cannot serve the request still hands back a handle. The failure shows up as -1
    // from the first vd_pm_next, with its reason in the handle's message.
    VDPersonaMedia* m = vd_pm_reader(file.c_str(), track, audio);
    std::vector<Item> items;
    for (;;) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        Item it;
        // 1 means an item was delivered and -1 a failure. Anything else ends the track without
        // touching `error`, so a caller sees an empty text after a clean end.
        int32_t rc = vd_pm_next(m, &bytes, &length, &it.width, &it.height, &it.value, &it.scale);
        if (rc == 1) {
            // The bytes are copied because the items are used after the reader is freed below.
            it.bytes.assign(bytes, bytes + length);
            items.push_back(std::move(it));
            continue;
        }
        if (rc == -1 && error) *error = message(m);
        break;
    }
    vd_pm_free(m);
    return items;
}

// One frame of solid colour.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    // Packed RGB, three bytes a pixel with no padding between rows. The cast comes first so that
    // the product is taken in size_t and not in 32 bits.
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
    }
    return px;
}

// Writes `frames` frames 1/fps apart, finished at frames/fps.
void write_clip(const fs::path& file, uint32_t w, uint32_t h, int frames, int fps) {
    VDPersonaMedia* m = vd_pm_writer(file.c_str(), w, h);
    auto px = solid(w, h, 200, 40, 90);
    // Frame `i` is stamped as the fraction i/fps, so no rounding enters the times: at 30 a second,
    // frame 1 is exactly 1/30 s.
    for (int i = 0; i < frames; ++i) ASSERT_EQ(vd_pm_push(m, px.data(), w, h, i, fps), 1) << message(m);
    // The end is given in microseconds, unlike the pushes. It sets how long the last frame lasts:
    // 12 frames at 30 end at 400,000, while the last one starts at about 366,667.
    vd_pm_finish(m, int64_t(frames) * 1'000'000 / fps);
    EXPECT_EQ(vd_pm_status(m), 1) << message(m);
    vd_pm_free(m);
}

TEST(PersonaMedia, BitRateFollowsTheFrameSizeWithAFloor) {
    // 720 x 720 is 518,400 pixels, and at 8 bits each that makes 4,147,200. 320 x 240 would come
    // to only 614,400, so the floor of 2,000,000 applies.
    EXPECT_EQ(vd_pm_bit_rate(720, 720), 4'147'200);
    EXPECT_EQ(vd_pm_bit_rate(320, 240), 2'000'000);
}

// Even sizes are 4:2:0; odd ones, which 4:2:0 cannot hold, are still
// written whole at their own size.
TEST(PersonaMedia, WrittenVideoHasItsFramesSizeAndDuration) {
    struct Case {
        uint32_t w, h;
    } cases[] = {{320, 240}, {321, 181}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // A new directory for each case, since the writer refuses a path that already exists and
        // both cases use the same file name.
        vd_test::TempDir dir;
        fs::path file = dir / "video.mp4";
        write_clip(file, c.w, c.h, 12, 30);
        EXPECT_EQ(probe_value(file, "v:0", "width,height"), std::to_string(c.w) + "," + std::to_string(c.h));
        EXPECT_EQ(probe_value(file, "v:0", "nb_read_frames"), "12");

        int64_t duration = 0;
        uint32_t video = 0, audio = 0;
        VDPersonaMedia* m = vd_pm_inspect(file.c_str(), &duration, &video, &audio);
        EXPECT_EQ(duration, 400'000) << message(m);
        EXPECT_EQ(video, 1u);
        EXPECT_EQ(audio, 0u);
        vd_pm_free(m);

        auto frames = read_all(file, 0, false);
        ASSERT_EQ(frames.size(), 12u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].width, c.w);
            EXPECT_EQ(frames[i].height, c.h);
            EXPECT_EQ(frames[i].bytes.size(), size_t(c.w) * c.h * 3);
            // The frame's own time comes back, to the microsecond.
            double us = double(frames[i].value) * 1e6 / frames[i].scale;
            // Frame 1 belongs at 33,333.3 us, which whole microseconds cannot hold, hence the
            // tolerance of one.
            EXPECT_NEAR(us, double(i) * 1e6 / 30, 1.0);
        }
        // The centre pixel of a middle frame: row h/2, column w/2, three bytes each, so byte
        // 115,680 at 320x240. The tolerance of 6 leaves room for the lossy encoding and colour
        // conversion.
        const uint8_t* mid = frames[5].bytes.data() + (size_t(c.h / 2) * c.w + c.w / 2) * 3;
        EXPECT_NEAR(mid[0], 200, 6);
        EXPECT_NEAR(mid[1], 40, 6);
        EXPECT_NEAR(mid[2], 90, 6);
    }
}

TEST(PersonaMedia, WriterRefusesAnotherFrameSizeAndAnExistingFile) {
    vd_test::TempDir dir;
    fs::path file = dir / "video.mp4";
    VDPersonaMedia* m = vd_pm_writer(file.c_str(), 64, 64);
    // The buffer matches the size passed with it, so the refusal comes from the writer's own 64x64
    // and not from a short buffer.
    auto px = solid(64, 48, 0, 0, 0);
    EXPECT_EQ(vd_pm_push(m, px.data(), 64, 48, 0, 30), -1);
    EXPECT_EQ(message(m), "Encoder dimensions changed");
    EXPECT_EQ(vd_pm_status(m), -1);
    vd_pm_free(m);

    // This relies on the first writer having left its file at the path, although its only push
    // failed.
    m = vd_pm_writer(file.c_str(), 64, 64);
    EXPECT_EQ(vd_pm_status(m), -1);
    EXPECT_NE(message(m).find("exists"), std::string::npos) << message(m);
    vd_pm_free(m);
}

TEST(PersonaMedia, AudioIsReadAsContiguousMonoChunksAt22050Hz) {
    vd_test::TempDir dir;
    fs::path file = dir / "voice.mp4";
    // The source is stereo at 48,000 Hz, so the reader has to both mix down and resample to give
    // what is checked below.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=2", "-ac", "2", "-c:a", "aac",
                        file.string()}));
    auto chunks = read_all(file, 0, true);
    ASSERT_FALSE(chunks.empty());
    int64_t next = chunks[0].value;
    EXPECT_LE(next, 1);
    size_t total = 0;
    double peak = 0;
    // Samples are 4-byte floats and `value` counts samples, so each chunk must start where the
    // last one ended: a chunk at 0 with 4,096 bytes puts the next at 1,024. A gap or an overlap
    // fails here.
    for (const auto& c : chunks) {
        EXPECT_EQ(c.scale, 22050);
        EXPECT_EQ(c.width, 0u);
        EXPECT_EQ(c.bytes.size() % 4, 0u);
        EXPECT_EQ(c.value, next);
        next += int64_t(c.bytes.size() / 4);
        total += c.bytes.size() / 4;
        const float* f = reinterpret_cast<const float*>(c.bytes.data());
        for (size_t i = 0; i < c.bytes.size() / 4; ++i) peak = std::max(peak, double(std::fabs(f[i])));
    }
    // Two seconds are 44,100 samples, and 1,200 of slack is about 54 ms for what the codec and
    // resampler add or drop at the ends. The peak shows that the tone came through, as silence
    // would pass all the other checks.
    EXPECT_NEAR(double(total), 2 * 22050.0, 1200);
    EXPECT_GT(peak, 0.05);
}

TEST(PersonaMedia, ReaderRefusesWhatItCannotServe) {
    vd_test::TempDir dir;
    fs::path sound = dir / "sound.mp4", rotated = dir / "rotated.mp4", silent = dir / "silent.mp4";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", sound.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=0.5", "-c:v", "libx264", rotated.string()}));
    ASSERT_TRUE(vd_persona_test::rotate(rotated));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=0.5", "-c:v", "libx264", silent.string()}));
    // Tracks are counted from 0 within their kind: `sound` has one audio track, so 1 is past its
    // end, while `silent` has none even at 0. The last file is never created.
    struct Case {
        fs::path file;
        uint32_t track;
        bool audio;
        const char* error;
    } cases[] = {
        {sound, 1, true, "Required media track is absent"},
        {silent, 0, true, "Required media track is absent"},
        {rotated, 0, false, "Rotated video inputs are not supported"},
        {dir / "none.mp4", 0, false, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        std::string error;
        EXPECT_TRUE(read_all(c.file, c.track, c.audio, &error).empty());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(PersonaMedia, MuxCutsToTheWindowAndMixesTheAudio) {
    vd_test::TempDir dir;
    fs::path video = dir / "video.mp4", take = dir / "take.mp4", voice = dir / "voice.wav";
    write_clip(video, 160, 120, 30, 30);
    // The take has two audio tracks, so that index 1 has something to select, and at 1.2 s it
    // outlasts every window below. The voice, at 0.9 s, outlasts the 0.8 s window it is used with.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=1.2", "-f", "lavfi", "-i", "sine=f=1000:d=1.2",
                        "-f", "lavfi", "-i", "sine=f=300:d=1.2", "-map", "0", "-map", "1", "-map", "2", "-c:v",
                        "libx264", "-c:a", "aac", take.string()}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:sample_rate=22050:d=0.9", voice.string()}));

    // A track of -1 takes no sound from the recording, and a null `extra` passes no voice. With
    // both given, the output still has one audio track, because they are mixed and not laid side
    // by side.
    struct Case {
        const char* name;
        const char* extra;
        int32_t track;
        int64_t duration;
        uint32_t audio_tracks;
    } cases[] = {
        {"video alone", nullptr, -1, 1'000'000, 0},
        {"recording track", nullptr, 1, 1'000'000, 1},
        {"voice and recording", "voice", 0, 800'000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = dir / (std::string(c.name) + ".mp4");
        VDPersonaMedia* m = vd_pm_mux(video.c_str(), take.c_str(), c.extra ? voice.c_str() : nullptr, c.track,
                                      out.c_str(), c.duration);
        EXPECT_EQ(vd_pm_status(m), 1) << message(m);
        vd_pm_free(m);
        int64_t duration = 0;
        uint32_t v = 0, a = 0;
        m = vd_pm_inspect(out.c_str(), &duration, &v, &a);
        EXPECT_NEAR(double(duration), double(c.duration), 1000) << message(m);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(a, c.audio_tracks);
        vd_pm_free(m);
        // ffprobe checks the length independently of the layer's own inspection, to the same
        // tolerance: 0.001 s is the 1,000 us allowed above.
        double probed = std::stod(probe_value(out, "", "duration"));
        EXPECT_NEAR(probed, double(c.duration) / 1e6, 0.001);
    }
}

TEST(PersonaMedia, MuxRefusesMissingTracksAndEmptyWindows) {
    vd_test::TempDir dir;
    fs::path video = dir / "video.mp4", late = dir / "late.mp4";
    write_clip(video, 64, 64, 10, 30);
    // A voice that starts only after half a second.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-af", "adelay=500:all=1", "-output_ts_offset", "0.5",
                        "-c:a", "aac", late.string()}));
    // The first case asks for audio from a clip that write_clip made without any. The second ends
    // its window at 400,000 us, before the voice begins. The third asks for no audio, so the empty
    // track can only be the video.
    struct Case {
        const char* name;
        const char* audio;
        int32_t track;
        int64_t duration;
        const char* error;
    } cases[] = {
        {"no audio track", "video", 0, 300'000, "Required mux track missing"},
        {"window before the voice starts", "late", 0, 400'000, "Empty mux track"},
        {"no window", nullptr, -1, 0, "Empty mux track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null `audio` also falls back to the video file, which has no effect on the outcome
        // because that case asks for track -1.
        fs::path audio = c.audio && std::string(c.audio) == "late" ? late : video;
        fs::path out = dir / (std::string(c.name) + ".mp4");
        VDPersonaMedia* m = vd_pm_mux(video.c_str(), audio.c_str(), nullptr, c.track, out.c_str(), c.duration);
        EXPECT_EQ(vd_pm_status(m), -1);
        EXPECT_EQ(message(m), c.error);
        vd_pm_free(m);
    }
}

TEST(PersonaMedia, InspectReportsDurationsAndTracks) {
    vd_test::TempDir dir;
    fs::path both = dir / "both.mp4", empty = dir / "empty.mp4";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=25:d=2", "-f", "lavfi", "-i", "sine=d=1.5",
                        "-c:v", "libx264", "-c:a", "aac", both.string()}));
    vd_test::write_file(empty, "");
    int64_t duration = 0;
    uint32_t v = 0, a = 0;
    VDPersonaMedia* m = vd_pm_inspect(both.c_str(), &duration, &v, &a);
    // The longer track decides: 2 s of pictures against 1.5 s of sound.
    EXPECT_NEAR(double(duration), 2'000'000, 1000) << message(m);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(a, 1u);
    vd_pm_free(m);

    // A value no real file could give, to show that a failed inspection leaves the caller's
    // duration as it was.
    duration = -7;
    m = vd_pm_inspect(empty.c_str(), &duration, &v, &a);
    EXPECT_EQ(duration, -7);
    EXPECT_FALSE(message(m).empty());
    vd_pm_free(m);
    EXPECT_EQ(message(nullptr), "Native media operation failed");
}

}  // namespace

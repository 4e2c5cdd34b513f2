// The FFmpeg decoder on real files: which audio it gives, and the ways a
// decode ends without it.

#include "transcript/decode/decode.hpp"

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::transcript::decode {
namespace {

using vd_test::TempDir;

// Void because ASSERT_TRUE returns from the function it is in. A failure therefore ends only this
// helper; the calling test goes on.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error"});
    auto r = sys::run_to_completion(args);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : fmt::format("{:#}", r.error()));
}

struct Decoded {
    // An error, an empty optional when the recording has no audio, or the end in microseconds.
    Result<std::optional<int64_t>> end = std::optional<int64_t>{};
    int64_t samples = 0;
    // Stays -1 until the first block arrives, since 0 is a valid start.
    int64_t first_start = -1;
};

Decoded decode_file(const fs::path& p, bool cancelled = false) {
    Decoded d;
    std::atomic<bool> cancel{cancelled};
    d.end = FfmpegDecoder().decode(p, [&](PcmBlock&& b) -> Result<void> {
        if (d.first_start < 0) d.first_start = b.start_us;
        d.samples += int64_t(b.samples.size());
        return {};
    }, cancel);
    return d;
}

TEST(FfmpegDecoder, RealFiles) {
    TempDir dir;
    // faststart puts the index ahead of the audio data, so the copy cut to 15'000 bytes below can
    // still be opened.
    ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac", "-movflags", "+faststart", (dir / "tone.m4a").string()});
    testing::internal::CaptureStderr();
    Decoded tone = decode_file(dir / "tone.m4a");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tone.end && *tone.end) << fmt::format("{:#}", tone.end.error());
    // AAC works in whole frames, so the end may miss 3 s slightly. At 16 kHz 3 s are 48'000
    // samples, and the 500 allowed below are about 31 ms.
    EXPECT_NEAR(double(**tone.end), 3e6, 30'000);
    EXPECT_NEAR(double(tone.samples), 48'000, 500);
    EXPECT_EQ(tone.first_start, 0);

    // Cut short: the track says 3 s, the decode ends well before. What is
    // there is still decoded, and the difference is noted.
    fs::copy_file(dir / "tone.m4a", dir / "cut.m4a");
    fs::resize_file(dir / "cut.m4a", 15'000);
    testing::internal::CaptureStderr();
    Decoded cut = decode_file(dir / "cut.m4a");
    const std::string noted = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cut.end && *cut.end) << fmt::format("{:#}", cut.end.error());
    EXPECT_LT(**cut.end, 2'900'000);
    EXPECT_GT(cut.samples, 0);
    EXPECT_NE(noted.find(fmt::format("virodada: decoded {} us of audio from a 3000000 us asset\n", **cut.end)),
              std::string::npos)
        << noted;

    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", (dir / "silent.mp4").string()});
    Decoded silent = decode_file(dir / "silent.mp4");
    ASSERT_TRUE(silent.end);
    // A video without an audio track is a successful decode with no end, not an error.
    EXPECT_FALSE(*silent.end);

    testing::internal::CaptureStderr();
    // The flag is already set when the decode starts, and the stop comes back as an error that
    // is_cancelled recognises.
    Decoded stopped = decode_file(dir / "tone.m4a", true);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(stopped.end);
    EXPECT_TRUE(is_cancelled(stopped.end.error()));

    // A missing file and a folder get the same message; junk.mp4 below is a file that exists and
    // gets a different one.
    for (const fs::path& bad : {dir / "none.mp4", dir.path()}) {
        Decoded d = decode_file(bad);
        ASSERT_FALSE(d.end);
        EXPECT_EQ(d.end.error().message(), "no recording at " + bad.string());
    }
    vd_test::write_file(dir / "junk.mp4", "not a movie");
    EXPECT_EQ(decode_file(dir / "junk.mp4").end.error().message(), "unreadable recording " + (dir / "junk.mp4").string());
}

}  // namespace
}  // namespace virodada::transcript::decode

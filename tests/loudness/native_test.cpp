// The native decode, inspect and rewrite entry points on real files made
// with the ffmpeg tool.

#include "native/loudness/loudness.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "loudness/take.hpp"
#include "native/writer/writer_test_support.hpp"
#include "loudness/tmpfs.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vd_test::TempDir;

// The progress limit for calls that are expected to finish; the test of stalled reads passes 1
// instead.
constexpr double kLimit = 60;

struct Track {
    uint32_t type;
    bool enabled;
    // Start and duration each come with a scale of their own, so they can be compared only after
    // dividing.
    int64_t samples, start, start_scale, duration, duration_scale;
    double seconds() const { return static_cast<double>(duration) / duration_scale; }
};

template <class T>
T at(const uint8_t* p, size_t off) {
    // Copied byte by byte because the buffer is a plain byte array, with no promise that a field
    // is aligned for its type.
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

std::vector<Track> inspect(const fs::path& p, std::string* message = nullptr) {
    uint8_t buf[VD_LOUDNESS_INSPECTION_SIZE];
    // Filled with a value other than zero, so that bytes the call leaves unwritten show up in the
    // check after the records.
    std::memset(buf, 0xAB, sizeof buf);
    char err[1024] = {};
    std::vector<Track> out;
    if (!vd_loudness_inspect(p.c_str(), buf, kLimit, err, sizeof err)) {
        // A caller that passes message expects the failure and checks the text; without it a
        // failure fails the test. Either way the list comes back empty.
        if (message) *message = err;
        else ADD_FAILURE() << err;
        return out;
    }
    int32_t n = at<int32_t>(buf, 0);
    for (int32_t i = 0; i < n; ++i) {
        // The track count is at byte 0, and records of 48 bytes follow from byte 24, so the third
        // track starts at 24 + 96 = 120.
        const uint8_t* r = buf + 24 + 48 * i;
        out.push_back({at<uint32_t>(r, 0), r[4] != 0, at<int64_t>(r, 8), at<int64_t>(r, 16), at<int32_t>(r, 24),
                       at<int64_t>(r, 32), at<int32_t>(r, 40)});
    }
    // With five tracks the records end at byte 264, and all bytes from there on must be zero.
    for (size_t i = 24 + 48 * static_cast<size_t>(n); i < sizeof buf; ++i) {
        EXPECT_EQ(buf[i], 0) << "byte " << i << " past the records is not zero";
    }
    return out;
}

struct Collected {
    int64_t frames = 0;
    // Negative means never stop.
    int64_t stop_after = -1;  // blocks
    int64_t blocks = 0;
};

int collect(void* ctx, const float*, int64_t count) {
    auto* c = static_cast<Collected*>(ctx);
    c->frames += count;
    c->blocks++;
    // Returning 0 tells the decoder to stop. With stop_after 2 the first two blocks are accepted
    // and the third is refused.
    return c->stop_after >= 0 && c->blocks > c->stop_after ? 0 : 1;
}

// Results seen in these tests: 1 for a full decode, 0 for a take with no enabled audio, -1 for a
// failure and -2 for a read that stalled. The message is empty when the call wrote none.
int decode(const fs::path& p, Collected& c, std::string& message, double limit = kLimit) {
    char err[1024] = {};
    int rc = vd_loudness_decode(p.c_str(), collect, &c, limit, err, sizeof err);
    message = err;
    return rc;
}

// Processing that hands back what it is given, possibly only part of it.
struct Passthrough {
    std::vector<float> out;
    int64_t seen = 0;
    bool halve = false;
    bool fail = false;
    bool told_end = false;
};

// Called with the frames of each block, and with null frames once the audio is over, when a real
// processor would hand out what it still holds; this one holds nothing and returns 0. A negative
// result reports failure.
int64_t pass(void* ctx, const float* frames, int64_t count, const float** out) {
    auto* p = static_cast<Passthrough*>(ctx);
    if (p->fail) return -1;
    if (!frames) {
        p->told_end = true;
        return 0;
    }
    p->seen += count;
    int64_t n = p->halve ? count / 2 : count;
    // The caller reads the frames through the pointer after this function has returned, so they
    // live in the context and not in a local. Each frame is two floats, hence n * 2.
    p->out.assign(frames, frames + n * 2);
    *out = p->out.data();
    return n;
}

// A null fn asks for a plain copy of every track, with nothing processed.
int rewrite(const fs::path& src, const fs::path& dst, vd_loudness_process_fn fn, void* ctx, std::string& message) {
    char err[1024] = {};
    int rc = vd_loudness_rewrite(src.c_str(), dst.c_str(), 192000, fn, ctx, kLimit, err, sizeof err);
    message = err;
    return rc;
}

// The take is encoded once for the whole suite and shared, so tests must only read it; anything
// they write goes to tmp_, which is new for each test. The shared members are pointers so that the
// folder is made and removed with the suite.
class NativeLoudness : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        take_ = new fs::path(*dir_ / "take.mp4");
        vd_test::make_take(*take_, {.mixed = vd_test::tone(-30, 3)});
    }
    static void TearDownTestSuite() {
        delete take_;
        delete dir_;
    }
    static TempDir* dir_;
    static fs::path* take_;
    TempDir tmp_;
};
TempDir* NativeLoudness::dir_ = nullptr;
fs::path* NativeLoudness::take_ = nullptr;

TEST_F(NativeLoudness, InspectListsTracksInOrderWithFlagsCountsAndTiming) {
    auto tracks = inspect(*take_);
    ASSERT_EQ(tracks.size(), 5u);
    // The track types as four ASCII letters, the first in the highest byte.
    const uint32_t vide = 0x76696465, soun = 0x736F756E;
    // Only the first video and the first audio track are enabled, so index 2 is the audio track
    // that the decode and rewrite tests look at.
    std::vector<std::pair<uint32_t, bool>> want = {{vide, true}, {vide, false}, {soun, true}, {soun, false}, {soun, false}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tracks[i].type, want[i].first) << i;
        EXPECT_EQ(tracks[i].enabled, want[i].second) << i;
        EXPECT_EQ(tracks[i].start, 0) << i;
        EXPECT_GT(tracks[i].start_scale, 0) << i;
    }
    // 3 s at 30 frames a second; AAC frames of 1024 samples.
    EXPECT_EQ(tracks[0].samples, 90);
    EXPECT_EQ(tracks[1].samples, 90);
    // 3 s are 144000 samples, and 144000 / 1024 = 140.6 needs at least 141 AAC frames; the encoder
    // may add more for its delay, so only the lower bound is fixed.
    EXPECT_GE(tracks[2].samples, 141);
    EXPECT_NEAR(tracks[0].seconds(), 3.0, 0.05);
    EXPECT_NEAR(tracks[2].seconds(), 3.0, 0.05);
}

TEST_F(NativeLoudness, InspectRefusesMoreThanSixteenTracks) {
    fs::path many = tmp_ / "many.mp4";
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "anullsrc=r=48000:cl=stereo", "-t", "0.2"};
    // Maps the same input 17 times, which gives one track more than is accepted.
    for (int i = 0; i < 17; ++i) argv.insert(argv.end(), {"-map", "0:a"});
    argv.insert(argv.end(), {"-c:a", "aac", many.string()});
    ASSERT_EQ(vd_test::run_program(argv).status, 0);
    std::string message;
    EXPECT_TRUE(inspect(many, &message).empty());
    EXPECT_EQ(message, "Too many tracks");
}

TEST_F(NativeLoudness, DecodeHandsOverEveryFrameOfTheEnabledAudioTrack) {
    Collected c;
    std::string message;
    ASSERT_EQ(decode(*take_, c, message), 1) << message;
    auto tracks = inspect(*take_);
    ASSERT_EQ(tracks.size(), 5u);
    // Converts the duration from the track's own scale to frames at 48000 a second, multiplying
    // first so that the integer division loses nothing early. A decoder that kept the encoder's
    // padding or dropped the tail would miss this count.
    EXPECT_EQ(c.frames, tracks[2].duration * 48000 / tracks[2].duration_scale);
}

TEST_F(NativeLoudness, DecodeFailures) {
    fs::path video_only = tmp_ / "video.mp4";
    vd_test::make_take(video_only, {.audio = false});
    fs::path late = tmp_ / "late.mp4";
    // The offset applies to the input after it, so the sound starts half a second into the file
    // while the video starts at 0.
    ASSERT_EQ(vd_test::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=160x90:rate=30:duration=2", "-itsoffset", "0.5", "-f", "lavfi",
                                    "-i", "sine=d=1:r=48000", "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                                    "-preset", "ultrafast", "-c:a", "aac", late.string()})
                  .status,
              0);
    fs::path garbage = tmp_ / "garbage.mp4";
    vd_test::write_file(garbage, "not a movie at all");

    struct Case {
        const char* name;
        fs::path path;
        int64_t stop_after;
        int result;
        std::string message;  // prefix
    };
    std::vector<Case> cases = {
        {"no enabled audio", video_only, -1, 0, ""},
        {"audio not at 0", late, -1, -1, "Decoded audio is not contiguous at 0"},
        {"callback stops", *take_, 2, -1, "Audio analysis failed"},
        {"missing file", tmp_ / "missing.mp4", -1, -1, "Cannot open the take: "},
        {"not a movie", garbage, -1, -1, "Cannot open the take: "},
    };
    for (const auto& c : cases) {
        Collected got;
        got.stop_after = c.stop_after;
        std::string message;
        EXPECT_EQ(decode(c.path, got, message), c.result) << c.name << ": " << message;
        // Only the start is compared, because the text after "Cannot open the take: " depends on
        // why the open failed.
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    }
}

// A named pipe nobody writes to: opening it blocks inside the media library,
// which only the watchdog can get the call out of.
TEST_F(NativeLoudness, StalledReadsAreGivenUpAndReportedAsStillRunning) {
    fs::path fifo = tmp_ / "stuck.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    static Collected kept;  // may still be used by the stuck work
    char err[1024] = {};
    // A result of its own, apart from -1: the stuck work may still use the callback and its
    // context, so a caller must keep both alive.
    EXPECT_EQ(vd_loudness_decode(fifo.c_str(), collect, &kept, 1, err, sizeof err), -2);
    EXPECT_STREQ(err, "Reading the take's audio stopped making progress");

    uint8_t buf[VD_LOUDNESS_INSPECTION_SIZE];
    EXPECT_FALSE(vd_loudness_inspect(fifo.c_str(), buf, 1, err, sizeof err));
    EXPECT_STREQ(err, "Reading the take's tracks stopped making progress");

    // Let the stuck opens see an empty stream so their threads end: open the
    // writing side until no reader is left (a writer opening without a
    // reader then fails at once).
    for (int i = 0; i < 200; ++i) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) break;
        ::close(fd);
        usleep(20000);
    }
}

TEST_F(NativeLoudness, RewriteCopiesEveryTrackAndReencodesOnlyTheEnabledAudio) {
    fs::path out = tmp_ / "out.mp4";
    Passthrough p;
    std::string message;
    ASSERT_EQ(rewrite(*take_, out, pass, &p, message), 1) << message;
    EXPECT_TRUE(p.told_end);

    auto was = inspect(*take_);
    auto now = inspect(out);
    ASSERT_EQ(now.size(), was.size());
    for (size_t i = 0; i < was.size(); ++i) {
        EXPECT_EQ(now[i].type, was[i].type) << i;
        EXPECT_EQ(now[i].enabled, was[i].enabled) << i;
        // Copied tracks keep their length; the re-encoded one, at index 2, may differ by one AAC
        // frame, 1024 / 48000 or about 21 ms.
        EXPECT_NEAR(now[i].seconds(), was[i].seconds(), i == 2 ? 1024.0 / 48000 : 1e-6) << i;
        if (i != 2) {
            EXPECT_EQ(now[i].samples, was[i].samples) << i;
        }
    }
    // The processed track: exactly the frames given, from time 0.
    Collected c;
    ASSERT_EQ(decode(out, c, message), 1) << message;
    // The decoded count matches what the processing was given, so the encoder's padding must be
    // marked in the file for a reader to leave out.
    EXPECT_EQ(c.frames, p.seen);
    EXPECT_EQ(now[2].start, 0);

    for (const char* stream : {"0:v:0", "0:v:1", "0:a:1", "0:a:2"}) {
        EXPECT_EQ(vd_test::stream_bytes(out, stream), vd_test::stream_bytes(*take_, stream)) << stream;
    }
    // The processing gave back the same samples, yet encoding them again changes the bytes; equal
    // bytes would mean that the track had been copied.
    EXPECT_NE(vd_test::stream_bytes(out, "0:a:0"), vd_test::stream_bytes(*take_, "0:a:0"));

    auto probe = vd_test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=index:stream_tags=handler_name,language:stream_disposition=default:format_tags=major_brand",
                                       "-of", "compact", out.string()});
    EXPECT_NE(probe.output.find("handler_name=Clean screen"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("handler_name=Microphone"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("handler_name=System audio"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("language=eng"), std::string::npos) << probe.output;
    // Unfragmented, with the index in front.
    auto atoms = vd_test::read_file(out);
    // A moof box marks a fragment, and moov in front of mdat lets a player read the index before
    // the media.
    EXPECT_EQ(atoms.find("moof"), std::string::npos);
    EXPECT_LT(atoms.find("moov"), atoms.find("mdat"));
}

// The first video track's time base and every packet's times and flags.
std::string video_packets(const fs::path& p) {
    auto r = vd_test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=time_base:packet=pts,dts,flags", "-of", "csv=p=0", p.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// Takes from the recording writer whose screen pictures have gaps, as
// pictures dropped on a busy machine leave them: the rewrite keeps every
// picture at its time. The pictures change a lot from one to the next, so
// the encoder makes many of them key pictures, as a screen that changes does.
TEST_F(NativeLoudness, RewriteKeepsEveryPictureOfATakeWithDroppedPictures) {
    // Two seconds at 30 pictures a second.
    constexpr int64_t kPictures = 60;
    struct Case {
        const char* name;
        std::vector<int64_t> missing;  // picture numbers never pushed
        // With 0 the clock stands at the last picture's own time when the writer finishes. The
        // late case drops picture 59, so it finishes at (58 + 15) / 30, about 2.43 s.
        int64_t finish_after = 0;      // pictures' worth of time from the last one taken to the finish
    };
    const Case cases[] = {
        {"none missing", {}},
        {"some missing mid-take", {10, 11, 12, 31}},
        {"first missing", {0}},
        // These end with a picture that starts on a whole millisecond, after
        // a key picture or after a picture that depends on one.
        {"last pictures missing", {56, 58, 59}},
        {"last two missing", {58, 59}},
        {"most missing",
         {1, 2, 4, 5, 7, 8, 13, 14, 15, 16, 22, 23, 25, 26, 28, 29, 40, 41, 43, 44, 46, 47, 49, 50, 52, 53, 55, 56, 58, 59}},
        {"last missing, finished late", {59}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path take = dir / "take.mp4";
        // The test moves this clock by hand, so the gaps are exact and do not depend on how fast
        // the machine runs.
        auto clock = std::make_shared<virodada::media::ManualClock>(0);
        char err[1024] = {};
        vd_test::WriterPtr w(vd_writer_new(take.c_str(), 160, 90, false, true, false, false, false, false, err,
                                           sizeof err, clock));
        ASSERT_TRUE(w) << err;
        const vd_test::FrameRef pictures[] = {vd_test::bgra_frame(160, 90, 20, 200, 60),
                                              vd_test::bgra_frame(160, 90, 230, 30, 180)};
        int64_t last = 0;
        for (int64_t n = 0; n < kPictures; ++n) {
            // Multiplied before dividing, so rounding does not add up from picture to picture:
            // number 57 falls on exactly 1.9 s.
            int64_t at = n * vd_test::kSecond / 30;
            clock->set_ns(at);
            if (std::find(c.missing.begin(), c.missing.end(), n) == c.missing.end()) {
                vd_writer_push(w.get(), vd_test::screen(pictures[n % 2], n), kSampleScreen);
                last = n;
            }
            // Sound is pushed for missing pictures too, 1600 samples or 1/30 s each turn, so only
            // the video has gaps.
            vd_writer_push(w.get(), vd_test::tone(n * 1600, 1600, 440, 0.3f, at), kSampleSystemAudio);
            vd_test::settle(w.get());
        }
        // Finished when the last picture was taken, the take ends with it.
        clock->set_ns((last + c.finish_after) * vd_test::kSecond / 30);
        uint64_t frames = 0;
        ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, &frames)) << err;
        // The writer is let go before its file is read.
        w.reset();

        fs::path out = dir / "out.mp4";
        Passthrough p;
        std::string message;
        ASSERT_EQ(rewrite(take, out, pass, &p, message), 1) << message;
        auto was = inspect(take);
        auto now = inspect(out);
        ASSERT_FALSE(was.empty());
        ASSERT_EQ(now.size(), was.size());
        // Ties the take to the count the writer reported, so a picture lost before the rewrite is
        // not mistaken for one lost by it.
        EXPECT_EQ(was[0].samples, static_cast<int64_t>(frames));
        EXPECT_EQ(now[0].samples, was[0].samples);
        EXPECT_EQ(now[0].start, was[0].start);
        // Compared exactly, not within a tolerance: the last picture has no successor to fix its
        // length, so an error there would show up in the duration.
        EXPECT_EQ(now[0].duration, was[0].duration);
        EXPECT_EQ(video_packets(out), video_packets(take));
    }
}

TEST_F(NativeLoudness, RewriteWithoutProcessingCopiesEverything) {
    fs::path out = tmp_ / "copy.mp4";
    std::string message;
    ASSERT_EQ(rewrite(*take_, out, nullptr, nullptr, message), 1) << message;
    // With no processing the enabled audio, 0:a:0, must also come through byte for byte, unlike in
    // the test with processing.
    for (const char* stream : {"0:v:0", "0:a:0", "0:a:2"}) {
        EXPECT_EQ(vd_test::stream_bytes(out, stream), vd_test::stream_bytes(*take_, stream)) << stream;
    }
}

TEST_F(NativeLoudness, RewriteFailures) {
    fs::path video_only = tmp_ / "video.mp4";
    vd_test::make_take(video_only, {.audio = false});
    struct Case {
        const char* name;
        fs::path source;
        bool halve, fail;
        std::string message;
    };
    // Halving returns count / 2 frames for each block, so the total falls short of what was read
    // and the rewrite is refused; otherwise the sound would end before the picture.
    std::vector<Case> cases = {
        {"no enabled audio", video_only, false, false, "The take has no enabled audio track"},
        {"frames lost", *take_, true, false, "Processed audio length changed"},
        {"processing fails", *take_, false, true, "Audio processing failed"},
    };
    for (const auto& c : cases) {
        // New for each case, so no flags or counts carry over.
        Passthrough p;
        p.halve = c.halve;
        p.fail = c.fail;
        std::string message;
        EXPECT_EQ(rewrite(c.source, tmp_ / "out.mp4", pass, &p, message), 0) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST_F(NativeLoudness, RewriteOntoAFullDiskFails) {
    fs::path mnt = tmp_ / "disk";
    // The disk holds 64 KiB, too little for the rewritten take, so writing fails part of the way
    // through.
    vd_test::Tmpfs disk(mnt, 64 * 1024);
    // Mounting needs rights that not every machine grants, so the test is skipped there and not
    // failed.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); the full-disk case needs one";
    Passthrough p;
    std::string message;
    EXPECT_EQ(rewrite(*take_, mnt / "out.mp4", pass, &p, message), 0);
    // The system's own reason has to reach the message, not just the fact that the rewrite failed.
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
}

}  // namespace

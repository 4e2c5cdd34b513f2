// What a failed write leaves: the take's file cut back to its whole
// fragments plays without a decoding error, whatever was cut off.

#include "native/writer/fragments.hpp"

#include "native/core/mp4_extent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/sys/child.hpp"
#include "loudness/tmpfs.hpp"
#include "native/core/clock.hpp"
#include "native/writer/probe.hpp"
#include "native/writer/writer_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {
namespace {

namespace media = virodada::media;

// A take of `seconds` seconds of pictures and sound, written and finished
// by the writer itself. Its host clock keeps to the pictures: the finish
// ends a take at the clock's moment, and on a busy machine the writing
// itself can take longer than the take.
void write_take(const fs::path& file, int seconds) {
    char err[1024] = {};
    auto clock = std::make_shared<virodada::media::ManualClock>(0);
    WriterPtr w(
        vd_writer_new(file.c_str(), 160, 120, false, true, false, false, false, false, err, sizeof err, clock));
    ASSERT_TRUE(w) << err;
    auto frame = bgra_frame(160, 120, 40, 90, 200);
    for (int64_t n = 0; n < seconds * 30; ++n) {
        clock->set_ns(n * kSecond / 30);
        vd_writer_push(w.get(), screen(frame, n), kSampleScreen);
        vd_writer_push(w.get(), tone(n * 1600, 1600, 440, 0.3f, n * kSecond / 30), kSampleSystemAudio);
        settle(w.get());
    }
    clock->set_ns(seconds * kSecond);
    uint64_t frames = 0;
    ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, &frames)) << err;
}

std::optional<std::string> decode_error(const fs::path& file) {
    auto r = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                                              {.err = virodada::sys::Stdio::as_stdout()});
    if (!r) return r.error().to_string();
    if (!r->status.success() || !r->out.empty()) return r->out.empty() ? "ffmpeg failed" : r->out;
    return std::nullopt;
}

TEST(WholeFragments, AFileCutAnywhereKeepsWhatDecodes) {
    TempDir dir;
    const fs::path whole = dir / "whole.mp4";
    write_take(whole, 7);
    const auto size = fs::file_size(whole);
    ASSERT_FALSE(decode_error(whole));

    // A whole file stays as it is.
    auto kept = media::cut_to_whole_fragments(whole.string());
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(*kept, size);
    auto end = media::video_end_us(whole.string());
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_NEAR(double(*end) / 1e6, 7.0, 0.1);

    // A write that failed part way, at places across the later fragments
    // and in the closing index of fragments at the very end.
    for (double at : {0.6, 0.75, 0.9, 0.999}) {
        SCOPED_TRACE(at);
        const fs::path cut = dir / "cut.mp4";
        fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, uint64_t(double(size) * at));
        auto left = media::cut_to_whole_fragments(cut.string());
        ASSERT_TRUE(left) << left.error().to_string();
        EXPECT_EQ(fs::file_size(cut), *left);
        EXPECT_LT(*left, uint64_t(double(size) * at) + 1);
        auto failure = decode_error(cut);
        EXPECT_FALSE(failure) << *failure;
        auto held = media::video_end_us(cut.string());
        ASSERT_TRUE(held) << held.error().to_string();
        EXPECT_GT(*held, 0);
        EXPECT_LE(*held, *end);
    }

    // A failed write in the first fragment leaves nothing that plays: the
    // writer does not keep such a file.
    const fs::path early = dir / "early.mp4";
    fs::copy_file(whole, early);
    fs::resize_file(early, 2000);
    auto header = media::cut_to_whole_fragments(early.string());
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_FALSE(media::video_end_us(early.string()));

    // Without its movie header nothing in a file plays: it is left alone.
    const fs::path headless = dir / "headless.mp4";
    fs::copy_file(whole, headless);
    fs::resize_file(headless, 100);
    auto refused = media::cut_to_whole_fragments(headless.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the recording has no complete movie header");
    EXPECT_EQ(fs::file_size(headless), 100u);
}

// The library reads how much of a take is whole without writing a byte:
// the same end as the cut, the same length as the decoder finds, and
// whether the writer finished the file.
TEST(WholeFragments, TheExtentIsReadWithoutChangingTheFile) {
    TempDir dir;
    const fs::path whole = dir / "whole.mp4";
    write_take(whole, 7);
    const auto size = fs::file_size(whole);
    // The same take as the loudness pass leaves it: no fragments, its
    // samples listed in the movie header at the front.
    const fs::path flat = dir / "flat.mp4";
    auto remuxed = virodada::sys::run_to_completion({"ffmpeg", "-v", "error", "-i", whole.string(), "-c", "copy",
                                                      "-movflags", "+faststart", flat.string()},
                                                     {.err = virodada::sys::Stdio::as_stdout()});
    ASSERT_TRUE(remuxed && remuxed->status.success()) << (remuxed ? remuxed->out : remuxed.error().to_string());

    struct Case {
        const char* name;
        fs::path source;
        double keep;  // share of the file left, as a write that stopped there
        bool finished;
    } cases[] = {
        {"finished by the writer", whole, 1.0, true},
        {"stopped in its fragment index", whole, 0.999, false},
        {"stopped in a late fragment", whole, 0.9, false},
        {"stopped half way", whole, 0.6, false},
        {"rewritten without fragments", flat, 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "file.mp4";
        fs::copy_file(c.source, file, fs::copy_options::overwrite_existing);
        const uint64_t left = uint64_t(double(fs::file_size(c.source)) * c.keep);
        fs::resize_file(file, left);
        const std::string before = read_file(file);
        auto extent = media::read_extent(file);
        ASSERT_TRUE(extent) << extent.error().to_string();
        EXPECT_EQ(read_file(file), before) << "reading changed the file";
        EXPECT_EQ(extent->finished, c.finished);
        EXPECT_LE(extent->whole_bytes, left);
        ASSERT_TRUE(extent->video_end_us);
        // What the cut keeps, the decoder plays to the same end.
        const fs::path cut = dir / "cut.mp4";
        fs::copy_file(file, cut, fs::copy_options::overwrite_existing);
        auto kept = media::cut_to_whole_fragments(cut.string());
        ASSERT_TRUE(kept) << kept.error().to_string();
        EXPECT_EQ(*kept, extent->whole_bytes);
        auto played = media::video_end_us(cut.string());
        ASSERT_TRUE(played) << played.error().to_string();
        EXPECT_NEAR(double(*extent->video_end_us) / 1e6, double(*played) / 1e6, 0.05);
    }
    EXPECT_NEAR(double(*media::read_extent(whole)->video_end_us) / 1e6, 7.0, 0.1);
    EXPECT_EQ(fs::file_size(whole), size);

    // A write that stopped in its first fragment holds no whole picture.
    const fs::path early = dir / "early.mp4";
    fs::copy_file(whole, early);
    fs::resize_file(early, 2000);
    auto header = media::read_extent(early);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_FALSE(header->video_end_us);
    EXPECT_FALSE(header->finished);
    EXPECT_EQ(fs::file_size(early), 2000u);
}

// The length GStreamer gives a file (what GNOME's Videos and most GTK
// players use), in seconds; none when it cannot read it.
std::optional<double> gstreamer_length(const fs::path& file) {
    auto r = virodada::sys::run_to_completion({"gst-discoverer-1.0", file.string()},
                                              {.err = virodada::sys::Stdio::as_stdout()});
    if (!r || !r->status.success()) return std::nullopt;
    static const std::regex duration(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
    std::smatch m;
    if (!std::regex_search(r->out, m, duration)) return std::nullopt;
    return std::stod(m[1].str()) * 3600 + std::stod(m[2].str()) * 60 + std::stod(m[3].str());
}

std::optional<double> ffprobe_length(const fs::path& file) {
    const std::string out = ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    if (out.empty()) return std::nullopt;
    return std::stod(out);
}

// A take on a hand-driven clock: 160 × 120 grey pictures at 30 a second,
// with a tone as system sound when `sound`.
struct ClockedTake {
    std::shared_ptr<virodada::media::ManualClock> clock = std::make_shared<virodada::media::ManualClock>(0);
    WriterPtr w;
    FrameRef picture = bgra_frame(160, 120, 128, 128, 128);
    bool sound;

    ClockedTake(const fs::path& file, bool editable, bool sound_) : sound(sound_) {
        char err[1024] = {};
        w.reset(vd_writer_new(file.c_str(), 160, 120, false, sound, false, false, false, editable, err, sizeof err,
                              clock));
        EXPECT_TRUE(w) << err;
    }
    // Pictures [from, to); false once the writer has failed.
    bool feed(int64_t from, int64_t to) {
        for (int64_t n = from; n < to; ++n) {
            const int64_t at = n * kSecond / 30;
            clock->set_ns(at);
            vd_writer_push(w.get(), screen(picture, n), kSampleScreen);
            if (sound) vd_writer_push(w.get(), tone(n * 1600, 1600, 440, 0.3f, at), kSampleSystemAudio);
            settle(w.get());
            if (vd_writer_failed_after_start(w.get())) return false;
        }
        return true;
    }
    bool finish(int64_t at_ns) {
        clock->set_ns(at_ns);
        char err[1024] = {};
        uint64_t frames = 0;
        return vd_writer_finish(w.get(), err, sizeof err, &frames);
    }
};

// Every file the writer leaves in fragments states its own length, so a
// player that reads only the movie header (GStreamer) plays it to its end
// like those that walk the fragments (FFmpeg); each length field is written
// on its own, and a file with any of them written, or none, still plays.
TEST(WholeFragments, TheWriterStatesTheLengthOfWhatItLeaves) {
    if (auto version = virodada::sys::run_to_completion({"gst-discoverer-1.0", "--help"}, {});
        !version || !version->status.success())
        GTEST_SKIP() << "gst-discoverer-1.0 is missing (scripts/install-deps)";
    TempDir dir;
    struct Case {
        const char* name;
        bool editable, sound, full_disk;
        double seconds;  // the take's length; 0: as far as the disk took it
    } cases[] = {
        {"finished without sound", false, false, false, 5.0},
        {"finished with sound", false, true, false, 5.0},
        {"paused, editable, without sound", true, false, false, 5.0},
        {"cut short by a full disk", false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / "take";
        fs::remove_all(folder);
        std::optional<Tmpfs> disk;
        if (c.full_disk) {
            if (::geteuid() != 0) {
                ADD_FAILURE() << "filling a disk needs a small tmpfs, mounted as root";
                continue;
            }
            // Room for the header and a few fragments of sound.
            disk.emplace(folder, 96 * 1024);
            ASSERT_TRUE(disk->mounted()) << disk->error();
        }
        fs::create_directories(folder);
        const fs::path file = folder / "video.mp4";
        {
            ClockedTake take(file, c.editable, c.sound);
            ASSERT_TRUE(take.w);
            if (c.full_disk) {
                EXPECT_FALSE(take.feed(0, 60 * 30)) << "the disk never filled";
                EXPECT_FALSE(take.finish(60 * kSecond));
            } else if (c.editable) {
                ASSERT_TRUE(take.feed(0, 60));
                take.clock->set_ns(2 * kSecond);
                vd_writer_pause(take.w.get(), true);
                take.clock->set_ns(4 * kSecond);
                vd_writer_pause(take.w.get(), false);
                ASSERT_TRUE(take.feed(120, 210));
                ASSERT_TRUE(take.finish(7 * kSecond));
            } else {
                ASSERT_TRUE(take.feed(0, 150));
                ASSERT_TRUE(take.finish(5 * kSecond));
            }
        }
        auto extent = virodada::media::read_extent(file);
        ASSERT_TRUE(extent) << extent.error().to_string();
        ASSERT_TRUE(extent->video_end_us);
        const double video = double(*extent->video_end_us) / 1e6;
        if (c.seconds > 0) {
            EXPECT_NEAR(video, c.seconds, 1e-3);
        } else {
            EXPECT_GT(video, 1.9) << "not one whole fragment was kept";
        }
        EXPECT_EQ(extent->mehd_duration.bytes, 8) << "no room for the length";
        const auto gst = gstreamer_length(file);
        const auto ff = ffprobe_length(file);
        ASSERT_TRUE(gst);
        ASSERT_TRUE(ff);
        EXPECT_NEAR(*gst, video, 1.0 / 30);
        EXPECT_NEAR(*ff, video, 1.0 / 30);
        EXPECT_FALSE(decode_error(file));

        if (&c != &cases[0]) continue;
        // As a finish killed after any one field, or before the first.
        std::vector<virodada::media::Mp4LengthField> fields = {extent->mvhd_duration, extent->mehd_duration};
        for (const auto& t : extent->tracks) {
            fields.push_back(t.tkhd_duration);
            fields.push_back(t.mdhd_duration);
        }
        const std::string stated = read_file(file);
        for (size_t kept = 0; kept <= fields.size(); ++kept) {
            SCOPED_TRACE(kept);
            std::string bytes = stated;
            for (size_t i = 0; i < fields.size(); ++i) {
                ASSERT_EQ(fields[i].bytes, 8);
                if (i != kept) bytes.replace(fields[i].at, 8, std::string(8, '\0'));
            }
            const fs::path partly = dir / "partly.mp4";
            write_file(partly, bytes);
            EXPECT_FALSE(decode_error(partly));
            EXPECT_TRUE(gstreamer_length(partly));
            auto read = virodada::media::read_extent(partly);
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(read->video_end_us, extent->video_end_us);
        }
    }
}

}  // namespace
}  // namespace vd_test

#include "loudness/normalize.hpp"

#include <gtest/gtest.h>

#include "loudness/take.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::loudness {
namespace {

using vd_test::TempDir;

TEST(Explore, Tone) {
    TempDir dir;
    auto take = dir / "video.mp4";
    vd_test::make_take(take, {.mixed = vd_test::tone(-30, 3)});
    auto before = vd_test::ffmpeg_loudness(take);
    ASSERT_TRUE(before);
    fmt::print("before {} {}\n", before->integrated, before->true_peak);
    auto ins = native::inspect(take);
    ASSERT_TRUE(ins) << fmt::format("{:#}", ins.error());
    for (auto& t : ins->tracks) fmt::print("track {:x} en={} n={} start={} dur={}\n", t.media_type, t.enabled, t.samples, t.start_seconds(), t.duration_seconds());
    fmt::print("duration {}\n", ins->duration);
    auto out = normalize(take);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    fmt::print("action {} measured {} {} result {} {} gain {} dry {} enc {}\n", int(out->action), out->measured->first, out->measured->second, out->result->first, out->result->second, out->gain_db, out->dry_runs, out->encodes);
    auto after = vd_test::ffmpeg_loudness(take);
    fmt::print("after {} {}\n", after->integrated, after->true_peak);
    system(("ffprobe -v error -show_entries stream=index,codec_type,start_time,duration,nb_frames,time_base:stream_disposition=default:stream_tags=handler_name,language -of compact " + take.string()).c_str());
}

}  // namespace
}  // namespace virodada::loudness

/*
 * Checks what the library makes of a folder of recordings: their names, the list of videos, the
 * folders whose index is damaged, and where transcripts lie. Each test builds a small library from
 * bundles in both layouts, flat videos and entries that should be passed over, then compares
 * complete results, so an extra entry fails as surely as a missing one. The listing and the damage
 * report are two views of the same folders: a bundle with a bad index is absent from the first and
 * named in the second.
 */
#include "recordings/library.hpp"

#include <gtest/gtest.h>

#include "recordings/index_fixture.hpp"
#include "recordings/names.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::recordings {
namespace {

using vd_test::TempDir;
using vd_test::write_file;

// A current-layout bundle `name` in `lib` holding its video.
fs::path bundle(const fs::path& lib, const std::string& name, const std::string& video = "video.mp4") {
    // The index must name the same file that is written next, because the list leaves out a bundle
    // whose video is missing.
    vd_test::put_current(lib / name, vd_test::current_index(video).dump(2));
    write_file(lib / name / video, "v");
    return lib / name / video;
}

fs::path first_bundle(const fs::path& lib, const std::string& name) {
    vd_test::put_first(lib / name, vd_test::first_index().dump(2));
    write_file(lib / name / "video.mp4", "v");
    return lib / name / "video.mp4";
}

TEST(Names, BundleAndFlatRecordings) {
    TempDir dir;
    const fs::path demo = bundle(dir.path(), "rec-20250314-093005");
    // Both names of a bundled recording are its folder's. They differ for a flat one: the name
    // drops the extension and the display name keeps it.
    EXPECT_EQ(name(demo), "rec-20250314-093005");
    EXPECT_EQ(display_name(demo), "rec-20250314-093005");
    write_file(dir / "Talk.mp4", "v");
    EXPECT_EQ(name(dir / "Talk.mp4"), "Talk");
    EXPECT_EQ(display_name(dir / "Talk.mp4"), "Talk.mp4");
    // A byte that is not UTF-8 is replaced by U+FFFD, so the result can be shown as text. The file
    // need not exist for this.
    EXPECT_EQ(display_name(dir / "bad\xff.mp4"), "bad\uFFFD.mp4");
    EXPECT_EQ(display_name(fs::path()), "");
    // An unreadable index answers as for a flat recording.
    vd_test::put_current(dir / "Broken", "{");
    EXPECT_EQ(name(dir / "Broken" / "video.mp4"), "video");
    EXPECT_EQ(display_name(dir / "Broken" / "video.mp4"), "video.mp4");
}

TEST(List, OneLevelOfVideosNewestFirst) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    bundle(lib, "Demo");
    write_file(lib / "Talk.mp4", "v");
    write_file(lib / "Notes.txt", "n");
    // The extension is compared with its case, so this one is not listed.
    write_file(lib / "Talk.MP4", "v");
    fs::create_directories(lib / ".cache");
    write_file(lib / ".hidden.mp4", "v");
    fs::create_directories(lib / "Misc");
    write_file(lib / "Misc" / "Talk.mp4", "v");
    fs::create_symlink(lib / "Talk.mp4", lib / "Link.mp4");
    // Indexes naming a missing video or a link are left out.
    vd_test::put_current(lib / "Gone", vd_test::current_index().dump());
    vd_test::put_current(lib / "Linked", vd_test::current_index().dump());
    fs::create_symlink(lib / "Talk.mp4", lib / "Linked" / "video.mp4");
    // A bundle inside a bundle is not looked at.
    bundle(lib / "Demo", "Inner");
    first_bundle(lib, "Older");
    bundle(lib, "rec-20250314-093005");
    bundle(lib, "rec-20250315-080000");

    // The order is descending by path. Names with a date in them therefore come newest first, and
    // since lowercase letters sort above capitals, both rec- bundles precede Talk, Older and Demo.
    const std::vector<fs::path> want = {
        lib / "rec-20250315-080000" / "video.mp4", lib / "rec-20250314-093005" / "video.mp4",
        lib / "Talk.mp4", lib / "Older" / "video.mp4", lib / "Demo" / "video.mp4",
    };
    EXPECT_EQ(list(lib), want);
    // A library folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list(dir / "missing").empty());
}

// A folder whose index cannot be read is named with the reason, and its
// video found when there is one; folders without an index are not.
TEST(Unreadable, FoldersWithADamagedIndex) {
    TempDir dir;
    const fs::path lib = dir / "Lib";
    bundle(lib, "Fine");
    vd_test::put_current(lib / "Torn", "{\"schema\": \"virodada.rec");
    write_file(lib / "Torn" / "video.mp4", "v");
    vd_test::put_current(lib / "Renamed", "not json");
    write_file(lib / "Renamed" / "take.mp4", "v");
    vd_test::put_current(lib / "Empty", "");
    // This index is valid JSON with a state the reader does not know, so damage covers more than
    // broken syntax.
    auto wrong = vd_test::current_index();
    wrong["state"] = "exploded";
    vd_test::put_current(lib / "Odd", wrong.dump());
    // The index names video.mp4, which is not there, and two other videos are. Nothing decides
    // between them, so the video stays empty, whereas Renamed has one candidate and gets it.
    write_file(lib / "Odd" / "a.mp4", "v");
    write_file(lib / "Odd" / "b.mp4", "v");
    fs::create_directories(lib / "Misc");
    write_file(lib / "Misc" / "video.mp4", "v");
    // This index is damaged too, but hidden folders are skipped, which the count of four below
    // confirms.
    fs::create_directories(lib / ".hidden" / ".virodada");
    write_file(lib / ".hidden" / ".virodada" / "recording.json", "x");

    // The result is in descending order like the list: Torn, Renamed, Odd, Empty.
    const auto found = unreadable(lib);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].folder, lib / "Torn");
    EXPECT_EQ(found[0].video, lib / "Torn" / "video.mp4");
    EXPECT_EQ(found[1].folder, lib / "Renamed");
    EXPECT_EQ(found[1].video, lib / "Renamed" / "take.mp4");
    EXPECT_EQ(found[2].folder, lib / "Odd");
    EXPECT_TRUE(found[2].video.empty());
    EXPECT_EQ(found[2].reason, "unsupported recording layout");
    EXPECT_EQ(found[3].folder, lib / "Empty");
    for (const auto& u : found) EXPECT_FALSE(u.reason.empty()) << u.folder;
    // The list itself stays as it was.
    EXPECT_EQ(list(lib), std::vector<fs::path>{lib / "Fine" / "video.mp4"});
}

TEST(List, OrdersByComponentNotByText) {
    TempDir dir;
    // As text "A/video.mp4" sorts above "A.mp4" ('/' > '.'); by component "A" < "A.mp4".
    bundle(dir.path(), "A");
    write_file(dir / "A.mp4", "v");
    // The larger component comes first, so the flat video leads.
    const std::vector<fs::path> want = {dir / "A.mp4", dir / "A" / "video.mp4"};
    EXPECT_EQ(list(dir.path()), want);
}

TEST(TranscriptLocations, PerLayout) {
    TempDir dir;
    const fs::path lib = dir.path();
    const fs::path demo = bundle(lib, "Demo");
    const fs::path older = first_bundle(lib, "Older");
    bundle(lib, "NoFolder");  // its transcript folder was never made
    fs::create_directories(lib / "Demo" / ".virodada" / "transcript");
    fs::create_directories(lib / "Older" / "transcript");
    write_file(lib / "Talk.mp4", "v");

    EXPECT_EQ(transcript_dir(demo), lib / "Demo" / ".virodada" / "transcript");
    EXPECT_EQ(transcript_dir(older), lib / "Older" / "transcript");
    EXPECT_EQ(transcript_dir(lib / "Talk.mp4"), lib);
    // A bare file name has an empty parent path; the answer must be a folder that can be opened,
    // hence the dot.
    EXPECT_EQ(transcript_dir("Talk.mp4"), fs::path("."));

    auto dirs = transcript_dirs(lib);
    // The library itself, Demo and Older make three. NoFolder is left out because its transcript
    // folder does not exist.
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], lib);
    // The library's place at the front is fixed; the rest is sorted here so that the test does not
    // depend on the order of the bundles.
    std::sort(dirs.begin() + 1, dirs.end());
    EXPECT_EQ(dirs[1], lib / "Demo" / ".virodada" / "transcript");
    EXPECT_EQ(dirs[2], lib / "Older" / "transcript");

    const fs::path t = lib / "Demo" / ".virodada" / "transcript";
    EXPECT_EQ(video_for_transcript(t, "video"), demo);
    // The index names no video with this stem, so the answer falls back to a path in the
    // transcript folder itself.
    EXPECT_EQ(video_for_transcript(t, "other"), t / "other.mp4");
    EXPECT_EQ(video_for_transcript(lib / "Older" / "transcript", "video"), older);
    EXPECT_EQ(video_for_transcript(lib, "Talk"), lib / "Talk.mp4");

    // In the current layout the plain text lies beside the video, while the other transcript files
    // stay in the data folder. The first layout keeps both kinds together.
    EXPECT_EQ(transcript_artifact_path(t, "video.txt"), lib / "Demo" / "video.txt");
    EXPECT_EQ(transcript_artifact_path(t, "video.vtt"), t / "video.vtt");
    EXPECT_EQ(transcript_artifact_path(lib / "Older" / "transcript", "video.txt"),
              lib / "Older" / "transcript" / "video.txt");
    EXPECT_EQ(transcript_artifact_path(lib, "Talk.txt"), lib / "Talk.txt");
}

}  // namespace
}  // namespace virodada::recordings

/*
 * Checks where a recording's sidecar files go, which manifests can be loaded and how attempt ids
 * are read. The loading tests start from the hand-written JSON of the fixture, write it to a
 * temporary folder and look at the Manifest or the error that comes back. Errors are compared by
 * their outermost message and, where it matters, by the root cause beneath it.
 */
#include "transcript/manifest.hpp"

#include <gtest/gtest.h>

#include "recordings/index_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/manifest/manifest_fixture.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::transcript::manifest {
namespace {

using vd_test::TempDir;
using vd_test::write_file;

TEST(SidecarPaths, FlatAndBundleLayouts) {
    TempDir dir;
    const fs::path flat = dir / "clip.mp4";
    auto r2 = SidecarPaths::for_revision(flat, 2);
    EXPECT_EQ(r2.jsonl, dir / "clip.r2.transcript.jsonl");
    EXPECT_EQ(r2.txt, dir / "clip.r2.txt");
    EXPECT_EQ(r2.vtt, dir / "clip.r2.vtt");
    EXPECT_EQ(r2.manifest, dir / "clip.r2.transcript-job.json");
    // Revisions 0 and 1 both mean the first transcript, whose file names have no revision part.
    EXPECT_EQ(SidecarPaths::for_revision(flat, 0), SidecarPaths::for_revision(flat, 1));

    vd_test::put_current(dir / "Demo", vd_test::current_index().dump());
    // In a bundle the manifest moves to the hidden folder while the text stays beside the video.
    // The index has to be written first, since a loose file gets the flat layout above.
    auto in_bundle = SidecarPaths::for_revision(dir / "Demo" / "video.mp4", 1);
    EXPECT_EQ(in_bundle.manifest, dir / "Demo" / ".virodada" / "transcript" / "video.transcript-job.json");
    EXPECT_EQ(in_bundle.txt, dir / "Demo" / "video.txt");
}

TEST(ManifestLoad, ReadsEveryStatusAndResolvesTheSource) {
    TempDir dir;
    vd_test::put_current(dir / "Demo", vd_test::current_index().dump());
    write_file(dir / "Demo" / "video.mp4", "v");
    const fs::path path = SidecarPaths::for_revision(dir / "Demo" / "video.mp4", 1).manifest;
    fs::create_directories(path.parent_path());
    // The four active statuses come first; the `i < 4` check below depends on this order.
    const char* names[] = {"queued", "decoding", "transcribing", "writing", "complete",
                           "no_audio", "failed", "cancelled", "interrupted"};
    for (size_t i = 0; i < std::size(names); ++i) {
        auto doc = vd_test::job_manifest("video", names[i], "../../video.mp4");
        doc["unknown"] = {{"ignored", true}};
        write_file(path, doc.dump(2) + "\n");
        auto m = Manifest::load(path);
        ASSERT_TRUE(m) << fmt::format("{:#}", m.error());
        EXPECT_EQ(status_name(m->status), names[i]);
        EXPECT_EQ(is_active(m->status), i < 4) << names[i];
        // `../../video.mp4` is taken from the manifest's own folder: up from `transcript` and
        // `.virodada`, it ends in the bundle, whose canonical path is used.
        EXPECT_EQ(m->source.path, fs::canonical(dir / "Demo") / "video.mp4");
    }
    // The relative source and the stem lookup survive a new folder name.
    fs::rename(dir / "Demo", dir / "Weekly sync");
    // Nothing in the manifest was rewritten after the rename, so the new source path can only come
    // from where the manifest now lies.
    auto moved = Manifest::load(dir / "Weekly sync" / ".virodada" / "transcript" / "video.transcript-job.json");
    ASSERT_TRUE(moved) << fmt::format("{:#}", moved.error());
    EXPECT_EQ(moved->source.path, fs::canonical(dir / "Weekly sync") / "video.mp4");
}

TEST(ManifestLoad, RefusesWhatItCannotTrust) {
    TempDir dir;
    const fs::path path = dir / "Talk.transcript-job.json";
    // Shared by the cases where the JSON does not fit the format; the root cause then tells which
    // field was at fault.
    const std::string unreadable = fmt::format("{} is not a readable transcript job manifest (left in place)", path.native());
    struct Case {
        std::function<void(nlohmann::ordered_json&)> change;
        std::string message;  // outermost
        std::string cause;    // root, when it matters
    };
    // Each case makes one change to a manifest that would otherwise load. An empty cause is not
    // compared. The last case changes only the outer status, so the attempt still says
    // transcribing and the two no longer agree.
    const Case cases[] = {
        {[](auto& j) { j["status"] = "done"; }, unreadable, ""},
        {[](auto& j) { j.erase("status"); }, unreadable, "missing field `status`"},
        {[](auto& j) { j.erase("source"); }, unreadable, "missing field `source`"},
        {[](auto& j) { j["source"].erase("sha256"); }, unreadable, "missing field `sha256`"},
        {[](auto& j) { j["created_at_ms"] = "soon"; }, unreadable, ""},
        {[](auto& j) { j["schema"] = "virodada.transcript-job/v2"; },
         fmt::format("{} has schema virodada.transcript-job/v2, this build writes virodada.transcript-job/v1", path.native()), ""},
        {[](auto& j) { j["attempts"] = nlohmann::ordered_json::array(); },
         fmt::format("{} has an empty attempt history (left in place)", path.native()), ""},
        {[](auto& j) { j["source"]["path"] = "../Talk.mp4"; }, "invalid relative transcript source", ""},
        {[](auto& j) { j["status"] = "failed"; },
         fmt::format("{} failed a transcript job invariant (left in place)", path.native()),
         "last history status transcribing does not match current failed"},
    };
    for (const Case& c : cases) {
        auto doc = vd_test::job_manifest("Talk", "transcribing", (dir / "Talk.mp4").native());
        c.change(doc);
        write_file(path, doc.dump(2));
        auto m = Manifest::load(path);
        ASSERT_FALSE(m) << c.message;
        EXPECT_EQ(m.error().message(), c.message);
        if (!c.cause.empty()) {
            EXPECT_EQ(m.error().root_message(), c.cause);
        }
    }
    // Written as text because a JSON object in memory holds a key only once. The repeated key is
    // reported, not the unknown schema.
    write_file(path, R"({"schema": "a", "schema": "b"})");
    auto dup = Manifest::load(path);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().root_message(), "duplicate field `schema`");

    auto missing = Manifest::load(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("read {}", (dir / "none.json").native()));
    // A caller can tell a manifest that is not there from one that is damaged.
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(AttemptNumbers, CanonicalIdsOnly) {
    // 0 is never a valid attempt number, so it can stand for an error here.
    EXPECT_EQ(attempt_number_for_job("job", "job-a1").value_or(0), 1u);
    // The job's name itself ends in `-a2`; only what follows the whole job id counts.
    EXPECT_EQ(attempt_number_for_job("take-a2", "take-a2-a3").value_or(0), 3u);
    // The first two would read as 1 but are not spelled the way an id is written, and the third
    // belongs to another job.
    for (const char* bad : {"job-a01", "job-a+1", "other-a1"}) {
        auto r = attempt_number_for_job("job", bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().find("is not the canonical id") != std::string::npos) << bad;
    }
    // Zero, no digits at all, and 2^32, one more than 32 bits can hold, which must be refused and
    // not wrap round to 0.
    for (const char* bad : {"job-a0", "job-a", "job-a4294967296"}) {
        auto r = attempt_number_for_job("job", bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().find("is not a positive canonical id") != std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace virodada::transcript::manifest

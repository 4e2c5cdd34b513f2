// Saving manifests, their status changes and attempts, the artifacts they
// vouch for, and which files are trusted where they lie.

#include <gtest/gtest.h>

#include "recordings/index_fixture.hpp"
#include "recordings/library.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/manifest.hpp"
#include "transcript/manifest/manifest_fixture.hpp"
#include "transcript/placement.hpp"
#include "transcript/sidecars.hpp"

namespace virodada::transcript::manifest {
namespace {

using vd_test::TempDir;
using vd_test::write_file;
namespace q = worker::queue;

// A current bundle "Demo" with its video, and the manifest of its job.
struct Bundle {
    TempDir dir;
    fs::path video;
    fs::path manifest_path;
    Manifest m;
    // The order matters: the video must exist before its identity is taken, and the bundle must be
    // in place before the manifest path is worked out. The manifest is only built in memory here;
    // a test that needs it on disk saves it itself.
    Bundle() {
        vd_test::put_current(dir / "Demo", vd_test::current_index().dump());
        fs::create_directories(dir / "Demo" / ".virodada" / "transcript");
        video = dir / "Demo" / "video.mp4";
        write_file(video, "moving pictures");
        auto id = *identity::RecordingIdentity::of(video);
        m = Manifest::make(identity::job_id("video", id), id);
        manifest_path = SidecarPaths::for_revision(video, 1).manifest;
    }
};

// Compares the saved file byte for byte, so key order, indentation, nulls and the last newline are
// all part of the format.
TEST(ManifestSave, FixedFormatAndRoundTrip) {
    Bundle b;
    // Filled in so that the expected text covers both nested objects, with a null where the model
    // revision is not set.
    b.m.provenance = Provenance{"rt", "vad", "seg"};
    b.m.attempts.back().backend = AttemptBackend{"virodada-transcript/v1", "/bin/t", std::string(64, 'b'), "/m", std::nullopt, "en"};
    ASSERT_TRUE(b.m.save(b.manifest_path));
    const std::string text = vd_test::read_file(b.manifest_path);
    // Doubled braces stand for single ones in the format string. {2} is used three times because a
    // new manifest has the same time for its creation, its update and the start of its first
    // attempt. The source path is written relative to the manifest's folder, two levels below the
    // video.
    const std::string expected = fmt::format(R"({{
  "schema": "virodada.transcript-job/v1",
  "job": "{0}",
  "attempt": "{0}-a1",
  "status": "queued",
  "source": {{
    "sha256": "{1}",
    "size_bytes": 15,
    "path": "../../video.mp4"
  }},
  "created_at_ms": {2},
  "updated_at_ms": {2},
  "duration_us": null,
  "protocol": null,
  "provider": null,
  "model_id": null,
  "model_revision": null,
  "provenance": {{
    "runtime_revision": "rt",
    "vad_revision": "vad",
    "segmentation_revision": "seg"
  }},
  "timing": null,
  "artifacts": [],
  "failure": null,
  "attempts": [
    {{
      "backend": {{
        "protocol": "virodada-transcript/v1",
        "executable": "/bin/t",
        "executable_sha256": "{3}",
        "model_directory": "/m",
        "model_revision": null,
        "language": "en"
      }},
      "attempt": "{0}-a1",
      "started_at_ms": {2},
      "ended_at_ms": null,
      "status": "queued"
    }}
  ]
}}
)", b.m.job, b.m.source.sha256, b.m.created_at_ms, std::string(64, 'b'));
    EXPECT_EQ(text, expected);
    auto back = Manifest::load(b.manifest_path);
    ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
    // Equality covers the source too, so the relative path in the file must have been resolved
    // back to the full one.
    EXPECT_EQ(*back, b.m);

    // Extra keys are read past and not written back.
    auto doc = nlohmann::ordered_json::parse(text);
    doc["extra"] = 1;
    write_file(b.manifest_path, doc.dump(2));
    ASSERT_TRUE(Manifest::load(b.manifest_path)->save(b.manifest_path));
    EXPECT_EQ(vd_test::read_file(b.manifest_path), expected);

    // An invalid manifest is never written.
    Manifest broken = b.m;
    // Only the attempt changes while the manifest stays queued, and the two must agree. The
    // refusal has to come before the file is touched, which the last check proves by finding the
    // old bytes.
    broken.attempts.back().status = Status::transcribing;
    auto refused = broken.save(b.manifest_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("manifest for {} is not writable", b.m.job));
    EXPECT_EQ(vd_test::read_file(b.manifest_path), expected);
}

TEST(ManifestChanges, TransitionTable) {
    using enum Status;
    // Each status with the statuses it may move to; all other pairs must be refused. A finished
    // job can only go back to queued, and every active status except queued itself can also return
    // there.
    const std::vector<std::pair<Status, std::vector<Status>>> allowed = {
        {queued, {decoding, failed, cancelled, interrupted}},
        {decoding, {queued, transcribing, no_audio, failed, cancelled, interrupted}},
        {transcribing, {queued, writing, failed, cancelled, interrupted}},
        {writing, {queued, complete, failed, cancelled, interrupted}},
        {complete, {queued}}, {no_audio, {queued}}, {failed, {queued}}, {cancelled, {queued}}, {interrupted, {queued}},
    };
    for (const auto& [from, targets] : allowed) {
        // Walks the status values by number, so it relies on `interrupted` being the last one. A
        // status added after it would not be tested.
        for (uint8_t t = 0; t <= uint8_t(interrupted); ++t) {
            Manifest m = Manifest::make("clip-0123456789ab", {});
            // The manifest and its last attempt carry the same status, so both are set together.
            m.status = m.attempts.back().status = from;
            // Set before every move, so the check below shows that the failure is copied to the
            // attempt only when the new status is failed.
            m.failure = Failure{"x", "y", true};
            const Status to = Status(t);
            const bool ok = std::find(targets.begin(), targets.end(), to) != targets.end();
            auto r = m.transition(to);
            ASSERT_EQ(bool(r), ok) << status_name(from) << " -> " << status_name(to);
            if (!ok) {
                EXPECT_EQ(r.error().message(), fmt::format("illegal transcript job transition {} -> {} for clip-0123456789ab",
                                                           status_name(from), status_name(to)));
                // A refused move leaves the status as it was.
                EXPECT_EQ(m.status, from);
                continue;
            }
            const Attempt& last = m.attempts.back();
            EXPECT_EQ(last.status, to);
            // An attempt has an end time exactly when its status is a finished one, and it is the
            // same time as the manifest's update. Going from complete back to queued must
            // therefore leave none.
            EXPECT_EQ(last.ended_at_ms.has_value(), !is_active(to));
            if (!is_active(to)) EXPECT_EQ(*last.ended_at_ms, m.updated_at_ms);
            EXPECT_EQ(last.failure.has_value(), to == failed);
        }
    }
}

TEST(ManifestChanges, NewAttempts) {
    Manifest m = Manifest::make("clip-0123456789ab", {});
    // A queued job cannot be queued again, so a new attempt needs the current one to have moved
    // on.
    EXPECT_EQ(m.begin_attempt(2).error().message(), "illegal transcript job transition queued -> queued for clip-0123456789ab");
    ASSERT_TRUE(m.transition(Status::decoding));
    ASSERT_TRUE(m.transition(Status::transcribing));
    m.failure = Failure{"c", "m", true};
    // Numbers must go up: the history already ends with attempt 1, so 1 is refused and 2 is taken.
    EXPECT_EQ(m.begin_attempt(1).error().message(), "attempt 1 does not follow 1 for clip-0123456789ab");
    // Starting the next attempt closes the running one as interrupted and moves the manifest's
    // failure onto it, so that the manifest itself is queued again with no failure.
    ASSERT_TRUE(m.begin_attempt(2));
    ASSERT_EQ(m.attempts.size(), 2u);
    EXPECT_EQ(m.attempts[0].status, Status::interrupted);
    EXPECT_TRUE(m.attempts[0].ended_at_ms);
    EXPECT_EQ(m.attempts[0].failure, (Failure{"c", "m", true}));
    EXPECT_EQ(m.attempt, "clip-0123456789ab-a2");
    EXPECT_EQ(m.status, Status::queued);
    EXPECT_FALSE(m.failure);
    EXPECT_TRUE(m.check_invariants());

    // The copied attempt is also interrupted while the manifest is queued, but the broken
    // numbering is what gets reported.
    m.attempts.push_back(m.attempts[0]);  // 1, 2, 1
    EXPECT_EQ(m.check_invariants().error().message(),
              "attempt history is not strictly increasing (clip-0123456789ab-a1 follows 2)");
    Manifest done = Manifest::make("clip-0123456789ab", {});
    // Setting the fields by hand skips transition(), which would have set the end time that a
    // finished status must have.
    done.status = done.attempts.back().status = Status::complete;
    EXPECT_EQ(done.check_invariants().error().message(), "last history status complete has no end time");
}

TEST(ManifestArtifacts, ValidatedAndFound) {
    Bundle b;
    // The hidden transcript folder. The JSON lines lie in it but the text lies beside the video,
    // and transcript_artifact_path() finds the right place for each name.
    const fs::path dir = b.manifest_path.parent_path();
    write_file(dir / "video.transcript.jsonl", "lines\n");
    write_file(b.dir / "Demo" / "video.txt", "text\n");
    for (const char* name : {"video.transcript.jsonl", "video.txt"}) {
        // Artifact::of() records the name, size and digest of the file as it is now, so the files
        // have to be written first.
        b.m.artifacts.push_back(*Artifact::of(recordings::transcript_artifact_path(dir, name)));
    }
    EXPECT_EQ(b.m.artifacts[1], (Artifact{"video.txt", 5, identity::sha256_hex("text\n")}));
    EXPECT_TRUE(b.m.validate_artifacts(dir));
    // The lookup goes by extension and also wants the manifest's own job id; with another id it
    // finds nothing.
    EXPECT_EQ(b.m.artifact_path(b.m.job, dir, "txt"), b.dir / "Demo" / "video.txt");
    EXPECT_FALSE(b.m.artifact_path("other-0123456789ab", dir, "txt"));

    struct Case {
        std::function<void()> change;
        std::string message;
    };
    // The first edit changes the size from 5 to 4 bytes. The second keeps 5 bytes, so only the
    // digest gives it away. The third name would lead out of the folder, and the last file is
    // gone.
    const Case cases[] = {
        {[&] { write_file(b.dir / "Demo" / "video.txt", "text"); }, "artifact video.txt is 4 bytes, manifest recorded 5"},
        {[&] { write_file(b.dir / "Demo" / "video.txt", "TEXT\n"); }, "artifact video.txt was edited after the job completed"},
        {[&] { b.m.artifacts[1].name = "../x.txt"; }, fmt::format("artifact ../x.txt is not a file name in {}", b.m.job)},
        {[&] { fs::remove(b.dir / "Demo" / "video.txt"); }, fmt::format("artifact video.txt named by {}", b.m.job)},
    };
    for (const Case& c : cases) {
        Manifest saved = b.m;
        // The case before may have edited or deleted the file, so it is written anew before each
        // change. The manifest is put back after the checks for the same reason.
        write_file(b.dir / "Demo" / "video.txt", "text\n");
        c.change();
        auto r = b.m.validate_artifacts(dir);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        b.m = saved;
    }
}

TEST(ManifestPlacement, HostileFilesAreLeftAlone) {
    Bundle b;
    ASSERT_TRUE(b.m.save(b.manifest_path));
    // Finds the manifest from the video's path and the job id, and returns it as the second of a
    // pair.
    auto loaded = q::load_for_job(b.video, b.m.job);
    ASSERT_TRUE(loaded) << fmt::format("{:#}", loaded.error());
    EXPECT_EQ(loaded->second, b.m);
    EXPECT_TRUE(q::record_belongs_on_path(b.manifest_path, b.m));
    EXPECT_EQ(q::manifest_paths({b.manifest_path.parent_path()}), std::vector<fs::path>{b.manifest_path});

    // A huge file is refused without reading it into memory.
    write_file(b.dir / "huge.transcript-job.json", std::string(kManifestLimit + 1, ' '));
    auto huge = Manifest::load(b.dir / "huge.transcript-job.json");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message().ends_with("(left in place)")) << huge.error().message();

    // Links and folders are not regular files.
    testing::internal::CaptureStderr();
    // The link points to a valid manifest, so only its being a link can be the reason for refusing
    // it. Each refused path gives no manifest and prints a line to stderr, which is why the output
    // is captured first.
    fs::create_symlink(b.manifest_path, b.dir / "link.transcript-job.json");
    fs::create_directory(b.dir / "dir.transcript-job.json");
    EXPECT_FALSE(q::load_if_regular(b.dir / "link.transcript-job.json"));
    EXPECT_FALSE(q::load_if_regular(b.dir / "dir.transcript-job.json"));
    EXPECT_FALSE(q::load_if_regular(b.dir / "none.transcript-job.json"));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("link.transcript-job.json: not a regular file (left in place)\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("dir.transcript-job.json: not a regular file (left in place)\n"), std::string::npos);
    EXPECT_NE(printed.find("none.transcript-job.json: "), std::string::npos);

    // A manifest copied beside another recording of the same name does not
    // belong there: it names the recording it was made for.
    TempDir a, other;
    // Same name but different bytes, so the two recordings have different digests and job ids.
    write_file(a / "clip.mp4", "first");
    write_file(other / "clip.mp4", "second");
    auto first = *identity::RecordingIdentity::of(a / "clip.mp4");
    Manifest flat_job = Manifest::make(identity::job_id("clip", first), first);
    ASSERT_TRUE(flat_job.save(a / "clip.transcript-job.json"));
    fs::copy_file(a / "clip.transcript-job.json", other / "clip.transcript-job.json");
    auto copied = Manifest::load(other / "clip.transcript-job.json");
    // The copy is well formed and loads. It is the comparison with the recording beside it that
    // turns it away, also when asked for by its own job id.
    ASSERT_TRUE(copied);
    EXPECT_FALSE(q::record_belongs_on_path(other / "clip.transcript-job.json", *copied));
    auto refused = q::load_for_job(other / "clip.mp4", flat_job.job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "transcript record does not belong to " + (other / "clip.mp4").native());
    EXPECT_TRUE(q::load_for_job(a / "clip.mp4", flat_job.job));

    // A deleted recording's manifest is still its own.
    fs::remove(b.video);
    // There are no bytes left to hash, so this has to be decided without reading the video.
    EXPECT_TRUE(q::record_belongs_on_path(b.manifest_path, b.m));

    // A recording reached through a link is not a sibling source.
    TempDir flat;
    write_file(flat / "real.mp4", "x");
    fs::create_symlink(flat / "real.mp4", flat / "clip.mp4");
    auto id = *identity::RecordingIdentity::of(flat / "real.mp4");
    // RecordingIdentity::of() would follow the link to real.mp4. The path is set by hand to the
    // link's own name in the right folder, so that only the link rule can fail.
    id.path = fs::canonical(flat.path()) / "clip.mp4";
    EXPECT_EQ(q::require_sibling_source(flat / "clip.mp4", id)->message(),
              "recording source must be a regular file, not a symlink");
    // clip.mp4 is still a link, but a source outside the folder is reported first.
    id.path = "/elsewhere/clip.mp4";
    EXPECT_EQ(q::require_sibling_source(flat / "clip.mp4", id)->message(),
              "recording source must be a regular sibling in the save folder");
}

}  // namespace
}  // namespace virodada::transcript::manifest

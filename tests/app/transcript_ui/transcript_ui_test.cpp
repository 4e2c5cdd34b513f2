// The transcript card and the speech model setup panel as the widget trace
// sees them, in each state, over real manifests and a real (empty) store.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "recordings/bundle.hpp"
#include "recordings/names.hpp"
#include "testing/app_fakes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ui_frame.hpp"
#include "testing/wait.hpp"
#include "transcript/sidecars.hpp"
#include "ui/trace.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = virodada::ui;
namespace transcript = virodada::transcript;
using transcript::manifest::Manifest;
using transcript::manifest::Status;
using ui::trace::Kind;

// Returns the labels of one widget kind in trace order and marks disabled widgets with " (off)",
// so a single vector comparison checks which buttons exist, their order and whether they can be
// clicked.
std::vector<std::string> labels(const std::vector<ui::trace::Entry>& entries, Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.kind == kind) out.push_back(e.label + (e.enabled ? "" : " (off)"));
    }
    return out;
}

// The whole label must match, not a part of it, and the widget's kind is ignored.
bool has_text(const std::vector<ui::trace::Entry>& entries, std::string_view text) {
    for (const auto& e : entries) {
        if (e.label == text) return true;
    }
    return false;
}

class Card : public ::testing::Test {
protected:
    vd_test::FakeApp fake;
    vd_test::HeadlessUi ui_;
    // Declared after ui_ because it is built from that object's context; members are constructed
    // in declaration order and destroyed in reverse.
    ui::trace::Recording trace{ui_.context()};
    fs::path video;

    // Sets up a recording folder holding a small video file, which job() needs before it can take
    // an identity. The check is an EXPECT because googletest's ASSERT macros return from the
    // function and cannot be used in a constructor.
    Card() {
        const fs::path folder = fake.dir / "out" / "Talk";
        fs::create_directories(folder);
        EXPECT_TRUE(virodada::recordings::initialize(folder, "talk.mp4"));
        video = folder / "talk.mp4";
        vd_test::write_file(video, "video");
    }

    // A job of the recording ended in `status`; a complete one has its three files.
    Manifest job(Status status, std::optional<transcript::manifest::Failure> failure = std::nullopt) {
        // The result is dereferenced unchecked on the next line, so video must still exist when
        // job() is called.
        auto id = transcript::identity::RecordingIdentity::of(video);
        Manifest m = Manifest::make(transcript::identity::job_id("talk", *id), *id);
        if (status == Status::complete) {
            // A complete job is walked through the working states first, and every step must be
            // accepted. Other statuses are reached in one transition from the fresh manifest, and
            // queued needs none.
            for (Status s : {Status::decoding, Status::transcribing, Status::writing}) EXPECT_TRUE(m.transition(s));
            auto paths = transcript::manifest::SidecarPaths::for_revision(video, 1);
            vd_test::write_file(paths.jsonl, "");
            vd_test::write_file(paths.txt, "hello\n");
            vd_test::write_file(paths.vtt, "WEBVTT\n");
            // The files are written above before they are described here, because each
            // Artifact::of result is dereferenced at once. Deleting one later therefore leaves a
            // manifest that names a missing file.
            for (const fs::path& p : {paths.jsonl, paths.txt, paths.vtt}) m.artifacts.push_back(*transcript::manifest::Artifact::of(p));
        }
        // Set ahead of the final transition, so the manifest already carries its failure when it
        // changes status and when it is saved.
        if (failure) m.failure = failure;
        if (status != Status::queued) EXPECT_TRUE(m.transition(status));
        // Every job is saved as revision 1, so a second call in the same test writes to the same
        // path. The view is then read back from disk instead of being built from m, so the card
        // shows what hydrate makes of the saved manifest.
        EXPECT_TRUE(m.save(transcript::manifest::SidecarPaths::for_revision(video, 1).manifest));
        fake.app->last_transcript = transcript::view::hydrate(video, virodada::app::recording_path::key(video));
        return m;
    }
    // Draws one frame and returns a reference to the trace's own list, so a later trace.entries()
    // reads the same frame until draw() is called again.
    const std::vector<ui::trace::Entry>& draw() {
        ui_.frame([&] { fake.app->transcript_actions(); });
        return trace.entries();
    }
};

TEST_F(Card, EachStateOffersItsActions) {
    job(Status::queued);
    EXPECT_EQ(labels(draw(), Kind::Button), (std::vector<std::string>{"Cancel"}));
    EXPECT_TRUE(has_text(trace.entries(), "Transcript · Preparing"));
    EXPECT_TRUE(has_text(trace.entries(), "Transcript for " + virodada::recordings::display_name(video)));

    // The status is changed in the loaded view alone, with no new manifest, since the card draws
    // from last_transcript.
    fake.app->last_transcript->status = Status::writing;
    EXPECT_TRUE(labels(draw(), Kind::Button).empty());
    fake.app->last_transcript->status = Status::no_audio;
    EXPECT_TRUE(labels(draw(), Kind::Button).empty());

    // With false as the last field of the failure, a failed job offers no button, whereas the
    // cancelled job below offers Retry. The failure's message, not its code, ends up in the card's
    // line.
    job(Status::failed, transcript::manifest::Failure{"source_changed", "the recording changed", false});
    EXPECT_TRUE(labels(draw(), Kind::Button).empty());
    EXPECT_TRUE(has_text(trace.entries(), "Transcript · Failed · the recording changed"));

    fs::remove(transcript::manifest::SidecarPaths::for_revision(video, 1).manifest);
    job(Status::cancelled);
    EXPECT_EQ(labels(draw(), Kind::Button), (std::vector<std::string>{"Retry"}));
}

TEST_F(Card, AReadyTranscriptOffersItsFilesAndOneWithAWarningNone) {
    job(Status::complete);
    EXPECT_EQ(labels(draw(), Kind::Button),
              (std::vector<std::string>{"Open transcript", "Copy text", "Open captions"}));
    EXPECT_TRUE(has_text(trace.entries(), "Transcript · Ready"));

    // The captions are deleted after the manifest recorded them, and the view is hydrated again
    // because the one in memory was made while all three files existed.
    fs::remove(transcript::manifest::SidecarPaths::for_revision(video, 1).vtt);
    fake.app->last_transcript = transcript::view::hydrate(video, virodada::app::recording_path::key(video));
    // The missing file is a warning, and no file is offered.
    EXPECT_EQ(labels(draw(), Kind::Button),
              (std::vector<std::string>{"Open transcript (off)", "Copy text (off)", "Open captions (off)"}));
    EXPECT_TRUE(has_text(trace.entries(),
                         "Transcript · Warning · Transcript files changed: artifact talk.vtt is not a regular file"));
}

// A recording whose job ran in an earlier run of the program: selecting it
// in the library reads its manifest, so the card and its actions are there.
TEST_F(Card, SelectingARecordingFromAnEarlierRunShowsItsJob) {
    job(Status::complete);
    // job() has already filled last_transcript, so it is emptied along with the stored views. What
    // the selection shows must then come from the manifest on disk.
    fake.app->last_transcript.reset();
    fake.app->transcript_views.clear();
    fake.app->select_library_recording(video);
    // An ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(fake.app->last_transcript);
    EXPECT_EQ(fake.app->last_transcript->key, virodada::app::recording_path::key(video));
    EXPECT_EQ(labels(draw(), Kind::Button),
              (std::vector<std::string>{"Open transcript", "Copy text", "Open captions"}));

    fs::remove(transcript::manifest::SidecarPaths::for_revision(video, 1).manifest);
    job(Status::cancelled);
    // transcript_views is left alone this time, so Retry appears only if the cancelled manifest
    // wins over whatever the first selection stored.
    fake.app->last_transcript.reset();
    fake.app->select_library_recording(video);
    EXPECT_EQ(labels(draw(), Kind::Button), (std::vector<std::string>{"Retry"}));
}

// A recording no job has run for has no card and says nothing on standard
// error; an unreadable manifest still says why.
TEST_F(Card, ARecordingWithoutAJobHydratesQuietly) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(transcript::view::hydrate(video, virodada::app::recording_path::key(video)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const fs::path manifest = transcript::manifest::SidecarPaths::for_revision(video, 1).manifest;
    // No job has run in this test, so nothing here has made the manifest's folder yet.
    fs::create_directories(manifest.parent_path());
    vd_test::write_file(manifest, "{ not json");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(transcript::view::hydrate(video, virodada::app::recording_path::key(video)));
    // Only the prefix and the path are compared, which leaves the wording of the parse error free
    // to change.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("virodada: transcript manifest " + manifest.native()),
              std::string::npos);
}

// The card's buttons open the files through the desktop's opener.
TEST_F(Card, TheOpenButtonsOpenTheirFiles) {
    job(Status::complete);
    auto paths = transcript::manifest::SidecarPaths::for_revision(video, 1);
    for (const char* label : {"Open transcript", "Open captions"}) {
        // Each input step gets its own frame: one to lay the button out, one to hover it, one for
        // the press and one for the release. Dear ImGui handles input frame by frame, and an
        // ordinary button fires on release over the same item.
        draw();
        const auto* b = trace.find(label);
        ASSERT_NE(b, nullptr) << label;
        // The entry is used before the next draw(), which records a new frame.
        ui_.pointer_at(b->centre());
        draw();
        ui_.button(true);
        draw();
        ui_.button(false);
        draw();
    }
    // Both the order and the count matter: the text file, then the captions, one opening per
    // click, and the JSONL file not at all.
    EXPECT_EQ(fake.platform->opened, (std::vector<std::string>{paths.txt.native(), paths.vtt.native()}));
}

TEST_F(Card, RetryWithoutAWorkerSaysSo) {
    job(Status::cancelled);
    fake.app->send_transcript_action(true);
    // The refusal is kept in transcript_notice, and the next line checks that the card draws it
    // too.
    EXPECT_EQ(fake.app->transcript_notice, "Transcript worker is unavailable. Restart Virodada to try again.");
    EXPECT_TRUE(has_text(draw(), "Transcript worker is unavailable. Restart Virodada to try again."));
}

TEST(TranscriptLine, Texts) {
    transcript::view::TranscriptView v;
    v.status = Status::transcribing;
    // Times are in microseconds: 65,000,000 is 65 seconds, shown as 1:05, and 600,000,000 is ten
    // minutes, shown as 10:00.
    v.consumed_us = 65'000'000;
    v.duration_us = 600'000'000;
    EXPECT_EQ(transcript::view::line(v), "Transcript · Transcribing 1:05 / 10:00");
    // An unknown duration of zero drops the whole position, even though consumed_us is still set.
    v.duration_us = 0;
    EXPECT_EQ(transcript::view::line(v), "Transcript · Transcribing");
    v.status = Status::complete;
    v.detail = "Ready";
    EXPECT_EQ(transcript::view::line(v), "Transcript · Ready");
    // detail still holds "Ready" here, so this also checks that an interrupted job does not show
    // it.
    v.status = Status::interrupted;
    EXPECT_EQ(transcript::view::line(v), "Transcript · Interrupted. Retry to run it again.");
    EXPECT_EQ(transcript::view::line(std::nullopt), "");
    // 4,200 seconds are 70 minutes; minutes run past 59 instead of turning into hours.
    EXPECT_EQ(transcript::view::clock_text(4'200'000'000), "70:00");
}

// Member order matters here: the environment points into the temporary directory before setup is
// built, and the atomics used by the chooser are constructed before setup and outlive it.
class Panel : public ::testing::Test {
protected:
    vd_test::TempDir t;
    vd_test::ScopedEnv home{"HOME", t.path().native()};
    vd_test::ScopedEnv xdg{"XDG_CACHE_HOME", (t / "cache").native()};
    vd_test::HeadlessUi ui_;
    ui::trace::Recording trace{ui_.context()};
    std::atomic<int> picks{0};
    // While set, the chooser stays open, as a person's would.
    std::atomic<bool> hold{false};
    transcript::setup_ui::Setup setup{{}, [this](const std::string&, const std::atomic<bool>& cancel)
                                              -> virodada::Result<std::optional<fs::path>> {
        // Counted before the wait, so a test can tell that the chooser is open while hold keeps it
        // there.
        ++picks;
        while (hold && !cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A successful result with no folder in it, which is a closed chooser and not an error.
        return std::optional<fs::path>();
    }};
    bool changed = false;

    const std::vector<ui::trace::Entry>& draw(const virodada::Result<fs::path>& root) {
        // show() stands first so that || cannot skip it once changed is true; otherwise the panel
        // would stop being drawn. The flag stays set until a test clears it.
        ui_.frame([&] { changed = setup.show(root) || changed; });
        return trace.entries();
    }
    // Keeps drawing frames while it waits. The ASSERT returns from this helper only, so the
    // calling test goes on after a timeout.
    void idle(const fs::path& root) {
        ASSERT_TRUE(vd_test::wait_until([&] {
            draw(root);
            return !setup.snapshot().busy;
        }));
    }
};

TEST_F(Panel, WithoutAModelItOffersTheSetup) {
    const fs::path root = t / "store";
    // The first look at the store runs on the setup thread: wait for its
    // answer, not merely for a moment in which nothing is busy.
    ASSERT_TRUE(vd_test::wait_until([&] {
        draw(root);
        return changed && !setup.snapshot().busy;
    })) << "the first look at the store was never reported";
    changed = false;
    const auto& e = draw(root);
    EXPECT_TRUE(has_text(e, "Local English transcripts · Parakeet"));
    EXPECT_TRUE(has_text(e, "Set up local English transcription to get started."));
    EXPECT_EQ(labels(e, Kind::Button), (std::vector<std::string>{"Download English model", "Choose existing model…"}));
    EXPECT_FALSE(changed) << "a finished operation was reported twice";

    // A chooser closed without a folder.
    ui_.click(trace.find("Choose existing model…")->centre(), [&] { setup.show(root); });
    idle(root);
    EXPECT_EQ(picks.load(), 1);
    EXPECT_EQ(setup.snapshot().message, "Import cancelled");
}

TEST_F(Panel, AnUnavailableRootShowsOneLine) {
    const auto& e = draw(virodada::fail("HOME is unavailable; pass --store"));
    // The size is asserted before e[0] is read, and it also proves that no buttons or other lines
    // are drawn without a root.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].label, "Model location unavailable: HOME is unavailable; pass --store");
    EXPECT_FALSE(setup.snapshot().busy);
}

TEST_F(Panel, TwoStartsInARowRunOnlyTheFirst) {
    const fs::path root = t / "store";
    ASSERT_TRUE(vd_test::wait_until([&] {
        draw(root);
        return changed && !setup.snapshot().busy;
    })) << "the first look at the store was never reported";
    // Taken after the first look has finished, so that operation is already in the count.
    const auto before = setup.snapshot().finished;
    // The first operation is still running when the second is asked for,
    // however late this thread gets to ask: the chooser stays open.
    hold = true;
    ui_.click(trace.find("Choose existing model…")->centre(), [&] { setup.show(root); });
    // Once picks is 1 the import is inside the chooser and held there, so the start below is
    // certain to meet a busy setup.
    ASSERT_TRUE(vd_test::wait_until([&] { return picks.load() == 1; })) << "the chooser never opened";
    setup.start(transcript::setup_ui::action::Remove{}, root);
    hold = false;
    ASSERT_TRUE(vd_test::wait_until([&] { return !setup.snapshot().busy; }));
    // The second start must be dropped, not queued. If before is 1, the count ends at 2; a removal
    // that also ran would make it 3.
    EXPECT_EQ(setup.snapshot().finished, before + 1);
    EXPECT_EQ(setup.snapshot().message, "Import cancelled");
}

}  // namespace

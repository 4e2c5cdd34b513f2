// The persona section and the presentation rows through the widget trace,
// drawn into the root window of a fake application.

#include <gtest/gtest.h>

#include "app/view_harness/harness.hpp"
#include "base/json.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/jobs/store.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = virodada::persona::jobs;
using virodada::ui::trace::Entry;
using virodada::ui::trace::Kind;
using vd_test::views::Views;

// Keeps only the labels of Text entries, in the order of the trace. Buttons and other controls are
// left out, so a test that asks for a text cannot be satisfied by a control that carries the same
// label.
std::vector<std::string> texts(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
        if (e.kind == Kind::Text) out.push_back(e.label);
    }
    return out;
}
// The whole label must match; a label that merely contains `t` does not count. Tests that know
// only the start of a message search for a prefix themselves.
bool has_text(const std::vector<Entry>& entries, std::string_view t) {
    auto all = texts(entries);
    return std::find(all.begin(), all.end(), t) != all.end();
}

// The persona flag has to be in the configuration before the views are built from it, so `views_`
// is an optional that the constructor fills once the flag is set.
class PersonaSection : public ::testing::Test {
protected:
    PersonaSection() {
        auto c = vd_test::FakeApp::base_config();
        c.features.persona = true;
        views_.emplace(c);
    }
    Views& v() { return *views_; }
    // Draws the persona section once. A test that changes the editor or the application from
    // outside calls this again before it looks at the panel, since the trace shows what was drawn
    // and not the current state.
    void frame() { v().root->frame([&] { v().app->show_persona(); }); }
    // The label must already be in the last drawn panel, because the click goes to the centre of
    // that entry. The section is passed as the drawing callback so the control can react during
    // the click; tests read the status and the saved file straight afterwards, with no further
    // frame. The assertion leaves only this helper, not the calling test.
    void click(std::string_view label) {
        const Entry* e = v().panel_find(label);
        ASSERT_TRUE(e) << label;
        v().root->click(e->centre(), [&] { v().app->show_persona(); });
    }
    // Valid only once the application holds an editor, so tests call `frame()` before using it.
    virodada::app::persona::Editor& editor() { return *v().app->persona_editor; }
    fs::path prefs() { return v().dir / "persona.json"; }

    std::optional<Views> views_;
};

TEST_F(PersonaSection, WithoutChoicesApplyStaysDisabled) {
    frame();
    ASSERT_TRUE(v().app->persona_editor);
    EXPECT_TRUE(editor().status.empty());
    EXPECT_TRUE(has_text(v().panel(), "Persona · experimental"));
    EXPECT_TRUE(has_text(v().panel(), "None selected"));
    EXPECT_TRUE(has_text(v().panel(), "Keep recorded voice"));
    const Entry* apply = v().panel_find("Apply persona");
    ASSERT_TRUE(apply);
    // Neither a portrait nor a models folder is chosen, so the button is drawn but cannot be
    // pressed. "Cancel render" below is a different case: with nothing rendering it is not drawn
    // at all.
    EXPECT_FALSE(apply->enabled);
    EXPECT_TRUE(v().panel_find("Choose recording…")->enabled);
    EXPECT_FALSE(v().panel_find("Cancel render"));
}

TEST_F(PersonaSection, AnUnreadableChoiceFileIsSaidAndReplacedOnTheNextChoice) {
    // Written before the first frame, which is when the editor reads its stored choices; a later
    // write would not produce the load error.
    vd_test::write_file(prefs(), "not json");
    frame();
    // `rfind` with position 0 tests for a prefix. The reason after it comes from the failed load
    // and is left open.
    EXPECT_EQ(editor().status.rfind("Cannot load persona settings: ", 0), 0u) << editor().status;
    EXPECT_TRUE(has_text(v().panel(), editor().status));

    // No such file is created: the row takes its label from the last part of the chosen path.
    editor().preferences.voice = v().dir / "voice.wav";
    editor().save();
    frame();
    EXPECT_TRUE(v().panel_find("voice.wav"));
    click("Keep recorded voice");
    auto saved = nlohmann::json::parse(vd_test::read_file(prefs()));
    // Both sides are parsed, so key order and spacing do not matter. Clearing the voice writes an
    // explicit null instead of dropping the key.
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"portrait": null, "voice": null, "models": null})"));
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(vd_test::file_mode(prefs()), 0600u);
}

// Apply is refused twice for different reasons: first by the settings file, then, with that
// corrected, by a portrait that has vanished since it was chosen.
TEST_F(PersonaSection, ApplyRereadsTheSettingsAndReportsWhyItCannotStart) {
    vd_test::write_file(v().dir / "portrait.png", "png");
    fs::create_directories(v().dir / "models");
    vd_test::write_file(v().dir / "take.mp4", "video");
    // Set before the first frame, so the section takes this recording as its source without a
    // click on "Choose recording…".
    v().app->last_file = v().dir / "take.mp4";
    frame();
    editor().preferences.portrait = v().dir / "portrait.png";
    editor().preferences.models = v().dir / "models";
    // Earlier attempts are recovered in the background. Each round calls `poll()` to take in the
    // result, and the button is checked only once recovery has ended.
    ASSERT_TRUE(vd_test::wait_until([&] {
        editor().poll();
        return !editor().recovering();
    }));
    frame();
    ASSERT_TRUE(v().panel_find("Apply persona")->enabled);
    EXPECT_TRUE(has_text(v().panel(), "take.mp4"));

    // The file on disk has the feature off, whatever memory says.
    click("Apply persona");
    EXPECT_EQ(editor().status, "Cannot apply persona: Persona is disabled in settings");

    // Features are only ever set by editing the file.
    ASSERT_TRUE(v().app->config.save_to_inner(v().fake.config_path(), false));
    std::string file = vd_test::read_file(v().fake.config_path());
    // Without this check a missing key would give `npos`, and the `replace` below would throw
    // instead of showing the file's text.
    ASSERT_NE(file.find("persona = false"), std::string::npos) << file;
    // 15 is the length of "persona = false", so exactly the key and its value are replaced.
    file.replace(file.find("persona = false"), 15, "persona = true");
    vd_test::write_file(v().fake.config_path(), file);
    // Reads the file back, so a bad edit fails here and not as a puzzling message from Apply.
    ASSERT_TRUE(v().fake.saved().features.persona);
    // The editor still holds this path, so the button stays enabled and the loss is noticed only
    // when Apply resolves the file.
    fs::remove(v().dir / "portrait.png");
    frame();
    click("Apply persona");
    EXPECT_EQ(editor().status.rfind("Cannot apply persona: resolve ", 0), 0u) << editor().status;
}

TEST_F(PersonaSection, AttemptsShowTheNewestResultAndThreeNewestProblems) {
    frame();
    // Sets just the fields these rows need. Passing no message matters for the interrupted
    // attempt, whose line must then come from a built-in text.
    auto job = [](std::string id, jobs::Status s, std::optional<std::string> message) {
        jobs::Job j;
        j.id = std::move(id);
        j.status = s;
        j.message = std::move(message);
        return j;
    };
    jobs::Job done = job("render-1", jobs::Status::Complete, std::nullopt);
    done.output = jobs::RecordingIdentity{"d", 1, "/videos/render.mp4"};
    // Listed oldest first. Of the five problems, the three newest appear in reverse order:
    // render-6, render-5, render-4; "first" and "second" are dropped. The completed render-1 does
    // not use up one of the three places and still gets its button, although it is the oldest.
    editor().attempts = {done,
                         job("render-2", jobs::Status::Failed, "first"),
                         job("render-3", jobs::Status::Failed, "second"),
                         job("render-4", jobs::Status::Cancelled, "Persona render cancelled"),
                         job("render-5", jobs::Status::Interrupted, std::nullopt),
                         job("render-6", jobs::Status::Failed, "newest")};
    frame();
    EXPECT_TRUE(v().panel_find("Open rendered video"));
    std::vector<std::string> lines;
    for (const std::string& t : texts(v().panel())) {
        // Attempt lines have the form "Status: message", so the separator picks them out of the
        // panel's other texts. Comparing the whole list then fixes their number and order.
        if (t.find(": ") != std::string::npos) lines.push_back(t);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Failed: newest", "Interrupted: Use Apply persona to retry",
                                               "Cancelled: Persona render cancelled"}));
}

// A second choice while the first recording's recovery runs: only the
// second one's attempts arrive.
TEST_F(PersonaSection, ANewSelectionDropsTheEarlierRecovery) {
    // Leaves on disk what a failed render would: a folder below the video's own job root, with a
    // saved job whose id is the folder's name and whose source is the identity of that video. The
    // video is written first because its identity is taken from the file.
    auto with_attempt = [&](const std::string& name) {
        fs::path video = v().dir / (name + ".mp4");
        vd_test::write_file(video, name);
        fs::path folder = *jobs::store::root_for(video) / ("render-" + name);
        fs::create_directories(folder);
        vd_test::write_file(folder / ".lock", "");
        jobs::Job job;
        job.id = folder.filename().string();
        job.source = *jobs::RecordingIdentity::of(video);
        job.selection.persona_id = "p";
        job.status = jobs::Status::Failed;
        EXPECT_TRUE(jobs::store::save(folder, job));
        return video;
    };
    fs::path first = with_attempt("a"), second = with_attempt("b");
    frame();
    // No `poll()` runs between the two selections, so the first recovery's result cannot have been
    // taken in before the second replaces it.
    editor().select(first);
    editor().select(second);
    ASSERT_TRUE(vd_test::wait_until([&] {
        editor().poll();
        return !editor().recovering();
    }));
    // Had the first result been kept, there would be two attempts, or render-a in place of
    // render-b. The empty status shows that dropping it is not reported as an error.
    ASSERT_EQ(editor().attempts.size(), 1u);
    EXPECT_EQ(editor().attempts[0].id, "render-b");
    EXPECT_TRUE(editor().status.empty());
}

TEST_F(PersonaSection, ATakeDisablesTheControls) {
    // The controls remain in the panel during a take and are only disabled, so the lookups below
    // still find them.
    v().app->phase = virodada::app::phase::recording;
    frame();
    EXPECT_FALSE(v().panel_find("Choose recording…")->enabled);
    EXPECT_FALSE(v().panel_find("Portrait…")->enabled);
}

class PresentationRows : public ::testing::Test {
protected:
    // Takes the views as an argument because each test builds its own from a different
    // configuration.
    void frame(Views& v) { v.root->frame([&] { v.app->show_presentation_rows(); }); }
};

TEST_F(PresentationRows, NothingWithoutTheFeature) {
    Views v;
    frame(v);
    EXPECT_TRUE(v.panel().empty());
}

TEST_F(PresentationRows, AvatarModeExplainsWhyItCannotBeUsed) {
    auto c = vd_test::FakeApp::base_config();
    c.features.live_avatar = true;
    c.presentation = virodada::bubble::avatar::PresentationMode::Avatar;
    Views v(c);
    frame(v);
    // The mark is part of the label: a selected choice is found with "✓ " in front, while the
    // unselected mode is plain "Camera".
    EXPECT_TRUE(v.panel_find("✓ Avatar")->selected);
    EXPECT_TRUE(has_text(v.panel(), "No assets installed"));
    EXPECT_TRUE(has_text(v.panel(), "Avatar unavailable. Camera mode still records."));
    EXPECT_FALSE(v.panel_find("Calibrate")->enabled);
    EXPECT_TRUE(has_text(v.panel(), "No avatar selected."));

    // An installed asset is listed with its block and chosen by a click.
    virodada::bubble::avatar::rows::AssetRow fox;
    fox.dir = v.dir / "avatars" / "fox";
    fox.id = "fox";
    fox.block_reason = "no qualified provider on this profile";
    // The row is put straight into the application's list, so no asset folder has to exist on
    // disk.
    v.app->avatar_assets = {fox};
    frame(v);
    // Four spaces stand where a selected asset has its mark.
    const Entry* row = v.panel_find("    fox: no qualified provider on this profile");
    ASSERT_TRUE(row);
    v.root->click(row->centre(), [&] { v.app->show_presentation_rows(); });
    // A blocked asset can still be chosen, and the choice reaches both memory and the settings
    // file. Only calibration stays disabled, with the block reason now shown as a text of its own.
    EXPECT_EQ(v.app->config.avatar_asset_id, "fox");
    EXPECT_EQ(v.fake.saved().avatar_asset_id, "fox");
    frame(v);
    EXPECT_TRUE(v.panel_find("✓ fox: no qualified provider on this profile"));
    EXPECT_FALSE(v.panel_find("Calibrate")->enabled);
    EXPECT_TRUE(has_text(v.panel(), "no qualified provider on this profile"));

    // Back to the camera.
    v.root->click(v.panel_find("Camera")->centre(), [&] { v.app->show_presentation_rows(); });
    EXPECT_EQ(v.app->config.presentation, virodada::bubble::avatar::PresentationMode::Camera);
    EXPECT_EQ(v.fake.saved().presentation, virodada::bubble::avatar::PresentationMode::Camera);
}

// Rows read from a real avatars folder: an asset shows its label (its id)
// with its block reason and no line under it, as no asset carries a detail;
// a folder whose manifest cannot be read shows its name and error and is not
// chosen; the Calibrate reason follows the selected id.
TEST_F(PresentationRows, InstalledAssetsShowTheirLabelOrTheirFoldersError) {
    auto c = vd_test::FakeApp::base_config();
    c.features.live_avatar = true;
    c.presentation = virodada::bubble::avatar::PresentationMode::Avatar;
    Views v(c);
    const fs::path avatars = v.dir / "avatars";
    // Left empty, so reading its manifest fails.
    fs::create_directories(avatars / "broken");
    fs::create_directories(avatars / "fox-folder");
    // The folder and the id differ on purpose, so the label shows which of them is used. The model
    // file named under the hashes is not created, and the row is still expected to carry the
    // provider reason.
    vd_test::write_file(avatars / "fox-folder" / "manifest.json", R"({
      "schema": "virodada.avatar-asset/v1", "id": "fox", "provider": "local",
      "shapes": {"input": [256, 256], "output": [512, 512]},
      "runtime": {"os": ["linux"], "arch": ["x86_64"]},
      "hashes": {"models/fox.onnx": "abc"},
      "calibration": {"expressions": ["jaw_open", "blink_left", "blink_right", "smile", "brow", "head_rotation"]},
      "disk_bytes": 10, "source": "made here", "terms": "CC0"})");
    // The avatars folder is looked up beside the given settings file. The unreadable folder also
    // yields a row, hence two.
    v.app->avatar_assets = virodada::bubble::avatar::rows::installed_rows(v.dir / "config.toml");
    ASSERT_EQ(v.app->avatar_assets.size(), 2u);
    frame(v);

    const auto& panel = v.panel();
    // Returns the position and not just the entry, since the order of rows is checked below.
    auto at = [&](std::string_view label) {
        return std::find_if(panel.begin(), panel.end(), [&](const Entry& e) { return e.label == label; });
    };
    const std::string broken_text = "broken: read " + (avatars / "broken" / "manifest.json").string() + ": ";
    auto broken = std::find_if(panel.begin(), panel.end(),
                               [&](const Entry& e) { return e.label.starts_with(broken_text); });
    ASSERT_NE(broken, panel.end()) << "the broken folder is listed with its error";
    EXPECT_EQ(broken->kind, Kind::Text) << "and cannot be chosen";
    auto fox = at("    fox: no qualified provider on this profile");
    ASSERT_NE(fox, panel.end());
    EXPECT_GT(fox, broken) << "rows in folder order";
    ASSERT_NE(fox + 1, panel.end());
    EXPECT_EQ((fox + 1)->label, "Avatar unavailable. Camera mode still records.") << "no detail line under the row";
    // Copied into its own string before the next frames redraw the panel it came from. What
    // remains is "read", the manifest path and the reason.
    const std::string error = broken->label.substr(std::string("broken: ").size());

    v.app->config.avatar_asset_id = "gone";
    frame(v);
    EXPECT_TRUE(has_text(v.panel(), "Selected asset gone is not installed."));
    // A click cannot choose this row, so the id is set directly, as a settings file could name it.
    v.app->config.avatar_asset_id = "broken";
    frame(v);
    EXPECT_TRUE(has_text(v.panel(), error)) << "the folder's error is the reason";
    EXPECT_FALSE(v.panel_find("Calibrate")->enabled);
}

TEST_F(PresentationRows, FrozenDuringATake) {
    auto c = vd_test::FakeApp::base_config();
    c.features.live_avatar = true;
    Views v(c);
    v.app->phase = virodada::app::phase::recording;
    frame(v);
    EXPECT_TRUE(has_text(v.panel(), "Frozen for this take"));
    const Entry* avatar = v.panel_find("Avatar");
    ASSERT_TRUE(avatar);
    EXPECT_FALSE(avatar->enabled);
    // The click is sent although the button is disabled; the mode staying at Camera shows that it
    // has no effect.
    v.root->click(avatar->centre(), [&] { v.app->show_presentation_rows(); });
    EXPECT_EQ(v.app->config.presentation, virodada::bubble::avatar::PresentationMode::Camera);
}

}  // namespace

// The App page's update rows for every state of the update manager, drawn
// in a headless frame and read back through the widget trace.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/updates_ui/rows.hpp"
#include "app/view_harness/harness.hpp"
#include "testing/wait.hpp"
#include "updates/signer.hpp"

namespace virodada::app {
namespace {

using ui::trace::Kind;
using vd_test::views::Views;
namespace st = updates::state;

// One fixed release shared by the cases. Its size of 1000 makes the 250 in the downloading case a
// quarter of the whole.
updates::Release release() {
    updates::Release r;
    r.version = "2.4.0";
    r.build = 240;
    r.os = "linux";
    r.artifact_url = "https://updates.example/virodada-2.4.0.tar.gz";
    r.artifact_size = 1000;
    r.notes_url = "https://updates.example/notes/2.4.0";
    return r;
}

// What the rows of `state` drew, as "Kind:label" lines after the heading.
std::vector<std::string> rows_of(Views& v, const updates::State& state) {
    // The state is passed straight to the drawing function, so no update manager has to be brought
    // into it.
    v.root->frame([&] { updates_ui::draw(state); });
    std::vector<std::string> out;
    // The kind goes in front of the label, so a text line and a button with the same words do not
    // compare equal.
    for (const auto& e : v.panel()) out.push_back(std::string(ui::trace::name(e.kind)) + ":" + e.label);
    return out;
}

// Whole vectors are compared, so a missing, extra or reordered row fails as well as a wrong label.
// The same Views serves every case, with a new frame for each.
TEST(UpdateRows, EveryStateShowsItsLinesAndItsOneButton) {
    Views v;
    struct Case {
        const char* name;
        updates::State state;
        std::vector<std::string> want;
    } cases[] = {
        {"no feed", st::Unavailable{}, {"text:Updates", "text:This build has no update feed configured."}},
        {"idle", st::Idle{}, {"text:Updates", "button:Check for updates"}},
        {"checking", st::Checking{}, {"text:Updates", "text:Checking for updates…"}},
        {"up to date", st::UpToDate{}, {"text:Updates", "text:Virodada is up to date.", "button:Check for updates"}},
        {"available", st::Available{release(), std::nullopt},
         {"text:Updates", "text:Virodada 2.4.0 is available.", "button:Release notes",
          "button:Download verified archive"}},
        // The failure below the button, which stays where it was.
        {"download failed", st::Available{release(), "digest mismatch"},
         {"text:Updates", "text:Virodada 2.4.0 is available.", "button:Release notes",
          "button:Download verified archive", "text:Download failed: digest mismatch"}},
        {"downloading", st::Downloading{release(), 250},
         {"text:Updates", "text:Downloading and verifying the update…", "slider:Update progress"}},
        {"downloaded", st::Downloaded{release(), "/home/u/.config/virodada/updates/virodada-2.4.0.tar.gz"},
         {"text:Updates", "text:Virodada 2.4.0 verified and saved.", "text:Install manually after finishing any recording.",
          "button:Show verified download"}},
        {"failed", st::Failed{"feed signature is not valid"},
         {"text:Updates", "text:Update check failed: feed signature is not valid", "button:Check for updates"}},
    };
    // EXPECT with the case's name lets the remaining states run after a mismatch and tells which
    // one failed.
    for (const auto& c : cases) EXPECT_EQ(rows_of(v, c.state), c.want) << c.name;
}

TEST(UpdateRows, ClicksGoToTheManagerOrTheOpener) {
    Views v;
    auto& platform = *v.platform;
    const fs::path archive = "/home/u/.config/virodada/updates/virodada-2.4.0.tar.gz";
    // act() is called directly with a state and an action, without drawing, to check only what
    // reaches the opener.
    updates_ui::act(updates_ui::Action::ShowDownload, st::Downloaded{release(), archive}, v.app->updates, platform);
    updates_ui::act(updates_ui::Action::ReleaseNotes, st::Available{release(), std::nullopt}, v.app->updates,
                    platform);
    // A click that no longer fits the state does nothing.
    updates_ui::act(updates_ui::Action::ShowDownload, st::Idle{}, v.app->updates, platform);
    // Three calls leave two openings. The download opens the folder that holds the archive, not
    // the archive itself, and the notes open the release's own URL.
    EXPECT_EQ(platform.opened,
              (std::vector<std::string>{archive.parent_path().native(), "https://updates.example/notes/2.4.0"}));

    // The button of a drawn state reports its action.
    updates_ui::Action got = updates_ui::Action::None;
    // click() is given this function to draw with, and a frame without a click reports None. Only
    // a real action is kept, so a later idle frame cannot erase it.
    auto draw = [&] {
        auto a = updates_ui::draw(st::Downloaded{release(), archive});
        if (a != updates_ui::Action::None) got = a;
    };
    // Drawn once beforehand so that the trace has a position for the button.
    v.root->frame(draw);
    const auto* button = v.panel_find("Show verified download");
    ASSERT_NE(button, nullptr);
    v.root->click(button->centre(), draw);
    EXPECT_EQ(got, updates_ui::Action::ShowDownload);
}

TEST(UpdateRows, TheManagersCheckRunsFromTheButtonAndIsPolledByTheFrame) {
    Views v;
    vd_test::ScopedEnv config_dir("VIRODADA_CONFIG_DIR", (v.dir / "config").string());
    // A feed whose host is sent to a port that refuses: the check fails and says so.
    vd_test::updates::Signer signer;
    // The signer supplies a well-formed public key for the settings. Nothing gets signed in this
    // test, because the connection is meant to fail before a feed arrives.
    auto policy = updates::Policy::from_settings(
        {"https://updates.example/feed.json", "release-1:" + signer.public_hex(), 1});
    ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
    // This has the form of curl's connect-to option: host and port, then the host and port to use
    // instead. Requests for the feed host go to port 1 on the local machine, so the test needs no
    // outside network.
    policy->transport.connect_to = {"updates.example:443:127.0.0.1:1"};
    // Limits the wait for an answer to two seconds.
    policy->transport.answer_timeout = std::chrono::milliseconds(2000);
    v.app->updates = services::Updates(std::move(*policy));
    auto rows = [&] { v.app->update_rows(); };
    v.root->frame(rows);
    ASSERT_NE(v.panel_find("Check for updates"), nullptr);
    // The button is looked up again in the frame just drawn, and rows draws through the app, so
    // the click reaches the manager installed above.
    v.root->click(v.panel_find("Check for updates")->centre(), rows);
    // No frames are drawn inside this wait, so the manager is polled by hand until its state
    // becomes Failed.
    ASSERT_TRUE(vd_test::wait_until([&] {
        v.app->updates.poll();
        return std::holds_alternative<st::Failed>(v.app->updates.state());
    })) << "the check never ended";
    v.root->frame(rows);
    bool failed = false;
    // Only the start of the line is compared, since the rest is the reason for the failed
    // connection.
    for (const auto& e : v.panel()) failed |= e.label.starts_with("Update check failed: ");
    EXPECT_TRUE(failed);

    // Not during a take, nor while quitting.
    v.app->phase = phase::recording;
    // The manager is still in its failed state, yet even the heading must be gone, so the phase
    // alone hides the rows.
    v.root->frame(rows);
    EXPECT_EQ(v.panel_find("Updates"), nullptr);
}

}  // namespace
}  // namespace virodada::app

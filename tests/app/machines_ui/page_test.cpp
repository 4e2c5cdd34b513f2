// The Machines page draws the pairing block first, shares at once when the
// share button is pressed (there is no screen-recording grant to ask for on
// Linux), and takes the one-shot requests every frame.
#include <gtest/gtest.h>

#include "app/view_harness/harness.hpp"
#include "libs/virodada-pairing/store.hpp"
#include "portal/portal.hpp"
#include "remote/discovery.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "ui/widgets.hpp"

namespace virodada::app {
namespace {

namespace discovery_model = ::virodada::machines::discovery;

using vd_test::views::Views;
using namespace std::chrono_literals;

// Builds a pairing panel's hooks with the network and the responder replaced by failures and the
// store kept in the view's own folder. The path is captured by value, so the hooks hold no
// reference to the Views they were made from.
pairing::Hooks test_hooks(const Views& v) {
    pairing::Hooks hooks;
    const auto store_path = v.dir / "paired-computers.json";
    hooks.open_store = [store_path] { return virodada_pairing::Store::open(store_path); };
    // The failure text matters: the first test expects it after "Could not share: ", which shows
    // that a press got as far as this hook.
    hooks.listen = [](auto, std::string) -> Result<std::unique_ptr<pairing::Listener>> {
        return fail("no network in this test");
    };
    hooks.discovery = []() -> Result<discovery::Discovery> { return fail("no responder"); };
    hooks.computer_name = [] { return std::string("Desk"); };
    return hooks;
}

// Shared by two tests: the line must be drawn in the first one and must be absent on Wayland.
constexpr const char* kInvitation = "Other computers running Virodada can record this screen after you pair them once.";

TEST(MachinesPage, PairingBlockAndItsRequests) {
    Views v;
    ASSERT_TRUE(VirodadaApp::has_machines_page());
    v.app->pairing = services::PairingPanel::initialized(test_hooks(v));

    // Declared after the Views, so it is destroyed first, while the context it records still
    // exists.
    ui::trace::Recording trace(v.root->context());
    // Both requests are set before a single frame, so that one draw of the page has to take them
    // both.
    v.app->show_machines = true;
    v.app->pairing.check_request = "ab";
    v.root->frame([&] { v.app->machine_settings(); });
    EXPECT_FALSE(v.app->show_machines) << "cleared every frame";
    EXPECT_FALSE(v.app->pairing.check_request) << "taken every frame";
    ASSERT_TRUE(trace.find("Paired computers"));
    EXPECT_TRUE(trace.find("No computers paired yet."));
    EXPECT_TRUE(trace.find(kInvitation));

    // The button's place comes from the frame just recorded. The click is given the same draw
    // call, so the page is there to receive the press.
    const ImVec2 share = trace.find("Share this screen")->centre();
    v.root->click(share, [&] { v.app->machine_settings(); });
    EXPECT_FALSE(v.app->pairing.share_requested);
    EXPECT_EQ(v.app->pairing.message, "Could not share: no network in this test")
        << "sharing was started without asking for a grant";
}

// On a Wayland desktop the share button says at once that this screen
// cannot be shared, in the words `pair share` uses, and gives no code.
TEST(MachinesPage, ShareThisScreenOnWaylandSaysItCannotBeShared) {
    // Each session sets one variable, so either one alone must be enough to count as Wayland. The
    // second keeps XDG_SESSION_TYPE at "x11" and is told apart only by WAYLAND_DISPLAY.
    const std::vector<std::pair<const char*, const char*>> sessions[] = {
        {{"XDG_SESSION_TYPE", "wayland"}},
        {{"WAYLAND_DISPLAY", "wayland-0"}},
    };
    for (const auto& session : sessions) {
        Views v;
        std::vector<std::unique_ptr<vd_test::ScopedEnv>> env;
        // A fixed starting point, so the result does not depend on the desktop running the test.
        // It has to come before the session's own values, which are laid over it.
        env.push_back(std::make_unique<vd_test::ScopedEnv>("XDG_SESSION_TYPE", "x11"));
        env.push_back(std::make_unique<vd_test::ScopedEnv>("WAYLAND_DISPLAY", ""));
        for (const auto& [name, value] : session) env.push_back(std::make_unique<vd_test::ScopedEnv>(name, value));
        auto hooks = test_hooks(v);
        // Held by shared pointer because the hook is copied into the panel: the copy and the test
        // must see the same count.
        auto listened = std::make_shared<int>(0);
        hooks.listen = [listened](auto, std::string) -> Result<std::unique_ptr<pairing::Listener>> {
            ++*listened;
            return fail("no network in this test");
        };
        v.app->pairing = services::PairingPanel::initialized(hooks);

        ui::trace::Recording trace(v.root->context());
        v.root->frame([&] { v.app->machine_settings(); });
        ASSERT_TRUE(trace.find("Share this screen"));
        EXPECT_FALSE(trace.find(kInvitation)) << "no promise the desktop cannot keep";
        EXPECT_TRUE(trace.find(std::string(portal::kWaylandNotShared))) << "said before any press";
        v.root->click(trace.find("Share this screen")->centre(), [&] { v.app->machine_settings(); });
        // One more frame after the click, so the checks below look at the page as it is drawn once
        // the press has been handled.
        v.root->frame([&] { v.app->machine_settings(); });
        EXPECT_TRUE(trace.find(std::string(portal::kWaylandNotShared)));
        EXPECT_FALSE(v.app->pairing.code) << "no code is given";
        EXPECT_EQ(*listened, 0) << "nothing listens for a pairing";
        EXPECT_FALSE(v.app->pairing.share_requested);
        ASSERT_TRUE(trace.find("Share this screen")) << "the button is ready again";
        EXPECT_TRUE(trace.find("Share this screen")->enabled);
    }
}

// In a narrow settings card every line of the page, the pairing panel's
// and the ssh section's long ones too, wraps at the card's right edge.
TEST(MachinesPage, LongLinesWrapAtTheCardsEdge) {
    constexpr float kWidth = 360;
    constexpr float kCardMargin = 18;  // the settings card's inner margin
    Views v;
    // ImGui::GetIO() acts on the current context, so this view's context must be chosen before its
    // display size is changed.
    ImGui::SetCurrentContext(v.root->context());
    ImGui::GetIO().DisplaySize = ImVec2(kWidth, 2000);
    v.app->pairing = services::PairingPanel::initialized(test_hooks(v));
    const config::Machine studio{.name = "Studio", .ssh = "me@studio"};
    v.app->config.machines = {studio};
    // The list gets a query that fails every time with a long reason, so the Studio row ends up
    // unreachable without any ssh being run.
    v.app->discovery.list() = discovery_model::Discovery(
        v.app->config.machines, v.app->config_path,
        [](const config::Machine&) -> Result<std::vector<discovery_model::RemoteDisplay>> {
            return fail("ssh: connect to host studio port 22: No route to host, after trying every address it has");
        });
    // Asked for by the machine's notice, so the ssh section is open.
    v.app->machine_notice =
        services::MachineNotice::not_connected("Studio", discovery_model::machine_key(studio), "No route to host");
    v.app->show_machines = true;
    // An open form with an error already set puts both the address hint and the long save error on
    // the page, without typing or saving anything.
    v.app->host_panel.form_open = true;
    v.app->host_panel.form_error = "Could not save machine: write the settings: a folder stands where the settings "
                                   "file goes, so nothing was written";
    ui::trace::Recording trace(v.root->context());
    // The page is drawn inside a settings card because the right edge checked below is the card's,
    // not the window's.
    auto draw = [&] { ui::settings::card([&] { v.app->machine_settings(); }); };
    // The query's result is picked up by poll(), so each turn polls and then draws a frame, until
    // the row says it is unreachable or 20 seconds pass.
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            (void)v.app->discovery.list().poll();
            v.root->frame(draw);
            return trace.find("Studio · unreachable") != nullptr;
        },
        20s));
    const auto* add = trace.find("Add a computer");
    ASSERT_TRUE(add);
    v.root->click(add->centre(), draw);
    v.root->frame(draw);

    const char* long_lines[] = {
        "Other computers running Virodada can record this screen after you pair them once.",
        "Pair directly on your local network. SSH and a VPN are optional.",
        "Your login name on that machine, then @, then its address, as ssh takes it.",
        "Could not reach me@studio over ssh.",
        "Could not save machine: ",
    };
    // The starts are enough to find each line, and the last match is kept. No frame is drawn in
    // this loop, so the pointer into the trace stays good for the checks after it.
    for (const char* start : long_lines) {
        const ui::trace::Entry* line = nullptr;
        for (const auto& e : trace.entries())
            if (e.label.starts_with(start)) line = &e;
        ASSERT_TRUE(line) << "not drawn: " << start;
        // Height stands in for wrapping: a line taller than 25 pixels is taken to cover at least
        // two rows.
        EXPECT_GT(line->max.y - line->min.y, 25) << "on one line: " << line->label;
    }
    // Goes over all recorded text, not just the five lines above. The limit is 360 - 18 + 0.5 =
    // 342.5, the half pixel leaving room for rounding.
    for (const auto& e : trace.of(ui::trace::Kind::Text))
        EXPECT_LE(e.max.x, kWidth - kCardMargin + 0.5f) << "past the card's edge: " << e.label;
}

}  // namespace
}  // namespace virodada::app

// The Machines page draws the pairing block first, shares at once when the
// share button is pressed (there is no screen-recording grant to ask for on
// Linux), and takes the one-shot requests every frame.
#include <gtest/gtest.h>

#include "app/view_harness/harness.hpp"
#include "libs/virodada-pairing/store.hpp"

namespace virodada::app {
namespace {

using vd_test::views::Views;

TEST(MachinesPage, PairingBlockAndItsRequests) {
    Views v;
    ASSERT_TRUE(VirodadaApp::has_machines_page());
    pairing::Hooks hooks;
    const auto store_path = v.dir / "paired-computers.json";
    hooks.open_store = [store_path] { return virodada_pairing::Store::open(store_path); };
    hooks.listen = [](auto, std::string) -> Result<std::unique_ptr<pairing::Listener>> {
        return fail("no network in this test");
    };
    hooks.discovery = []() -> Result<discovery::Discovery> { return fail("no responder"); };
    hooks.computer_name = [] { return std::string("Desk"); };
    v.app->pairing = services::PairingPanel::initialized(hooks);

    ui::trace::Recording trace(v.root->context());
    v.app->show_machines = true;
    v.app->pairing.check_request = "ab";
    v.root->frame([&] { v.app->machine_settings(); });
    EXPECT_FALSE(v.app->show_machines) << "cleared every frame";
    EXPECT_FALSE(v.app->pairing.check_request) << "taken every frame";
    ASSERT_TRUE(trace.find("Paired computers"));
    EXPECT_TRUE(trace.find("No computers paired yet."));

    const ImVec2 share = trace.find("Share this screen")->centre();
    v.root->click(share, [&] { v.app->machine_settings(); });
    EXPECT_FALSE(v.app->pairing.share_requested);
    EXPECT_EQ(v.app->pairing.message, "Could not share: no network in this test")
        << "sharing was started without asking for a grant";
}

}  // namespace
}  // namespace virodada::app

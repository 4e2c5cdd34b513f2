// The Machines page's ssh section: adding, editing and removing machines
// through the section's buttons, with the settings file written first and
// the machine list following only a successful write.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/view_harness/harness.hpp"
#include "remote/discovery.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace discovery_model = ::virodada::machines::discovery;
using vd_test::views::Views;

constexpr const char* kSection = "Connect over SSH instead";

struct Section {
    Views v;
    ui::trace::Recording trace{v.root->context()};

    explicit Section(std::vector<config::Machine> machines = {}) {
        v.app->config.machines = machines;
        // Probes answer at once, without ssh.
        v.app->discovery.list() = discovery_model::Discovery(
            machines, v.app->config_path,
            [](const config::Machine&) -> Result<std::vector<discovery_model::RemoteDisplay>> {
                return fail("ssh: connect to host: No route to host");
            });
        frame();
        click(kSection);
    }
    void frame() {
        v.root->frame([&] { v.app->machine_settings(); });
    }
    const ui::trace::Entry* find(std::string_view label) { return trace.find(label); }
    void click(std::string_view label) {
        const auto* e = find(label);
        ASSERT_TRUE(e) << label;
        v.root->click(e->centre(), [&] { v.app->machine_settings(); });
        settle();
    }
    // Suggestion probes answer on their own thread, and their rows move the
    // buttons below them: the next click waits until they have answered.
    void settle() {
        ASSERT_TRUE(vd_test::wait_until(
            [&] {
                frame();
                return !v.app->host_panel.loading_suggestions;
            },
            20s))
            << "the suggestion probe never answered";
        frame();
    }
    bool drawn(std::string_view label) {
        for (const auto& e : trace.entries())
            if (e.label == label) return true;
        return false;
    }
};

config::Machine studio() { return {.name = "Studio", .ssh = "me@studio", .remote_bin = "/opt/v/virodada"}; }

TEST(SshMachines, AddEditRemoveWriteTheSettingsFile) {
    Section s;
    ASSERT_TRUE(s.find(kSection)->selected) << "the header opens on a click";
    EXPECT_TRUE(s.drawn("No machines configured."));

    s.click("Add machine…");
    EXPECT_TRUE(s.v.app->host_panel.form_open);
    s.v.app->host_panel.name = " Studio ";
    s.v.app->host_panel.address = "me@studio";
    s.frame();
    s.click("Add");
    ASSERT_EQ(s.v.app->config.machines.size(), 1u) << s.v.app->host_panel.form_error;
    EXPECT_EQ(s.v.app->config.machines[0].name, "Studio");
    EXPECT_EQ(s.v.fake.saved().machines, s.v.app->config.machines);
    EXPECT_FALSE(s.v.app->host_panel.form_open);
    s.frame();
    EXPECT_TRUE(s.drawn("Studio · checking"));

    s.click("Edit");
    EXPECT_EQ(s.v.app->host_panel.name, "Studio");
    EXPECT_EQ(s.v.app->host_panel.address, "me@studio");
    s.v.app->host_panel.name = "Atelier";
    s.frame();
    s.click("Save");
    ASSERT_EQ(s.v.fake.saved().machines.size(), 1u);
    EXPECT_EQ(s.v.fake.saved().machines[0].name, "Atelier");
    EXPECT_FALSE(s.v.app->host_panel.form_open);
    s.frame();
    EXPECT_TRUE(s.drawn("Atelier · checking"));

    s.click("Remove");
    EXPECT_TRUE(s.v.app->config.machines.empty());
    EXPECT_TRUE(s.v.fake.saved().machines.empty());
    s.frame();
    EXPECT_TRUE(s.drawn("No machines configured."));
}

TEST(SshMachines, RefusedEntryAndFailedWriteKeepTheFormAndTheList) {
    Section s({studio()});
    s.click("Add machine…");
    s.v.app->host_panel.name = "studio";
    s.v.app->host_panel.address = "you@box";
    s.frame();
    s.click("Add");
    EXPECT_EQ(s.v.app->host_panel.form_error, "That machine name is already in use.");
    s.frame();
    EXPECT_TRUE(s.drawn("That machine name is already in use."));

    // A folder where the settings file should be: reading it back fails.
    s.v.app->config_path = s.v.dir.path() / "blocked";
    fs::create_directory(s.v.app->config_path);
    s.v.app->host_panel.name = "Box";
    s.click("Add");
    EXPECT_TRUE(s.v.app->host_panel.form_open);
    EXPECT_TRUE(s.v.app->host_panel.form_error.starts_with("Could not save machine: "))
        << s.v.app->host_panel.form_error;
    EXPECT_EQ(s.v.app->config.machines, std::vector<config::Machine>{studio()});
    ASSERT_EQ(s.v.app->discovery.rows().size(), 1u) << "the machine list follows only a written file";

    s.click("Remove");
    EXPECT_TRUE(s.v.app->host_panel.page_error.starts_with("Could not remove machine: "))
        << s.v.app->host_panel.page_error;
    EXPECT_EQ(s.v.app->config.machines, std::vector<config::Machine>{studio()});
}

TEST(SshMachines, RemovingAMachineNoLongerInTheSettingsWritesNothing) {
    Section s({studio()});
    const auto file = s.v.app->config_path;
    ASSERT_FALSE(fs::exists(file));
    s.v.app->config.machines.clear();  // gone from the settings, still listed
    s.click("Remove");
    EXPECT_FALSE(fs::exists(file)) << "the settings were written";
    EXPECT_TRUE(s.v.app->host_panel.page_error.empty());
}

TEST(SshMachines, ATakeDisablesEditingButNotCheckingAgain) {
    Section s({studio()});
    s.click("Add machine…");
    s.v.app->host_panel.name = "Typed";
    s.v.app->phase = phase::recording;
    s.frame();
    EXPECT_FALSE(s.find("Edit")->enabled);
    EXPECT_FALSE(s.find("Remove")->enabled);
    EXPECT_FALSE(s.find("Add machine…")->enabled);
    EXPECT_TRUE(s.find("Check again")->enabled);
    EXPECT_FALSE(s.drawn("Address")) << "the form is hidden during a take";

    s.v.app->phase = phase::idle;
    s.frame();
    EXPECT_TRUE(s.drawn("Address"));
    EXPECT_EQ(s.v.app->host_panel.name, "Typed");
}

TEST(SshMachines, ANoticeAboutAnSshMachineOpensTheSection) {
    Views v;
    v.app->config.machines = {studio()};
    ui::trace::Recording trace(v.root->context());
    v.root->frame([&] { v.app->machine_settings(); });
    ASSERT_TRUE(trace.find(kSection));
    EXPECT_FALSE(trace.find(kSection)->selected) << "starts collapsed";

    v.app->machine_notice =
        services::MachineNotice::not_connected("Studio", discovery_model::machine_key(studio()), "");
    v.app->show_machines = true;
    v.root->frame([&] { v.app->machine_settings(); });
    EXPECT_TRUE(trace.find(kSection)->selected);
    EXPECT_FALSE(v.app->show_machines);
}

}  // namespace
}  // namespace virodada::app

// The Machines page's ssh section: adding, editing and removing machines
// through the section's buttons, with the settings file written first and
// the machine list following only a successful write.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/view_harness/harness.hpp"
#include "remote/discovery.hpp"
#include "remote/probe.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace discovery_model = ::virodada::machines::discovery;
using vd_test::views::Views;

// Draws the machine settings page headless and checks its ssh part from a trace of the widgets
// drawn. A test puts machines into the config and into a discovery list whose probe gives a canned
// answer, then draws frames, clicks labels and compares the trace, the panel's fields and the
// saved settings. Form fields are set directly on host_panel instead of being typed, while buttons
// are clicked where the last frame drew them. Config and discovery list are filled separately, so
// a test can make them differ.
constexpr const char* kSection = "Connect over SSH instead";

// The ssh section starts folded: a click on its heading opens it.
void open_section(Views& v, const ui::trace::Recording& trace) {
    auto draw = [&] { v.app->machine_settings(); };
    v.root->frame(draw);
    const auto* heading = trace.find(kSection);
    ASSERT_TRUE(heading);
    // A click toggles the heading, so clicking one that is already open would fold it.
    if (!heading->selected) v.root->click(heading->centre(), draw);
    v.root->frame(draw);
    // Looked up again because `heading` describes the frame before the click.
    ASSERT_TRUE(trace.find(kSection)->selected) << "the section did not open";
}

// Bundles the views, the recording and a probe that fails for each machine it is asked about, and
// starts with the section open. Nothing here polls the discovery list; a test that wants the
// probe's answer drawn calls poll() itself.
struct Section {
    Views v;
    // Built from v's context, so v has to stay declared above it. Members are destroyed in
    // reverse, which ends the recording before the views go.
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
        // A failed ASSERT in there returns from open_section alone: the constructor still finishes
        // and the test body runs on.
        open_section(v, trace);
    }
    void frame() {
        v.root->frame([&] { v.app->machine_settings(); });
    }
    const ui::trace::Entry* find(std::string_view label) { return trace.find(label); }
    // Aims at the label's place in the last frame drawn, so a test that changes state in a way
    // that moves the buttons has to draw a frame first. The ASSERT leaves this function, not the
    // calling test.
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
                // Draws before reading the flag, so that the page has had a frame to react to the
                // click. Reading first could end the wait on a flag from before it.
                frame();
                return !v.app->host_panel.loading_suggestions;
            },
            20s))
            << "the suggestion probe never answered";
        // One more frame, so the recorded positions include whatever the finished probe added.
        frame();
    }
    // Compares whole labels: "Studio" does not match a row that reads "Studio · checking".
    bool drawn(std::string_view label) {
        for (const auto& e : trace.entries())
            if (e.label == label) return true;
        return false;
    }
};

// Gives an equal machine at each call, so tests can compare the config against a fresh one.
config::Machine studio() { return {.name = "Studio", .ssh = "me@studio", .remote_bin = "/opt/v/virodada"}; }

// Takes one machine through add, edit and remove. After each step both the config in memory and
// the settings last saved are checked, then the row the page draws.
TEST(SshMachines, AddEditRemoveWriteTheSettingsFile) {
    Section s;
    EXPECT_TRUE(s.drawn("No machines configured."));

    s.click("Add machine…");
    EXPECT_TRUE(s.v.app->host_panel.form_open);
    // The spaces around the name must be gone from the stored machine, which is compared with
    // "Studio" below.
    s.v.app->host_panel.name = " Studio ";
    s.v.app->host_panel.address = "me@studio";
    s.frame();
    s.click("Add");
    // Has to stop the test on failure, since the next line reads machines[0]. The form's error is
    // printed to show why the add was refused.
    ASSERT_EQ(s.v.app->config.machines.size(), 1u) << s.v.app->host_panel.form_error;
    EXPECT_EQ(s.v.app->config.machines[0].name, "Studio");
    EXPECT_EQ(s.v.fake.saved().machines, s.v.app->config.machines);
    EXPECT_FALSE(s.v.app->host_panel.form_open);
    s.frame();
    EXPECT_TRUE(s.drawn("Studio · checking"));

    s.click("Edit");
    // Edit fills the form from the machine, replacing what the add left there.
    EXPECT_EQ(s.v.app->host_panel.name, "Studio");
    EXPECT_EQ(s.v.app->host_panel.address, "me@studio");
    s.v.app->host_panel.name = "Atelier";
    s.frame();
    s.click("Save");
    // Still one machine: saving an edit replaces the entry instead of appending a second.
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
    // Differs from the listed "Studio" in case alone and has another address, so it is the name,
    // compared without regard to case, that causes the refusal.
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
    // The config and the discovery list are separate, so both are checked for the machine that was
    // not saved.
    ASSERT_EQ(s.v.app->discovery.rows().size(), 1u) << "the machine list follows only a written file";

    // The path is still blocked, so removing fails too. This error goes to page_error, as the
    // button belongs to a row and not to the form.
    s.click("Remove");
    EXPECT_TRUE(s.v.app->host_panel.page_error.starts_with("Could not remove machine: "))
        << s.v.app->host_panel.page_error;
    EXPECT_EQ(s.v.app->config.machines, std::vector<config::Machine>{studio()});
}

TEST(SshMachines, RemovingAMachineNoLongerInTheSettingsWritesNothing) {
    Section s({studio()});
    const auto file = s.v.app->config_path;
    // Without this the last check would prove nothing: a file already there would look like one
    // just written.
    ASSERT_FALSE(fs::exists(file));
    // The discovery list keeps its own copy of Studio, so the row and its Remove button are still
    // drawn.
    s.v.app->config.machines.clear();  // gone from the settings, still listed
    s.click("Remove");
    EXPECT_FALSE(fs::exists(file)) << "the settings were written";
    EXPECT_TRUE(s.v.app->host_panel.page_error.empty());
}

TEST(SshMachines, ATakeDisablesEditingButNotCheckingAgain) {
    Section s({studio()});
    s.click("Add machine…");
    // Left unsaved on purpose, to show that the text outlives the frames in which the form is
    // hidden.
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

// Once opened, each row of the section says its machine's state, and one
// hint follows the rows.
TEST(SshMachines, RowsStatesAndTheHintAreDrawnOnThePage) {
    // The state is not put into the list directly. The probe below turns it into an answer, and
    // the list has to arrive at the same state from that.
    struct Case {
        std::string name;
        std::vector<config::Machine> machines;
        discovery_model::MachineState state;
        std::string row, hint;
    } cases[] = {
        {"none", {}, discovery_model::Pending{}, "No machines configured.", ""},
        {"only a paired computer",
         {{.name = "Desk", .ssh = "", .paired = std::string(64, 'a')}},
         discovery_model::Pending{},
         "No machines configured.",
         ""},
        {"unreachable", {studio()}, discovery_model::Unreachable{"ssh: connect to host studio: No route to host"},
         "Studio · unreachable",
         "Could not reach me@studio over ssh. Both machines need to be on the same Tailscale network, or ssh keys "
         "set up."},
        {"no desktop there", {studio()}, discovery_model::NeedsGrant{"No X11 desktop of me is running on studio."},
         "Studio · needs consent on its screen",
         "On Studio, sign in to its desktop in an X11 session (or set DISPLAY there as the line above says), then "
         "check again."},
        {"ready", {studio()}, discovery_model::Listed{{{"Screen", 0, 1920, 1080}}}, "Studio · ready", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Views v;
        v.app->config.machines = c.machines;
        const auto state = c.state;
        // Replaces the list before the first frame, with a probe that holds its own copy of the
        // state.
        v.app->discovery.list() = discovery_model::Discovery(
            c.machines, v.app->config_path,
            [state](const config::Machine&) -> Result<std::vector<discovery_model::RemoteDisplay>> {
                if (auto* l = std::get_if<discovery_model::Listed>(&state)) return l->displays;
                // The error's kind is what sets a missing grant apart from an unreachable machine;
                // both carry a plain message.
                if (auto* g = std::get_if<discovery_model::NeedsGrant>(&state))
                    return std::unexpected(Error(g->message).with_kind(std::string(::virodada::machines::probe::kNeedsGrantKind)));
                // std::get throws for Pending. The two Pending cases have no ssh machine, so they
                // expect no probe to run.
                return fail(std::get<discovery_model::Unreachable>(state).message);
            });
        ui::trace::Recording trace(v.root->context());
        open_section(v, trace);
        // Each round takes in any probe answers and then draws, until the expected row appears.
        ASSERT_TRUE(vd_test::wait_until(
            [&] {
                (void)v.app->discovery.list().poll();
                v.root->frame([&] { v.app->machine_settings(); });
                return trace.find(c.row) != nullptr;
            },
            20s))
            << "no row " << c.row;
        EXPECT_TRUE(trace.find("Add machine…"));
        if (c.hint.empty()) {
            for (const auto& e : trace.entries()) EXPECT_FALSE(e.label.starts_with("Could not reach")) << e.label;
        } else {
            EXPECT_TRUE(trace.find(c.hint)) << c.hint;
        }
        // The display is listed under its machine with its size, here 1920 by 1080 from the Listed
        // case.
        if (c.name == "ready") EXPECT_TRUE(trace.find("  Screen (1920x1080)"));
    }
}

// A long name is wrapped beside the row's buttons (below them in a narrow
// window), all inside the window.
TEST(SshMachines, ALongNameWrapsInsideTheWindow) {
    config::Machine m = studio();
    m.name = "The studio computer in the back room behind the editing suite, second floor";
    Section s({m});
    const std::string line = m.name + " · unreachable";
    ASSERT_TRUE(vd_test::wait_until(
        [&] {
            (void)s.v.app->discovery.list().poll();
            s.frame();
            return s.find(line) != nullptr;
        },
        20s))
        << "no row " << line;
    // The three come from the same frame, as nothing is drawn after the wait ends, so their
    // positions can be compared.
    const auto* said = s.find(line);
    const auto* check = s.find("Check again");
    const auto* remove = s.find("Remove");
    ASSERT_TRUE(said && check && remove);
    // GetIO reads whichever ImGui context is current, so the views' own context is selected first.
    ImGui::SetCurrentContext(s.v.root->context());
    const float window = ImGui::GetIO().DisplaySize.x;
    EXPECT_LE(said->max.x, window) << "the line leaves the window";
    // Holds for both layouts: the text ends left of the buttons, or above them.
    EXPECT_TRUE(said->max.x <= check->min.x || said->max.y <= check->min.y) << "the line runs under the buttons";
    EXPECT_GT(said->max.y - said->min.y, 30) << "the line is not wrapped";
    EXPECT_LE(remove->max.x, window) << "the buttons leave the window";
}

// Folded at first and kept as the user leaves it; a machine notice about
// one of the ssh machines whose Open Machines brought the page forward
// opens it, and only then.
TEST(SshMachines, TheSectionIsFoldedUntilOpenedOrAskedForByItsMachinesNotice) {
    const config::Machine paired{.name = "Desk", .ssh = "", .paired = std::string(64, 'a')};
    Views v;
    v.app->config.machines = {studio(), paired};
    v.app->discovery.list() = discovery_model::Discovery(
        v.app->config.machines, v.app->config_path,
        [](const config::Machine&) -> Result<std::vector<discovery_model::RemoteDisplay>> {
            return fail("ssh: connect to host: No route to host");
        });
    ui::trace::Recording trace(v.root->context());
    auto draw = [&] { v.app->machine_settings(); };
    // Draws one frame and returns whether the section is open, checking on the way that the body
    // is drawn exactly when the heading says so.
    auto open = [&] {
        v.root->frame(draw);
        const auto* heading = trace.find(kSection);
        EXPECT_TRUE(heading) << "no section heading";
        const bool drawn_open = heading && heading->selected;
        EXPECT_EQ(drawn_open, trace.find("Add machine…") != nullptr) << "the body follows the heading";
        return drawn_open;
    };
    EXPECT_FALSE(open()) << "folded at first";
    v.app->show_machines = true;
    EXPECT_FALSE(open()) << "Open Machines without a notice";

    // Order matters: the cases share one page and an opened section stays open, so the case that
    // opens it comes last.
    struct Case {
        const char* name;
        std::string key;
        bool opens;
    } cases[] = {
        {"a notice about a paired computer", discovery_model::machine_key(paired), false},
        {"a notice about a machine no longer listed", "gone", false},
        {"a notice about the ssh machine", discovery_model::machine_key(studio()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is the same in each case, leaving the key to decide whether the notice concerns
        // a listed ssh machine.
        v.app->machine_notice = services::MachineNotice::not_connected("Studio", c.key, "No route to host");
        EXPECT_FALSE(open()) << "a pending notice alone";
        v.app->show_machines = true;
        EXPECT_EQ(open(), c.opens);
        EXPECT_FALSE(v.app->show_machines) << "cleared every frame";
    }
    // Open now, it stays so; once the user folds it, the notice left
    // pending does not open it again.
    EXPECT_TRUE(open());
    // A click on the open heading folds it. Two frames follow, so a reopening that comes one frame
    // late is caught as well.
    v.root->click(trace.find(kSection)->centre(), draw);
    EXPECT_FALSE(open());
    EXPECT_FALSE(open());
}

}  // namespace
}  // namespace virodada::app

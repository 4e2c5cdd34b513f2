// The checks of an ssh machine entry, the in-place edit and the notice texts.
#include <gtest/gtest.h>

#include <variant>

#include "app/machines_ui/form.hpp"
#include "app/machines_ui/notice.hpp"
#include "remote/discovery.hpp"

namespace virodada::app::machines {
namespace {

using panel::MachineEntry;

// The first machine carries a remote_bin and the second leaves it at its default, which is what
// lets the replace test see whether that field survives an edit. The refusal rows below also lean
// on these exact names and addresses.
std::vector<config::Machine> two_machines() {
    return {{.name = "Studio", .ssh = "me@studio", .remote_bin = "/opt/v/virodada"},
            {.name = "Laptop", .ssh = "me@laptop"}};
}

// Each row goes through validate_machine_entry against the same two saved machines. The type held
// in want says which outcome is expected: a string is the exact refusal text, a MachineEntry is
// the accepted result.
TEST(MachineEntryChecks, RefusalsAndAcceptedEntries) {
    const auto machines = two_machines();
    const auto studio = ::virodada::machines::discovery::machine_key(machines[0]);
    struct Case {
        std::string name, address;
        // Empty means a new machine is being added; otherwise it is the key of the saved machine
        // under edit, whose own name and address must not count as taken.
        std::optional<std::string> editing;
        std::variant<MachineEntry, std::string> want;
    };
    // Clashes ignore case: "studio" meets "Studio", and "ME@Laptop" meets "me@laptop". Outer
    // spaces are trimmed before the checks, so "me@ " has no host left, while "  you@box  " is
    // accepted as "you@box". The last three rows each have one @ with text on both sides, so they
    // pass the shape check and reach the ssh rules.
    const std::vector<Case> cases = {
        {" ", "a@b", {}, "Enter a machine name."},
        {"studio", "a@b", {}, "That machine name is already in use."},
        {"Studio", "me@studio", studio, MachineEntry{"Studio", "me@studio"}},  // itself is not a clash
        {"New", "nohost", {}, "Address must look like user@host."},
        {"New", "a@b@c", {}, "Address must look like user@host."},
        {"New", " @host", {}, "Address must look like user@host."},
        {"New", "me@ ", {}, "Address must look like user@host."},
        {"New", "ME@Laptop", {}, "That address is already in use by another machine."},
        {"  New  ", "  you@box  ", {}, MachineEntry{"New", "you@box"}},
        // ssh would read these as options or split them into words.
        {"New", "-oProxyCommand=touch@x", {}, "That address cannot be used: an ssh login cannot start with \"-\""},
        {"New", "me @box", {}, "That address cannot be used: an ssh login cannot hold spaces or control characters"},
        {"New", "me@bo\x01x", {}, "That address cannot be used: an ssh login cannot hold spaces or control characters"},
    };
    for (const auto& c : cases) {
        auto got = panel::validate_machine_entry(c.name, c.address, machines, c.editing);
        if (auto* want = std::get_if<std::string>(&c.want)) {
            // An ASSERT here ends the whole test, so the rows after a wrong outcome are not run.
            // It also guards the std::get below, which would throw on the other alternative.
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name << " / " << c.address;
            EXPECT_EQ(std::get<std::string>(got), *want) << c.address;
        } else {
            // The streamed std::get<std::string> is evaluated only when the assertion fails, which
            // is when got holds the refusal text.
            ASSERT_TRUE(std::holds_alternative<MachineEntry>(got)) << c.address << ": " << std::get<std::string>(got);
            EXPECT_EQ(std::get<MachineEntry>(got).name, std::get<MachineEntry>(c.want).name);
            EXPECT_EQ(std::get<MachineEntry>(got).ssh, std::get<MachineEntry>(c.want).ssh);
        }
    }
}

// replace_machine_in_place gives back nothing on success and the error text on failure, hence the
// EXPECT_FALSE for the call that works.
TEST(MachineEntryChecks, ReplaceKeepsPlaceAndRemoteProgram) {
    auto machines = two_machines();
    const auto key = ::virodada::machines::discovery::machine_key(machines[0]);
    EXPECT_FALSE(panel::replace_machine_in_place(machines, key, {"Atelier", "me@atelier"}));
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0].name, "Atelier");
    EXPECT_EQ(machines[0].ssh, "me@atelier");
    // The new entry holds only a name and an address, so this path has to be carried over from the
    // machine it replaces.
    EXPECT_EQ(machines[0].remote_bin, "/opt/v/virodada");
    EXPECT_EQ(machines[1].name, "Laptop");

    // The key was made from the old Studio entry, so after the first replacement no machine
    // answers to it. The copy shows that a failed lookup leaves the list untouched.
    const auto before = machines;
    EXPECT_EQ(panel::replace_machine_in_place(machines, key, {"X", "x@y"}), "Could not find that machine anymore.");
    EXPECT_EQ(machines, before);
}

TEST(MachineNotices, Texts) {
    using notice::MachineNotice;
    // With no reason given, the text ends after the label, without a trailing colon.
    EXPECT_EQ(MachineNotice::not_connected("Studio", "k", "").text, "Not connected to Studio");
    EXPECT_EQ(MachineNotice::not_connected("Studio", "k", "ssh: connect to host studio: No route to host").text,
              "Not connected to Studio: Not reachable on the network");
    EXPECT_EQ(MachineNotice::not_connected("Studio", "k", "error: unexpected argument '--max-size'").text,
              "Not connected to Studio: update Virodada there, then check again.");
    EXPECT_EQ(MachineNotice::remote_failure("Studio", "k", "Remote switch failed: unknown option --fps").text,
              "Not connected to Studio: update Virodada there, then check again.");
    const auto plain = MachineNotice::not_connected("Studio", "k", "the pipe broke");
    EXPECT_EQ(plain.text, "Not connected to Studio: the pipe broke");
    EXPECT_EQ(plain.key, "k");
    EXPECT_EQ(plain.label, "Studio");
    // Outer spaces and both nested prefixes are peeled off, leaving "the pipe broke", so the
    // notice reads the same as the plain one above.
    const auto wrapped =
        MachineNotice::remote_failure("Studio", "k", "  Remote switch failed: Remote stream from Studio failed: the pipe broke ");
    EXPECT_EQ(wrapped.text, plain.text);
    // What the other computer said it is missing stands alone too.
    const auto no_desktop = MachineNotice::remote_failure(
        "Studio", "k", "Remote switch failed: Remote stream from Studio needs grant: No X11 desktop of me is running on studio.");
    EXPECT_EQ(no_desktop.text, "Not connected to Studio: No X11 desktop of me is running on studio.");
    // Even when its reason says "permission denied" about an X server: that
    // is no ssh login failure.
    const std::string reason = "No X11 desktop of me on studio lets Virodada in (cannot open X display :0: connect: "
                               "Permission denied).";
    EXPECT_EQ(MachineNotice::remote_failure("Studio", "k", "Remote stream from Studio needs grant: " + reason).text,
              "Not connected to Studio: " + reason);
    // An ssh failure of the same words is one.
    EXPECT_EQ(MachineNotice::remote_failure("Studio", "k", "Remote stream from Studio failed: Permission denied").text,
              "Not connected to Studio: That login name is not on this machine (check the name before the @)");
}

TEST(MachineNotices, ScreenRecordingHelp) {
    EXPECT_TRUE(notice::offers_screen_recording_help("Allow SCREEN Recording first"));
    EXPECT_TRUE(notice::offers_screen_recording_help("denied by TCC"));
    // This text contains "screen recording" too, so finding the phrase alone must not be enough to
    // offer the help.
    EXPECT_FALSE(notice::offers_screen_recording_help("Finalize recording: screen recording stopped"));
    EXPECT_FALSE(notice::offers_screen_recording_help("disk full"));
}

}  // namespace
}  // namespace virodada::app::machines

// The machine list with probes played by the test: states, generations,
// labels, display ids and targets, rows and the settings file's machines.
#include <gtest/gtest.h>

#include <mutex>

#include "remote/discovery.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada;
using namespace virodada::machines::discovery;
using virodada::config::Machine;
using namespace std::chrono_literals;

// Answers each machine by its name. Probe threads are never joined, so
// each holds the answers it reads.
struct FakeProbes : std::enable_shared_from_this<FakeProbes> {
    // Guards answers, which probe threads read while a test may change them.
    std::mutex mu;
    std::map<std::string, Result<std::vector<RemoteDisplay>>> answers;
    // Atomic because probe threads count up without the lock and tests read it without the lock.
    std::atomic<int> runs{0};
    // shared_from_this needs an owning shared_ptr, so tests create this object with make_shared;
    // otherwise it throws std::bad_weak_ptr. The captured pointer keeps the answers alive for
    // probes that outlast the test.
    Prober prober() {
        return [self = shared_from_this()](const Machine& m) -> Result<std::vector<RemoteDisplay>> {
            ++self->runs;
            std::lock_guard lock(self->mu);
            auto it = self->answers.find(m.name);
            // A test that fills in no answers gets this failure for each machine, which is enough
            // where only labels or probe counts matter.
            if (it == self->answers.end()) return fail("no answer");
            return it->second;
        };
    }
};

// Polls on each try until no entry is marked as probing. A timeout fails the test, but the ASSERT
// only returns from this helper, so the caller goes on.
void settle(Discovery& d) {
    ASSERT_TRUE(vd_test::wait_until([&] {
        d.poll();
        for (const auto& e : d.entries()) {
            if (e.probing) return false;
        }
        return true;
    }));
}

Machine ssh_machine(std::string name, std::string login) { return {std::move(name), std::move(login), {}, {}}; }

TEST(Discovery, ProbeOutcomesBecomeRowsDisplaysAndTargets) {
    auto shared = std::make_shared<FakeProbes>();
    FakeProbes& probes = *shared;
    // Side has index 2 although it is second in the list, so the checks below can tell a display's
    // own index from its position.
    probes.answers.emplace("studio", std::vector<RemoteDisplay>{{"Main", 0, 1920, 1080}, {"Side", 2, 800, 600}});
    probes.answers.emplace("grant", std::unexpected(Error("No X11 desktop of me is running on g. Sign in to its desktop "
                                                          "(an X11 session), then check again.")
                                                        .with_kind(std::string(machines::probe::kNeedsGrantKind))));
    probes.answers.emplace("late", std::unexpected(Error("no answer within 5 s").with_kind(std::string(machines::probe::kTimeoutKind))));
    // The kind carries the command's output after a colon. The row shows that text behind a plain
    // explanation, and the message "x" does not appear.
    probes.answers.emplace("far", std::unexpected(Error("x").with_kind(std::string(machines::probe::kCommandKind) +
                                                                       ":ssh: connect to host far: Connection timed out")));
    Discovery d({ssh_machine("studio", "me@studio"), ssh_machine("grant", "me@g"), ssh_machine("late", "me@l"),
                 ssh_machine("far", "me@far")},
                "/nonexistent/config.toml", probes.prober());
    settle(d);
    auto rows = d.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].status, MachineRow::Status::Ready);
    EXPECT_EQ(rows[0].displays, (std::vector<std::string>{"Main (1920x1080)", "Side (800x600)"}));
    EXPECT_EQ(rows[1].status, MachineRow::Status::NeedsConsent);
    EXPECT_EQ(rows[1].detail, "No X11 desktop of me is running on g. Sign in to its desktop (an X11 session), then check again.");
    EXPECT_EQ(rows[2].detail, "no answer within 5 s");
    EXPECT_EQ(rows[3].detail, "Not reachable on the network (ssh: connect to host far: Connection timed out)");

    auto offline = d.offline_machines();
    // Only studio answered with displays, so the other three of the four machines are listed here.
    ASSERT_EQ(offline.size(), 3u);
    // The other computer's own words say what is missing there.
    EXPECT_EQ(std::get<0>(offline[0]), rows[1].detail);

    auto all = d.combined_displays({displays::Display{"60", "Display 60", 0, 0, 100, 100, 1, true}});
    // One local display comes first, followed by studio's two, which makes all[2] the display
    // named Side.
    ASSERT_EQ(all.size(), 3u);
    const std::string identity = remote_identity(ssh_machine("studio", "me@studio"));
    EXPECT_EQ(identity.size(), 4u + 64u);
    EXPECT_TRUE(identity.starts_with("ssh:"));
    EXPECT_EQ(all[2].id, identity + ":2");
    EXPECT_EQ(all[2].label, "studio - Side");
    EXPECT_EQ(d.key_for_display(all[2].id), d.entries()[0].key);
    // A bare index names no machine, so it has no key.
    EXPECT_FALSE(d.key_for_display("2"));
    auto target = d.remote_target_for_id(all[2].id);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->display_index, 2u);
    EXPECT_EQ(target->ssh, "me@studio");
    // machine_name carries the entry's key, not the name shown to the user.
    EXPECT_EQ(target->machine_name, d.entries()[0].key);
    // Side is at position 1 in the list, but no display has index 1, so this id must not resolve.
    EXPECT_FALSE(d.remote_target_for_id(identity + ":1"));

    // A listed machine probed again keeps its displays but shows checking.
    {
        std::lock_guard lock(probes.mu);
        // The next probe of studio will now fail with "no answer".
        probes.answers.erase("studio");
    }
    ASSERT_TRUE(d.check_again(d.entries()[0].key));
    EXPECT_FALSE(d.check_again(d.entries()[0].key)) << "one probe per entry";
    EXPECT_EQ(d.rows()[0].status, MachineRow::Status::Checking);
    // No local displays are passed in, so both of these are studio's, kept from the earlier probe.
    EXPECT_EQ(d.combined_displays({}).size(), 2u);
    // A failed take marks it unreachable; the probe still on its way is dropped.
    d.mark_unreachable(d.entries()[0].key, "Remote stream from studio ended");
    settle(d);
    // Had the late probe result been applied, the detail would come from its "no answer" failure
    // instead.
    EXPECT_EQ(d.rows()[0].detail, "Remote stream from studio ended");
}

TEST(Discovery, LabelsTellSameNamedMachinesApart) {
    auto shared = std::make_shared<FakeProbes>();
    FakeProbes& probes = *shared;
    std::string a = "0123456789aaaaaaaaaa", b = "0123456789bbbbbbbbbb", c = "fedcba98xxxx";
    Discovery d({ssh_machine("mini", "me@one"), ssh_machine("mini", "me@two"), {"mac", "", {}, a}, {"mac", "", {}, b},
                 {"mac", "", {}, c}, ssh_machine("solo", "me@solo")},
                "/nonexistent", probes.prober());
    const auto& e = d.entries();
    EXPECT_EQ(d.machine_label(e[0]), "mini (me@one)");
    EXPECT_EQ(d.machine_label(e[1]), "mini (me@two)");
    // The first two paired ids share the ten characters 0123456789, so the label runs to the
    // eleventh, where they differ. The third id already differs at its start and is shown with
    // eight characters.
    EXPECT_EQ(d.machine_label(e[2]), "mac (paired 0123456789a)");
    EXPECT_EQ(d.machine_label(e[4]), "mac (paired fedcba98)");
    EXPECT_EQ(d.machine_label(e[5]), "solo");
    // The space, the é and the slash each become one dash, which gives the three in a row; é
    // counts once although it takes more than one byte in UTF-8.
    EXPECT_EQ(sanitize_name("Mac mini é/2"), "Mac-mini---2");
    // A paired machine is identified by its id as it stands, unlike the "ssh:" form made for a
    // login.
    EXPECT_EQ(remote_identity(e[2].machine), a);
    settle(d);
}

TEST(Discovery, ChangedMachinesAreProbedAgainAndTheSettingsFileIsFollowed) {
    vd_test::TempDir dir;
    const auto path = dir.path() / "config.toml";
    vd_test::write_file(path, "");
    auto shared = std::make_shared<FakeProbes>();
    FakeProbes& probes = *shared;
    Discovery d({ssh_machine("a", "me@a")}, path, probes.prober());
    settle(d);
    const int first = probes.runs.load();
    EXPECT_FALSE(d.set_current_machines({ssh_machine("a", "me@a")}));
    EXPECT_EQ(probes.runs.load(), first);
    // A new name with the same login already counts as a change, and it costs exactly one more
    // probe.
    EXPECT_TRUE(d.set_current_machines({ssh_machine("b", "me@a")}));
    settle(d);
    EXPECT_EQ(probes.runs.load(), first + 1);

    config::Config settings;
    settings.machines = {ssh_machine("b", "me@a")};
    vd_test::write_file(path, "out_dir = \"/tmp\"\n\n[[machines]]\nname = \"c\"\nssh = \"me@c\"\n");
    // Moves the file's time clearly past that of the first write, since two quick writes could
    // otherwise carry the same time and the change would go unnoticed.
    fs::last_write_time(path, fs::file_time_type::clock::now() + 5s);
    // Loading the file directly first shows that it parses, so a failure of the refresh below
    // can't be blamed on the text.
    auto loaded = config::Config::load_at(path);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The refresh also updates the caller's settings in place: machine b is replaced by c from the
    // file.
    EXPECT_TRUE(d.refresh_from_config(settings, path));
    ASSERT_EQ(settings.machines.size(), 1u);
    EXPECT_EQ(settings.machines[0].name, "c");
    EXPECT_FALSE(d.refresh_from_config(settings, path)) << "same time, not read again";
    settle(d);
}

TEST(Discovery, PairedStatusTexts) {
    std::vector<MachineRow> rows = {
        {"k1", "a", "", "id1", {"Main (10x10)", "Side (5x5)"}, "", MachineRow::Status::Ready},
        {"k2", "b", "", "id2", {}, "", MachineRow::Status::Unreachable},
        {"k3", "c", "me@c", std::nullopt, {}, "", MachineRow::Status::Ready},
        {"k4", "d", "", "id4", {}, "No X11 desktop of me is running on d.", MachineRow::Status::NeedsConsent},
    };
    auto texts = paired_statuses(rows);
    // The third row has a login and no paired id, so it is left out and texts[2] belongs to
    // machine d.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].second, "Ready · Main (10x10) · Side (5x5)");
    // With no detail in the row, a general hint is shown; for d below, the row's detail follows
    // the fixed first sentence.
    EXPECT_EQ(texts[1].second, "Not connected. Open Virodada on that computer and check the network.");
    EXPECT_EQ(texts[2].second, "Cannot share its screen. No X11 desktop of me is running on d.");
}

}  // namespace

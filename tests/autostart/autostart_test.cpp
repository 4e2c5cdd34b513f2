/*
 * Checks the login entry from the decision to the file on disk. A table covers which action
 * follows from the setting and the present status; generated entry text is then judged by outside
 * programs, desktop-file-validate and GLib through Python, rather than by the code under test. The
 * last two tests write, replace and remove entries, first at a given path and then through
 * XDG_CONFIG_HOME. Everything is written in temporary directories, so the user's own startup
 * entries are not touched.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using autostart::Action;
using autostart::Status;

// desktop-file-validate's verdict: empty when the file passes cleanly.
std::string validate(const fs::path& file) {
    auto r = sys::run_to_completion({"desktop-file-validate", file.string()});
    if (!r) return r.error().to_string();
    // Output counts as a failure even with a successful exit status, so a mere warning or hint
    // from the validator shows up in the test.
    if (!r->status.success() || !r->out.empty() || !r->err.empty()) return "status " + std::to_string(r->status.code) + ": " + r->out + r->err;
    return "";
}

// The program a desktop launcher would start for the entry, read as GLib
// reads it when launching: the string value unescaped, "%%" made "%", then
// split as a shell would.
std::string launched_program(const fs::path& file) {
    // A path that falls apart into several words comes back as a Python list, not as its first
    // word. An unquoted "My Apps/virodada" would give two words and so could not equal the
    // expected path.
    auto r = sys::run_to_completion(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom gi.repository import GLib\n"
         "kf = GLib.KeyFile()\nkf.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
         "ok, argv = GLib.shell_parse_argv(kf.get_string('Desktop Entry', 'Exec').replace('%%', '%'))\n"
         "sys.stdout.write(argv[0] if len(argv) == 1 else repr(argv))",
         file.string()});
    return r && r->status.success() ? r->out : "failed: " + (r ? r->err : r.error().to_string());
}

TEST(Autostart, ActionsMatchTheSetting) {
    struct Case {
        bool enabled;
        Status status;
        Action action;
    };
    // Both settings against the three statuses: nothing is done only where the entry already
    // agrees with the setting. A disabled entry counts as absent when autostart is wanted, but as
    // present when it is not, so it is then removed.
    const Case cases[] = {
        {true, Status::Enabled, Action::nothing},
        {true, Status::NotRegistered, Action::register_item},
        {true, Status::Disabled, Action::register_item},
        {false, Status::NotRegistered, Action::nothing},
        {false, Status::Enabled, Action::unregister_item},
        {false, Status::Disabled, Action::unregister_item},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart::action_for(c.enabled, c.status), c.action) << c.enabled << int(c.status);
    }
}

TEST(Autostart, TheApplicationsDesktopFileIsValid) { EXPECT_EQ(validate(VD_APP_DESKTOP), ""); }

TEST(Autostart, EntriesAreValidAndStartExactlyTheProgram) {
    vd_test::TempDir tmp;
    // The names strain different layers of the Exec line: a space splits words, the quote, dollar,
    // backtick and backslash need escaping, and a percent sign starts a field code unless doubled.
    // Slashes inside a name make directories.
    const char* programs[] = {
        "plain/virodada",
        "My Apps/virodada",
        "a\"b/$HOME/`id`/back\\slash/100%/virodada",
        "ünï/it's;here & (there)/virodada",
    };
    for (const char* name : programs) {
        const fs::path program = tmp / name;
        fs::create_directories(program.parent_path());
        vd_test::write_file(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        auto text = autostart::linux::entry_text(program);
        ASSERT_TRUE(text) << program;
        vd_test::write_file(tmp / "virodada.desktop", *text);
        EXPECT_EQ(validate(tmp / "virodada.desktop"), "") << *text;
        // The entry the desktop shows in its list of startup programs has
        // the application's icon.
        EXPECT_NE(text->find("\nIcon=com.velmora.virodada\n"), std::string::npos) << *text;
        // This is the full round trip: "100%" has to be written as "100%%" and come back as "100%"
        // after unescaping and word splitting.
        EXPECT_EQ(launched_program(tmp / "virodada.desktop"), program.string()) << *text;
    }
    // A line break and a byte that can't occur in UTF-8 are refused, so no entry text is produced
    // for such paths.
    EXPECT_FALSE(autostart::linux::entry_text("/opt/line\nbreak/virodada"));
    EXPECT_FALSE(autostart::linux::entry_text("/opt/\xff/virodada"));
}

TEST(Autostart, ApplyWritesAndRemovesTheEntry) {
    vd_test::TempDir tmp;
    const fs::path entry = tmp / "autostart" / "virodada.desktop";
    const fs::path program = "/usr/bin/virodada";
    auto status = [&] { return *autostart::linux::status(entry); };

    // Switching off succeeds even though neither the entry nor its directory exists yet; switching
    // on next has to create both.
    ASSERT_TRUE(autostart::linux::apply_at(false, entry, program));
    EXPECT_EQ(status(), Status::NotRegistered);
    ASSERT_TRUE(autostart::linux::apply_at(true, entry, program));
    EXPECT_EQ(status(), Status::Enabled);
    EXPECT_EQ(vd_test::read_file(entry), *autostart::linux::entry_text(program));
    // Already registered: the user's own entry is left as it is.
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Mine\nExec=virodada\n";
    vd_test::write_file(entry, mine);
    ASSERT_TRUE(autostart::linux::apply_at(true, entry, program));
    EXPECT_EQ(vd_test::read_file(entry), mine);
    ASSERT_TRUE(autostart::linux::apply_at(false, entry, program));
    EXPECT_FALSE(fs::exists(entry));

    struct Case {
        const char* text;
        Status status;
    };
    // Either key can disable an entry, with or without spaces around the equals sign. In the last
    // row Hidden stands in another group, so the entry itself stays enabled.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=virodada\nHidden=true\n", Status::Disabled},
        {"[Desktop Entry]\nExec=virodada\nX-GNOME-Autostart-enabled = false\n", Status::Disabled},
        {"[Desktop Entry]\nExec=virodada\n[Desktop Action x]\nHidden=true\n", Status::Enabled},
    };
    for (const auto& c : cases) {
        vd_test::write_file(entry, c.text);
        EXPECT_EQ(status(), c.status) << c.text;
    }
    // Unlike the enabled entry of the user's above, one that is hidden gets changed when autostart
    // is switched on.
    vd_test::write_file(entry, cases[0].text);
    ASSERT_TRUE(autostart::linux::apply_at(true, entry, program));
    EXPECT_EQ(status(), Status::Enabled);
}

TEST(Autostart, ApplyUsesTheConfigHomeAndReportsFailures) {
    vd_test::TempDir tmp;
    {
        vd_test::ScopedEnv home("XDG_CONFIG_HOME", (tmp / "config").string());
        EXPECT_EQ(autostart::linux::entry_path(), tmp / "config" / "autostart" / "virodada.desktop");
        ::testing::internal::CaptureStderr();
        autostart::linux::apply(true);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // With no program given, the entry starts the running executable, here the test binary.
        // The /proc link is resolved because the entry holds the real path.
        EXPECT_EQ(launched_program(autostart::linux::entry_path()), fs::canonical("/proc/self/exe").string());
        autostart::linux::apply(false);
        EXPECT_FALSE(fs::exists(autostart::linux::entry_path()));
    }
    // A regular file as config home makes creating the directory below it fail. The failure is
    // then looked for on stderr, where rfind from position 0 checks that the message begins with
    // the prefix.
    vd_test::write_file(tmp / "file", "");
    vd_test::ScopedEnv home("XDG_CONFIG_HOME", (tmp / "file").string());
    ::testing::internal::CaptureStderr();
    autostart::linux::apply(true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("virodada: autostart entry: ", 0), 0u) << err;
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
}

}  // namespace

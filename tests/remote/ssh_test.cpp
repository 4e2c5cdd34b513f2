// The ssh argument lists, checked word for word and by running the remote
// command through a real shell.
#include <gtest/gtest.h>

#include "base/sys/child.hpp"
#include "remote/ssh.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace virodada;
using remote_ssh::MaxSize;

// Compared word for word as the head of the stream line, so the order counts. These ten words put
// the login at index 10, "--" at 11 and the remote command at 12.
const std::vector<std::string> kStreamOptions = {"-o", "BatchMode=yes",          "-o", "ConnectTimeout=5",
                                                 "-x", "-a",
                                                 "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2"};

TEST(RemoteSsh, StreamLineHasTheOptionsTheLoginAndTheQuotedArguments) {
    auto argv = remote_ssh::stream_display_ssh_argv("user@host", std::nullopt, 1, 30, 4242, false, MaxSize{1920, 1080});
    ASSERT_TRUE(argv) << argv.error().to_string();
    // Asserted rather than expected, since the fixed indexes below would read past the end of a
    // shorter list: 10 options + 3 = 13 words.
    ASSERT_EQ(argv->size(), kStreamOptions.size() + 3);
    EXPECT_TRUE(std::equal(kStreamOptions.begin(), kStreamOptions.end(), argv->begin()));
    EXPECT_EQ((*argv)[10], "user@host");
    EXPECT_EQ((*argv)[11], "--");
    const std::string& cmd = (*argv)[12];
    // Only the two ends of the command are pinned here. The script between them is covered by the
    // tests that run it.
    EXPECT_TRUE(cmd.starts_with("sh -lc 'for k in ")) << cmd;
    // After the quoted script, sh takes the next word, virodada, as $0 and the words after it as
    // $1 onwards, so the script can pass them on as "$@".
    EXPECT_TRUE(cmd.ends_with("' virodada 'serve' '--display' '1' '--fps' '30' '--owner-pid' '4242' '--max-size' "
                              "'1920x1080'"))
        << cmd;

    auto pattern = remote_ssh::stream_display_ssh_argv("user@host", std::nullopt, 1, 30, 4242, true, MaxSize{1920, 1080});
    ASSERT_TRUE(pattern);
    // The quotes in the searched text pin the position too: the flag stands between the owner
    // pid's value and --max-size.
    EXPECT_NE(pattern->back().find("'4242' '--test-pattern' '--max-size'"), std::string::npos) << pattern->back();
}

TEST(RemoteSsh, ProgramPathIsTrimmedAndQuotesSurvive) {
    struct Case {
        std::optional<std::string> bin;
        std::string prefix;
    };
    // No path and a blank path both leave out the REMOTE_BIN assignment, so the command starts
    // directly with sh. Any other path is trimmed, then quoted.
    for (const Case& c : {Case{std::nullopt, "sh -lc "}, Case{"   ", "sh -lc "},
                          Case{" /opt/tools/virodada ", "REMOTE_BIN='/opt/tools/virodada' sh -lc "},
                          Case{"/opt/it's/virodada", "REMOTE_BIN='/opt/it'\"'\"'s/virodada' sh -lc "}}) {
        auto argv = remote_ssh::list_displays_ssh_argv("me@box", c.bin);
        ASSERT_TRUE(argv);
        EXPECT_TRUE(argv->back().starts_with(c.prefix)) << argv->back();
    }
    // A single-quoted shell string cannot hold a single quote: the string is closed, the quote is
    // added inside double quotes, and a new string is opened. 'it' + "'" + 's' join into the one
    // word it's.
    EXPECT_EQ(remote_ssh::quote("it's"), "'it'\"'\"'s'");
}

TEST(RemoteSsh, ListLineHasOnlyTheBaseOptions) {
    auto argv = remote_ssh::list_displays_ssh_argv("me@box", std::nullopt);
    ASSERT_TRUE(argv);
    // Six base options, the login and "--" make 8 words. The ServerAlive pairs belong to the
    // stream line alone.
    std::vector<std::string> head(argv->begin(), argv->begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-x", "-a", "me@box", "--"}));
    // The quote at the front closes the script, so nothing comes between it and the program's name
    // and arguments.
    EXPECT_TRUE(argv->back().ends_with("' virodada 'serve' '--list-displays'"));
}

// A login that ssh would read as an option runs a local command
// (-oProxyCommand=…); it never reaches ssh.
TEST(RemoteSsh, LoginsThatAreNotDestinationsAreRefused) {
    // Covers a leading dash, a space, a newline at the end, a tab, an empty login and the DEL
    // control character. Both builders must refuse each one.
    for (std::string bad : {"-oProxyCommand=touch /tmp/x@h", "-l@h", "us er@h", "user@h\n", "a\tb@h", "", "u@h\x7f"}) {
        EXPECT_FALSE(remote_ssh::list_displays_ssh_argv(bad, std::nullopt)) << bad;
        EXPECT_FALSE(remote_ssh::stream_display_ssh_argv(bad, std::nullopt, 0, 30, 1, false, std::nullopt)) << bad;
    }
    // A dash is refused only at the front; inside the user or host name it is ordinary.
    EXPECT_TRUE(remote_ssh::list_displays_ssh_argv("user-1@host-2.example", std::nullopt));
}

TEST(RemoteSsh, UsageLines) {
    // Matching ignores case and finds the phrase anywhere in the line, with blanks or other text
    // around it.
    EXPECT_TRUE(remote_ssh::is_usage_line("error: Unexpected Argument '--max-size' found"));
    EXPECT_TRUE(remote_ssh::is_usage_line("  UNKNOWN OPTION --x  "));
    EXPECT_TRUE(remote_ssh::is_usage_line("unrecognized option '--owner-pid'"));
    EXPECT_TRUE(remote_ssh::is_usage_line("The following argument was not expected: --max-size"));
    // A failed connection is not a usage line, so it is not mistaken for a program that rejects
    // its arguments.
    EXPECT_FALSE(remote_ssh::is_usage_line("ssh: connect to host h port 22: Connection timed out"));
}

// The remote command as the remote login shell runs it: the first program
// found runs with the arguments unchanged; none found is status 127 and the
// message.
TEST(RemoteSsh, RemoteCommandRunsTheProgramOrSaysItIsMissing) {
    vd_test::TempDir dir;
    auto bin = dir.path() / "prog";
    // Each argument is printed in its own brackets, so a split or expanded one shows: "a b" broken
    // in two would print <a><b>.
    vd_test::write_file(bin, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    auto argv = remote_ssh::ssh_virodada_argv("u@h", bin.string(), {}, {"serve", "it's", "$HOME", "a b"});
    ASSERT_TRUE(argv);
    // The last word is what ssh would hand to the remote shell, so running it with sh -c tests the
    // quoting without a connection. HOME points at the temporary folder to keep the user's own
    // files out of the search.
    auto out = sys::run_to_completion({"sh", "-c", argv->back()},
                                      {.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success()) << out->err;
    // $HOME comes out as written although HOME is set, which shows that neither shell expanded it.
    EXPECT_EQ(out->out, "<serve><it's><$HOME><a b>");

    // With no path given, the file named prog in this home must not be picked up.
    auto missing = remote_ssh::ssh_virodada_argv("u@h", std::nullopt, {}, {"serve"});
    ASSERT_TRUE(missing);
    out = sys::run_to_completion({"sh", "-c", missing->back()},
                                 {.env = {{"HOME", dir.path().string()}, {"PATH", "/bin"}}});
    ASSERT_TRUE(out);
    // 127 is the shell's own status for a command that was not found.
    EXPECT_EQ(out->status.code, 127);
    EXPECT_NE(out->err.find("virodada is not installed on this machine"), std::string::npos) << out->err;
}

// The program is looked for where a Linux computer has it, the user's own
// folders among them (the login's PATH is its profile's), never in a Mac's
// application folders.
TEST(RemoteSsh, TheProgramIsLookedForInLinuxPlacesOnly) {
    struct Case {
        const char* place;  // below the home folder
        bool found;
    };
    for (const Case& c : {Case{".local/bin/virodada", true}, Case{".local/share/virodada/dev/bin/virodada", true},
                          Case{"Applications/Virodada.app/Contents/MacOS/virodada", false}}) {
        SCOPED_TRACE(c.place);
        // A new home for each case, so a program placed by an earlier one cannot be found.
        vd_test::TempDir home;
        const auto bin = home.path() / c.place;
        std::filesystem::create_directories(bin.parent_path());
        vd_test::write_file(bin, "#!/bin/sh\necho found \"$@\"\n");
        std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
        auto argv = remote_ssh::ssh_virodada_argv("u@h", std::nullopt, {}, {"serve"});
        ASSERT_TRUE(argv);
        auto out = sys::run_to_completion({"sh", "-c", argv->back()},
                                          {.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}});
        ASSERT_TRUE(out);
        if (c.found) {
            EXPECT_TRUE(out->status.success()) << out->err;
            EXPECT_EQ(out->out, "found serve\n");
        } else {
            // The file exists and may be executed here too, so its place alone decides that it is
            // not found.
            EXPECT_EQ(out->status.code, 127) << out->out;
        }
    }
}

}  // namespace

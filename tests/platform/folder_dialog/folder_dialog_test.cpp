/*
 * Drives the folder and file choosers end to end by running a small shell script in place of the
 * desktop's dialog program. The script and the test talk through files in a temporary directory:
 * the script reports its arguments and process id there, then loops until the test releases it
 * with a prepared output and exit status. A test that answers must therefore open the dialog, wait
 * for the script to start, check its arguments, write the answer and only then poll for the
 * result. The remaining tests call the path and program-order helpers directly, with real folders
 * where the check depends on the disk.
 */
#include "platform/folder_dialog/folder_dialog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/sys/sys.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using namespace std::chrono_literals;

// A stand-in dialog program (zenity unless told) first on PATH: it notes its
// arguments and process id, then answers what the test leaves in "answer"
// and "status" once "go" exists. No session bus, so no portal answers first.
struct StandIn {
    // Has to stay the first member: members are initialised in declaration order, and the
    // initialiser of `path` reads `tmp`.
    vd_test::TempDir tmp;
    vd_test::ScopedEnv path{"PATH", tmp.path().string() + ":" + std::getenv("PATH")};
    vd_test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
    vd_test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "openbox"};

    explicit StandIn(const std::string& program = "zenity") {
        // The order inside the script matters. The arguments are written before the process id,
        // and the id is written under another name and then moved into place, so whoever sees
        // "pid" can read both files whole. `$$` is the script's own shell, which lives until the
        // script exits.
        vd_test::write_file(tmp / program,
                            "#!/bin/sh\n"
                            // The test may leave only the stand-in on PATH.
                            "PATH=/usr/bin:/bin\n"
                            "dir=$(dirname \"$0\")\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
                            "echo $$ > \"$dir/pid.tmp\"; mv \"$dir/pid.tmp\" \"$dir/pid\"\n"
                            "while [ ! -e \"$dir/go\" ]; do sleep 0.01; done\n"
                            "cat \"$dir/answer\"\n"
                            "exit \"$(cat \"$dir/status\")\"\n");
        // Without the execute permission the PATH search would not accept the file as a program.
        fs::permissions(tmp / program, fs::perms::owner_all);
    }

    // The stand-in has started and noted its arguments.
    bool started() const {
        // "pid" is the last file the script makes before it waits, so once it exists "args" is
        // complete too.
        return vd_test::wait_until([&] { return fs::exists(tmp / "pid"); });
    }

    // "go" is written last because the script reads the other two files as soon as it appears;
    // written earlier, it could let the script read a missing or half-written answer.
    void answer(const std::string& out, int status) {
        vd_test::write_file(tmp / "answer", out);
        vd_test::write_file(tmp / "status", std::to_string(status));
        vd_test::write_file(tmp / "go", "");
    }
};

using Answer = std::optional<Result<std::optional<fs::path>>>;

// An answer has three layers: an empty outer optional means nothing yet, an error in the Result
// means the dialog failed, and an empty inner optional means the user cancelled. On a timeout this
// records a failure but still returns, with the outer layer empty, so callers must check that
// before looking further in.
Answer wait_answer(platform::FolderDialog& dialog) {
    Answer answer;
    // The polled value is kept inside the condition because a dialog hands out its answer once;
    // polling again after the wait would find nothing.
    if (!vd_test::wait_until([&] { return (answer = dialog.poll()).has_value(); })) {
        ADD_FAILURE() << "the dialog never answered";
    }
    return answer;
}

TEST(FolderDialog, AnswersWithoutBlockingTheFrame) {
    struct Case {
        const char* out;
        int status;
        std::optional<fs::path> folder;  // when it answers with a folder or a cancel
        const char* error;               // when it fails
    };
    // Status 1 with no output is a cancel, while status 0 with no output is an error, as is status
    // 5. Only the line end is taken off the output: "Videos \n" keeps its blank, and "$(rm -rf ~)"
    // comes back as plain text, not run by a shell.
    const Case cases[] = {
        {"/home/me/My Videos\n", 0, "/home/me/My Videos", nullptr},
        {"/home/me/$(rm -rf ~)\n", 0, "/home/me/$(rm -rf ~)", nullptr},
        {"/home/me/Videos \n", 0, "/home/me/Videos ", nullptr},
        {"", 1, std::nullopt, nullptr},
        {"", 5, std::nullopt, "folder dialog ended with status 5"},
        {"", 0, std::nullopt, "folder dialog gave no folder"},
    };
    for (const auto& c : cases) {
        StandIn zenity;
        fs::create_directory(zenity.tmp / "start dir");
        // Over our window: zenity takes its X11 id in decimal.
        auto dialog = platform::FolderDialog::open("Save recordings to", zenity.tmp / "start dir", 0x2a00004);
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        ASSERT_TRUE(zenity.started());
        // Open: every poll comes back at once with nothing.
        for (int frame = 0; frame < 10; ++frame) {
            // The script cannot finish before "go" exists, so a poll that waited for it would hang
            // here; the one second is only a generous bound for a slow machine.
            const auto before = std::chrono::steady_clock::now();
            EXPECT_FALSE(dialog->poll());
            EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        }
        // The script prints one argument per line, so this also shows that the blanks in the title
        // and in "start dir" split nothing. The start folder gets a closing slash, and 0x2a00004
        // is 44040196 in decimal.
        EXPECT_EQ(vd_test::read_file(zenity.tmp / "args"),
                  "--file-selection\n--directory\n--title=Save recordings to\n--filename=" +
                      (zenity.tmp / "start dir").string() + "/\n--attach=44040196\n");
        zenity.answer(c.out, c.status);
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer);
        if (c.error) {
            ASSERT_FALSE(*answer) << c.out;
            EXPECT_EQ(answer->error().message(), c.error);
        } else {
            ASSERT_TRUE(*answer) << answer->error().to_string();
            // This covers the cancel as well: for status 1 both sides are empty optionals.
            EXPECT_EQ(**answer, c.folder);
        }
        EXPECT_FALSE(dialog->poll());  // answered once
    }
}

TEST(FolderDialog, ClosingItEndsTheChild) {
    StandIn zenity;
    // Declared outside the block so that the id outlives the dialog, whose destruction at the
    // closing brace is what is tested.
    int pid = 0;
    {
        auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(zenity.started());
        pid = std::stoi(vd_test::read_file(zenity.tmp / "pid"));
        EXPECT_TRUE(sys::process_exists(pid));
        EXPECT_EQ(vd_test::read_file(zenity.tmp / "args"), "--file-selection\n--directory\n--title=Save recordings to\n");
    }
    // The script was never given "go" and would loop on, so only the dialog's destructor can have
    // ended it. There is no wait here: the process must be gone by the time the destructor
    // returns.
    EXPECT_FALSE(sys::process_exists(pid));
}

// Without a portal and with neither program the failure says so, by a kind
// the settings window tells apart from a dialog that failed.
TEST(FolderDialog, WithoutAnyDialogOpeningSaysSo) {
    vd_test::TempDir tmp;
    // PATH is replaced, not extended, and the directory is empty, so programs installed on the
    // machine cannot be found.
    vd_test::ScopedEnv path("PATH", tmp.path().string());
    vd_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    for (bool folder : {true, false}) {
        auto dialog = folder ? platform::FolderDialog::open("Save recordings to", std::nullopt)
                             : platform::FolderDialog::open_file("Choose a model", "GGUF model", {"gguf"});
        ASSERT_FALSE(dialog);
        EXPECT_EQ(dialog.error().kind(), platform::kNoChooser);
        // Only the two ends of the message are compared, because the reason between them comes
        // from the failed portal attempt.
        EXPECT_TRUE(dialog.error().message().starts_with("no folder dialog on this desktop (no desktop portal: "))
            << dialog.error().message();
        EXPECT_TRUE(dialog.error().message().ends_with("; zenity is not installed; kdialog is not installed)"))
            << dialog.error().message();
    }
}

// KDE's own program comes first on KDE, zenity first elsewhere; the other
// is the next try. Their arguments put the title and the start folder where
// each program takes them.
TEST(FolderDialog, TheDesktopsOwnProgramFirst) {
    // The desktop name is matched as a whole entry of a colon-separated list: "ubuntu:KDE" counts
    // as KDE, "KDEX" does not.
    EXPECT_EQ(platform::dialog_programs("KDE"), (std::vector<std::string>{"kdialog", "zenity"}));
    EXPECT_EQ(platform::dialog_programs("ubuntu:KDE"), (std::vector<std::string>{"kdialog", "zenity"}));
    EXPECT_EQ(platform::dialog_programs("GNOME"), (std::vector<std::string>{"zenity", "kdialog"}));
    EXPECT_EQ(platform::dialog_programs("KDEX"), (std::vector<std::string>{"zenity", "kdialog"}));
    EXPECT_EQ(platform::dialog_programs(""), (std::vector<std::string>{"zenity", "kdialog"}));

    struct Case {
        bool folder;
        bool start;
        std::optional<uint32_t> parent;
        const char* args;  // "START" stands for the start folder
    };
    // In the file case a "." fills the start folder's place, because kdialog takes its arguments
    // by position and the filter has to come second. The endings {"gguf", "bin"} become "*.gguf
    // *.bin", followed by the label after a bar.
    const Case cases[] = {
        {true, true, std::nullopt, "--title\nSave recordings to\n--getexistingdirectory\nSTART\n"},
        {true, true, 0x2a00004, "--attach\n44040196\n--title\nSave recordings to\n--getexistingdirectory\nSTART\n"},
        {true, false, std::nullopt, "--title\nSave recordings to\n--getexistingdirectory\n"},
        {false, false, std::nullopt, "--title\nChoose a model\n--getopenfilename\n.\n*.gguf *.bin|GGUF model\n"},
    };
    for (const auto& c : cases) {
        // Only kdialog is there: on KDE it is asked at once, elsewhere after
        // zenity was not found.
        for (const char* desktop : {"KDE", "GNOME"}) {
            StandIn kdialog("kdialog");
            vd_test::ScopedEnv path("PATH", kdialog.tmp.path().string());
            vd_test::ScopedEnv current("XDG_CURRENT_DESKTOP", desktop);
            fs::create_directory(kdialog.tmp / "start");
            auto dialog = c.folder ? platform::FolderDialog::open("Save recordings to",
                                                                  c.start ? std::optional(kdialog.tmp / "start")
                                                                          : std::nullopt,
                                                                  c.parent)
                                   : platform::FolderDialog::open_file("Choose a model", "GGUF model", {"gguf", "bin"});
            ASSERT_TRUE(dialog) << dialog.error().to_string();
            ASSERT_TRUE(kdialog.started());
            std::string expected = c.args;
            // The temporary path is known only at run time, so it is filled in here; 5 is the
            // length of "START". Cases without a start folder pass through unchanged.
            if (auto at = expected.find("START"); at != std::string::npos)
                expected.replace(at, 5, (kdialog.tmp / "start").string());
            EXPECT_EQ(vd_test::read_file(kdialog.tmp / "args"), expected) << desktop;
            kdialog.answer("/home/me/Videos\n", 0);
            auto answer = wait_answer(*dialog);
            ASSERT_TRUE(answer && *answer);
            EXPECT_EQ(**answer, fs::path("/home/me/Videos"));
        }
    }
}

// A typed folder is held to what a dialog gives: the absolute path of a
// folder that is there.
TEST(FolderDialog, TypedFolderIsAnExistingAbsoluteFolder) {
    vd_test::TempDir tmp;
    fs::create_directories(tmp / "home" / "My Videos");
    vd_test::write_file(tmp / "home" / "notes.txt", "");
    const fs::path home = tmp / "home";
    struct Case {
        std::string typed;
        std::optional<fs::path> folder;
        std::string refusal;
    };
    // Blanks and line ends around the typed text, a closing slash and ".." steps all drop out of
    // the result, and a leading "~" becomes the given home. Text of blanks alone is refused like
    // empty text.
    const Case cases[] = {
        {(home / "My Videos").string(), home / "My Videos", ""},
        {"  " + (home / "My Videos").string() + "/ \n", home / "My Videos", ""},
        {(home / "My Videos" / ".." / "My Videos").string(), home / "My Videos", ""},
        {"~/My Videos", home / "My Videos", ""},
        {"~", home, ""},
        {"", std::nullopt, "Type the path of a folder."},
        {"   ", std::nullopt, "Type the path of a folder."},
        {"Videos", std::nullopt, "Type the whole path, starting with / (not Videos)."},
        {(home / "Gone").string(), std::nullopt, "There is no folder " + (home / "Gone").string() + "."},
        {(home / "notes.txt").string(), std::nullopt, (home / "notes.txt").string() + " is not a folder."},
    };
    // An ASSERT that fails returns from this lambda only, so the loops below still go on to the
    // remaining cases.
    auto expect = [](const Result<fs::path>& got, const Case& c) {
        if (c.folder) {
            ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
            EXPECT_EQ(*got, *c.folder) << c.typed;
        } else {
            ASSERT_FALSE(got) << c.typed;
            EXPECT_EQ(got.error().message(), c.refusal);
        }
    };
    for (const auto& c : cases) expect(platform::typed_folder(c.typed, home), c);
    // With no home to put in its place, "~" cannot lead to an absolute path, so the text is
    // refused.
    EXPECT_FALSE(platform::typed_folder("~/My Videos", ""));

    // A chosen folder is held to the same check but kept as named: blanks
    // at its ends belong to its name.
    fs::create_directories(home / " Videos ");
    // "My Videos " with a closing blank is the telling case: if the blank were trimmed, the
    // existing "My Videos" would be found and wrongly accepted.
    const Case chosen[] = {
        {(home / " Videos ").string(), home / " Videos ", ""},
        {(home / "My Videos").string(), home / "My Videos", ""},
        {(home / "My Videos ").string(), std::nullopt, "There is no folder " + (home / "My Videos ").string() + "."},
        {"Videos", std::nullopt, "The folder chooser gave Videos, which is not a whole path."},
        {(home / "notes.txt").string(), std::nullopt, (home / "notes.txt").string() + " is not a folder."},
    };
    for (const auto& c : chosen) expect(platform::chosen_folder(c.typed), c);
}

TEST(FolderDialog, StartsInTheFolderOrItsParent) {
    vd_test::TempDir tmp;
    fs::create_directories(tmp / "Videos" / "Recordings");
    vd_test::write_file(tmp / "file", "");
    struct Case {
        fs::path current;
        std::optional<fs::path> start;
    };
    // The search goes up one level at most: "Videos/Gone" falls back to "Videos", but "Gone/Gone"
    // gives nothing although the directory above both exists. The parent must be a folder too, so
    // "file/x" gives nothing.
    const Case cases[] = {
        {tmp / "Videos" / "Recordings", tmp / "Videos" / "Recordings"},
        {tmp / "Videos" / "Gone", tmp / "Videos"},
        {tmp / "Gone" / "Gone", std::nullopt},
        {tmp / "file" / "x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::dialog_start_folder(c.current), c.start) << c.current;
}

}  // namespace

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

// A stand-in zenity first on PATH: it notes its arguments and process id,
// then answers what the test leaves in "answer" and "status" once "go" exists.
struct StandIn {
    vd_test::TempDir tmp;
    vd_test::ScopedEnv path{"PATH", tmp.path().string() + ":" + std::getenv("PATH")};

    StandIn() {
        vd_test::write_file(tmp / "zenity",
                            "#!/bin/sh\n"
                            "dir=$(dirname \"$0\")\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
                            "echo $$ > \"$dir/pid.tmp\"; mv \"$dir/pid.tmp\" \"$dir/pid\"\n"
                            "while [ ! -e \"$dir/go\" ]; do sleep 0.01; done\n"
                            "cat \"$dir/answer\"\n"
                            "exit \"$(cat \"$dir/status\")\"\n");
        fs::permissions(tmp / "zenity", fs::perms::owner_all);
    }

    // The stand-in has started and noted its arguments.
    bool started() const {
        return vd_test::wait_until([&] { return fs::exists(tmp / "pid"); });
    }

    void answer(const std::string& out, int status) {
        vd_test::write_file(tmp / "answer", out);
        vd_test::write_file(tmp / "status", std::to_string(status));
        vd_test::write_file(tmp / "go", "");
    }
};

using Answer = std::optional<Result<std::optional<fs::path>>>;

Answer wait_answer(platform::FolderDialog& dialog) {
    Answer answer;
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
    const Case cases[] = {
        {"/home/me/My Videos\n", 0, "/home/me/My Videos", nullptr},
        {"/home/me/$(rm -rf ~)\n", 0, "/home/me/$(rm -rf ~)", nullptr},
        {"", 1, std::nullopt, nullptr},
        {"", 5, std::nullopt, "folder dialog ended with status 5"},
        {"", 0, std::nullopt, "folder dialog gave no folder"},
    };
    for (const auto& c : cases) {
        StandIn zenity;
        fs::create_directory(zenity.tmp / "start dir");
        auto dialog = platform::FolderDialog::open("Save recordings to", zenity.tmp / "start dir");
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        ASSERT_TRUE(zenity.started());
        // Open: every poll comes back at once with nothing.
        for (int frame = 0; frame < 10; ++frame) {
            const auto before = std::chrono::steady_clock::now();
            EXPECT_FALSE(dialog->poll());
            EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        }
        EXPECT_EQ(vd_test::read_file(zenity.tmp / "args"),
                  "--file-selection\n--directory\n--title=Save recordings to\n--filename=" +
                      (zenity.tmp / "start dir").string() + "/\n");
        zenity.answer(c.out, c.status);
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer);
        if (c.error) {
            ASSERT_FALSE(*answer) << c.out;
            EXPECT_EQ(answer->error().message(), c.error);
        } else {
            ASSERT_TRUE(*answer) << answer->error().to_string();
            EXPECT_EQ(**answer, c.folder);
        }
        EXPECT_FALSE(dialog->poll());  // answered once
    }
}

TEST(FolderDialog, ClosingItEndsTheChild) {
    StandIn zenity;
    int pid = 0;
    {
        auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(zenity.started());
        pid = std::stoi(vd_test::read_file(zenity.tmp / "pid"));
        EXPECT_TRUE(sys::process_exists(pid));
        EXPECT_EQ(vd_test::read_file(zenity.tmp / "args"), "--file-selection\n--directory\n--title=Save recordings to\n");
    }
    EXPECT_FALSE(sys::process_exists(pid));
}

TEST(FolderDialog, WithoutZenityOpeningFails) {
    vd_test::TempDir tmp;
    vd_test::ScopedEnv path("PATH", tmp.path().string());
    auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
    ASSERT_FALSE(dialog);
    EXPECT_EQ(dialog.error().message(), "open the folder dialog");
}

TEST(FolderDialog, StartsInTheFolderOrItsParent) {
    vd_test::TempDir tmp;
    fs::create_directories(tmp / "Videos" / "Recordings");
    vd_test::write_file(tmp / "file", "");
    struct Case {
        fs::path current;
        std::optional<fs::path> start;
    };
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

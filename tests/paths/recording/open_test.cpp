/*
 * Checks what reaches the desktop opener when a path or a link is opened, and what is refused
 * before that. The fixture puts a script in place of xdg-open, which logs its arguments, and the
 * tests read that log back through calls(). Openings finish in processes of their own, so calls()
 * polls until enough of them are logged. To show that something was not opened,
 * calls_then_marker() sends one more link that is accepted and looks at what arrived besides it.
 * Refusals are checked through the text on standard error, and the naming state on disk shows
 * whether a recording's name was touched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "naming/state.hpp"
#include "paths/recording/recording_paths.hpp"
#include "recordings/bundle.hpp"
#include "recordings/layout.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::paths {
namespace {

using vd_test::ScopedEnv;
using vd_test::TempDir;

// Puts a stand-in `xdg-open` first on PATH. Each run writes its arguments,
// one per line, into a file of its own in the log folder.
class Opener : public ::testing::Test {
protected:
    // The script collects its arguments in a hidden ".call-" file and renames it at the end.
    // calls() looks only at names starting with "call-", so it does not see a half-written list.
    // The shell's process id in the name keeps runs apart.
    Opener() {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "log");
        fs::path script = dir_ / "bin" / "xdg-open";
        vd_test::write_file(script,
                            "#!/bin/sh\n"
                            "tmp=\"$VD_OPEN_LOG/.call-$$\"\n"
                            ": > \"$tmp\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$tmp\"; done\n"
                            "mv \"$tmp\" \"$VD_OPEN_LOG/call-$$\"\n");
        fs::permissions(script, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        // The old PATH stays behind the new folder because the script itself needs mv from it.
        path_.emplace("PATH", (dir_ / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
        log_.emplace("VD_OPEN_LOG", (dir_ / "log").string());
    }

    // The argument lists of the opener's runs, once `count` of them finished.
    std::vector<std::vector<std::string>> calls(size_t count) {
        std::vector<std::vector<std::string>> out;
        // After the deadline the caller gets whatever is there, so a missing call fails a size
        // check instead of hanging the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Each pass reads the whole log folder again, so calls kept from the last pass would
            // count twice.
            out.clear();
            for (const auto& e : fs::directory_iterator(dir_ / "log")) {
                if (!e.path().filename().string().starts_with("call-")) continue;
                std::vector<std::string> args;
                std::istringstream in(vd_test::read_file(e.path()));
                for (std::string line; std::getline(in, line);) args.push_back(line);
                out.push_back(args);
            }
            if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // What was opened, after a link that is opened for sure went through
    // last; the marker itself is left out.
    std::vector<std::vector<std::string>> calls_then_marker(size_t before) {
        open_url("https://marker.invalid/");
        // With before = 2 this waits for three calls and drops the marker, which leaves two. An
        // unwanted opening in the log stays in the list and makes it too long.
        auto all = calls(before + 1);
        std::erase(all, std::vector<std::string>{"https://marker.invalid/"});
        return all;
    }

    // Makes a real bundle and stores a naming state whose id is the one in the bundle's index.
    // With pending_rename the state also holds a journal from the present name to a new one, as if
    // a rename had been cut short. The checks are EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    fs::path bundle_with_state(const char* status, bool pending_rename) {
        auto video = next_file(dir_ / "lib");
        EXPECT_TRUE(video) << video.error();
        auto index = recordings::layout::read_index(video->parent_path());
        naming::state::State s;
        s.id = index->id;
        s.original = video->parent_path().filename().string();
        s.date = "2025-03-04_09-05-07";
        s.status = status;
        s.model = "m";
        if (pending_rename) s.journal = naming::state::Journal{s.original, "2025-03-04_09-05-07 \u2014 New"};
        EXPECT_TRUE(naming::state::save(*video, s));
        return *video;
    }

    // Declared before the variables that point into it, so those are destroyed first and the
    // folder last.
    TempDir dir_;
    std::optional<ScopedEnv> path_, log_;
};

TEST_F(Opener, OpensABundleAsItsFolderAndMarksItsNameManual) {
    fs::path video = bundle_with_state("pending", false);
    fs::path bundle = video.parent_path();
    open_path(bundle);
    auto seen = calls(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::vector<std::string>{bundle.string()});
    // Opening changed the stored status from "pending" to "manual".
    EXPECT_EQ(naming::state::load(video)->status, "manual");

    // A bundle without a journal and a folder that is no bundle open as they are.
    auto plain = next_file(dir_ / "lib");
    fs::create_directories(dir_ / "Misc");
    open_path(plain->parent_path());
    open_path(dir_ / "Misc");
    // The log is not emptied between steps: one call from above and two from here make three.
    EXPECT_EQ(calls(3).size(), 3u);
    // Opening a bundle that has no naming state must not create one.
    EXPECT_FALSE(fs::exists(*naming::state::file(*plain)));
}

TEST_F(Opener, APendingRenameOrABusyRecordingIsNotOpened) {
    fs::path pending = bundle_with_state("pending", true);
    testing::internal::CaptureStderr();
    open_path(pending.parent_path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "virodada: could not preserve recording name before opening: "
              "Finish recovering the recording name before opening or renaming it\n");

    fs::path busy = bundle_with_state("pending", false);
    // The outer check is for an error, the inner one for a lease that was not granted. The shared
    // lease stays held while open_path runs and makes the recording busy.
    auto held = recordings::lease(busy, false);
    ASSERT_TRUE(held && *held);
    testing::internal::CaptureStderr();
    open_path(busy);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("virodada: could not preserve recording name before opening: ") +
                       std::string(recordings::kBusyMessage) + "\n");
    EXPECT_TRUE(calls_then_marker(0).empty());
    // The refusal comes before the status is changed, so a later attempt finds the state as it
    // was.
    EXPECT_EQ(naming::state::load(busy)->status, "pending");
}

// Without the opener nothing opens, and the failure names what to install.
TEST_F(Opener, AMissingOpenerIsNamedWithItsPackage) {
    // PATH is replaced as a whole here, so neither the script nor an opener of the system can be
    // found.
    ScopedEnv bare("PATH", (dir_ / "empty").string());
    for (const fs::path& p : {dir_ / "Misc", dir_ / "video.mp4"}) {
        auto opened = open_path(p);
        ASSERT_FALSE(opened) << p;
        EXPECT_EQ(opened.error().to_string(false), "xdg-open is not installed (package xdg-utils)");
    }
}

TEST_F(Opener, ArgumentsAreNeverTakenForOptions) {
    open_path("-n");
    open_path("--help");
    // An absolute path starts with a slash and passes unchanged, even with a folder called "-dash"
    // in it. Only the relative names above get "./" put before them.
    open_path(dir_ / "-dash" / "file.mp4");
    auto seen = calls(3);
    // The openers run as separate processes and may finish in any order, so the lists are compared
    // as sets.
    std::set<std::vector<std::string>> got(seen.begin(), seen.end());
    std::set<std::vector<std::string>> want = {{"./-n"}, {"./--help"}, {(dir_ / "-dash" / "file.mp4").string()}};
    EXPECT_EQ(got, want);
}

TEST_F(Opener, OnlyWebLinksAreOpened) {
    // The space must arrive inside a single argument and unescaped. The scheme is matched without
    // regard to case, but the link is passed on as written.
    open_url("https://example.com/a b?c=d&e");
    open_url("HTTP://example.com/");
    auto seen = calls(2);
    std::set<std::vector<std::string>> got(seen.begin(), seen.end());
    std::set<std::vector<std::string>> want = {{"https://example.com/a b?c=d&e"}, {"HTTP://example.com/"}};
    EXPECT_EQ(got, want);

    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "-a", "", "example.com", "ht tp://x",
                             "https", "/usr/share/doc"}) {
        SCOPED_TRACE(link);
        testing::internal::CaptureStderr();
        open_url(link);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt::format("virodada: refusing to open link: {}\n", link));
    }
    EXPECT_EQ(calls_then_marker(2).size(), 2u);
}

}  // namespace
}  // namespace virodada::paths

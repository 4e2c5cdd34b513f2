/*
 * Checks how a recording gets a bundle folder of its own, working on real files in temporary
 * folders. A fixed instant goes into next_file_at, which names the folder after the local time,
 * adds a number while the name is taken, and writes an index beside the place where the video will
 * go. The fixture holds the TZ variable, so the expected names depend on it and not on the
 * machine. Further tests cover the limit on tries, the removal of a half-made bundle, several
 * processes asking at once, and what begin_take leaves behind when its result goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <sstream>

#include "paths/recording/recording_paths.hpp"
#include "recordings/layout.hpp"
#include "recordings/print_error.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::paths {
namespace {

using namespace std::chrono_literals;
using vd_test::ScopedEnv;
using vd_test::TempDir;

constexpr auto kMarch14 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 30min + 5s;
constexpr const char* kStem = "rec-20250314-093005";

// Local time is UTC for one test unless it says otherwise.
class NextFile : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so TZ is already UTC when tzset makes the C
    // library read it again.
    NextFile() { ::tzset(); }
    // The variable has to go before tzset runs. Left to the member's own destruction it would go
    // afterwards, and the C library would keep the test's zone.
    ~NextFile() override {
        tz_.reset();
        ::tzset();
    }
    void zone(const char* tz) {
        tz_.reset();
        tz_.emplace("TZ", tz);
        ::tzset();
    }
    // An optional, so that zone() and the destructor can end the setting early and in a chosen
    // order.
    std::optional<ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
    TempDir dir_;
};

// A set, because directory iteration has no fixed order and the result is compared as a whole.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST_F(NextFile, NamesTheBundleAfterTheLocalTimeAndCountsUp) {
    // Neither of the two nested folders exists yet, so the call has to make the parents as well.
    fs::path out = dir_ / "Videos" / "Recordings";
    auto first = next_file_at(out, kMarch14);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, out / kStem / "video.mp4");
    EXPECT_EQ(vd_test::file_mode(out / kStem), 0700u);
    auto index = recordings::layout::read_index(out / kStem);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->state, "recording");
    EXPECT_EQ(index->video, "video.mp4");
    EXPECT_FALSE(fs::exists(*first)) << "the video is the writer's to create";

    // The same instant gives the same stem, and the first folder now occupies it. Counting goes on
    // at 2, so there is no "-1".
    auto second = next_file_at(out, kMarch14);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, out / (std::string(kStem) + "-2") / "video.mp4");

    // POSIX zone strings count westward, so "CET-1" lies one hour east of UTC and 09:30:05 becomes
    // 10:30:05. That is a new stem, hence no number at the end.
    zone("CET-1");
    auto local = next_file_at(out, kMarch14);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->parent_path().filename(), "rec-20250314-103005");
}

TEST_F(NextFile, OlderLayoutNamesMakeACandidateTaken) {
    const std::string stem = kStem;
    const std::string names[] = {
        stem + ".mp4",          stem + ".transcript.jsonl",   stem + ".txt",
        stem + ".vtt",          stem + ".transcript-job.json", stem + ".presentation.json",
        stem + ".persona-input.json", stem + ".persona-clock.json", "." + stem + ".mp4.persona-renders",
    };
    // A new folder per name, so a "-2" can only come from the one file written there.
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        TempDir out;
        vd_test::write_file(out / name, "");
        auto r = next_file_at(out.path(), kMarch14);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->parent_path().filename(), stem + "-2");
    }
    {
        SCOPED_TRACE("a folder of the stem");
        TempDir out;
        fs::create_directory(out / stem);
        EXPECT_EQ(next_file_at(out.path(), kMarch14)->parent_path().filename(), stem + "-2");
        // An empty folder of that name is not adopted either: nothing may be written into it.
        EXPECT_TRUE(fs::is_empty(out / stem));
    }
    {
        SCOPED_TRACE("a dangling link counts");
        TempDir out;
        // A check that follows links would report this name as free, since the target does not
        // exist.
        fs::create_symlink(out / "nowhere", out / (stem + ".mp4"));
        EXPECT_EQ(next_file_at(out.path(), kMarch14)->parent_path().filename(), stem + "-2");
    }
}

TEST_F(NextFile, GivesUpAfter999AndCreatesNothing) {
    const char* suffixes[] = {".mp4", ".vtt", ".txt"};
    vd_test::write_file(dir_ / (std::string(kStem) + ".mp4"), "");
    // The bare stem counts as the first try and the numbers 2 to 999 as the other 998. The
    // suffixes rotate (2 gives .txt, 3 gives .mp4, 4 gives .vtt), so one kind of file alone does
    // not block all the names.
    for (unsigned n = 2; n <= kNameTries; ++n) {
        vd_test::write_file(dir_ / fmt::format("{}-{}{}", kStem, n, suffixes[n % 3]), "");
    }
    auto before = entries(dir_.path());
    auto r = next_file_at(dir_.path(), kMarch14);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              fmt::format("no free name for rec-20250314-093005 in {} after 999 tries", dir_.path().string()));
    EXPECT_EQ(entries(dir_.path()), before);
}

TEST_F(NextFile, AFailedIndexRemovesTheNewFolder) {
    // A clock before the epoch makes the index impossible to write.
    auto before_epoch = std::chrono::sys_days{std::chrono::year{1969} / 12 / 31} + 23h + 59min + 59s;
    // One second before the epoch still gives a valid folder name, so the failure comes only at
    // the index, when the folder has to be taken away again.
    auto r = next_file_at(dir_.path(), before_epoch);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "create recording folder: system clock is set before the Unix epoch");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(NextFile, ReportsFoldersThatCannotBeMadeOrInspected) {
    vd_test::write_file(dir_ / "file", "");
    // The error names the plain file that is in the way, not the folder below it that was asked
    // for.
    auto r = next_file_at(dir_ / "file" / "sub", kMarch14);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              "make the recordings folder: " + (dir_ / "file").string() + " is not a folder");

    // Three outcomes: free, taken, and undecided. A path below a plain file cannot be looked up,
    // and that must come back as an error instead of passing for a free name.
    EXPECT_EQ(path_taken(dir_ / "missing"), false);
    EXPECT_EQ(path_taken(dir_ / "file"), true);
    auto odd = path_taken(dir_ / "file" / "x");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "inspect " + (dir_ / "file" / "x").string());
}

TEST_F(NextFile, RacingProcessesGetDifferentBundles) {
    constexpr int kChildren = 4, kEach = 5;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        // A read on the pipe ends only when no write end is open any more, so a child that kept
        // its inherited copy would block itself and the others.
        if (pid == 0) {
            ::close(gate[1]);
            char x;
            (void)!::read(gate[0], &x, 1);  // all start when the gate closes
            std::string made;
            for (int i = 0; i < kEach; ++i) {
                auto r = next_file_at(dir_.path(), kMarch14);
                // A failed expectation in a child would not reach the parent's test result, so
                // failures travel as a line of text.
                made += r ? r->parent_path().filename().string() + "\n" : "error\n";
            }
            // Written before _exit, which runs no destructors and so leaves the shared temporary
            // folder to the parent.
            vd_test::write_file(dir_ / fmt::format(".result-{}", c), made);
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The set folds duplicates, so the 4 × 5 = 20 names at the end are reached only if no two
    // processes got the same bundle.
    std::set<std::string> names;
    for (int c = 0; c < kChildren; ++c) {
        std::istringstream in(vd_test::read_file(dir_ / fmt::format(".result-{}", c)));
        for (std::string line; std::getline(in, line);) {
            EXPECT_NE(line, "error");
            names.insert(line);
            auto index = recordings::layout::read_index(dir_ / line);
            EXPECT_TRUE(index && index->state == "recording") << line;
        }
    }
    EXPECT_EQ(names.size(), size_t{kChildren * kEach});
}

// An unsaved take with a video is marked failed; one that never got its
// video takes its new bundle with it, so failed starts do not fill the
// library with empty entries.
TEST_F(NextFile, BeginTakeLeavesAnUnsavedTakeFailedAndANeverStartedOneGone) {
    fs::path video;
    {
        auto take = begin_take(dir_.path());
        ASSERT_TRUE(take) << take.error();
        video = take->video;
        ASSERT_TRUE(take->lease);
        EXPECT_EQ(recordings::layout::read_index(video.parent_path())->state, "recording");
        // Asking for the exclusive lease must fail while the take is alive, which keeps a rename
        // from moving the folder under the writer.
        auto rename = recordings::lease(video, true);
        ASSERT_FALSE(rename) << "the take holds its shared lease";
        // This file decides the outcome: with it the bundle stays and is marked failed when the
        // scope ends, without it, as in the second block, the folder goes.
        vd_test::write_file(video, "part of a take");
    }
    EXPECT_EQ(recordings::layout::read_index(video.parent_path())->state, "failed");

    {
        auto take = begin_take(dir_.path());
        ASSERT_TRUE(take) << take.error();
        video = take->video;
    }
    EXPECT_FALSE(fs::exists(video.parent_path())) << video;
}

}  // namespace
}  // namespace virodada::paths

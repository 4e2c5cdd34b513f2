/*
 * Exercises atomic replacement, publishing without replacing, exclusive renames, removal and
 * free-space queries on real temporary folders. Writes go through a hidden sibling whose name
 * carries the writer's process id, so many tests finish by listing the dot-names in the folder to
 * see that no temporary stayed behind. Two tests work through a FUSE mount and compare with the
 * folder beneath it. One forks writers and kills them, then checks both the target and the
 * leftovers.
 */
#include "base/fsio/fsio.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/sys/child.hpp"
#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace virodada::transcript::fsio {
namespace {

using vd_test::TempDir;
using vd_test::read_file;
using vd_test::write_file;

// Gives the dot-names in whatever order the folder yields them. Temporaries are named that way, so
// an empty result after a write means that none was left.
std::vector<std::string> hidden_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (n.starts_with(".")) out.push_back(n);
    }
    return out;
}

TEST(TempPath, NamesAHiddenSiblingWithPidAndCounter) {
    auto a = temp_path("/a/b/config.toml");
    auto b = temp_path("/a/b/config.toml");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), "/a/b");
    auto name = a->filename().string();
    std::string prefix = fmt::format(".config.toml.tmp-{}-", getpid());
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    auto n1 = std::stoull(name.substr(prefix.size()));
    auto n2 = std::stoull(b->filename().string().substr(prefix.size()));
    // The counter grows by one with each name made in this process, so two writes to the same
    // target do not meet on one temporary.
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_EQ(temp_owner_pid(name), static_cast<uint32_t>(getpid()));
}

// A target whose name is near the longest a folder allows still gets a
// temporary the folder allows, and is written through it.
TEST(TempPath, ALongTargetNameKeepsTheTemporaryWithinTheLimit) {
    TempDir dir;
    // A 200-byte name still leaves room for the dot, ".tmp-", pid and counter below NAME_MAX,
    // which is 255 on Linux. A name of NAME_MAX bytes is a valid target but has no room for any
    // addition, so the temporary has to carry a shortened form of it.
    for (size_t bytes : {size_t(200), size_t(NAME_MAX)}) {
        SCOPED_TRACE(bytes);
        const fs::path target = dir.path() / std::string(bytes, 'n');
        auto temp = temp_path(target);
        ASSERT_TRUE(temp);
        EXPECT_LE(temp->filename().native().size(), size_t(NAME_MAX));
        // Shortening must take bytes from the target's part of the name and not from the end, or
        // the writer's pid could no longer be read back.
        EXPECT_EQ(temp_owner_pid(temp->filename().native()), static_cast<uint32_t>(getpid()));
        ASSERT_TRUE(write_new_atomic(target, "bytes"));
        EXPECT_EQ(read_file(target), "bytes");
    }
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

TEST(TempPath, RefusesRootAndDotDot) {
    auto root = temp_path("/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "no parent directory for /");
    auto dots = temp_path("/a/..");
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().message(), "no file name in /a/..");
}

// The pid comes from the last ".tmp-" marker, so ".x.tmp-1.tmp-99-2" gives 99, and the counter
// after it must be a complete number. 4294967295 is the largest uint32_t and is accepted, while
// 4294967296 overflows and gives nothing. One leading plus sign is taken, a minus sign is not.
TEST(TempOwnerPid, ParsesTheWriterPid) {
    struct Case {
        const char* name;
        std::optional<uint32_t> pid;
    } cases[] = {
        {".video.mp4.tmp-4242-7", 4242},
        {".x.tmp-+42-3", 42},
        {".x.tmp-1.tmp-99-2", 99},
        {".x.tmp-42-", std::nullopt},
        {".x.tmp-42-1a", std::nullopt},
        {".x.tmp-abc-1", std::nullopt},
        {".x.tmp-4294967296-1", std::nullopt},
        {".x.tmp-4294967295-1", 4294967295u},
        {".x.tmp--1-1", std::nullopt},
        {".x.tmp-+-1", std::nullopt},
        {".x.tmp--2", std::nullopt},
        {"plain.txt", std::nullopt},
        {".x.tmp-12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_owner_pid(c.name), c.pid) << c.name;
}

TEST(WriteAtomic, CreatesFoldersReplacesAndTightensMode) {
    TempDir dir;
    // Neither "x" nor "y" exists yet, so the first write has to create both levels.
    auto target = dir / "x" / "y" / "config.toml";
    ASSERT_TRUE(write_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(vd_test::file_mode(target), 0600u);

    // Loosens the mode so that the next write has something to tighten. The replacement must come
    // out as 0600 again instead of inheriting 0644 from the file it replaces.
    fs::permissions(target, fs::perms(0644));
    std::string big(100000, 'z');  // larger than the writer's buffer
    ASSERT_TRUE(write_atomic(target, big));
    EXPECT_EQ(read_file(target), big);
    EXPECT_EQ(vd_test::file_mode(target), 0600u);
    EXPECT_TRUE(hidden_names(target.parent_path()).empty());
}

TEST(WriteAtomic, FillErrorLeavesTargetAndNoTemporary) {
    TempDir dir;
    auto target = dir / "f.json";
    write_file(target, "old");
    // Fails after some bytes were handed over, so a temporary is already in play. The callback's
    // error must come back with no context added, and the target must keep its old content.
    auto r = write_atomic_with(target, [](BufWriter& w) -> Result<void> {
        TRY(w.write("partial"));
        return fail("cancelled by caller");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "cancelled by caller");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

TEST(WriteAtomic, FolderInTheWayIsReported) {
    TempDir dir;
    write_file(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so the failure comes from making
    // folders and not from writing.
    auto r = write_atomic(dir / "file" / "sub" / "t", "y");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("mkdir ")) << r.error().message();

    fs::create_directory(dir / "target-is-dir");
    // Here the temporary can be written in full and only the last step, renaming it onto a folder,
    // fails. This covers removal of the temporary after a failed rename.
    auto r2 = write_atomic(dir / "target-is-dir", "y");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message().starts_with("rename ")) << r2.error().message();
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

TEST(WriteNewAtomic, NeverReplacesAndCreatesNoFolders) {
    TempDir dir;
    auto target = dir / "index.json";
    ASSERT_TRUE(write_new_atomic(target, "one"));
    auto again = write_new_atomic(target, "two");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "publish " + target.string());
    EXPECT_TRUE(again.error().is_already_exists());
    EXPECT_EQ(read_file(target), "one");
    EXPECT_TRUE(hidden_names(dir.path()).empty());

    // In contrast to write_atomic, which makes its folders, a parent that does not exist is an
    // error here.
    auto missing = write_new_atomic(dir / "nope" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().chain().size(), 1u);  // the bare I/O error
}

TEST(WriteNewAtomic, ExactlyOneOfManyRacersWins) {
    TempDir dir;
    auto target = dir / "claim";
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // Each thread offers different content for the same name. Checking for the target and claiming
    // it must be a single step, since with a separate check two threads could both find the name
    // free. The seven losers must also remove their own temporaries.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (write_new_atomic(target, std::to_string(i))) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(hidden_names(dir.path()).empty());
}

TEST(RenameNew, MovesFoldersWithoutReplacing) {
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");  // an empty folder: plain rename would replace it
    auto r = rename_new(dir / "a", dir / "b");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_already_exists());
    EXPECT_TRUE(fs::exists(dir / "a"));
    // The same source moves once the name is free, which also shows that the refused attempt left
    // it usable.
    ASSERT_TRUE(rename_new(dir / "a", dir / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "c"));
    // The explicit length keeps the NUL inside the string. A system call would stop reading there
    // and act on "x", a different path, so the rename has to be refused.
    auto nul = rename_new(std::string("x\0y", 3), dir / "d");
    EXPECT_FALSE(nul);
}

// A FUSE file system that refuses the exclusive rename's flag (bindfs, as
// sshfs) still gets new files published, and still never replaced.
TEST(WriteNewAtomic, OnAFileSystemWithoutTheExclusiveRename) {
    TempDir under, view;
    // Calls go through `view`, the mount, and results are read back from `under`, the real folder.
    // Being declared last, the mount is destroyed before both folders.
    vd_test::FuseView mounted(under.path(), view.path());
    if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
    const fs::path target = view.path() / "recording.json";
    ASSERT_TRUE(write_new_atomic(target, "one")) << "published through the mount";
    auto again = write_new_atomic(target, "two");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), EEXIST) << again.error().to_string();
    EXPECT_EQ(read_file(under.path() / "recording.json"), "one");
    // FUSE keeps a name removed while open as ".fuse_hidden…" until its
    // release, which the kernel sends after the close.
    EXPECT_TRUE(vd_test::wait_until([&] { return hidden_names(under.path()).empty(); })) << "no temporary is left";
    // Folders: never onto an empty one or a full one, and to a free name.
    fs::create_directories(under.path() / "a");
    fs::create_directories(under.path() / "empty");
    fs::create_directories(under.path() / "full");
    write_file(under.path() / "a" / "take.mp4", "a");
    write_file(under.path() / "full" / "x", "x");
    // Both refusals matter: a plain rename would fail on the full folder by itself but would
    // replace the empty one.
    EXPECT_FALSE(rename_new(view.path() / "a", view.path() / "empty"));
    EXPECT_FALSE(rename_new(view.path() / "a", view.path() / "full"));
    EXPECT_EQ(read_file(under.path() / "a" / "take.mp4"), "a");
    EXPECT_TRUE(fs::is_empty(under.path() / "empty"));
    ASSERT_TRUE(rename_new(view.path() / "a", view.path() / "b"));
    EXPECT_EQ(read_file(under.path() / "b" / "take.mp4"), "a");
    EXPECT_FALSE(fs::exists(under.path() / "a"));
}

// On such a file system a file is moved as a second name and the removal
// of the first: when the first cannot go (a folder marked append-only takes
// new names but gives none up), the move is a failure that changed nothing.
TEST(RenameNew, AMoveWhoseOldNameCannotGoFailsAndLeavesTheFileWhereItWas) {
    TempDir under, view;
    fs::create_directories(under.path() / "from");
    fs::create_directories(under.path() / "to");
    write_file(under.path() / "from" / "take.mp4", "a take");
    // Standard error joins the output so that chattr's own complaint can appear in the skip
    // message below.
    auto marked = sys::run_to_completion({"chattr", "+a", (under.path() / "from").string()},
                                         {.err = sys::Stdio::as_stdout()});
    // Setting the attribute takes privilege and a file system that supports it, so a refusal skips
    // the test instead of failing it.
    if (!marked || !marked->status.success()) {
        GTEST_SKIP() << "cannot mark a folder append-only here: " << (marked ? marked->out : marked.error().to_string());
    }
    // Clears the mark on every return from the test, skips and failed assertions included. While
    // it is set nothing in the folder can be deleted, so the temporary folder could not be
    // removed. Locals are destroyed in reverse order, which puts this before `under`.
    struct Unmark {
        fs::path folder;
        ~Unmark() { (void)sys::run_to_completion({"chattr", "-a", folder.string()}); }
    } unmark{under.path() / "from"};
    vd_test::FuseView mounted(under.path(), view.path());
    if (mounted.failure()) GTEST_SKIP() << *mounted.failure();

    auto moved = rename_new(view.path() / "from" / "take.mp4", view.path() / "to" / "take.mp4");
    ASSERT_FALSE(moved) << "a move that left the old name was reported as done";
    EXPECT_EQ(moved.error().os_code(), EPERM) << moved.error().to_string();
    EXPECT_NE(moved.error().to_string().find("remove the old name"), std::string::npos) << moved.error().to_string();
    EXPECT_EQ(read_file(under.path() / "from" / "take.mp4"), "a take");
    // The new name already existed when the old one refused to go, so the failed move must have
    // taken it back.
    EXPECT_FALSE(fs::exists(under.path() / "to" / "take.mp4")) << "the new name was left beside the old one";
}

TEST(RemoveIfExists, MissingIsFineFolderIsNot) {
    TempDir dir;
    EXPECT_TRUE(remove_if_exists(dir / "missing"));
    write_file(dir / "f", "x");
    EXPECT_TRUE(remove_if_exists(dir / "f"));
    EXPECT_FALSE(fs::exists(dir / "f"));
    fs::create_directory(dir / "d");
    // The folder is empty, so it is refused for being a folder and not for its contents.
    auto r = remove_if_exists(dir / "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remove " + (dir / "d").string());
}

TEST(FreeSpace, ReportsBytesOrTheStatvfsFailure) {
    TempDir dir;
    auto r = free_space(dir.path());
    ASSERT_TRUE(r);
    EXPECT_GT(*r, 0u);
    auto missing = free_space(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "statvfs " + (dir / "missing").string());
    auto nul = free_space(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_TRUE(nul.error().message().starts_with("path with an interior NUL: "));
}

// A writer killed at any moment leaves the target either at its old or at its
// new content, never a mixture, and its leftovers name the dead writer.
TEST(WriteAtomicCrash, KilledWriterNeverLeavesAMixture) {
    TempDir dir;
    auto target = dir / "state.json";
    // Letters and lengths both differ, so a truncated file or a blend of two writes equals neither
    // value.
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    ASSERT_TRUE(write_atomic(target, a));
    std::set<uint32_t> dead;
    std::vector<std::string> leftovers;
    // Most of a write's time is spent with the temporary in place, so kills
    // soon leave some behind; on a busy machine it may take more rounds.
    for (int round = 0; round < 12 || (leftovers.empty() && round < 200); ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            (void)write_atomic(target, b);
            (void)!::write(ready[1], "w", 1);  // writing has begun: kill from here on
            // The child never leaves this loop except by SIGKILL. It therefore never returns into
            // the test runner and never runs the destructor of its copy of `dir`, which the parent
            // still uses.
            for (uint64_t i = 0;; ++i) (void)write_atomic(target, i % 2 ? a : b);
        }
        ::close(ready[1]);
        // Waits at most 20 s for the byte. The parent has closed its own write end, so a child
        // that dies early ends the pipe: poll returns, read gives 0 and `began` stays false.
        pollfd started{ready[0], POLLIN, 0};
        char byte = 0;
        bool began = ::poll(&started, 1, 20'000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // Spreads the kills over different moments of a write: round 0 waits 2 ms, round 11 waits
        // 35 ms, and round 12 starts again at 2 ms.
        if (began) std::this_thread::sleep_for(std::chrono::milliseconds(2 + (round % 12) * 3));
        // Kills and reaps before the assertion on `began`, so a failing round leaves no writer
        // running. Reaping first also means that nobody is still changing the folder when it is
        // read.
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(began) << "the writer never finished its first write";
        dead.insert(static_cast<uint32_t>(child));
        auto content = read_file(target);
        EXPECT_TRUE(content == a || content == b) << "size " << content.size();
        leftovers = hidden_names(dir.path());
    }
    // Each leftover must name a writer that died.
    ASSERT_FALSE(leftovers.empty()) << "no kill in 200 landed while a temporary was in place";
    for (const auto& name : leftovers) {
        auto pid = temp_owner_pid(name);
        ASSERT_TRUE(pid) << name;
        EXPECT_TRUE(dead.contains(*pid)) << name;
        EXPECT_TRUE(name.starts_with(".state.json.tmp-")) << name;
    }
}

}  // namespace
}  // namespace virodada::transcript::fsio

#include "base/sys/fd_path.hpp"

#include <fcntl.h>

#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/sys/sys.hpp"
#include "testing/fuse_view.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::sys {
namespace {

using vd_test::TempDir;

// A file open in a folder, then moved about: where its descriptor says it is.
TEST(PathOf, FollowsAnOpenFileThroughMovesAndSaysWhenItIsGone) {
    struct Case {
        const char* what;
        // Moves the file or its folder; the path it should be found at, or
        // empty when it has no name any more.
        std::function<fs::path(const fs::path& folder, const fs::path& file)> change;
    };
    const Case cases[] = {
        {"left where it was", [](auto&, auto& file) { return file; }},
        {"its folder renamed",
         [](auto& folder, auto& file) {
             fs::rename(folder, folder.string() + "-renamed");
             return fs::path(folder.string() + "-renamed") / file.filename();
         }},
        {"moved to another folder",
         [](auto& folder, auto& file) {
             fs::create_directories(folder.parent_path() / "elsewhere");
             fs::rename(file, folder.parent_path() / "elsewhere" / "moved.mp4");
             return folder.parent_path() / "elsewhere" / "moved.mp4";
         }},
        {"a name that ends as a removed file's",
         [](auto& folder, auto& file) {
             fs::rename(file, folder / "take.mp4 (deleted)");
             return folder / "take.mp4 (deleted)";
         }},
        {"removed", [](auto&, auto& file) { fs::remove(file); return fs::path(); }},
        {"removed, another file in its place",
         [](auto&, auto& file) {
             fs::remove(file);
             vd_test::write_file(file, "another");
             return fs::path();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path folder = tmp.path() / "bundle";
        fs::create_directories(folder);
        const fs::path file = folder / "take.mp4";
        vd_test::write_file(file, "take");
        auto fd = sys::open(file, O_PATH | O_CLOEXEC);
        ASSERT_TRUE(fd);
        const fs::path want = c.change(folder, file);
        auto found = path_now(fd->get(), file);
        if (want.empty()) {
            ASSERT_FALSE(found) << *found;
            EXPECT_EQ(found.error().kind(), kNoLongerNamed) << found.error().to_string();
            EXPECT_NE(found.error().message().find(file.string()), std::string::npos) << found.error().message();
            continue;
        }
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(want));
    }
}

Fd open_folder(const fs::path& folder) {
    auto fd = sys::open(folder, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd) << folder;
    return fd ? std::move(*fd) : Fd();
}

// A bundle's folder holding `video` at the video's name, and the private
// staging folder beside it with the finish's rewrite, as a finish has them
// before it puts the rewrite in place.
struct Staged {
    fs::path staging, folder;
    Staged(const fs::path& root, const std::string& video) : staging(root / ".staging"), folder(root / "bundle") {
        fs::create_directories(staging);
        fs::create_directories(folder);
        vd_test::write_file(staging / "take.mp4", "rewrite");
        vd_test::write_file(folder / "video.mp4", video);
    }
};

// The swap itself: exchanged only with the very file it was asked for; any
// other file that came out goes back where it was, byte for byte.
TEST(ExchangeIfSame, SwapsOnlyWithTheExpectedFileAndPutsAnotherBack) {
    TempDir tmp;
    const auto [staging, folder] = Staged(tmp.path(), "take");
    vd_test::write_file(tmp.path() / "other", "other");
    Fd from = open_folder(staging), to = open_folder(folder);
    struct stat take = *sys::lstat(folder / "video.mp4");
    struct stat other = *sys::lstat(tmp.path() / "other");

    // Asked for another file than the one at the name: nothing changes.
    auto refused = exchange_if_same(from.get(), "take.mp4", to.get(), "video.mp4", other);
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_FALSE(*refused);
    EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "rewrite");
    EXPECT_EQ(vd_test::read_file(folder / "video.mp4"), "take");

    auto swapped = exchange_if_same(from.get(), "take.mp4", to.get(), "video.mp4", take);
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    EXPECT_TRUE(*swapped);
    EXPECT_EQ(vd_test::read_file(folder / "video.mp4"), "rewrite");
    EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "take");

    // Nothing at either name: an error, and nothing moves.
    auto missing = exchange_if_same(from.get(), "take.mp4", to.get(), "gone.mp4", take);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// The rewrite goes where the file is now, only over it: the file's old
// name taken over by another file is left alone; with the file gone, the
// rewrite stays where it was and the error says the name was taken over.
TEST(PutInPlaceOf, ReplacesOnlyTheVeryFileWhereverItIs) {
    struct Case {
        const char* what;
        // Changes the take; where it is then, or empty when it is gone.
        std::function<fs::path(const fs::path& folder, const fs::path& file)> change;
    };
    const Case cases[] = {
        {"left where it was", [](auto&, auto& file) { return file; }},
        {"renamed, and its name taken by the user's file",
         [](auto& folder, auto& file) {
             fs::rename(file, folder / "moved.mp4");
             vd_test::write_file(file, "the user's movie");
             return folder / "moved.mp4";
         }},
        {"its folder renamed",
         [](auto& folder, auto& file) {
             fs::rename(folder, folder.string() + "-renamed");
             fs::create_directories(folder);
             vd_test::write_file(file, "the user's movie");
             return fs::path(folder.string() + "-renamed") / file.filename();
         }},
        {"removed, and its name taken by the user's file",
         [](auto&, auto& file) {
             fs::remove(file);
             vd_test::write_file(file, "the user's movie");
             return fs::path();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto [staging, folder] = Staged(tmp.path(), "take");
        const fs::path file = folder / "video.mp4";
        auto fd = sys::open(file, O_PATH);
        ASSERT_TRUE(fd);
        Fd from = open_folder(staging);
        const fs::path want = c.change(folder, file);
        auto placed = put_in_place_of(from.get(), "take.mp4", fd->get());
        if (fs::exists(file) && want != file) EXPECT_EQ(vd_test::read_file(file), "the user's movie");
        if (want.empty()) {
            ASSERT_FALSE(placed) << *placed;
            EXPECT_EQ(placed.error().kind(), kNameTakenOver) << placed.error().to_string();
            EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "rewrite");
            continue;
        }
        ASSERT_TRUE(placed) << placed.error().to_string();
        EXPECT_EQ(fs::weakly_canonical(*placed), fs::weakly_canonical(want));
        EXPECT_EQ(vd_test::read_file(want), "rewrite");
        EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "take");
    }
}

// On a file system that cannot exchange two names (bindfs, as some FUSE
// ones), the file is moved out of its name into the private folder and
// proven by its inode before the rewrite goes to the freed name; a file
// that takes the name between the look and the move goes back to it, and
// one that cannot go back stays in the private folder, byte for byte.
TEST(PutInPlaceOf, WithoutAnExchangeReplacesOnlyTheVeryFile) {
    struct Case {
        const char* what;
        // Acts on the bundle folder and the take, or on nothing.
        std::function<void(const fs::path& folder, const fs::path& file)> before_move, before_put_back, between_moves;
        fs::path want;  // relative to the folder; empty when the rewrite stays in the private folder
        std::string_view kind = kNotPutBack;  // the error's kind, without `want`
        // Where the old file is kept in the private folder once replaced.
        std::string old_at = "take.mp4";
        std::function<void(const fs::path& staging)> before_keeping = {};
    };
    auto swap_in_users = [](const fs::path& folder, const fs::path& file) {
        fs::rename(file, folder / "moved.mp4");
        vd_test::write_file(file, "the user's movie");
    };
    const Case cases[] = {
        {"left where it was", {}, {}, {}, "video.mp4"},
        {"renamed between the look and the move, the user's file at its name", swap_in_users, {}, {}, "moved.mp4"},
        {"the user's file cannot go back: a third file took the name", swap_in_users,
         [](const fs::path&, const fs::path& file) { vd_test::write_file(file, "a third file"); }, {}, {}},
        {"its name taken once the take was out of it", {}, {},
         [](const fs::path&, const fs::path& file) { vd_test::write_file(file, "a third file"); }, {},
         kNameTakenOver},
        // The move in fails on the rewrite gone, and the take cannot go back
        // to its name, taken meanwhile: it stays set aside, and is said as the file.
        {"the move in and the way back both fail", {}, {},
         [](const fs::path& folder, const fs::path& file) {
             fs::remove(folder.parent_path() / ".staging" / "take.mp4");
             vd_test::write_file(file, "a third file");
         },
         {}, kFileNotPutBack},
        // The rewrite stands at the name: a failed last move within the
        // private folder leaves the old file where it was set aside.
        {"the old file cannot take the rewrite's name in the private folder", {}, {}, {}, "video.mp4", {},
         std::string(kSetAside),
         [](const fs::path& staging) {
             fs::create_directories(staging / "take.mp4");
             vd_test::write_file(staging / "take.mp4" / "in the way", "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir under, view;
        vd_test::FuseView mounted(under.path(), view.path());
        if (mounted.failure()) GTEST_SKIP() << *mounted.failure();
        const fs::path folder = view.path() / "bundle";
        const fs::path staging = view.path() / ".staging";
        fs::create_directories(folder);
        fs::create_directories(staging);
        const fs::path file = folder / "video.mp4";
        vd_test::write_file(file, "take");
        vd_test::write_file(staging / "take.mp4", "rewrite");
        Fd from = open_folder(staging);
        {
            Fd to = open_folder(folder);
            auto exchanged = exchange_at(from.get(), "take.mp4", to.get(), "video.mp4");
            ASSERT_FALSE(exchanged) << "this view exchanges names, so it cannot show the other way";
        }
        auto fd = sys::open(file, O_PATH);
        ASSERT_TRUE(fd);
        PlaceHooks hooks;
        bool moved = false, put_back = false;
        hooks.before_move = [&] {
            if (!moved && c.before_move) c.before_move(folder, file);
            moved = true;
        };
        hooks.before_put_back = [&] {
            if (!put_back && c.before_put_back) c.before_put_back(folder, file);
            put_back = true;
        };
        hooks.between_moves = [&, done = false]() mutable {
            if (!std::exchange(done, true) && c.between_moves) c.between_moves(folder, file);
        };
        hooks.before_keeping = [&] {
            if (c.before_keeping) c.before_keeping(staging);
        };
        auto placed = put_in_place_of(from.get(), "take.mp4", fd->get(), hooks);
        if (c.want.empty()) {
            ASSERT_FALSE(placed) << *placed;
            EXPECT_EQ(placed.error().kind(), c.kind) << placed.error().to_string();
            EXPECT_EQ(vd_test::read_file(file), "a third file");
            if (c.kind == kNotPutBack) {
                EXPECT_EQ(vd_test::read_file(staging / std::string(kSetAside)), "the user's movie");
                EXPECT_EQ(vd_test::read_file(folder / "moved.mp4"), "take");
            } else {
                // Nothing replaced: the take set aside, the rewrite where it was if it still is.
                if (c.kind == kNameTakenOver) {
                    EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "rewrite");
                }
                EXPECT_EQ(vd_test::read_file(staging / std::string(kSetAside)), "take");
            }
            continue;
        }
        ASSERT_TRUE(placed) << placed.error().to_string();
        EXPECT_EQ(fs::weakly_canonical(*placed), fs::weakly_canonical(folder / c.want));
        EXPECT_EQ(vd_test::read_file(folder / c.want), "rewrite");
        EXPECT_EQ(vd_test::read_file(staging / c.old_at), "take");
        if (c.want != "video.mp4") EXPECT_EQ(vd_test::read_file(file), "the user's movie");
        if (c.old_at != kSetAside) {
            EXPECT_FALSE(fs::exists(staging / std::string(kSetAside)));
        }
        // Only the placing's own files, and the old one, are left in the private folder.
        for (const auto& e : fs::directory_iterator(staging)) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n == "take.mp4" || n == c.old_at) << n;
        }
    }
}

// The trials of what the file system can do move only the placing's own
// empty files: one that cannot be undone ends the placing with the file and
// what was to go in its place untouched. Both ways: the exchange (here),
// and the move without replacing (on a view that cannot exchange).
TEST(PutInPlaceOf, ATrialThatCannotBeUndoneEndsThePlacingWithNothingMoved) {
    struct Case {
        const char* what;
        bool fuse;
        std::function<void(const fs::path& staging)> spoil;
    };
    const Case cases[] = {
        {"an exchange whose way back finds a probe gone", false,
         [](const fs::path& staging) { fs::remove(staging / std::string(kProbe)); }},
        {"a move whose way back finds its name taken", true,
         [](const fs::path& staging) { vd_test::write_file(staging / std::string(kProbe), "in the way"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_test::FolderView root(c.fuse);
        if (root.failure()) GTEST_SKIP() << *root.failure();
        const auto [staging, folder] = Staged(root.path(), "take");
        const fs::path file = folder / "video.mp4";
        auto fd = sys::open(file, O_PATH);
        ASSERT_TRUE(fd);
        Fd from = open_folder(staging);
        PlaceHooks hooks;
        int trials = 0;
        hooks.before_probe_undo = [&] {
            if (trials++ == 0) c.spoil(staging);
        };
        bool moved = false;
        hooks.before_move = [&] { moved = true; };
        auto placed = put_in_place_of(from.get(), "take.mp4", fd->get(), hooks);
        ASSERT_FALSE(placed) << *placed;
        EXPECT_EQ(placed.error().kind(), kProbeNotUndone) << placed.error().to_string();
        EXPECT_EQ(trials, 1);
        EXPECT_FALSE(moved) << "the placing went on after its trial failed";
        EXPECT_EQ(vd_test::read_file(file), "take");
        EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "rewrite");
        EXPECT_FALSE(fs::exists(staging / std::string(kSetAside)));
    }
}

// With the exchange: another's file that came out of the name and cannot go
// back (its name gone meanwhile) is said, and stays in the private folder.
TEST(ExchangeIfSame, AFileThatCannotGoBackIsSaidAndKept) {
    TempDir tmp;
    const auto [staging, folder] = Staged(tmp.path(), "the user's movie");
    vd_test::write_file(tmp.path() / "take", "take");
    Fd from = open_folder(staging), to = open_folder(folder);
    struct stat take = *sys::lstat(tmp.path() / "take");
    PlaceHooks hooks;
    hooks.before_put_back = [&] { fs::rename(folder / "video.mp4", tmp.path() / "elsewhere.mp4"); };
    auto swapped = exchange_if_same(from.get(), "take.mp4", to.get(), "video.mp4", take, hooks);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), kNotPutBack) << swapped.error().to_string();
    EXPECT_EQ(vd_test::read_file(staging / "take.mp4"), "the user's movie");
}

}  // namespace
}  // namespace virodada::sys

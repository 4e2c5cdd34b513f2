#include "base/sys/fd_path.hpp"

#include <fcntl.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/sys/sys.hpp"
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

// The swap itself: exchanged only with the very file it was asked for; any
// other file that came out goes back where it was, byte for byte.
TEST(ExchangeIfSame, SwapsOnlyWithTheExpectedFileAndPutsAnotherBack) {
    TempDir tmp;
    const fs::path staging = tmp.path() / ".staging";
    const fs::path folder = tmp.path() / "bundle";
    fs::create_directories(staging);
    fs::create_directories(folder);
    vd_test::write_file(staging / "take.mp4", "rewrite");
    vd_test::write_file(folder / "video.mp4", "take");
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
        const fs::path folder = tmp.path() / "bundle";
        const fs::path staging = tmp.path() / ".staging";
        fs::create_directories(folder);
        fs::create_directories(staging);
        const fs::path file = folder / "video.mp4";
        vd_test::write_file(file, "take");
        vd_test::write_file(staging / "take.mp4", "rewrite");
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

}  // namespace
}  // namespace virodada::sys

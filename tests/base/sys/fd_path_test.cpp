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

}  // namespace
}  // namespace virodada::sys

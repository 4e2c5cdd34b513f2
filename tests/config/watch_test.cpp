// The settings watch reads the file again exactly when it changed.

#include <gtest/gtest.h>

#include <fstream>

#include "config/watch.hpp"
#include "testing/temp_dir.hpp"

namespace {

using virodada::config::Watch;

TEST(ConfigWatch, ReadsAgainOnlyWhenTheFileChanged) {
    vd_test::TempDir dir;
    const auto path = dir.path() / "config.toml";
    Watch watch(path);

    // No file: the defaults, read once.
    ASSERT_TRUE(watch.current());
    EXPECT_FALSE(watch.current()->last_file);
    EXPECT_EQ(watch.reads(), 1);

    auto c = virodada::config::Config::defaults();
    c.last_file = "/x/one.mp4";
    ASSERT_TRUE(c.save_to_inner(path, true));
    EXPECT_EQ(watch.current()->last_file, "/x/one.mp4");
    for (int i = 0; i < 5; ++i) watch.current();
    EXPECT_EQ(watch.reads(), 2);

    // A save replaces the file: seen at once, whatever the clock says.
    c.last_file = "/x/two.mp4";
    ASSERT_TRUE(c.save_to_inner(path, true));
    EXPECT_EQ(watch.current()->last_file, "/x/two.mp4");
    EXPECT_EQ(watch.reads(), 3);

    // Rewritten in place with other content: the size differs.
    {
        std::ofstream out(path, std::ios::trunc);
        out << "out_dir = \"/o\"\nlast_file = \"/x/three-longer.mp4\"\n";
    }
    EXPECT_EQ(watch.current()->last_file, "/x/three-longer.mp4");

    // A file that does not parse gives its error, as a fresh read would.
    {
        std::ofstream out(path, std::ios::trunc);
        out << "this is not toml = = =\n";
    }
    EXPECT_FALSE(watch.current());
}

// A settings file that is a link into a dotfiles folder is changed where
// the settings folder hears nothing; an edit there is still seen.
TEST(ConfigWatch, AFileThatIsALinkIsSeenChangedWhereItPoints) {
    vd_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "settings");
    std::filesystem::create_directories(dir.path() / "dotfiles");
    const auto target = dir.path() / "dotfiles" / "config.toml";
    const auto path = dir.path() / "settings" / "config.toml";
    auto write = [&](const char* last) {
        std::ofstream out(target, std::ios::trunc);
        out << "out_dir = \"/o\"\nlast_file = \"" << last << "\"\n";
    };
    for (bool linked_before : {true, false}) {
        SCOPED_TRACE(linked_before ? "linked before the first look" : "linked later");
        std::filesystem::remove(path);
        write("/x/one.mp4");
        if (linked_before) std::filesystem::create_symlink(target, path);
        Watch watch(path);
        (void)watch.current();
        if (!linked_before) std::filesystem::create_symlink(target, path);
        EXPECT_EQ(watch.current()->last_file, "/x/one.mp4");
        write("/x/two-longer.mp4");
        EXPECT_EQ(watch.current()->last_file, "/x/two-longer.mp4");
    }
}

}  // namespace

/*
 * Checks where the program looks for its settings, data, cache and recordings, and what it says
 * when a folder cannot be used. The lookup tests set environment variables through scoped objects
 * and compare the resulting paths, going from the strongest source to the weakest or back.
 * Variables that could interfere are unset first, so the settings of the machine running the tests
 * do not decide the result. The folder test works from a table: each row lays out one obstacle in
 * a fresh temporary folder and compares the whole message.
 */
#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "testing/temp_dir.hpp"

namespace virodada::paths {
namespace {

using vd_test::ScopedEnv;
using vd_test::TempDir;

// The program's own variable names the folder itself, with config.toml directly in it. The XDG and
// home fallbacks put a "virodada" folder in between.
TEST(ConfigPath, OverrideThenXdgThenHome) {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    {
        ScopedEnv dir("VIRODADA_CONFIG_DIR", "/tmp/cfg");
        EXPECT_EQ(config_path(), "/tmp/cfg/config.toml");
        EXPECT_EQ(config_dir(), "/tmp/cfg");
    }
    {
        // Set but empty still wins: the current folder.
        ScopedEnv dir("VIRODADA_CONFIG_DIR", "");
        EXPECT_EQ(config_path(), "config.toml");
        EXPECT_EQ(config_dir(), "");
    }
    ScopedEnv dir("VIRODADA_CONFIG_DIR", std::nullopt);
    {
        ScopedEnv home("HOME", "/home/ann");
        EXPECT_EQ(config_path(), "/home/ann/.config/virodada/config.toml");
        // Set while HOME is still /home/ann, so an absolute XDG value is seen to win over the home
        // folder. The relative one that follows takes its place and drops the result back to HOME.
        ScopedEnv x("XDG_CONFIG_HOME", "/srv/conf");
        EXPECT_EQ(config_path(), "/srv/conf/virodada/config.toml");
        ScopedEnv rel("XDG_CONFIG_HOME", "relative");  // ignored: not absolute
        EXPECT_EQ(config_path(), "/home/ann/.config/virodada/config.toml");
    }
    // Without HOME, or with an empty one, the password database names the
    // home: nothing lands under the current folder.
    const passwd* pw = getpwuid(getuid());
    // getpwuid gives null when the user has no entry, and the next line reads through the pointer.
    ASSERT_NE(pw, nullptr);
    // Copied into a path at once: getpwuid may reuse its storage on a later call, and the
    // functions under test look up the same database.
    const fs::path own = pw->pw_dir;
    // The first value unsets HOME, the second sets it to an empty string; both must lead to the
    // same folder.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv nohome("HOME", value);
        EXPECT_EQ(home_dir(), own);
        EXPECT_EQ(config_path(), own / ".config/virodada/config.toml");
        EXPECT_EQ(config_dir(), own / ".config/virodada");
    }
}

TEST(DefaultOutDir, FollowsTheUserDirsFile) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv videos("XDG_VIDEOS_DIR", std::nullopt);
    // With neither the variable nor a user-dirs file, the videos folder falls back to "Videos"
    // under HOME. "Recordings" is added whatever the source.
    EXPECT_EQ(default_out_dir(), dir / "Videos" / "Recordings");

    std::filesystem::create_directories(dir / ".config");
    // The comment line has to be skipped and $HOME expanded, so "$HOME/Filme" becomes "Filme" in
    // the temporary home.
    vd_test::write_file(dir / ".config" / "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(default_out_dir(), dir / "Filme" / "Recordings");

    vd_test::write_file(dir / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/data/clips\"\n");
    EXPECT_EQ(default_out_dir(), std::filesystem::path("/data/clips/Recordings"));

    // The file still says /data/clips here, so the result shows that the environment comes before
    // the file.
    ScopedEnv env_wins("XDG_VIDEOS_DIR", "/mnt/v");
    EXPECT_EQ(default_out_dir(), std::filesystem::path("/mnt/v/Recordings"));
}

TEST(DataDirs, XdgDefaults) {
    ScopedEnv home("HOME", "/home/bo");
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
    // The data folder ends in the program's own name, while the cache path is the bare base
    // folder.
    EXPECT_EQ(data_dir(), "/home/bo/.local/share/virodada");
    EXPECT_EQ(cache_home(), "/home/bo/.cache");
    ScopedEnv d2("XDG_DATA_HOME", "/x");
    EXPECT_EQ(data_dir(), "/x/virodada");
}

// config_home gives the base folder without "virodada", unlike config_dir.
TEST(DataDirs, ConfigHome) {
    ScopedEnv home("HOME", "/home/bo");
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config_home(), "/home/bo/.config");
    // A relative value is invalid for XDG and ignored.
    ScopedEnv relative("XDG_CONFIG_HOME", "conf");
    EXPECT_EQ(config_home(), "/home/bo/.config");
    ScopedEnv set("XDG_CONFIG_HOME", "/etc/me");
    EXPECT_EQ(config_home(), "/etc/me");
}

// A folder that cannot be made, or that takes no new file, is said in
// words that name what is in the way.
TEST(Folders, WhatIsInTheWayIsSaid) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> lay_out;
        fs::path folder;  // below the case's own folder, unless absolute
        bool making;      // make_folder, else folder_fault for a new file in it
        std::string says; // "{}" is the case's own folder
    };
    // The message names the first thing in the way, not the folder asked for: with a file at
    // Videos, asking for Videos/Recordings blames Videos. A link's target is quoted as the link
    // stores it. The /proc rows work for any user, root included, because the kernel itself
    // refuses new entries there.
    const Case cases[] = {
        {"a link whose target is gone",
         [](const fs::path& d) { fs::create_directory_symlink(d / "usb" / "Recordings", d / "Recordings"); },
         "Recordings", true, "{}/Recordings is a link to {}/usb/Recordings, which does not exist"},
        {"a link to a file",
         [](const fs::path& d) {
             vd_test::write_file(d / "notes.txt", "");
             // The target is relative, so the expected message says "notes.txt" with no folder
             // before it.
             fs::create_symlink("notes.txt", d / "Recordings");
         },
         "Recordings", true, "{}/Recordings is a link to notes.txt, which is a regular file, not a folder"},
        {"a link that leads to itself", [](const fs::path& d) { fs::create_symlink("Recordings", d / "Recordings"); },
         "Recordings", true, "{}/Recordings is a link that leads round in a loop"},
        {"a file above it", [](const fs::path& d) { vd_test::write_file(d / "Videos", ""); }, "Videos/Recordings",
         true, "{}/Videos is not a folder"},
        {"a link above it whose target is gone",
         [](const fs::path& d) { fs::create_directory_symlink(d / "gone", d / "Videos"); }, "Videos/Recordings", true,
         "{}/Videos is a link to {}/gone, which does not exist"},
        {"a folder that takes nothing", [](const fs::path&) {}, "/proc/virodada-test-recordings", true,
         "the folder /proc exists, but nothing can be made in it: No such file or directory"},
        {"a file's folder that is not there", [](const fs::path&) {}, "nowhere", false,
         "the folder {}/nowhere does not exist"},
        {"a file's folder that is a link whose target is gone",
         [](const fs::path& d) { fs::create_directory_symlink(d / "gone", d / "out"); }, "out", false,
         "{}/out is a link to {}/gone, which does not exist"},
        {"a file's folder that takes nothing", [](const fs::path&) {}, "/proc", false,
         "the folder /proc exists, but nothing can be made in it: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.lay_out(dir.path());
        const fs::path folder = c.folder.is_absolute() ? c.folder : dir.path() / c.folder;
        std::string says = c.says;
        // Replaces every "{}", since some messages name the case's folder twice. The loop ends
        // when none is left.
        for (size_t at; (at = says.find("{}")) != std::string::npos;) says.replace(at, 2, dir.path().string());
        if (c.making) {
            auto made = make_folder(folder);
            // Has to stop the test here, as a success holds no error to read on the next line.
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(), says);
        } else {
            // ENOENT stands for the error a failed file creation gave. Its text appears only when
            // the folder exists but takes nothing; a missing folder or a dead link is described
            // instead.
            EXPECT_EQ(folder_fault(folder, ENOENT), says);
        }
    }
    TempDir dir;
    // Both levels are missing, so one call has to make the parent too. Asking again for a folder
    // that exists counts as success.
    ASSERT_TRUE(make_folder(dir / "Videos" / "Recordings"));
    EXPECT_TRUE(fs::is_directory(dir / "Videos" / "Recordings"));
    EXPECT_TRUE(make_folder(dir / "Videos" / "Recordings")) << "a folder that is there is made";
}

}  // namespace
}  // namespace virodada::paths

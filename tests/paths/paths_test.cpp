#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace virodada::paths {
namespace {

using vd_test::ScopedEnv;
using vd_test::TempDir;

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
        ScopedEnv x("XDG_CONFIG_HOME", "/srv/conf");
        EXPECT_EQ(config_path(), "/srv/conf/virodada/config.toml");
        ScopedEnv rel("XDG_CONFIG_HOME", "relative");  // ignored: not absolute
        EXPECT_EQ(config_path(), "/home/ann/.config/virodada/config.toml");
    }
    // Without HOME, or with an empty one, the password database names the
    // home: nothing lands under the current folder.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const fs::path own = pw->pw_dir;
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
    EXPECT_EQ(default_out_dir(), dir / "Videos" / "Recordings");

    std::filesystem::create_directories(dir / ".config");
    vd_test::write_file(dir / ".config" / "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(default_out_dir(), dir / "Filme" / "Recordings");

    vd_test::write_file(dir / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/data/clips\"\n");
    EXPECT_EQ(default_out_dir(), std::filesystem::path("/data/clips/Recordings"));

    ScopedEnv env_wins("XDG_VIDEOS_DIR", "/mnt/v");
    EXPECT_EQ(default_out_dir(), std::filesystem::path("/mnt/v/Recordings"));
}

TEST(DataDirs, XdgDefaults) {
    ScopedEnv home("HOME", "/home/bo");
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), "/home/bo/.local/share/virodada");
    EXPECT_EQ(cache_home(), "/home/bo/.cache");
    ScopedEnv d2("XDG_DATA_HOME", "/x");
    EXPECT_EQ(data_dir(), "/x/virodada");
}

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

}  // namespace
}  // namespace virodada::paths

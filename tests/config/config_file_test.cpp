// Loading and saving the settings file on disk: damaged files are never
// overwritten, values only a person edits are kept from the file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/config.hpp"
#include "testing/temp_dir.hpp"

namespace virodada::config {
namespace {

using vd_test::read_file;
using vd_test::ScopedEnv;
using vd_test::TempDir;
using vd_test::write_file;

// Fixes the environment the default record depends on.
class ConfigFile : public ::testing::Test {
protected:
    // Declared first because the members below build their values from it. Members are destroyed
    // in reverse order, so the folder also outlives them.
    TempDir tmp;
    ScopedEnv home{"HOME", (tmp / "home").string()};
    // The default recordings folder depends on the environment. With no value given for the two
    // XDG variables, the tests can expect it at Videos/Recordings under the HOME set above,
    // whatever the machine running them has set.
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv xdg_videos{"XDG_VIDEOS_DIR", std::nullopt};
    // Only the name of the settings folder is set here; nothing creates it. Each test that needs
    // the folder makes it, so a test can also start without one.
    ScopedEnv dir{"VIRODADA_CONFIG_DIR", (tmp / "settings").string()};
    fs::path path = tmp / "settings" / "config.toml";

    // The folder must exist, or the iterator's constructor throws. Entries come in no fixed order,
    // which does not matter to the callers: they expect a single entry.
    std::vector<std::string> names_in_settings() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp / "settings")) out.push_back(e.path().filename());
        return out;
    }
};

// All the other fields keep the defaults of the record. Given Videos/Recordings under the test
// HOME, this is the very record that loading yields when there is nothing usable on disk.
Config with_out_dir(fs::path p) {
    Config c;
    c.out_dir = std::move(p);
    return c;
}

TEST_F(ConfigFile, FirstStartCreatesTheFolderChainAndAPrivateFile) {
    // Replaces the fixture's folder for this test. None of the three levels exists yet, so a save
    // that made only the last one would fail.
    ScopedEnv deep("VIRODADA_CONFIG_DIR", (tmp / "a" / "b" / "c").string());
    Config c = Config::load();
    EXPECT_EQ(c, with_out_dir(tmp / "home" / "Videos" / "Recordings"));
    EXPECT_EQ(Config::load_at(tmp / "a" / "b" / "c" / "config.toml").value(), c);

    // The default for mic is true, so after this change a later load that returns false must have
    // read the saved file and not fallen back to the defaults.
    c.mic = false;
    // The result of save() does not tell whether it worked: a failure is reported on stderr. Empty
    // output is therefore the check that the save succeeded.
    testing::internal::CaptureStderr();
    c.save();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    fs::path file = tmp / "a" / "b" / "c" / "config.toml";
    EXPECT_EQ(vd_test::file_mode(file), 0600u);
    EXPECT_EQ(Config::load().mic, false);
    // Reads the bytes without going through load(), so the comparison covers every field and not
    // just the changed one.
    EXPECT_EQ(Config::parse(read_file(file)).value(), c);
}

TEST_F(ConfigFile, LoadUsesTheSettingsFolder) {
    fs::create_directories(tmp / "settings");
    write_file(path, "out_dir = \"/srv/rec\"\nmic = false\n");
    Config c = Config::load();
    EXPECT_EQ(c.out_dir, "/srv/rec");
    EXPECT_FALSE(c.mic);
}

TEST_F(ConfigFile, AFileOnTheFolderPathCountsAsMissing) {
    // A regular file stands where a folder is needed, so opening a path below it fails with "not a
    // directory" rather than "no such file". Loading must treat both as a first start and give the
    // defaults.
    write_file(tmp / "plain", "x");
    fs::path inside = tmp / "plain" / "config.toml";
    EXPECT_EQ(Config::load_at(inside).value(), with_out_dir(tmp / "home" / "Videos" / "Recordings"));
    // Nothing can be created there, and the save says so.
    auto r = with_out_dir("/rec").save_to_inner(inside, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read_file(tmp / "plain"), "x");
}

// A settings file kept in a dotfiles folder is a link to it: a save is
// written to the file the link names, in that file's folder, and the link
// stays a link.
TEST_F(ConfigFile, ASaveGoesThroughALinkToItsTarget) {
    struct Case {
        const char* what;
        // The order of the links is free, since a symbolic link may be created before its target
        // exists. A relative target is resolved from the folder that holds the link: "../dotfiles"
        // in settings leads to the dotfiles folder beside it.
        std::vector<std::pair<fs::path, fs::path>> links;  // name, what it points to
        fs::path file;                                       // where the settings end up
    };
    const fs::path dotfiles = tmp / "dotfiles";
    const Case cases[] = {
        {"an absolute link", {{path, dotfiles / "virodada.toml"}}, dotfiles / "virodada.toml"},
        {"a relative link", {{path, "../dotfiles/virodada.toml"}}, dotfiles / "virodada.toml"},
        {"a link to a link",
         {{path, dotfiles / "current.toml"}, {dotfiles / "current.toml", "virodada.toml"}},
         dotfiles / "virodada.toml"},
        {"a link whose target is not there yet", {{path, dotfiles / "new" / "virodada.toml"}},
         dotfiles / "new" / "virodada.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a tree deletes the links in it without following them, so the dotfiles folder
        // needs its own removal for each case to start clean.
        fs::remove_all(tmp / "settings");
        fs::remove_all(dotfiles);
        fs::create_directories(tmp / "settings");
        fs::create_directories(dotfiles);
        for (const auto& [name, to] : c.links) fs::create_symlink(to, name);
        // Puts an older file at the end of the chain. The last case has "new" as the parent
        // folder, so nothing is written for it, and the save has to create both that folder and
        // the file.
        if (c.file.parent_path() == dotfiles) write_file(c.file, "out_dir = \"/before\"\n");

        ASSERT_TRUE(with_out_dir("/after").save_to_inner(path, false));
        // Renaming a finished temporary onto the link's name would leave a regular file there.
        // Checking the type and the stored target of every link shows that none was swapped or
        // rewritten.
        for (const auto& [name, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(name)) << name << " was replaced";
            EXPECT_EQ(fs::read_symlink(name), to);
        }
        // symlink_status does not follow links, so this holds only when the last name in the chain
        // is itself a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.file)));
        EXPECT_EQ(Config::load_at(path).value().out_dir, "/after");
        // The line above reads through the link, which would also work if the link had been
        // replaced by a file. Reading the target directly shows that the new text arrived there.
        EXPECT_EQ(Config::parse(read_file(c.file)).value().out_dir, "/after");
        for (const auto& e : fs::directory_iterator(tmp / "settings")) {
            EXPECT_EQ(e.path(), path) << "left beside the link";
        }
    }
}

struct Damaged {
    const char* what;
    // Called with the settings path while its folder exists and is empty. It may put something
    // other than a regular file there.
    std::function<void(const fs::path&)> make;
    std::string error;  // how the error text starts
};

TEST_F(ConfigFile, ADamagedFileIsNeverOverwritten) {
    // A complete, valid document. The first case cuts it three characters into "[crop]", which
    // leaves "[cr" at the end: all the keys before it are sound, yet the document as a whole must
    // be refused.
    const std::string full = with_out_dir("/rec").to_toml().value();
    // The cases fail at different stages: reading the file, checking its encoding, parsing, and
    // matching types and required keys. The garbage bytes are passed with their length, 12,
    // because they include a zero byte that would otherwise end the string early.
    const Damaged cases[] = {
        {"truncated TOML", [&](const fs::path& p) { write_file(p, full.substr(0, full.find("[crop]") + 3)); },
         "TOML parse error at line"},
        {"binary garbage",
         [](const fs::path& p) { write_file(p, std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00\x01", 12)); },
         "stream did not contain valid UTF-8"},
        {"valid TOML with a bad byte in a string",
         [](const fs::path& p) { write_file(p, "out_dir = \"/rec/\xe9t\xe9\"\n"); },
         "stream did not contain valid UTF-8"},
        {"wrong types", [](const fs::path& p) { write_file(p, "out_dir = \"/rec\"\nmic = \"yes\"\n"); },
         "invalid type: string \"yes\", expected a boolean for key `mic` at line 2, column 7"},
        {"bad stream table",
         [](const fs::path& p) { write_file(p, "out_dir = \"/rec\"\n[stream]\nbitrate_kbps = -1\n"); },
         "invalid value: integer `-1`"},
        {"empty file", [](const fs::path& p) { write_file(p, ""); }, "missing field `out_dir`"},
        {"comments only", [](const fs::path& p) { write_file(p, "# out_dir = \"/rec\"\n"); },
         "missing field `out_dir`"},
        {"a folder in place of the file", [](const fs::path& p) { fs::create_directory(p); },
         path.string() + " is a folder, not a settings file"},
        // Its open would wait for a writer for ever.
        {"a FIFO in place of the file", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         path.string() + " is a FIFO, not a settings file"},
        // Far larger than any settings file: its keys would only fill memory.
        {"2 MB of keys",
         [](const fs::path& p) {
             std::string text = "out_dir = \"/rec\"\n";
             // The document is valid and has its required key, so size is the one reason to refuse
             // it. The loop stops with the first line that reaches 2,000,000 bytes, only a few
             // bytes over, which the message rounds to 2.0 MB.
             for (int i = 0; text.size() < 2'000'000; ++i) text += "unused_" + std::to_string(i) + " = 1\n";
             write_file(p, text);
         },
         path.string() + " is 2.0 MB, more than a settings file can be (1 MB), so it is not read"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fs::remove_all(tmp / "settings");
        fs::create_directories(tmp / "settings");
        tc.make(path);
        const bool is_dir = fs::is_directory(path);
        const bool regular = fs::is_regular_file(path);
        // Only a regular file is read here. Opening the FIFO for reading would block, as nobody
        // writes to it, and a folder has no bytes to compare.
        const std::string before = regular ? read_file(path) : "";
        const auto names_before = names_in_settings();

        // load() has no way to return an error, so it answers damage with the defaults. load_at()
        // on the same path keeps the error, which the checks below compare with what the saves
        // report.
        EXPECT_EQ(Config::load(), with_out_dir(tmp / "home" / "Videos" / "Recordings"));
        auto loaded = Config::load_at(path);
        ASSERT_FALSE(loaded.has_value());
        const std::string error = fmt::format("{:#}", loaded.error());
        EXPECT_TRUE(error.starts_with(tc.error)) << error;

        Config mine = with_out_dir("/mine");
        mine.machines = {{"m", "u@m", {}, {}}};
        // A save reads the file on disk before it writes, even when the machines come from memory,
        // because other values are still kept from disk. Both modes must therefore stop with the
        // same error as loading.
        for (bool with_machines : {false, true}) {
            auto saved = mine.save_to_inner(path, with_machines);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(fmt::format("{:#}", saved.error()), error);
        }
        testing::internal::CaptureStderr();
        mine.save();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "virodada: save config: " + error + "\n");

        // The bytes are as they were, and no temporary was left beside them.
        EXPECT_EQ(fs::is_directory(path), is_dir);
        EXPECT_EQ(fs::is_regular_file(path), regular);
        // The FIFO takes neither branch: it is covered by the two type checks above and by the
        // list of names below.
        if (is_dir)
            EXPECT_TRUE(fs::is_empty(path));
        else if (regular)
            EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(names_in_settings(), names_before);
    }
}

// What an unprivileged process sees of a file it may not read: 0 when it
// behaves, otherwise the number of the first check that failed.
int unreadable_checks(const fs::path& path, const Config& defaults) {
    // Returns numbers instead of using the gtest macros because it may run in a forked child. A
    // failure recorded there would be lost with the child, whereas a number can travel back as its
    // exit status.
    auto loaded = Config::load_at(path);
    if (loaded || loaded.error().os_code() != EACCES) return 1;
    if (!(Config::load() == defaults)) return 2;
    // The folder may well be writable, and then replacing the file would succeed without ever
    // reading it. The save has to give up on the failed read.
    auto saved = with_out_dir("/mine").save_to_inner(path, false);
    if (saved || saved.error().os_code() != EACCES) return 3;
    return 0;
}

TEST_F(ConfigFile, AnUnreadableFileIsNeverOverwritten) {
    const std::string text = "out_dir = \"/rec\"\n";
    fs::create_directories(tmp / "settings");
    write_file(path, text);
    fs::permissions(path, fs::perms::none);
    const Config defaults = with_out_dir(tmp / "home" / "Videos" / "Recordings");
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadable_checks(path, defaults), 0);
    } else {
        // Permission bits do not stop root: run the checks as "nobody", in a
        // folder that user could write to, so only the read check protects
        // the file.
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        fs::permissions(tmp / "settings", fs::perms::all);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it does not run the fixture's destructors on the
        // folder the parent is still using, nor gtest's own reporting.
        if (pid == 0) {
            constexpr uid_t kNobody = 65534;
            // The group has to change first: once the user is no longer root, the process may not
            // change its group. Exit status 100 keeps a failed switch apart from the check numbers
            // 1 to 3.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
            ::_exit(unreadable_checks(path, defaults));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit status has a meaning only if the child ended by itself and was not killed by a
        // signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(names_in_settings(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFile, SaveKeepsWhatOnlyAPersonEdits) {
    fs::create_directories(tmp / "settings");
    const std::string disk_text =
        "out_dir = \"/disk\"\ntranscriber_path = \"/opt/t\"\n"
        "[features]\npersona = true\n"
        "[[machines]]\nname = \"disk\"\nssh = \"u@disk\"\n";
    const Machine disk_machine{"disk", "u@disk", {}, {}};
    const Machine mine_machine{"mine", "u@mine", "/bin/v", {}};

    // Memory and disk differ in each value under test, so the saved file shows where each one came
    // from. The folder and mic are ordinary settings and must come from memory in all the cases.
    Config mine = with_out_dir("/mine");
    mine.mic = false;
    mine.transcriber_path = "/mem/t";
    mine.machines = {mine_machine};
    const Config untouched = mine;

    struct Case {
        const char* what;
        // Empty text means that no file is written at all. An existing empty file would count as
        // damaged and make the save fail.
        std::string disk;
        bool with_machines;
        std::function<void(Config&)> expect;  // changes `mine` into what the file holds after the save
    };
    const Case cases[] = {
        {"features, helper and machines from disk", disk_text, false,
         [&](Config& c) {
             c.features.persona = true;
             c.transcriber_path = "/opt/t";
             c.machines = {disk_machine};
         }},
        {"machines from memory", disk_text, true,
         [&](Config& c) {
             // The machines are not touched here: with_machines is true, so the list in memory
             // replaces the one on disk.
             c.features.persona = true;
             c.transcriber_path = "/opt/t";
         }},
        {"no helper on disk writes none", "out_dir = \"/disk\"\n", false,
         [&](Config& c) {
             // The helper path in memory is dropped as well. An absent value on disk counts as the
             // person's choice, so the save must not fill it in.
             c.transcriber_path.reset();
             c.machines.clear();
         }},
        {"no file at all", "", false,
         [&](Config& c) {
             c.transcriber_path.reset();
             c.machines.clear();
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fs::remove(path);
        if (!tc.disk.empty()) write_file(path, tc.disk);
        ASSERT_TRUE(mine.save_to_inner(path, tc.with_machines).has_value());
        Config expected = mine;
        tc.expect(expected);
        EXPECT_EQ(Config::load_at(path).value(), expected);
        // The values taken from disk go into the file only; the record being saved keeps its own.
        EXPECT_EQ(mine, untouched);
        EXPECT_EQ(vd_test::file_mode(path), 0600u);
    }

    // Saving an empty list from the machines page removes every entry.
    write_file(path, disk_text);
    // With the flag set, an empty list means "no machines". Without it, the entry on disk would be
    // kept, as in the first case above.
    Config none = mine;
    none.machines.clear();
    ASSERT_TRUE(none.save_to_inner(path, true).has_value());
    EXPECT_EQ(read_file(path).find("[[machines]]"), std::string::npos);
}

TEST_F(ConfigFile, FirstSuccessfulSaveDropsUnknownKeysAndComments) {
    fs::create_directories(tmp / "settings");
    // Unknown keys stand both at the top level and inside a known table, next to live_avatar,
    // which is known and has to survive.
    write_file(path, "# hand-written\nout_dir = \"/rec\"\nold_option = 1\n[features]\nlive_avatar = true\nbeta = 2\n");
    Config c = Config::load();
    EXPECT_TRUE(c.features.live_avatar);
    c.save();
    std::string text = read_file(path);
    EXPECT_EQ(text, c.to_toml().value());
    EXPECT_EQ(text.find("old_option"), std::string::npos);
    EXPECT_EQ(text.find("beta"), std::string::npos);
    EXPECT_EQ(text.find("hand-written"), std::string::npos);
}

TEST_F(ConfigFile, APathThatIsNotUtf8FailsTheSaveAndKeepsTheFile) {
    fs::create_directories(tmp / "settings");
    write_file(path, "out_dir = \"/rec\"\n");
    // The byte 0xff occurs nowhere in valid UTF-8, though a Linux path may contain it. The file on
    // disk is sound here, so the failure comes from the new record, and it must come before
    // anything is replaced.
    auto r = with_out_dir("/rec/\xff").save_to_inner(path, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(path), "out_dir = \"/rec\"\n");
}

}  // namespace
}  // namespace virodada::config

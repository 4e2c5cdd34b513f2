/*
 * Runs update checks and downloads against a local HTTPS server and compares the resulting states,
 * page texts and files. The Updates fixture gives each test its own configuration folder, server
 * and signing key; publish serves a signed feed with its archive, and policy builds settings that
 * trust the key and lead to the server. A manager hands the work to a background worker, so a test
 * starts it with check or download and then polls, mostly through settle, until the state has
 * moved on. Some tests call download_release directly to see its error. The last test covers how
 * settings become a policy and needs no server.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "recordings/print_error.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "updates/signer.hpp"
#include "updates/updates.hpp"

namespace vd_test::updates {
namespace {

namespace fs = std::filesystem;
namespace up = virodada::updates;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The feed's host as the releases name it; the connection goes to the test
// server's port on 127.0.0.1, whose certificate names that address.
const std::string kHost = "127.0.0.1";
// Serves both as the server's route and as the end of the feed URL, so the two stay in step.
const std::string kFeedPath = "/feeds/stable/linux-x86_64.json";

// The server routes by path while a release names a full URL, so the 17 characters of scheme and
// host are cut off. The URL has to begin with that prefix; it is not checked here.
std::string archive_path(const ordered_json& r) {
    std::string url = r["artifact_url"];
    return url.substr(("https://" + kHost).size());
}

// lstat reports on the entry itself and does not follow a symbolic link. The mask drops the file
// type but keeps the set-ID and sticky bits, so a comparison with 0600 also requires those to be
// clear.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A set, because a directory lists its entries in no fixed order. The iterator throws when the
// folder does not exist, so tests that expect no folder ask fs::exists instead.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class Updates : public ::testing::Test {
public:
    // Moves the configuration folder into the temporary one before a test body runs, so that
    // managers and downloads work there.
    Updates() : env_("VIRODADA_CONFIG_DIR", config_dir().string()) {}

    fs::path config_dir() const { return dir_ / "config"; }
    fs::path updates_dir() const { return config_dir() / "updates"; }

    up::Transport transport() const {
        up::Transport t;
        t.ca_file = TestCert::get().cert.string();
        // Requests for port 443 of the feed's host are connected to the test server's own port,
        // while the URL and the name checked in the certificate stay as they are.
        t.connect_to = {kHost + ":443:127.0.0.1:" + std::to_string(server_.port())};
        return t;
    }

    // The argument is the installed build. The releases served here are mostly build 57, so the
    // default of 50 makes them an update.
    up::Policy policy(uint64_t build = 50) const {
        auto p = up::Policy::from_settings({"https://" + kHost + kFeedPath, "release-1:" + signer_.public_hex(), build});
        EXPECT_TRUE(p) << p.error();
        p->transport = transport();
        return *p;
    }

    // Publishes a signed feed of `release` and its archive.
    void publish(const ordered_json& release, const std::string& archive) {
        // The feed is signed under the id release-1, the same id that policy() pairs with this
        // signer's public key.
        server_.route(kFeedPath, {.body = signed_feed(signer_, "release-1", release)});
        // Routing a path again replaces its answer; tests use this to swap the feed or the
        // archive.
        server_.route(archive_path(release), {.body = archive});
    }

    // Polls the manager like the frame does until its worker has answered.
    static void settle(up::Manager& m) {
        // The condition polls on each try, because poll is what takes over the worker's answer. A
        // manager with no work running meets it at once, so check() or download() has to come
        // first.
        ASSERT_TRUE(wait_until([&] {
            m.poll();
            return !std::holds_alternative<up::state::Checking>(m.state()) &&
                   !std::holds_alternative<up::state::Downloading>(m.state());
        })) << "the update worker did not answer";
    }

    // Goes through the manifest's own parser, so a direct download starts from the same kind of
    // release as one that came from a feed.
    static up::Release release_of(const ordered_json& j) {
        auto r = virodada_update_manifest::parse_release(j.dump());
        EXPECT_TRUE(r) << r.error();
        return *r;
    }

    // The order of these members matters: env_ is built from config_dir(), which reads dir_, and
    // it is destroyed before dir_ is.
    TempDir dir_;
    ScopedEnv env_;
    HttpsServer server_;
    Signer signer_;
};

TEST_F(Updates, ChecksThenDownloadsAVerifiedArchiveIntoAPrivateFolder) {
    // 300,003 bytes with an end of its own, so a copy that lost its tail would not compare equal.
    const std::string archive = std::string(300000, 'v') + "end";
    publish(release_json(kHost, archive), archive);
    up::Manager m(policy());
    EXPECT_EQ(up::describe(m.state()).button, up::Page::Button::Check);

    m.check();
    // check() returns before there is an answer; the outcome shows up later, through poll.
    EXPECT_TRUE(std::holds_alternative<up::state::Checking>(m.state()));
    settle(m);
    auto* available = std::get_if<up::state::Available>(&m.state());
    ASSERT_TRUE(available) << up::describe(m.state()).lines.at(0);
    up::Page page = up::describe(m.state());
    EXPECT_EQ(page.lines, std::vector<std::string>{"Virodada 1.4.0 is available."});
    EXPECT_EQ(page.notes_url, "https://127.0.0.1/releases/1.4.0");
    EXPECT_EQ(page.button, up::Page::Button::Download);

    std::vector<fs::path> saved;
    // The release is fetched twice to show that a second download does not replace the first. The
    // second round begins in Downloaded, so a check brings the manager back to Available.
    for (int round = 0; round < 2; ++round) {
        if (round > 0) {
            m.check();
            settle(m);
        }
        m.download();
        EXPECT_TRUE(std::holds_alternative<up::state::Downloading>(m.state()));
        settle(m);
        auto* done = std::get_if<up::state::Downloaded>(&m.state());
        ASSERT_TRUE(done) << up::describe(m.state()).download_error.value_or("?");
        EXPECT_EQ(read_file(done->path), archive);
        EXPECT_EQ(mode_of(done->path), 0600u);
        // The path is copied because done points into the manager's state, which the next round
        // replaces.
        saved.push_back(done->path);
    }
    EXPECT_EQ(mode_of(updates_dir()), 0700u);
    // The 16 hexadecimal digits differ from one download to the next; the rest of the name comes
    // from the version, build, system and architecture of the release.
    std::regex name(R"(Virodada-1\.4\.0-b57-linux-x86_64-[0-9a-f]{16}\.tar\.gz)");
    for (const auto& p : saved) {
        EXPECT_EQ(p.parent_path(), updates_dir());
        EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    }
    EXPECT_NE(saved[0], saved[1]);
    // The comparison is exact, so a part file left beside the two archives would fail it.
    EXPECT_EQ(names_in(updates_dir()),
              (std::set<std::string>{saved[0].filename().string(), saved[1].filename().string()}));

    page = up::describe(m.state());
    EXPECT_EQ(page.lines, (std::vector<std::string>{"Virodada 1.4.0 verified and saved.",
                                                    "Install manually after finishing any recording."}));
    EXPECT_EQ(page.button, up::Page::Button::ShowDownload);
}

TEST_F(Updates, ShowsTheDownloadFolderWithTheDesktopOpener) {
    const std::string archive = "a small archive";
    publish(release_json(kHost, archive), archive);
    up::Manager m(policy());
    m.check();
    settle(m);
    m.download();
    settle(m);
    ASSERT_TRUE(std::holds_alternative<up::state::Downloaded>(m.state()));

    // A stand-in opener on PATH writes what it was given.
    fs::create_directories(dir_ / "bin");
    fs::path opened = dir_ / "opened";
    // The script prints one argument per line to a temporary name and then renames it. The test
    // waits for the final name, and since a rename within a folder is atomic, it cannot read a
    // half-written file.
    write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened.string() + ".tmp\"\nmv \"" +
                                              opened.string() + ".tmp\" \"" + opened.string() + "\"\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    m.show_download();
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); })) << "the opener was not run";
    // A single line means a single argument: the folder, not the archive in it.
    EXPECT_EQ(read_file(opened), updates_dir().string() + "\n");
}

TEST_F(Updates, CheckOutcomes) {
    struct Case {
        const char* name;
        // Sets what the server answers for this case; it runs after the feed has been reset.
        std::function<void(Updates&)> serve;
        uint64_t installed;
        std::string failure;  // empty: up to date
    };
    auto plain = [](Updates& t) { t.publish(release_json(kHost), "archive bytes"); };
    // The feed offers build 57, so an installed 57 is up to date and an installed 60 is newer than
    // the offer. The other signer uses a fresh key under the trusted id release-1, so the refusal
    // comes from the signature and not from an unknown id. The oversized answer is one byte over
    // the limit.
    const Case cases[] = {
        {"same build", plain, 57, ""},
        {"older build", plain, 60, "update manifest was rejected: update build is older than installed"},
        {"another signer",
         [](Updates& t) { t.server_.route(kFeedPath, {.body = signed_feed(Signer(), "release-1", release_json(kHost))}); },
         57, "update manifest was rejected: update signature is not trusted: Ed25519 verification failed"},
        {"oversized answer",
         [](Updates& t) { t.server_.route(kFeedPath, {.body = std::string(up::kMaxFeedBytes + 1, ' ')}); }, 57,
         "update manifest is too large"},
        {"redirect to plain http",
         [](Updates& t) {
             t.server_.route(kFeedPath, {.status = 302, .body = "moved", .location = "http://127.0.0.1/feed.json"});
         },
         57, "update service unavailable: redirect refused (HTTP status 302)"},
        {"missing feed", [](Updates&) {}, 57, "update service unavailable: HTTP status 404"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(config_dir(), ec);
        // Each case starts from a feed that answers 404. The missing feed case relies on this and
        // serves nothing itself.
        server_.route(kFeedPath, {.status = 404, .body = "none"});
        c.serve(*this);
        up::Manager m(policy(c.installed));
        m.check();
        settle(m);
        if (c.failure.empty()) {
            EXPECT_TRUE(std::holds_alternative<up::state::UpToDate>(m.state())) << c.name;
            EXPECT_EQ(up::describe(m.state()).lines, std::vector<std::string>{"Virodada is up to date."});
        } else {
            auto* failed = std::get_if<up::state::Failed>(&m.state());
            ASSERT_TRUE(failed) << c.name;
            EXPECT_EQ(failed->text, c.failure) << c.name;
            EXPECT_EQ(up::describe(m.state()).lines, std::vector<std::string>{"Update check failed: " + c.failure});
            EXPECT_EQ(up::describe(m.state()).button, up::Page::Button::Check);
        }
    }
}

// A release that is withdrawn (the feed goes back from build 58 to 57) is
// simply what the feed offers now; a check keeps no record of its own.
TEST_F(Updates, AWithdrawnReleaseLeavesTheCheckWorking) {
    auto newer = release_json(kHost);
    // The version text stays the same, so it is the build number that tells the two releases apart
    // below.
    newer["build"] = 58;
    newer["artifact_url"] = "https://" + kHost + "/releases/virodada-1.4.0-b58-linux.tar.gz";
    publish(newer, "archive bytes");
    up::Manager m(policy());
    m.check();
    settle(m);
    auto* first = std::get_if<up::state::Available>(&m.state());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->release.build, 58u);

    publish(release_json(kHost), "archive bytes");
    for (int start = 0; start < 2; ++start) {
        // A new manager in each pass stands for a new start of the application; both passes must
        // be offered build 57.
        up::Manager later(policy());
        later.check();
        settle(later);
        auto* again = std::get_if<up::state::Available>(&later.state());
        ASSERT_TRUE(again) << up::describe(later.state()).lines.at(0);
        EXPECT_EQ(again->release.build, 57u);
    }
    // Checking writes nothing; only a download makes the private folder.
    EXPECT_FALSE(fs::exists(updates_dir()));
}

// The feed's minimum_os is the C library version a release needs.
TEST_F(Updates, AReleaseNeedingANewerCLibraryIsRefused) {
    auto running = virodada_update_manifest::os_version(up::installed_os_version());
    // Must hold before the table is built, which reads the parsed numbers.
    ASSERT_TRUE(running) << up::installed_os_version();
    EXPECT_EQ(up::installed_os_version(), gnu_get_libc_version());
    struct Case {
        std::string minimum;
        bool offered;
    };
    // The limits are derived from the running library, so the table follows the machine. If that
    // were 3.7, the cases would be 3.7, 3.6, 3.8 and 4.0.0, with the last two refused.
    const Case cases[] = {
        {up::installed_os_version(), true},
        {fmt::format("{}.{}", (*running)[0], (*running)[1] - 1), true},
        {fmt::format("{}.{}", (*running)[0], (*running)[1] + 1), false},
        {fmt::format("{}.0.0", (*running)[0] + 1), false},
    };
    for (const auto& c : cases) {
        auto r = release_json(kHost);
        // Changed before publish signs the feed, so the refusal comes from the version and not
        // from a broken signature.
        r["minimum_os"] = c.minimum;
        publish(r, "archive bytes");
        up::Manager m(policy());
        m.check();
        settle(m);
        if (c.offered) {
            EXPECT_TRUE(std::holds_alternative<up::state::Available>(m.state())) << c.minimum;
        } else {
            auto* failed = std::get_if<up::state::Failed>(&m.state());
            ASSERT_TRUE(failed) << c.minimum;
            EXPECT_EQ(failed->text, "update manifest was rejected: update requires a newer operating system");
        }
    }
}

// Only the system's trust store decides, and the certificate must name the
// feed's host: a server with a certificate from a CA the system does not
// trust, or with another name, is refused before any byte of the feed.
TEST_F(Updates, RefusesAServerTheSystemDoesNotTrustOrOfAnotherName) {
    publish(release_json(kHost), "archive bytes");
    struct Case {
        const char* name;
        std::string host;
        bool test_ca_trusted;
    };
    const Case cases[] = {
        {"untrusted CA", kHost, false},
        {"another name", "localhost", true},
    };
    for (const auto& c : cases) {
        auto p = up::Policy::from_settings({"https://" + c.host + kFeedPath, "release-1:" + signer_.public_hex(), 50});
        ASSERT_TRUE(p) << p.error();
        p->transport = transport();
        // transport() maps kHost alone, so the route is rebuilt for the case's host. That way
        // "localhost" reaches the same server and the certificate's name is what decides.
        p->transport.connect_to = {c.host + ":443:127.0.0.1:" + std::to_string(server_.port())};
        // Without a CA file the system's trust store is used, and the test's CA is not in it.
        if (!c.test_ca_trusted) p->transport.ca_file.clear();
        // The count is compared with the one after the check: if it has not moved, the connection
        // ended before a request for the feed was answered.
        int before = server_.requests(kFeedPath);
        up::Manager m(std::move(*p));
        m.check();
        settle(m);
        auto* failed = std::get_if<up::state::Failed>(&m.state());
        ASSERT_TRUE(failed) << c.name;
        // rfind from position 0 tests for a prefix; the reason that follows it is left open.
        EXPECT_EQ(failed->text.rfind("update service unavailable: ", 0), 0u) << c.name << ": " << failed->text;
        EXPECT_EQ(server_.requests(kFeedPath), before) << c.name;
    }
    // The same server, trusted and named, answers.
    up::Manager m(policy());
    m.check();
    settle(m);
    EXPECT_TRUE(std::holds_alternative<up::state::Available>(m.state()));
}

// A download cut short by the end of the process leaves its part file; the
// next start removes it, but never one that a running download holds.
TEST_F(Updates, AStartRemovesPartFilesOfEndedDownloads) {
    fs::create_directories(updates_dir());
    // The same mode that a download gives this folder.
    fs::permissions(updates_dir(), fs::perms(0700));
    const fs::path left = updates_dir() / "Virodada-1.4.0-b57-linux-x86_64-0123456789abcdef.part";
    const fs::path running = updates_dir() / "Virodada-1.4.0-b57-linux-x86_64-fedcba9876543210.part";
    // Has the same 16 digits as the first part file, so the test also shows that the .part ending
    // decides what is removed.
    const fs::path kept = updates_dir() / "Virodada-1.4.0-b57-linux-x86_64-0123456789abcdef.tar.gz";
    for (const auto& p : {left, running, kept}) write_file(p, "bytes");
    int held = ::open(running.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file, not to the process. This handle can therefore play a
    // running download: a second open of the file, even from this process, cannot get the lock.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The clean-up belongs to the constructor: the names are compared without a check or a poll in
    // between.
    up::Manager m(policy());
    EXPECT_EQ(names_in(updates_dir()), (std::set<std::string>{running.filename().string(), kept.filename().string()}));
    ::close(held);
    // Closing the descriptor released the lock, so this start takes the second part file for a
    // leftover as well.
    up::Manager next(policy());
    EXPECT_EQ(names_in(updates_dir()), std::set<std::string>{kept.filename().string()});
}

TEST_F(Updates, AFailedDownloadLeavesNoFileAndOffersTheReleaseAgain) {
    const std::string archive(100000, 'a');
    std::string other = archive;
    // The length stays right and one byte differs, so the digest is what has to catch it.
    other[5000] = 'b';
    struct Case {
        const char* name;
        std::string body;
        // When false, the body goes out without a declared length. HTTP then has nothing to
        // compare with, and the size in the signed manifest must show the difference.
        bool send_length;
        std::string error;
    };
    auto r = release_json(kHost, archive);
    const Case cases[] = {
        {"one byte short", archive.substr(1), false, "update download is incomplete"},
        {"one byte long", archive + "a", false, "update download exceeds signed size"},
        {"wrong digest", other, true, "update artifact does not match the signed manifest"},
    };
    for (const auto& c : cases) {
        publish(r, archive);
        // publish has just put up the right archive with its feed; this replaces the archive
        // alone, so the release still describes the right one.
        server_.route(archive_path(r), {.body = c.body, .send_length = c.send_length});
        up::Manager m(policy());
        m.check();
        settle(m);
        m.download();
        settle(m);
        // A failed download goes back to Available and carries the error with it, so the page can
        // offer Download again without a new check.
        auto* again = std::get_if<up::state::Available>(&m.state());
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->download_error, c.error) << c.name;
        up::Page page = up::describe(m.state());
        EXPECT_EQ(page.download_error, "Download failed: " + c.error);
        EXPECT_EQ(page.button, up::Page::Button::Download);
        EXPECT_TRUE(names_in(updates_dir()).empty()) << c.name;
    }

    // Cut short below a true length, the transfer itself fails.
    server_.route(archive_path(r), {.body = archive, .cut_after = 1000});
    // Called without a manager to look at the error itself. With 1000 of 100,000 bytes sent, the
    // loss is noticed while reading and not by the size comparison used above.
    auto cut = up::download_release(release_of(r), transport());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "read update download");
    EXPECT_TRUE(names_in(updates_dir()).empty());
}

TEST_F(Updates, RefusesAnUnfitArtifactBeforeAnyRequest) {
    auto r = release_of(release_json(kHost));
    struct Case {
        const char* name;
        std::function<void(up::Release&)> change;
    };
    // Each case spoils one property of a copy of a valid release. For the disk image, the last 7
    // characters, .tar.gz, are replaced by .dmg.
    const Case cases[] = {
        {"upper-case suffix", [](up::Release& x) { x.artifact_url += ".TAR.GZ"; }},
        {"disk image", [](up::Release& x) { x.artifact_url.replace(x.artifact_url.size() - 7, 7, ".dmg"); }},
        {"over 4 GiB", [](up::Release& x) { x.artifact_size = up::kMaxArtifactBytes + 1; }},
        {"another os", [](up::Release& x) { x.os = "macos"; }},
    };
    for (const auto& c : cases) {
        up::Release changed = r;
        c.change(changed);
        auto got = up::download_release(changed, transport());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().to_string(true), "invalid Linux update artifact") << c.name;
    }
    EXPECT_EQ(server_.requests(archive_path(release_json(kHost))), 0);
    // The refusal also comes before the folder is created.
    EXPECT_FALSE(fs::exists(updates_dir()));
}

TEST_F(Updates, RefusesAnUpdateFolderOthersCanReach) {
    auto r = release_of(release_json(kHost));
    // Just the parent is made here; each case puts its own unfit entry where the update folder
    // belongs.
    fs::create_directories(config_dir());
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"mode 0755", [&] { fs::create_directory(updates_dir()); fs::permissions(updates_dir(), fs::perms(0755)); }},
        {"symbolic link", [&] {
             fs::create_directory(dir_ / "elsewhere");
             // The link's target is itself private, so a check that followed the link would accept
             // it. The entry has to be examined without following it.
             fs::permissions(dir_ / "elsewhere", fs::perms(0700));
             fs::create_directory_symlink(dir_ / "elsewhere", updates_dir());
         }},
        {"a file", [&] { write_file(updates_dir(), "x"); }},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // For a symbolic link this removes the link and leaves its target, which is why the target
        // can still be inspected at the end.
        fs::remove_all(updates_dir(), ec);
        c.make();
        auto got = up::download_release(r, transport());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), "update folder is not private") << c.name;
    }
    // The refused link must not have been used: its target keeps its mode and stays empty.
    EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0700u);
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// The answer has a deadline of its own; the body may take longer as long as
// it keeps moving.
TEST_F(Updates, DeadlinesForTheAnswerAndForABodyThatStops) {
    const std::string archive(3000, 'z');
    auto json = release_json(kHost, archive);
    auto r = release_of(json);
    up::Transport t = transport();
    t.answer_timeout = 1000ms;
    t.stall_timeout = 1000ms;

    // 3000 bytes over about 2.4 s: past the answer's deadline, within the
    // cap for 500 bytes a second, beyond the cap for 30,000.
    server_.route(archive_path(json), {.body = archive, .pace_bytes = 100, .pace_pause = 80ms});
    // At this rate 3000 bytes may take 6 s, which leaves room for the paced body.
    t.slowest_bytes_per_second = 500;
    auto started = std::chrono::steady_clock::now();
    std::atomic<uint64_t> received{0};
    auto slow = up::download_release(r, t, &received);
    ASSERT_TRUE(slow) << slow.error();
    // Succeeding after more than answer_timeout shows that this limit covers the wait for the
    // answer and not the whole transfer.
    EXPECT_GT(std::chrono::steady_clock::now() - started, t.answer_timeout);
    EXPECT_EQ(received.load(), archive.size());

    // At this rate 3000 bytes take 0.1 s. The body keeps moving, with 80 ms between pieces, so the
    // stall limit of 1000 ms is not what ends the transfer.
    t.slowest_bytes_per_second = 30000;
    auto capped = up::download_release(r, t);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().message(), "read update download");
    EXPECT_NE(capped.error().root_message().find("timed out"), std::string::npos) << capped.error();
    t.slowest_bytes_per_second = 500;

    // A body that stops fails on its own deadline, long before the cap.
    server_.route(archive_path(json), {.body = archive, .stall_after = 1000});
    // At one byte a second the cap would be around 3000 s, so the stall limit has to end this
    // transfer.
    t.slowest_bytes_per_second = 1;
    auto stalled = up::download_release(r, t);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().to_string(true), "read update download: no data for 1000 ms");

    // With a stall after 0 bytes the client gets no answer at all, so the answer's deadline is
    // reported and not the stall's.
    server_.route(archive_path(json), {.body = archive, .stall_after = 0});
    auto silent = up::download_release(r, t);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().to_string(true), "update download unavailable: no answer within 1000 ms");
    // Just the successful download's archive is left; the three failed ones leave no part file
    // behind.
    EXPECT_EQ(names_in(updates_dir()), std::set<std::string>{fs::path(*slow).filename().string()});
}

TEST_F(Updates, ChecksAndDownloadsWaitForTheRunningWorker) {
    // A feed that stays silent keeps the manager in Checking while the extra calls below are made.
    server_.route(kFeedPath, {.body = "{}", .stall_after = 0});
    up::Policy p = policy();
    p.transport.answer_timeout = 1000ms;
    up::Manager m(std::move(p));
    m.check();
    m.check();
    // Neither this nor the second check may start or queue more work; the single request counted
    // at the end confirms it for the feed.
    m.download();
    EXPECT_TRUE(std::holds_alternative<up::state::Checking>(m.state()));
    EXPECT_EQ(up::describe(m.state()).lines, std::vector<std::string>{"Checking for updates\u2026"});
    EXPECT_EQ(up::describe(m.state()).button, up::Page::Button::None);
    settle(m);
    auto* failed = std::get_if<up::state::Failed>(&m.state());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "update service unavailable: no answer within 1000 ms");
    EXPECT_EQ(server_.requests(kFeedPath), 1);
}

TEST_F(Updates, ReportsDownloadProgressAndIgnoresButtonsMeanwhile) {
    const std::string archive(3000, 'p');
    auto json = release_json(kHost, archive);
    publish(json, archive);
    // Replaces the archive that publish put up with a paced one: 30 pieces with 50 ms pauses take
    // about 1.5 s, long enough to observe a partial count.
    server_.route(archive_path(json), {.body = archive, .pace_bytes = 100, .pace_pause = 50ms});
    up::Policy p = policy();
    // Allows 30 s for the 3000 bytes, so the slow pace does not run into the cap.
    p.transport.slowest_bytes_per_second = 100;
    up::Manager m(std::move(p));
    m.check();
    settle(m);
    m.download();
    // Each try polls, so that the state takes up the worker's latest count. Both bounds are
    // strict, which catches the download in the middle and keeps the progress checked below
    // between 0 and 1.
    ASSERT_TRUE(wait_until([&] {
        m.poll();
        auto* d = std::get_if<up::state::Downloading>(&m.state());
        return d && d->received > 0 && d->received < archive.size();
    })) << "no progress was seen while downloading";
    m.check();
    m.download();
    EXPECT_TRUE(std::holds_alternative<up::state::Downloading>(m.state()));
    up::Page page = up::describe(m.state());
    ASSERT_TRUE(page.progress);
    EXPECT_GT(*page.progress, 0.0);
    EXPECT_LT(*page.progress, 1.0);
    EXPECT_EQ(page.button, up::Page::Button::None);
    settle(m);
    EXPECT_TRUE(std::holds_alternative<up::state::Downloaded>(m.state()));
    // One request in all: the second download() neither started a transfer nor was kept for later.
    EXPECT_EQ(server_.requests(archive_path(json)), 1);
}

TEST(UpdatePolicy, FromSettings) {
    Signer s;
    std::string key = "release-1:" + s.public_hex();
    const std::string feed = "https://updates.test/feeds/stable/linux-x86_64.json";
    struct Case {
        std::string feed, keys, error;  // empty error: made
    };
    // Keys are entries of id and hex separated by commas, so a trailing comma leaves an empty
    // entry that is refused. An entry is split at its first colon: in release-1:ab: followed by
    // the key, the rest counts as hex and fails there. A feed needs https, a path to a file, and
    // neither a query nor port 8443.
    const Case cases[] = {
        {feed, key, ""},
        {feed, key + ",release-2:" + Signer().public_hex(), ""},
        {feed, key + ",", "invalid update key entry"},
        {feed, "release-1", "invalid update key entry"},
        {feed, "release-1:ab:" + s.public_hex(), "invalid update public key hex"},
        {feed, "release_1:" + s.public_hex(), "invalid update key id"},
        {feed + "?x=1", key, "invalid update manifest configuration"},
        {"http://updates.test/feed.json", key, "invalid update manifest configuration"},
        {"https://updates.test/", key, "invalid update manifest configuration"},
        {"https://updates.test:8443/feed.json", key, "invalid update manifest configuration"},
        {"no url", key, "invalid update manifest URL"},
    };
    for (const auto& c : cases) {
        auto p = up::Policy::from_settings({c.feed, c.keys, 7});
        if (c.error.empty()) {
            ASSERT_TRUE(p) << c.keys << ": " << p.error();
            EXPECT_EQ(p->host, "updates.test");
            EXPECT_EQ(p->build, 7u);
            // The keys keep the order of the setting, so this holds for the case with two keys as
            // well.
            EXPECT_EQ(p->keys.front().key, s.pk);
            continue;
        }
        ASSERT_FALSE(p) << c.feed << " " << c.keys;
        EXPECT_EQ(p.error().message(), c.error) << c.feed << " " << c.keys;
        // The manager takes the failed result as it is. It then starts as Unavailable, and check()
        // and poll() leave it there.
        up::Manager m(std::move(p));
        EXPECT_TRUE(std::holds_alternative<up::state::Unavailable>(m.state()));
        m.check();
        m.poll();
        EXPECT_TRUE(std::holds_alternative<up::state::Unavailable>(m.state()));
        EXPECT_EQ(up::describe(m.state()).lines, std::vector<std::string>{"This build has no update feed configured."});
        EXPECT_EQ(up::describe(m.state()).button, up::Page::Button::None);
    }
    // The shipped placeholder host (under ".invalid", which never resolves)
    // means no feed: the App page says so and offers no check.
    for (const std::string url : {std::string("https://updates.virodada.invalid/feeds/stable/linux-x86_64.json"),
                                  up::build_settings().feed_url}) {
        // The second URL comes from the settings of this build. When they name another feed, they
        // must make a valid policy, and the placeholder checks do not apply.
        if (!url.starts_with("https://updates.virodada.invalid/")) {
            EXPECT_TRUE(up::Policy::from_build()) << up::Policy::from_build().error();
            continue;
        }
        auto p = up::Policy::from_settings({url, key, 7});
        ASSERT_FALSE(p) << url;
        up::Manager m(std::move(p));
        EXPECT_TRUE(std::holds_alternative<up::state::Unavailable>(m.state()));
        EXPECT_EQ(up::describe(m.state()).lines, std::vector<std::string>{"This build has no update feed configured."});
        EXPECT_EQ(up::describe(m.state()).button, up::Page::Button::None);
    }
}

}  // namespace
}  // namespace vd_test::updates

// The title model store with a small pinned file of the test's own: installs
// by copy and by download from a local HTTPS server, the lock, verification,
// removal, discovery in other tools' caches and the Ollama model list.

#include "naming/model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>

#include "naming/fake_ollama.hpp"
#include "recordings/print_error.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::naming::model {
namespace {

using vd_test::TempDir;

// The fixed seed gives the same bytes on each call, so sizes and digests are repeatable. Varied
// bytes also matter: a chunk lost, repeated or swapped while copying changes the digest.
std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// Returns a new flag that is not set. It is shared, so a test can keep its copy and set it while
// an install is reading the same flag.
Cancel flag() { return std::make_shared<std::atomic<bool>>(false); }

// Runs the store against a small model of known content, offered both as a local file and by an
// HTTPS server on this machine. The tests install, lease and remove through one pin, and change
// its fields to provoke a refusal.
class Store : public ::testing::Test {
protected:
    // The pin starts as a copy of the build's own and is overwritten here, so these tests work
    // even when the build pins no model. The file name is kept from the build. The CA file makes
    // the download accept the test server's certificate.
    void SetUp() override {
        pinned.size = content.size();
        pinned.sha256 = transcript::identity::sha256_hex(content);
        pinned.space = 1;
        pinned.license = "LFM Open License v1.0\n\nThe test model's terms.\n\nEND OF TERMS AND CONDITIONS";
        pinned.url = server.base() + "/model";
        pinned.ca_file = vd_test::TestCert::get().cert.string();
        vd_test::write_file(dir / "good.gguf", content);
        server.route("/model", {.status = 200, .body = content});
    }

    // Installs from a local file. The defaults give a flag that is not set and no progress
    // callback.
    Result<void> copy(const fs::path& from, const Cancel& cancel = flag(), Progress progress = {}) {
        return install(store, from, cancel, progress, pinned);
    }
    // Without a source path, install fetches the model from pinned.url, so a test selects the
    // server's behaviour by changing that address.
    Result<void> download(const Cancel& cancel = flag()) { return install(store, std::nullopt, cancel, {}, pinned); }
    // Gives an empty string for success, so comparing with an expected message also fails when the
    // call wrongly succeeds.
    template <class T>
    std::string error_of(const Result<T>& r) {
        return r ? "" : fmt::format("{:#}", r.error());
    }
    // Lists hidden files too, so a leftover temporary would show up. Sorting is needed because
    // directory iteration has no defined order.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(store)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Three chunks and a few bytes more.
    const std::string content = random_bytes(3 * kChunk + 17);
    TempDir dir;
    // Not created in SetUp: the first install has to make the directory itself. It must stay
    // declared after dir, from which it is built.
    fs::path store = dir / "title-model";
    vd_test::HttpsServer server;
    Pinned pinned = Pinned::model();
};

TEST_F(Store, CopyInstallsVerifiesAndRemoves) {
    std::vector<uint64_t> seen;
    auto r = copy(dir / "good.gguf", flag(), [&](uint64_t n) { seen.push_back(n); });
    ASSERT_TRUE(r) << r.error();
    // Progress reports the running total after a chunk, not the size of the chunk. Three full
    // chunks and 17 bytes give four calls, the last one with the full file size.
    EXPECT_EQ(seen, (std::vector<uint64_t>{kChunk, 2 * kChunk, 3 * kChunk, 3 * kChunk + 17}));
    EXPECT_TRUE(installed(store, pinned));
    EXPECT_EQ(vd_test::read_file(store / kLicenseName), pinned.license);
    EXPECT_EQ(vd_test::read_file(store / kNoticeName),
              "Liquid AI LFM3-1.7B, official Q4_K_M GGUF. Unmodified weights.\n" + pinned.url + "\nSHA256 " +
                  pinned.sha256 + "\n");
    EXPECT_EQ(vd_test::file_mode(store / kLockName), 0600u);
    {
        // The lease holds a shared lock until the end of this block. A second acquire therefore
        // succeeds, while install and remove, which need the lock exclusively, report the store as
        // busy.
        auto lease = acquire(store, flag(), pinned);
        ASSERT_TRUE(lease) << lease.error();
        EXPECT_EQ(lease->path, store / pinned.file_name);
        EXPECT_TRUE(acquire(store, flag(), pinned)) << "generations share the model";
        EXPECT_EQ(error_of(copy(dir / "good.gguf")), kBusyMessage);
        EXPECT_EQ(error_of(remove(store, pinned)), kBusyMessage);
    }
    ASSERT_TRUE(remove(store, pinned));
    // The lock file itself stays after a removal, which is why an emptied store still has one
    // entry.
    EXPECT_EQ(entries(), std::vector<std::string>{".lock"});
    EXPECT_TRUE(remove(store, pinned)) << "missing files are skipped";
}

TEST_F(Store, WrongFilesAreRefusedEverywhere) {
    // The same wrong bytes are tried on two ways in: copied by install, and placed in the store
    // for acquire to find. The expected messages differ because acquire reports any wrong size as
    // such, while install names a size problem only when the source is too long.
    struct Case {
        const char* what;
        std::string bytes;
        std::string install_error;
        std::string acquire_error;
    } cases[] = {
        {"one byte short", content.substr(1), "Model verification failed; existing model was preserved",
         "Wrong model size; choose LFM3-1.7B Q4_K_M GGUF"},
        {"one byte long", content + "x", "Model exceeds expected size", "Wrong model size; choose LFM3-1.7B Q4_K_M GGUF"},
        {"one byte changed", "y" + content.substr(1), "Model verification failed; existing model was preserved",
         "Model verification failed; existing model was preserved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vd_test::write_file(dir / "bad.gguf", c.bytes);
        EXPECT_EQ(error_of(copy(dir / "bad.gguf")), c.install_error);
        EXPECT_FALSE(fs::exists(store / pinned.file_name));
        // The same bytes placed in the store by hand.
        vd_test::write_file(store / pinned.file_name, c.bytes);
        // installed compares the size and not the digest, so the file with one changed byte counts
        // as installed. It is acquire that finds the difference and refuses it.
        EXPECT_EQ(installed(store, pinned), c.bytes.size() == content.size());
        auto lease = acquire(store, flag(), pinned);
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().message(), c.acquire_error);
        // Cleared so that the next case can check that its failed install put no model in place.
        fs::remove(store / pinned.file_name);
    }
    // The link leads to a perfectly good model and is still refused: the store accepts a regular
    // file of its own, not a link to one elsewhere.
    fs::create_symlink(dir / "good.gguf", store / pinned.file_name);
    EXPECT_FALSE(installed(store, pinned));
    auto link = acquire(store, flag(), pinned);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Set up the local title model in Transcript settings");
    // ELOOP is what opening a symbolic link reports when links are not to be followed. The user
    // sees the setup message, and the code keeps the cause.
    EXPECT_EQ(link.error().os_code(), ELOOP);

    fs::remove(store / pinned.file_name);
    fs::remove(store / ".lock");
    // Opening a FIFO can block until another process opens its other end, so a lock of the wrong
    // kind has to end in an error and not in a wait.
    ASSERT_EQ(::mkfifo((store / ".lock").c_str(), 0600), 0);
    EXPECT_EQ(error_of(acquire(store, flag(), pinned)), "Invalid model lock");
    fs::remove(store / ".lock");
    fs::remove_all(store);
    // The link points to a real directory, yet the store path must be a directory itself.
    fs::create_symlink(dir.path(), store);
    EXPECT_EQ(error_of(copy(dir / "good.gguf")), "Model store must be a directory");
}

TEST_F(Store, CancelAndFullDiskKeepTheInstalledModel) {
    ASSERT_TRUE(copy(dir / "good.gguf"));
    const std::string notice = vd_test::read_file(store / kNoticeName);
    // The right size with the wrong content: if this file ever replaced the model, the comparison
    // with content below would show it.
    vd_test::write_file(dir / "other.gguf", std::string(content.size(), 'x'));
    Cancel cancel = flag();
    // Cancelling from the progress callback stops the copy at a fixed point, after the second of
    // four chunks, when part of the file has already been written.
    auto r = copy(dir / "other.gguf", cancel, [&](uint64_t n) {
        if (n >= 2 * kChunk) cancel->store(true);
    });
    EXPECT_EQ(error_of(r), "Model setup cancelled");
    EXPECT_EQ(vd_test::read_file(store / pinned.file_name), content);
    EXPECT_EQ(vd_test::read_file(store / kNoticeName), notice);
    EXPECT_EQ(entries(), (std::vector<std::string>{".lock", "LFM3-1.7B-Q4_K_M.gguf", "LICENSE.txt", "NOTICE.txt"}))
        << "no temporary is left";

    // No disk has this much room, so the check for free space fails without the test having to
    // fill one.
    pinned.space = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(error_of(copy(dir / "good.gguf")), "Not enough free space for title model setup");
    EXPECT_EQ(vd_test::read_file(store / pinned.file_name), content);

    Cancel early = flag();
    early->store(true);
    pinned.space = 1;
    // acquire watches the flag as well. Here the model is installed and valid, so the cancel is
    // the one reason for the failure.
    EXPECT_EQ(error_of(acquire(store, early, pinned)), "Model setup cancelled");
}

TEST_F(Store, DownloadFollowsOnlyHttpsRedirects) {
    // Four redirects in a row reach the file.
    for (int i = 1; i <= 4; ++i) {
        server.route("/r" + std::to_string(i),
                     {.status = 302, .location = server.base() + (i == 4 ? "/model" : "/r" + std::to_string(i + 1))});
    }
    // The chain is r1, r2, r3, r4 and then the model, which makes exactly the four redirects
    // allowed.
    pinned.url = server.base() + "/r1";
    auto r = download();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(vd_test::read_file(store / pinned.file_name), content);
    // The model is removed so that the listing further down can prove that the failed downloads
    // wrote nothing.
    ASSERT_TRUE(remove(store, pinned));

    // One more step in front of the same chain makes five redirects, one over the limit.
    server.route("/r0", {.status = 302, .location = server.base() + "/r1"});
    pinned.url = server.base() + "/r0";
    EXPECT_EQ(error_of(download()), "Maximum (4) redirects followed");

    server.route("/plain", {.status = 301, .location = "http://127.0.0.1:" + std::to_string(server.port()) + "/model"});
    pinned.url = server.base() + "/plain";
    // Earlier downloads already asked for the model, so the count is compared with this value and
    // not with zero.
    const int before = server.requests("/model");
    EXPECT_EQ(error_of(download()), "Model download must use HTTPS");
    EXPECT_EQ(server.requests("/model"), before) << "the plain address is never asked";

    // The server announces a good answer but closes the connection five bytes into the second
    // chunk. A partial body must count as a failure.
    server.route("/short", {.status = 200, .body = content, .cut_after = kChunk + 5});
    pinned.url = server.base() + "/short";
    EXPECT_FALSE(download());
    // The body of an error answer must not be taken for the model, and the status code has to
    // appear in the message.
    server.route("/missing", {.status = 404, .body = "no"});
    pinned.url = server.base() + "/missing";
    EXPECT_NE(error_of(download()).find("404"), std::string::npos);
    EXPECT_EQ(entries(), std::vector<std::string>{".lock"}) << "nothing but the lock was written";

    Cancel cancel = flag();
    cancel->store(true);
    pinned.url = server.base() + "/model";
    EXPECT_EQ(error_of(download(cancel)), "Model setup cancelled");
}

// A server that stops sending mid-body: a cancel still ends the download
// promptly (quitting waits for it), and the old state is kept.
TEST_F(Store, CancelEndsADownloadThatStalled) {
    server.route("/stall", {.status = 200, .body = content, .stall_after = kChunk});
    pinned.url = server.base() + "/stall";
    Cancel cancel = flag();
    // The download thread writes these two while the test reads them, so they are atomic. The
    // plain result r is read after the join.
    std::atomic<uint64_t> copied{0};
    std::atomic<bool> ended{false};
    Result<void> r;
    std::thread t([&] {
        r = install(store, std::nullopt, cancel, [&](uint64_t n) { copied = n; }, pinned);
        ended = true;
    });
    // The wait also ends when the download does, so an early failure shows at once instead of
    // using up the time limit. Otherwise a full chunk has arrived and the server has gone quiet.
    ASSERT_TRUE(vd_test::wait_until([&] { return copied.load() >= kChunk || ended.load(); }));
    cancel->store(true);
    const bool stopped = vd_test::wait_until([&] { return ended.load(); });
    if (!stopped) {
        // Leave nothing hanging when the test fails: the server lets go.
        ADD_FAILURE() << "the stalled download ignored the cancel";
    }
    t.join();
    EXPECT_EQ(error_of(r), "Model setup cancelled");
    EXPECT_EQ(entries(), std::vector<std::string>{".lock"});
}

TEST_F(Store, ExclusiveLockSweepsLeftPromptFiles) {
    fs::create_directories(store);
    // Stands for the prompt file of a generation that was killed before it could clean up.
    vd_test::write_file(store / ".prompt-123-abc.txt", "excerpts");
    vd_test::write_file(store / "keep.txt", "");
    {
        // The second argument asks for a shared lock, under which nothing is swept. It is released
        // at the end of the block, since remove could not get the exclusive lock otherwise.
        auto shared = lock(store, false);
        ASSERT_TRUE(shared);
        EXPECT_TRUE(fs::exists(store / ".prompt-123-abc.txt")) << "a generation may be using it";
    }
    ASSERT_TRUE(remove(store, pinned));
    EXPECT_FALSE(fs::exists(store / ".prompt-123-abc.txt"));
    // The sweep goes by file name: a file that is not a prompt file survives it.
    EXPECT_TRUE(fs::exists(store / "keep.txt"));
}

TEST_F(Store, DiscoverLooksInOtherCaches) {
    // HOME is redirected and HF_HOME unset, so that a model in the caches of whoever runs the test
    // cannot be found.
    vd_test::ScopedEnv home("HOME", (dir / "home").string());
    vd_test::ScopedEnv hf("HF_HOME", std::nullopt);
    EXPECT_FALSE(discover(pinned));
    const fs::path snap = dir / "home" / ".cache" / "huggingface" / "hub" / "models--LiquidAI--LFM3-1.7B-GGUF" /
                          "snapshots" / "rev";
    fs::create_directories(snap);
    vd_test::write_file(snap / pinned.file_name, content.substr(1));
    EXPECT_FALSE(discover(pinned)) << "a wrong size is not offered";
    vd_test::write_file(snap / pinned.file_name, content);
    EXPECT_EQ(discover(pinned), snap / pinned.file_name);

    const fs::path llama = dir / "home" / ".cache" / "llama.cpp";
    fs::create_directories(llama);
    fs::create_symlink(dir / "good.gguf", llama / pinned.file_name);
    // Both caches now hold a match, so the result shows the order of the search as well. A link is
    // fine here, unlike in the store, and the path returned is the file it leads to.
    EXPECT_EQ(discover(pinned), dir / "good.gguf") << "links resolve; the llama.cpp cache comes first";

    vd_test::ScopedEnv no_home("HOME", std::nullopt);
    vd_test::ScopedEnv hub("HF_HOME", (dir / "home" / ".cache" / "huggingface").string());
    // HF_HOME points at the cache that does hold the file, but without HOME nothing is found.
    EXPECT_FALSE(discover(pinned));
}

// The pins this build was configured with: either all three are real
// values, or every use of the model refuses and says what the build lacks.
TEST(BuildPins, AnEmptyPinRefusesEveryUseAndSaysWhatIsMissing) {
    const Pinned& pinned = Pinned::model();
    EXPECT_EQ(license_text(), pinned.license);
    // With complete pins the test checks their form and ends at the skip. What follows concerns a
    // build that lacks at least one of them.
    if (pinned.check()) {
        EXPECT_GT(pinned.size, 0u);
        EXPECT_EQ(pinned.sha256.size(), 64u);
        EXPECT_TRUE(pinned.license.starts_with("LFM Open License v1.0"));
        GTEST_SKIP() << "this build pins a title model";
    }
    // The user is told what to do; the build settings are named for the log.
    const std::string refusal = fmt::format("{:#}", pinned.check().error());
    EXPECT_EQ(refusal, kUnpinnedModel);
    const auto missing = pinned.missing();
    // Pairs whether a value is lacking with the name of its build setting. A setting must be
    // listed exactly when its value is lacking, and must not appear in the message meant for the
    // user.
    for (const auto& [value, setting] : {std::pair{pinned.sha256.empty(), "VIRODADA_TITLE_MODEL_SHA256"},
                                         {pinned.license.empty(), "VIRODADA_TITLE_MODEL_LICENSE_FILE"},
                                         {pinned.size == 0, "VIRODADA_TITLE_MODEL_SIZE"}}) {
        EXPECT_EQ(std::ranges::find(missing, setting) != missing.end(), value) << setting;
        EXPECT_EQ(refusal.find(setting), std::string::npos) << refusal;
    }

    // A file the size of the pin is still refused, by name of what is missing.
    TempDir dir;
    const fs::path store = dir / "title-model";
    const fs::path file = dir / "model.gguf";
    vd_test::write_file(file, "");
    // Growing the file to the pinned size rules out a refusal over the size, so what remains is
    // the incomplete pin.
    if (pinned.size) fs::resize_file(file, pinned.size);
    auto refused = [](const auto& r) { return r ? std::string("accepted") : fmt::format("{:#}", r.error()); };
    EXPECT_EQ(refused(install(store, file, flag(), {})), refusal);
    EXPECT_EQ(refused(install(store, std::nullopt, flag(), {})), refusal);
    fs::create_directories(store);
    vd_test::write_file(store / pinned.file_name, "");
    if (pinned.size) fs::resize_file(store / pinned.file_name, pinned.size);
    EXPECT_EQ(refused(acquire(store, flag())), refusal);
    // A file with the right name is in the store, but without complete pins it does not count as
    // installed.
    EXPECT_FALSE(installed(store));
    EXPECT_FALSE(fs::exists(store / kLicenseName));
}

TEST(OllamaTags, RevisionNeedsTheExactName) {
    using nlohmann::json;
    // The exact name comes last, after one that differs in case and one that merely begins with
    // it. Ignoring case would give "a" and matching the beginning would give "b".
    vd_test::FakeOllama ollama(json{{"tags", {{"models", {{{"name", "LFM3:1.7b"}, {"digest", "a"}},
                                                          {{"name", "lfm3:1.7b-q8"}, {"digest", "b"}},
                                                          {{"name", "lfm3:1.7b"}, {"digest", "c"}}}}}}});
    Pinned pinned = Pinned::model();
    pinned.ollama = ollama.base();
    EXPECT_EQ(ollama_revision(pinned), "c");
    ollama.set(json{{"tags", {{"models", {{{"name", "LFM3:1.7b"}, {"digest", "a"}}}}}}});
    EXPECT_FALSE(ollama_revision(pinned));
    ollama.set(json{{"tags", "not json"}});
    EXPECT_FALSE(ollama_revision(pinned));
    // A digest that is a number instead of a string gives no revision. Like the broken JSON above,
    // a malformed answer must not throw.
    ollama.set(json{{"tags", {{"models", {{{"name", "lfm3:1.7b"}, {"digest", 5}}}}}}});
    EXPECT_FALSE(ollama_revision(pinned));
    pinned.ollama = "http://127.0.0.1:1";
    EXPECT_FALSE(ollama_revision(pinned)) << "no service";
}

}  // namespace
}  // namespace virodada::naming::model

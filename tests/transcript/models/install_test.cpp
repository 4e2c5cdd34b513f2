// Installation against a real HTTPS server on 127.0.0.1 and from offline and
// existing folders; every failure must leave the active model as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"
#include "transcript/models/model_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = virodada_transcript_models;
using namespace vd_test::models;
using ::testing::HasSubstr;

// Drives m::Store directly, installing a small test model from a local HTTPS server, an offline
// folder or an existing model folder. The fixture builds the archive once, points the model's
// registry at the server and serves the same bytes, so each source leads to the same files.
// Failure tests usually install a good model first, take a snapshot of the store, provoke a fault
// and compare snapshots, which shows that neither the pointer nor a staging folder changed. The
// cancel flag and the progress list are shared by the calls of a test, so a value left by one call
// is seen by the next.
class InstallTest : public ::testing::Test {
protected:
    // The order counts: serve_good reads the archive that make_offline writes. The members are
    // built before this body runs, so the server already has its address when set_urls asks for
    // it.
    InstallTest() {
        model.make_offline(tmp / "offline");
        model.set_urls(server.base());
        serve_good();
    }

    void serve_good() {
        server.route("/archive", {.body = vd_test::read_file(tmp / "offline" / model.registry.archive.name)});
        server.route("/vad", {.body = model.files.at("silero_vad.onnx")});
    }

    // Puts the test registry and certificate over whatever the caller passed, keeping the other
    // options. The registry goes in as a pointer, so the fixture's model has to outlive the store.
    m::Store store(m::StoreOptions extra = {}) {
        extra.registry = &model.registry;
        extra.ca_file = TestCert::get().cert.string();
        return *m::Store::create(tmp / "store", std::move(extra));
    }

    m::InstallSource offline() { return m::source::Offline{tmp / "offline"}; }

    vd_test::TempDir tmp;
    TestModel model;
    HttpsServer server;
    m::CancelFlag cancel{false};
    std::vector<m::InstallProgress> progress;
    // Appends to the shared list without clearing it; a test that looks at one install after
    // another must clear progress in between.
    m::ProgressFn record = [this](const m::InstallProgress& p) { progress.push_back(p); };
};

TEST_F(InstallTest, DownloadInstallsAndEverythingReadsItBack) {
    auto s = store();
    auto dir = s.install(m::source::Download{}, cancel, record);
    ASSERT_TRUE(dir) << fmt::format("{:#}", dir.error());
    EXPECT_EQ(dir->parent_path(), tmp / "store" / "versions");
    // The folder's name is checked with the library's own rule, since its exact value is not known
    // in advance.
    EXPECT_TRUE(m::valid_generation_name(dir->filename().string()));
    for (const auto& f : model.registry.files) {
        EXPECT_EQ(vd_test::read_file(*dir / f.name), model.files.at(f.name)) << f.name;
        // Files are private to their owner (0600) and folders likewise (0700), whatever
        // permissions the archive's entries carried.
        EXPECT_EQ(vd_test::file_mode(*dir / f.name), 0600u);
    }
    EXPECT_EQ(vd_test::read_file(*dir / "MODEL-NOTICES.txt"), m::model_notices());
    EXPECT_EQ(vd_test::file_mode(tmp / "store"), 0700u);
    EXPECT_EQ(vd_test::file_mode(tmp / "store" / "versions"), 0700u);
    EXPECT_EQ(vd_test::file_mode(tmp / "store" / ".store.lock"), 0600u);
    EXPECT_TRUE(fs::exists(*dir / ".lease"));
    // The test recording is unpacked and checked, as the progress below shows, but it is not part
    // of the installed model.
    EXPECT_FALSE(fs::exists(*dir / "test_wavs"));
    // Pins the pointer's exact bytes: compact, schema before directory, one newline at the end.
    // Doubled braces are how fmt writes a single one.
    EXPECT_EQ(vd_test::read_file(tmp / "store" / "active.json"),
              fmt::format("{{\"schema\":\"virodada.speech-model-active/v1\",\"directory\":\"{}\"}}\n",
                          dir->filename().string()));
    // Nothing but the lock, the pointer and the generations stays behind.
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(tmp / "store")) top.push_back(e.path().filename().string());
    EXPECT_THAT(top, ::testing::UnorderedElementsAre(".store.lock", "active.json", "versions"));

    // Progress: each asset from 0 to its length, extraction, then installed.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().phase, "transferring");
    EXPECT_EQ(progress.front().item, model.registry.archive.name);
    // The first report comes before any byte has arrived, so a display can show the total at once.
    EXPECT_EQ(progress.front().done, 0u);
    EXPECT_EQ(progress.back().phase, "installed");
    EXPECT_EQ(progress.back().item, "Parakeet v2 + Silero");
    EXPECT_EQ(progress.back().done, model.registry.installed_bytes());
    bool saw_extract_start = false, saw_test_wav = false;
    for (const auto& p : progress) {
        if (p.phase == "extracting" && p.item == model.registry.archive.name) {
            saw_extract_start = true;
            // Extraction is measured against the unpacked size of the model, not the length of the
            // compressed archive.
            EXPECT_EQ(p.total, model.registry.installed_bytes());
        }
        // Needs done to equal total, so the recording must have been read to its end and not
        // merely begun.
        if (p.item == "test_wavs/0.wav" && p.done == p.total) saw_test_wav = true;
        EXPECT_LE(p.done, p.total);
    }
    EXPECT_TRUE(saw_extract_start);
    EXPECT_TRUE(saw_test_wav);

    auto st = s.status();
    ASSERT_TRUE(std::holds_alternative<m::status::Ready>(st));
    EXPECT_EQ(std::get<m::status::Ready>(st).directory, *dir);
    // Status is the cheap check; the full hash is left to verify, called next.
    EXPECT_EQ(std::get<m::status::Ready>(st).integrity, "metadata_only");
    auto verified = s.verify(cancel);
    ASSERT_TRUE(verified) << fmt::format("{:#}", verified.error());
    EXPECT_EQ(*verified, *dir);

    // A second install publishes a new generation; a reader of the old one
    // keeps it until clean-up runs after the lease is gone.
    auto lease = m::acquire(*dir, model.registry);
    // From here on the first generation has a reader, which the following cleanup has to respect.
    ASSERT_TRUE(lease);
    auto second = s.install(offline(), cancel, {});
    ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
    // Installing the same files again must not reuse the folder, or an install would write into a
    // generation that someone may be reading.
    EXPECT_NE(*second, *dir);
    EXPECT_EQ(s.active()->directory, *second);
    // An empty list is a success: the old generation is no longer active, but its lease makes
    // cleanup pass over it without an error.
    EXPECT_THAT(*s.cleanup(), ::testing::IsEmpty());
    EXPECT_TRUE(fs::exists(*dir / "encoder.int8.onnx"));
    // Replacing the value with an error destroys the lease, after which the same cleanup call
    // removes the folder.
    lease = std::unexpected(virodada::Error("dropped"));
    EXPECT_THAT(*s.cleanup(), ::testing::ElementsAre(*dir));
    ASSERT_TRUE(s.remove());
    EXPECT_TRUE(std::holds_alternative<m::status::Missing>(s.status()));
    // Remove deletes the active generation's files as well as making the store report a missing
    // model.
    EXPECT_FALSE(fs::exists(*second));
}

// Every download fault ends with its message; the model installed before is
// still the active one and no staging folder is left.
TEST_F(InstallTest, DownloadFaultsKeepTheActiveModel) {
    auto s = store();
    // Installed from the offline folder so that it adds nothing to the server's request counts,
    // which are checked at the end.
    ASSERT_TRUE(s.install(offline(), cancel, {}));
    const std::string before = snapshot(tmp / "store");
    const std::string archive = vd_test::read_file(tmp / "offline" / model.registry.archive.name);
    const std::string vad = model.files.at("silero_vad.onnx");
    std::string flipped = vad;
    // Changing one bit keeps the length right, so that the digest alone can catch the fault.
    flipped[100] ^= 1;

    struct Case {
        const char* name;
        HttpsServer::Route archive;
        HttpsServer::Route vad;
        std::vector<std::string> expected;  // the error chain, outermost first
    };
    // The same host and port as the server but with plain http: the redirect has to be refused for
    // its scheme, whatever lies at the address.
    const std::string http_vad = "http://127.0.0.1:" + std::to_string(server.port()) + "/vad";
    // Each row breaks one thing. A wrong or unreadable length is refused from the header, so its
    // error stands without a verify line; faults found while the bytes arrive are wrapped in the
    // name of the asset. Rows that break the archive still route a good voice-activity file, so
    // the failure can have one cause.
    std::vector<Case> cases = {
        {"wrong announced length", {.body = archive, .length_header = std::to_string(archive.size() + 1)}, {.body = vad},
         {"download length differs from pinned asset"}},
        {"unparsable length", {.body = archive, .length_header = "12x"}, {.body = vad},
         {"invalid Content-Length header: \"12x\""}},
        {"one byte too many", {.body = archive + "!", .send_length = false}, {.body = vad},
         {"verify " + model.registry.archive.name, "asset exceeds pinned byte length"}},
        {"cut short without length", {.body = archive, .send_length = false, .cut_after = 1000}, {.body = vad},
         {"verify " + model.registry.archive.name,
          fmt::format("asset truncated: got 1000 bytes, expected {}", archive.size())}},
        {"interrupted with length", {.body = archive, .cut_after = archive.size() / 2}, {.body = vad},
         {"verify " + model.registry.archive.name, "download speech model"}},
        {"wrong digest", {.body = archive}, {.body = flipped}, {"verify silero_vad.onnx", "asset SHA-256 mismatch"}},
        {"not found", {.status = 404, .body = "gone"}, {.body = vad}, {"download speech model"}},
        {"redirect to plain http", {.body = archive}, {.status = 302, .body = "", .location = http_vad},
         {"download speech model"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The routes are replaced for each row, while the store and its installed model carry over
        // from row to row.
        server.route("/archive", c.archive);
        server.route("/vad", c.vad);
        auto r = s.install(m::source::Download{}, cancel, {});
        ASSERT_FALSE(r);
        auto chain = r.error().chain();
        // The chain may be longer than expected, because the innermost causes come from the
        // network library and are not pinned. The ASSERT also keeps the indexing in the next loop
        // in range.
        ASSERT_GE(chain.size(), c.expected.size()) << fmt::format("{:#}", r.error());
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(chain[i], c.expected[i]) << fmt::format("{:#}", r.error());
        EXPECT_EQ(snapshot(tmp / "store"), before);
    }
    // The archive is fetched first and a fault there ends the install. Of the eight rows, two
    // serve a good archive, the wrong digest and the redirect, so the second asset was asked for
    // twice.
    EXPECT_EQ(server.requests("/vad"), 2);

    // Without a length but complete, and through an https redirect, it installs.
    server.route("/archive", {.body = archive, .send_length = false});
    server.route("/vad", {.status = 302, .location = server.base() + "/vad-real"});
    // A length with a leading plus sign still reads as the same number and must be accepted.
    server.route("/vad-real", {.body = vad, .length_header = "+" + std::to_string(vad.size())});
    auto ok = s.install(m::source::Download{}, cancel, {});
    ASSERT_TRUE(ok) << fmt::format("{:#}", ok.error());
}

TEST_F(InstallTest, ArchiveMembersAreCheckedBeforeAnythingIsKept) {
    auto s = store();
    ASSERT_TRUE(s.install(offline(), cancel, {}));
    const std::string before = snapshot(tmp / "store");
    const std::string root = model.registry.archive_root;
    using E = ArchiveEntry;
    // Returns a fresh list on every call, so a change made for one row does not reach another.
    auto base = [&] { return model.archive_entries(); };
    // Leaves out the entries whose path ends in the suffix, so a row need not repeat the archive's
    // root folder.
    auto without = [&](const std::string& suffix) {
        auto e = base();
        std::erase_if(e, [&](const E& x) { return x.path.ends_with(suffix); });
        return e;
    };
    auto with = [&](E extra) {
        auto e = base();
        e.push_back(std::move(extra));
        return e;
    };
    auto resized = [&] {
        auto e = base();
        // Relies on the order of archive_entries, where index 2 is the decoder and, below, index 3
        // the joiner.
        e[2].data += "x";  // decoder one byte longer
        return e;
    };
    auto corrupted = [&] {
        auto e = base();
        // The size still matches, so this entry passes the size check that stops the resized one
        // and has to be caught by its digest.
        e[3].data[10] ^= 1;  // joiner, same size
        return e;
    };
    struct Case {
        const char* name;
        std::vector<E> entries;
        std::string expected;
    };
    // The first rows add an entry that must be refused for its place or its kind, the later ones
    // alter, repeat or drop an expected entry. The repeated tokens.txt has correct bytes: being
    // there twice is enough to refuse it.
    std::vector<Case> cases = {
        {"extra top-level file", with({E::File, "README.md", "hi", ""}), "unexpected archive root"},
        {"unknown member", with({E::File, root + "/model.onnx", "x", ""}), "unexpected archive member"},
        {"symbolic link", with({E::Symlink, root + "/link", "", "tokens.txt"}), "archive links or special entries are forbidden"},
        {"hard link", with({E::Hardlink, root + "/hard", "", root + "/tokens.txt"}),
         "archive links or special entries are forbidden"},
        {"other directory", with({E::Dir, root + "/extra/", "", ""}), "unexpected archive directory"},
        {"member of another size", resized(), "archive member size mismatch"},
        {"same member twice", with({E::File, root + "/tokens.txt", model.files.at("tokens.txt"), ""}),
         "duplicate archive entry"},
        {"no test recording", without("0.wav"), "archive missing expected test member"},
        {"no joiner", without("joiner.int8.onnx"), "archive missing joiner.int8.onnx"},
        {"changed bytes", corrupted(), "asset SHA-256 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, holding just this row's archive and a good voice-activity
        // file.
        vd_test::TempDir off;
        write_tar_bz2(off / model.registry.archive.name, c.entries);
        vd_test::write_file(off / "silero_vad.onnx", model.files.at("silero_vad.onnx"));
        std::string bytes = vd_test::read_file(off / model.registry.archive.name);
        m::Registry reg = model.registry;
        // The copied registry is pinned to the altered archive's own length and digest. Without
        // this the install would stop at the archive as a whole and the checks on its members
        // would not be reached.
        reg.archive.length = bytes.size();
        reg.archive.sha256 = sha256_hex(bytes);
        // Opens the same store folder with the row's registry, so the snapshot also shows that the
        // earlier model survives an install attempted under another table.
        auto st = *m::Store::create(tmp / "store", {.registry = &reg});
        auto r = st.install(m::source::Offline{off.path()}, cancel, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.expected) << fmt::format("{:#}", r.error());
        EXPECT_EQ(snapshot(tmp / "store"), before);
    }
}

TEST_F(InstallTest, ExistingFolders) {
    auto s = store();
    // Without a voice-activity file the four files are copied and checked,
    // then the install stops; nothing is published.
    model.write_unpacked(tmp / "plain", false);
    auto found = m::existing_in(tmp / "plain", model.registry);
    ASSERT_TRUE(found);
    // existing_in accepts a folder without the voice-activity file and leaves that field empty; it
    // is up to install to refuse it.
    EXPECT_FALSE(found->vad);
    progress.clear();
    auto r = s.install(m::source::Existing{*found}, cancel, record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Silero VAD is missing. Add silero_vad.onnx beside the model, or use Virodada's setup to download only "
              "the VAD (644 KB).");
    // The last report is for tokens.txt, which shows that the missing file is noticed after the
    // others have been copied.
    EXPECT_EQ(progress.back().item, "tokens.txt");
    EXPECT_EQ(progress.back().phase, "verifying and copying");
    // The versions folder has been created but is empty, so the staged copies are gone again.
    EXPECT_EQ(snapshot(tmp / "store"), ".store.lock\nversions\n");

    // The same folder with the voice-activity model downloaded by itself.
    auto dl = s.install(m::source::ExistingWithVadDownload{*found}, cancel, {});
    ASSERT_TRUE(dl) << fmt::format("{:#}", dl.error());
    // The counts prove that the large archive was not fetched: the speech files came from the
    // folder, and one request brought the missing file.
    EXPECT_EQ(server.requests("/archive"), 0);
    EXPECT_EQ(server.requests("/vad"), 1);
    const std::string before = snapshot(tmp / "store");

    // A file of the right size but other bytes is refused with guidance.
    model.write_unpacked(tmp / "changed", true);
    std::string dec = model.files.at("decoder.int8.onnx");
    // One changed bit keeps the size, so existing_in still accepts the folder and the fault shows
    // up when install hashes the copy.
    dec[5] ^= 1;
    vd_test::write_file(tmp / "changed" / "decoder.int8.onnx", dec);
    auto bad = s.install(m::source::Existing{*m::existing_in(tmp / "changed", model.registry)}, cancel, {});
    ASSERT_FALSE(bad);
    // The alternate format prints the whole chain on one line, outermost message first, so the
    // advice to the user and the cause are checked together.
    EXPECT_EQ(fmt::format("{:#}", bad.error()),
              "verify existing decoder.int8.onnx; choose the pinned Parakeet v2 int8 model: asset SHA-256 mismatch");
    // Relative paths are refused because their meaning would depend on the process's current
    // folder.
    auto rel = s.install(m::source::Existing{{"relative/dir", std::nullopt}}, cancel, {});
    EXPECT_EQ(rel.error().message(), "existing model paths must be absolute");
    auto rel_off = s.install(m::source::Offline{"relative"}, cancel, {});
    EXPECT_EQ(rel_off.error().message(), "offline import directory must be absolute");
    // Taken after the good install above, so this one comparison covers the three refused
    // attempts.
    EXPECT_EQ(snapshot(tmp / "store"), before);
}

TEST_F(InstallTest, CancelDuringTransferLeavesNothing) {
    auto s = store();
    ASSERT_TRUE(s.install(offline(), cancel, {}));
    const std::string before = snapshot(tmp / "store");
    m::ProgressFn cancel_midway = [&](const m::InstallProgress& p) {
        // Waits for a report above 0, because the first one comes before any data. The flag is
        // thus set while the archive is arriving, which is why the error names the archive.
        if (p.phase == "transferring" && p.done > 0) cancel = true;
    };
    auto r = s.install(m::source::Download{}, cancel, cancel_midway);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "verify " + model.registry.archive.name + ": model operation cancelled");
    EXPECT_EQ(snapshot(tmp / "store"), before);
    // Set again so that this check does not depend on what the earlier call did with the flag. A
    // cancel that is already set is reported bare, with no asset name, since no asset has been
    // started.
    cancel = true;
    EXPECT_EQ(s.install(offline(), cancel, {}).error().message(), "model operation cancelled");
}

TEST_F(InstallTest, FreeSpaceIsCheckedFirst) {
    struct Case {
        m::InstallSource source;
        uint64_t needed;
    };
    const auto& prod = m::production_registry();
    // Download and offline installs need 483112239 bytes for the archive, 661834367 for the
    // installed files and 67108864 (64 MiB) to spare, 1212055470 in all. An existing folder needs
    // no archive, which leaves 728943231.
    std::vector<Case> cases = {{m::source::Download{}, 1212055470}, {m::source::Offline{tmp / "offline"}, 1212055470},
                               {m::source::Existing{{tmp / "x", tmp / "v"}}, 728943231}};
    for (auto& c : cases) {
        m::StoreOptions opts;
        // Reports one byte less than needed, so an error of one in the comparison would let the
        // install through.
        opts.available_space = [&](const fs::path&) -> virodada::Result<m::u128> { return c.needed - 1; };
        auto s = *m::Store::create(tmp / "prod-store", opts);
        // No registry was set in the options, so the store must fall back to the production table;
        // the amounts in the rows are meant for it.
        ASSERT_EQ(&s.registry(), &prod);
        auto r = s.install(c.source, cancel, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("insufficient space: need {} additional bytes to stage speech model", c.needed));
        // Not even the versions folder exists. The existing-folder row also names paths that were
        // not created, so the space check has to come before the sources are opened.
        EXPECT_EQ(snapshot(tmp / "prod-store"), ".store.lock\n");
    }
}

// A real full volume: a small tmpfs whose free-space figure is overstated, so
// the copy itself runs out of room.
TEST_F(InstallTest, FullDiskDuringCopy) {
    vd_test::TempDir mnt;
    // Mounting needs privileges that an ordinary test run lacks, so the test is skipped there and
    // not failed.
    if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=400k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    // Declared after mnt and so destroyed before it: the volume is detached before the temporary
    // folder under it is removed. MNT_DETACH lets this work even if something still has a file
    // open there.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt.path()};
    TestModel big(300000);
    fs::path off = tmp / "big";
    big.make_offline(off);
    auto s = *m::Store::create(mnt / "store", {.registry = &big.registry});
    // Claims 2 to the power of 40 bytes, 1 TiB, so the early check passes and the real 400 KB
    // volume fills up during the work.
    m::StoreOptions lie{.registry = &big.registry,
                        .available_space = [](const fs::path&) -> virodada::Result<m::u128> { return m::u128(1) << 40; }};
    auto full = *m::Store::create(mnt / "store", lie);
    auto r = full.install(m::source::Offline{off}, cancel, {});
    ASSERT_FALSE(r);
    // The system's own error code must survive the wrapping, so that a caller can tell a full disk
    // from other failures.
    EXPECT_EQ(r.error().os_code(), ENOSPC) << fmt::format("{:#}", r.error());
    // Staged files must be removed on this path too; left behind, they would keep the small volume
    // full.
    EXPECT_EQ(snapshot(mnt / "store"), ".store.lock\nversions\n");
    // The honest figure refuses before staging anything.
    auto honest = s.install(m::source::Offline{off}, cancel, {});
    ASSERT_FALSE(honest);
    EXPECT_THAT(honest.error().message(), HasSubstr("insufficient space"));
}

// flock locks belong to the open file, so a second handle in this process
// contends like another process would (the store tests fork for that).
TEST_F(InstallTest, SecondInstallerIsRefusedWhileOneHoldsTheLock) {
    auto s = store();
    ASSERT_TRUE(s.install(offline(), cancel, {}));
    const std::string before = snapshot(tmp / "store");
    {
        // Holds the store's write lock until the end of the block, and the install after the block
        // shows that it is then released.
        auto held = s.writer();
        ASSERT_TRUE(held);
        auto r = s.install(offline(), cancel, {});
        // The full chain is this one message, the same text that remove and cleanup give, and the
        // call returns instead of waiting for the lock.
        EXPECT_EQ(fmt::format("{:#}", r.error()), "speech model is in use or another model operation is running");
        EXPECT_EQ(s.remove().error().message(), "speech model is in use or another model operation is running");
        EXPECT_EQ(s.cleanup().error().message(), "speech model is in use or another model operation is running");
        EXPECT_EQ(snapshot(tmp / "store"), before);
        // Status and verification are readers and still work.
        EXPECT_TRUE(std::holds_alternative<m::status::Ready>(s.status()));
        EXPECT_TRUE(s.verify(cancel));
    }
    EXPECT_TRUE(s.install(offline(), cancel, {}));
}

}  // namespace

// While the test recording's digest is unknown it is held to its length and
// to being a whole WAV file; a blank digest is refused before any install.
TEST_F(InstallTest, AnUnpinnedTestRecordingMustBeAWellFormedWav) {
    // Builds a recording whose header can be made to disagree with itself. riff_delta falsifies
    // the outer length, channels the format, and an odd data_bytes leaves half of a 16-bit sample
    // at the end.
    auto wav = [](uint32_t riff_delta, uint16_t channels, uint32_t data_bytes) {
        std::string b;
        // WAV stores numbers with the lowest byte first, so the bytes are written by shifting and
        // do not depend on the machine's own order.
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += char(v >> (8 * i)); };
        auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) b += char(v >> (8 * i)); };
        b += "RIFF";
        // The RIFF length counts what follows it: 4 bytes for WAVE, 24 for the format chunk, 8 for
        // the data header, then the data. With 2000 data bytes that is 2036, in a file of 2044.
        u32(36 + data_bytes + riff_delta);
        b += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(channels);
        u32(16000);
        // The byte rate and the frame size of 2 below are fixed for one channel of 16 bits. With
        // channels set to 2 they would have to be 64000 and 4, which is how that row contradicts
        // itself.
        u32(16000 * 2);
        u16(2);
        u16(16);
        b += "data";
        u32(data_bytes);
        b += std::string(data_bytes, '\x01');
        return b;
    };
    struct Case {
        const char* name;
        std::string sample;
        std::optional<std::string> digest;
        std::string expected;  // empty: installs
    };
    // The row that is not a WAV file has 2044 bytes, as long as the good recording, so its
    // contents and not its length decide. In the row with a false RIFF length the header says 2038
    // where 2036 bytes follow.
    std::vector<Case> cases = {
        {"mono 16-bit PCM", wav(0, 1, 2000), std::nullopt, ""},
        {"not a WAV file", std::string(2044, 'x'), std::nullopt, "test recording is not a valid WAV file"},
        {"RIFF length disagrees", wav(2, 1, 2000), std::nullopt, "test recording is not a valid WAV file"},
        {"format disagrees with itself", wav(0, 2, 2000), std::nullopt, "test recording is not a valid WAV file"},
        {"half a sample frame", wav(0, 1, 2001), std::nullopt, "test recording is not a valid WAV file"},
        {"blank digest", wav(0, 1, 2000), std::string(), "registry pin for test_wavs/0.wav has no valid SHA-256 digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd_test::TempDir off;
        // A copy, so that changing the recording and its pin leaves the fixture's model alone for
        // the next row.
        TestModel sample = model;
        sample.test_wav = c.sample;
        // The pinned length is that of the row's own sample, so the length check passes and the
        // check of the WAV structure is reached.
        sample.registry.test_recording = {"test_wavs/0.wav", c.sample.size(), c.digest};
        // Comes after the recording and its pin are set, because the archive must contain this
        // row's sample.
        sample.make_offline(off.path());
        // Each row gets a store folder of its own, named after the row, so the row that installs
        // does not affect the others.
        auto st = m::Store::create(tmp / c.name, {.registry = &sample.registry});
        // Creating the store and installing are folded into one result, so a row passes with the
        // expected message whichever of the two steps refuses the registry.
        virodada::Result<fs::path> r =
            st ? st->install(m::source::Offline{off.path()}, cancel, {}) : std::unexpected(st.error());
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.expected) << fmt::format("{:#}", r.error());
        }
    }
}

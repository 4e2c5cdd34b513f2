// The store's records, names, locks and leases, the checks, status, removal,
// clean-up and discovery, on real folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "testing/temp_dir.hpp"
#include "transcript/models/model_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = virodada_transcript_models;
using namespace vd_test::models;
using ::testing::HasSubstr;

// The exact text that removal reports while another process holds a lease on the active
// generation.
const char* kBusy = "speech model is in use or another model operation is running";

// The alternate format joins an error with its causes, as in "verify model asset tokens.txt: asset
// SHA-256 mismatch"; message() gives the outermost text alone.
std::string chain(const virodada::Error& e) { return fmt::format("{:#}", e); }

TEST(Registry, ProductionFiguresAreThePinnedOnes) {
    const auto& r = m::production_registry();
    // Fatal on a mismatch, because the loop below indexes five entries.
    ASSERT_EQ(r.files.size(), 5u);
    const char* names[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt", "silero_vad.onnx"};
    const uint64_t sizes[] = {652184296, 7257753, 1739080, 9384, 643854};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.files[i].name, names[i]);
        EXPECT_EQ(r.files[i].length, sizes[i]);
        EXPECT_EQ(r.files[i].sha256.size(), 64u);
    }
    // The sum of the five sizes above. Changing one pinned file therefore moves this figure and
    // the ones below that build on it.
    EXPECT_EQ(r.installed_bytes(), 661834367u);
    // The archive plus the voice-activity file: 482468385 + 643854.
    EXPECT_EQ(r.download_bytes(), 483112239u);
    // Installed and download bytes together, 1144946606, plus 67108864 (64 MiB). The next figure
    // is the installed bytes plus the same 64 MiB, with no download counted.
    EXPECT_EQ(r.required_space(), 1212055470u);
    EXPECT_EQ(r.existing_required_space(), 728943231u);
    // The installed bytes plus the 237964 bytes of the test recording, 662072331, plus 1048576 (1
    // MiB).
    EXPECT_EQ(r.extract_cap(), 663120907u);
    EXPECT_EQ(r.archive.length, 482468385u);
    EXPECT_EQ(r.test_recording.length, 237964u);
    // 71 characters are the prefix "sha256:" (7) and 64 hex digits, the form that vad_revision
    // shows on the next line.
    EXPECT_EQ(r.model_revision().size(), 71u);
    EXPECT_EQ(r.vad_revision(), "sha256:" + r.vad().sha256);
    EXPECT_THAT(r.archive_url, ::testing::StartsWith("https://"));
    EXPECT_THAT(r.vad_url, ::testing::StartsWith("https://"));
    // Pins the exact length of the notice text, so an edit to it, even of one character, has to be
    // matched here.
    EXPECT_EQ(m::model_notices().size(), 1581u);
    EXPECT_THAT(std::string(m::model_notices()),
                HasSubstr("This notice describes model assets; the native runtime has separate distribution notices.\n\nMIT License"));
}

// A pin that compares nothing must not pass as one: a registry holding a
// blank or malformed digest is refused, and a copy with none fails.
TEST(Registry, BlankPinsAreRefused) {
    EXPECT_TRUE(m::check_registry(m::production_registry()));
    const std::string good(64, 'a');
    // Builds a registry that passes, fresh for each case, so that one case's edit cannot reach the
    // next. The test recording has no digest at all, which is accepted; a digest that is present
    // but blank is not.
    auto make = [&] {
        m::Registry r;
        r.files = {{"tokens.txt", 3, good}, {"silero_vad.onnx", 3, good}};
        r.archive = {"model.tar.bz2", 3, good};
        r.test_recording = {"test_wavs/0.wav", 3, std::nullopt};
        return r;
    };
    // The control: the unedited registry passes, so each refusal below comes from its case's
    // single edit.
    ASSERT_TRUE(m::check_registry(make()));
    struct Case {
        const char* name;
        std::function<void(m::Registry&)> edit;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"blank file digest", [](m::Registry& r) { r.files[0].sha256.clear(); },
         "registry pin for tokens.txt has no valid SHA-256 digest"},
        {"upper-case vad digest", [&](m::Registry& r) { r.files[1].sha256 = std::string(64, 'A'); },
         "registry pin for silero_vad.onnx has no valid SHA-256 digest"},
        {"short archive digest", [](m::Registry& r) { r.archive.sha256.pop_back(); },
         "registry pin for model.tar.bz2 has no valid SHA-256 digest"},
        {"blank test recording digest", [](m::Registry& r) { r.test_recording.sha256 = ""; },
         "registry pin for test_wavs/0.wav has no valid SHA-256 digest"},
        {"no files", [](m::Registry& r) { r.files.clear(); }, "registry names no model files"},
    };
    vd_test::TempDir tmp;
    m::CancelFlag cancel{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m::Registry r = make();
        c.edit(r);
        // The same message must come from all three entry points. The folder given to check_model
        // holds no model files, so getting the registry's message there shows that the pins are
        // judged before the files are looked at.
        EXPECT_EQ(m::check_registry(r).error().message(), c.expected);
        EXPECT_EQ(m::Store::create(tmp / "store", {.registry = &r}).error().message(), c.expected);
        EXPECT_EQ(m::check_model(tmp.path(), true, cancel, r).error().message(), c.expected);
    }
    std::string data = "abc";
    // Hands out the three bytes in pieces no larger than the caller's buffer, then returns 0 for
    // the end. The data matches the expected length of 3, which leaves the blank digest as the one
    // reason to fail.
    m::ByteSource src = [&](std::span<std::byte> out) -> virodada::Result<size_t> {
        size_t n = std::min(out.size(), data.size());
        std::memcpy(out.data(), data.data(), n);
        data.erase(0, n);
        return n;
    };
    EXPECT_EQ(m::digest_copy(src, {}, 3, "", cancel).error().message(), "asset has no valid pinned SHA-256");
}

// An empty path counts as relative, so it gets the same refusal from create. acquire words its
// message for a model directory instead of a store.
TEST(Store, RootMustBeAbsolute) {
    EXPECT_EQ(m::Store::create("relative/store").error().message(), "model store path must be absolute");
    EXPECT_EQ(m::Store::create("").error().message(), "model store path must be absolute");
    EXPECT_EQ(m::acquire("relative").error().message(), "model directory must be absolute");
}

// Covers the form of a record: size, fields and value types. The values themselves are not judged
// by read_json, which is why a marker with the schema "s" can be read back at the end;
// valid_active does that for the pointer.
TEST(Records, ReadingIsStrict) {
    vd_test::TempDir tmp;
    const std::string good = R"({"schema":"virodada.speech-model-active/v1","directory":"parakeet-v2-1"})";
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // The limit is 4096 bytes and counts trailing white space. The good record is 72 bytes long,
    // so 4024 spaces fill it exactly and one more is refused, although the JSON itself is
    // unchanged.
    std::vector<Case> cases = {
        {"padded to the limit", good + std::string(4096 - good.size(), ' '), ""},
        {"one byte over", good + std::string(4097 - good.size(), ' '), "model metadata exceeds size limit"},
        {"trailing line breaks and tabs", good + "\r\n\t\n", ""},
        {"extra field", R"({"schema":"a","directory":"b","x":"c"})", "unknown field `x`"},
        {"repeated field", R"({"schema":"a","schema":"a","directory":"b"})", "duplicate field `schema`"},
        {"missing field", R"({"schema":"a"})", "missing field `directory`"},
        {"number", R"({"schema":"a","directory":5})", "invalid type: integer, expected a string"},
        {"nested", R"({"schema":{},"directory":"b"})", "invalid type: map, expected a string"},
        {"array", R"(["a"])", "invalid type: sequence, expected a record object"},
        {"garbage after", good + " x", "parse_error"},
        {"empty", "", "parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Names the files r0 to r10 by case index, taken from the distance between c and the start
        // of the vector. This needs c to stay a reference; a copy would have an unrelated address.
        fs::path p = tmp / ("r" + std::to_string(&c - cases.data()));
        vd_test::write_file(p, c.text);
        auto r = m::read_json<m::Active>(p);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << chain(r.error());
            EXPECT_EQ(r->directory, "parakeet-v2-1");
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), HasSubstr(c.error));
        }
    }

    // A link is never followed and a pipe never blocks the open.
    vd_test::write_file(tmp / "real.json", good);
    // The target is a valid record, so the refusal can only be due to the link.
    fs::create_symlink(tmp / "real.json", tmp / "link.json");
    auto link = m::read_json<m::Active>(tmp / "link.json");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "open " + (tmp / "link.json").string());
    // Nothing here opens the pipe for writing, so a plain blocking open for reading would hang the
    // test at this point.
    ASSERT_EQ(mkfifo((tmp / "pipe.json").c_str(), 0600), 0);
    auto pipe = m::read_json<m::Active>(tmp / "pipe.json");
    EXPECT_EQ(pipe.error().message(), "expected a regular file: " + (tmp / "pipe.json").string());

    // Written compactly, in field order, never over an existing file.
    ASSERT_TRUE(m::write_json(tmp / "m.json", m::Marker{"s", "a", "b"}));
    EXPECT_EQ(vd_test::read_file(tmp / "m.json"), "{\"schema\":\"s\",\"model_revision\":\"a\",\"vad_revision\":\"b\"}\n");
    EXPECT_EQ(vd_test::file_mode(tmp / "m.json"), 0600u);
    // The second write uses another record type on purpose: if it went through, the marker read
    // back on the next line would be lost.
    EXPECT_FALSE(m::write_json(tmp / "m.json", m::StagingOwner{"x"}));
    EXPECT_EQ(m::read_json<m::Marker>(tmp / "m.json")->vad_revision, "b");
}

// A name is the prefix "parakeet-v2-" and a suffix of letters, digits and hyphens that may not be
// empty. The prefix has 12 characters, so 88 more reach the limit of 100 and 89 exceed it.
// Refusing '/' and '.' keeps a name from leading out of its folder.
TEST(Records, GenerationNamesAndNonces) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"parakeet-v2-", false},        {"parakeet-v2-1", true},       {"parakeet-v2-1/2", false},
        {"parakeet-v2-1.2", false},     {"parakeet-v2-" + std::string(88, '9'), true},
        {"parakeet-v2-" + std::string(89, '9'), false}, {"parakeet-v3-1", false}, {"parakeet-v2-a-B-9", true},
    };
    for (const auto& c : cases) EXPECT_EQ(m::valid_generation_name(c.name), c.valid) << c.name;
    // The directory is valid in both calls; the schema version alone decides.
    EXPECT_FALSE(m::valid_active({"virodada.speech-model-active/v2", "parakeet-v2-1"}));
    EXPECT_TRUE(m::valid_active({"virodada.speech-model-active/v1", "parakeet-v2-1"}));

    // The set drops repeats, so a final size of 1000 shows that no nonce came twice within this
    // process. The process id in front keeps processes running at the same time apart.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string n = m::nonce();
        EXPECT_TRUE(m::valid_generation_name("parakeet-v2-" + n)) << n;
        EXPECT_TRUE(n.starts_with(std::to_string(getpid()) + "-"));
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Records, MarkerMustMatchTheRegistry) {
    vd_test::TempDir tmp;
    TestModel model;
    m::Marker mk = m::Marker::make(model.registry);
    // Changes one of the two revisions and keeps its form well made, so the refusal shows that the
    // value is compared, not just its shape.
    mk.vad_revision = "sha256:" + std::string(64, '0');
    ASSERT_TRUE(m::write_json(tmp / "complete.json", mk));
    EXPECT_EQ(m::validate_marker(tmp.path(), model.registry).error().message(),
              "model completion marker does not match the compiled registry");
    EXPECT_EQ(m::validate_marker(tmp / "none", model.registry).error().message(),
              "open " + (tmp / "none" / "complete.json").string());
}

// An installed test store for the reader and writer operations.
class StoreTest : public ::testing::Test {
protected:
    // The members are declared further down but are already constructed when this body runs.
    // Packing the archive here pins its length and digest in the registry before a test creates a
    // store with it.
    StoreTest() { model.make_offline(tmp / "offline"); }
    // Each call opens a new Store on the same folder, so whatever one of them installs reaches the
    // next through the disk.
    m::Store store() { return *m::Store::create(tmp / "store", {.registry = &model.registry}); }
    // Installs from the offline folder and returns the new generation's folder. A second call
    // makes another generation and activates it, leaving the earlier one in place; the lease test
    // relies on this.
    fs::path install() {
        auto r = store().install(m::source::Offline{tmp / "offline"}, cancel, {});
        EXPECT_TRUE(r) << chain(r.error());
        return *r;
    }
    // Gives the text of a damaged status, or a fixed phrase for any other state, so that a wrong
    // state shows up as a readable mismatch in the comparison.
    std::string detail() {
        auto st = store().status();
        if (auto* d = std::get_if<m::status::Damaged>(&st)) return d->detail;
        return "(not damaged)";
    }

    vd_test::TempDir tmp;
    TestModel model;
    m::CancelFlag cancel{false};
};

TEST_F(StoreTest, EmptyStore) {
    auto s = store();
    EXPECT_TRUE(std::holds_alternative<m::status::Missing>(s.status()));
    EXPECT_EQ(fs::exists(tmp / "store"), false);  // status writes nothing
    // With the root present but empty, the calls below fail on the missing pointer rather than on
    // a missing store folder.
    ASSERT_TRUE(fs::create_directory(tmp / "store"));
    fs::path pointer = tmp / "store" / "active.json";
    // All three give the same error: the failed open, the system's reason and a hint in brackets.
    // It must also still count as "not found" after the hint has been added.
    for (auto r : {s.verify(cancel).error(), s.active().error(), s.remove().error()}) {
        EXPECT_EQ(r.to_string(true),
                  "open " + pointer.string() + ": No such file or directory (no speech model is installed)");
        EXPECT_TRUE(r.is_not_found());
    }
    // For clean-up a missing pointer is no error, just nothing to remove. A pointer that exists
    // but is invalid stops it, as the clean-up test shows.
    EXPECT_THAT(*s.cleanup(), ::testing::IsEmpty());
    EXPECT_EQ(*m::status_json(s.status()), nlohmann::json({{"state", "missing"}}));
}

TEST_F(StoreTest, StatusAndVerifyFindDamage) {
    fs::path gen = install();
    auto s = store();
    auto ready = *m::status_json(s.status());
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["directory"], gen.string());
    EXPECT_EQ(ready["integrity"], "metadata_only");
    EXPECT_EQ(ready["model_revision"], model.registry.model_revision());

    // Same size, other bytes: status passes, verification does not.
    std::string tokens = model.files.at("tokens.txt");
    // Flips a single bit, which keeps the length and changes the digest.
    tokens[0] ^= 1;
    // The overwrite below needs write permission, whatever mode the install left on the file.
    fs::permissions(gen / "tokens.txt", fs::perms::owner_all);
    vd_test::write_file(gen / "tokens.txt", tokens);
    EXPECT_TRUE(std::holds_alternative<m::status::Ready>(s.status()));
    EXPECT_EQ(chain(s.verify(cancel).error()), "verify model asset tokens.txt: asset SHA-256 mismatch");

    // Truncated: status reports the size.
    vd_test::write_file(gen / "tokens.txt", tokens.substr(1));
    // The file now has 936 bytes against a pinned 937. tokens itself is still whole, since substr
    // returned a copy.
    EXPECT_EQ(detail(), "model asset tokens.txt has the wrong size: it " + m::size_mismatch(tokens.size() - 1, tokens.size()));
    vd_test::write_file(gen / "tokens.txt", model.files.at("tokens.txt"));
    // A passing run after the repair shows that the next failure comes from the cancel flag and
    // not from leftover damage.
    EXPECT_TRUE(s.verify(cancel));

    // A cancel between files stops the verification.
    cancel = true;
    EXPECT_EQ(s.verify(cancel).error().message(), "model operation cancelled");
    cancel = false;

    // Each broken link of pointer -> folder -> marker -> lease.
    fs::remove(gen / ".lease");
    EXPECT_EQ(detail(), "open " + (gen / ".lease").string() + ": No such file or directory");
    // Puts an empty lease file back, so that the marker is the next thing to fail.
    vd_test::write_file(gen / ".lease", "");
    // write_json refuses an existing file, so the old marker has to go first.
    fs::remove(gen / "complete.json");
    ASSERT_TRUE(m::write_json(gen / "complete.json", m::Marker::make()));  // the production marker
    EXPECT_EQ(detail(), "model completion marker does not match the compiled registry");
    fs::path pointer = tmp / "store" / "active.json";
    fs::remove(pointer);
    // The schema is right and the directory climbs out of the store. The wrong marker from the
    // step above is still in place, so this message also shows that the pointer is judged before
    // the marker.
    vd_test::write_file(pointer, R"({"schema":"virodada.speech-model-active/v1","directory":"../x"})");
    EXPECT_EQ(detail(), "invalid active model pointer");
    fs::remove(pointer);
    fs::create_symlink(tmp / "offline", pointer);
    // Matches the start alone, leaving the system's reason for refusing the link open.
    EXPECT_THAT(detail(), HasSubstr("open " + pointer.string()));
}

TEST_F(StoreTest, LinkedFoldersAreRefused) {
    fs::path gen = install();
    auto s = store();
    fs::path versions = tmp / "store" / "versions";
    fs::rename(versions, tmp / "elsewhere");
    // The generation stays complete and reachable through the link, so the link itself is what
    // gets refused. Reading the status, opening a writer and installing must all notice it.
    fs::create_directory_symlink(tmp / "elsewhere", versions);
    std::string msg = "expected a directory, not a link: " + versions.string();
    EXPECT_EQ(detail(), msg);
    EXPECT_EQ(s.writer().error().message(), msg);
    EXPECT_EQ(s.install(m::source::Offline{tmp / "offline"}, cancel, {}).error().message(), msg);
    (void)gen;
}

// A lease held by another process keeps removal and clean-up away from its
// generation; killing that process frees it.
TEST_F(StoreTest, LeasesAcrossProcesses) {
    fs::path old_gen = install();
    // The child sends one byte once it has tried for the lease. Without that signal the parent
    // could call remove before the lease is held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        auto lease = m::acquire(old_gen, model.registry);
        char c = lease ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // The lease is a local of this block, so it stays held while the child sleeps here. _exit
        // would end the child without running the exit handlers inherited from the test process.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto s = store();
    // A refused removal must leave the store as it was, hence the check that the pointer still
    // exists.
    EXPECT_EQ(s.remove().error().message(), kBusy);
    EXPECT_TRUE(fs::exists(tmp / "store" / "active.json"));

    // A newer generation becomes active; the leased one survives clean-up.
    fs::path new_gen = install();
    // Nothing can go: the old generation is leased and the new one is active.
    EXPECT_THAT(*s.cleanup(), ::testing::IsEmpty());
    EXPECT_TRUE(fs::exists(old_gen / "encoder.int8.onnx"));

    kill(child, SIGKILL);
    // Waits until the child is really gone. kill only sends the signal, and clean-up could
    // otherwise still meet the lease.
    waitpid(child, nullptr, 0);
    // The same call that found nothing before now removes the old generation, so the lease was all
    // that protected it.
    EXPECT_THAT(*s.cleanup(), ::testing::ElementsAre(old_gen));
    ASSERT_TRUE(s.remove());
    EXPECT_FALSE(fs::exists(new_gen));
    EXPECT_FALSE(fs::exists(tmp / "store" / "active.json"));
    close(ready[0]);
    close(ready[1]);

    // Two readers of one generation do not conflict.
    fs::path gen = install();
    // Both leases are alive at the same time, one taken by path and one through the active
    // pointer.
    auto a = m::acquire(gen, model.registry);
    auto b = s.active();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->directory, gen);
    // acquire needs the lease file to exist and does not create it anew.
    fs::remove(gen / ".lease");
    EXPECT_EQ(m::acquire(gen, model.registry).error().message(), "open " + (gen / ".lease").string());
}

// Puts removable and foreign folders side by side. A staging folder goes if its owner record has
// the store's schema; a generation goes if its name is valid, its marker matches this registry and
// it is not active.
TEST_F(StoreTest, CleanupRemovesOnlyWhatItCanProveIsItsOwn) {
    fs::path gen = install();
    auto s = store();
    fs::path root = tmp / "store";
    // Abandoned stagings: one with its owner record, one without, one foreign.
    fs::create_directories(root / ".staging-1-2-3" / "version");
    ASSERT_TRUE(m::write_json(root / ".staging-1-2-3" / "owner.json", m::StagingOwner{"virodada.model-staging/v1"}));
    vd_test::write_file(root / ".staging-1-2-3" / "version" / "encoder.int8.onnx", "partial");
    fs::create_directories(root / ".staging-no-owner");
    fs::create_directories(root / ".staging-other");
    ASSERT_TRUE(m::write_json(root / ".staging-other" / "owner.json", m::StagingOwner{"someone/v1"}));
    // Generations: an inactive complete one, one of another registry, a
    // badly named one.
    fs::path spare = root / "versions" / "parakeet-v2-9-9-9";
    // Without the recursive option, fs::copy takes the files directly inside the folder. These
    // include the marker and the lease file, so the copy passes for a complete generation.
    fs::copy(gen, spare);
    fs::path foreign = root / "versions" / "parakeet-v2-8-8-8";
    fs::copy(gen, foreign);
    fs::remove(foreign / "complete.json");
    // This marker is well formed but belongs to the production registry, so the folder is not this
    // store's to delete.
    ASSERT_TRUE(m::write_json(foreign / "complete.json", m::Marker::make()));
    // A full copy whose marker matches; the '.' in its name is what keeps it.
    fs::copy(gen, root / "versions" / "parakeet-v2-7.bak");

    auto removed = s.cleanup();
    ASSERT_TRUE(removed) << chain(removed.error());
    // ElementsAre checks the order and rules out extra entries: the staging folder is reported
    // first, then the generation.
    EXPECT_THAT(*removed, ::testing::ElementsAre(root / ".staging-1-2-3", spare));
    EXPECT_TRUE(fs::exists(root / ".staging-no-owner"));
    EXPECT_TRUE(fs::exists(root / ".staging-other"));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(root / "versions" / "parakeet-v2-7.bak"));
    EXPECT_TRUE(fs::exists(gen));

    // A pointer it cannot read stops clean-up before anything is deleted.
    fs::copy(gen, spare);
    fs::remove(root / "active.json");
    vd_test::write_file(root / "active.json", R"({"schema":"other","directory":"parakeet-v2-1"})");
    EXPECT_TRUE(s.cleanup().error().message().starts_with("invalid active pointer; repair before cleanup: "));
    EXPECT_TRUE(fs::exists(spare));
}

TEST(StoreSizes, TextsOfTheSizesInMessages) {
    const auto& reg = m::production_registry();
    struct Case {
        uint64_t got, pinned;
        // Units step by 1000, so 999 stays in bytes and 1000 becomes "1.0 KB". In the third case
        // both sizes would round to 652 MB and the message would contradict itself, so exact bytes
        // are given.
        std::string text;
    } cases[] = {
        {1200000, reg.files[0].length, "is 1.2 MB, expected 652 MB"},
        {12, 9384, "is 12 bytes, expected 9.4 KB"},
        {reg.files[0].length - 1, reg.files[0].length, "is 652184295 bytes, expected 652184296 bytes"},
        {0, 999, "is 0 bytes, expected 999 bytes"},
        {2500000000, 1000, "is 2.5 GB, expected 1.0 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(m::size_mismatch(c.got, c.pinned), c.text) << c.got;
}

TEST(Discovery, ExistingFolders) {
    vd_test::TempDir tmp;
    TestModel model;
    const auto& reg = model.registry;
    // The unpacked release folder with the voice-activity model beside it.
    fs::path cache = tmp / "cache" / "sherpa-onnx" / "models";
    model.write_unpacked(cache / reg.archive_root, false);
    vd_test::write_file(cache / "silero_vad.onnx", model.files.at("silero_vad.onnx"));
    // The search starts at the parent folder: it finds the release folder below it by the
    // registry's archive root, and the voice-activity file next to that folder.
    auto found = m::existing_in(cache, reg);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model_dir, cache / reg.archive_root);
    EXPECT_EQ(found->vad, cache / "silero_vad.onnx");

    // Files directly in the folder; a misfit makes the candidate not fit.
    model.write_unpacked(tmp / "flat", true);
    EXPECT_EQ(m::existing_in(tmp / "flat", reg)->vad, tmp / "flat" / "silero_vad.onnx");
    EXPECT_FALSE(m::existing_in("flat", reg));
    // One byte short, 199999 instead of 200000, is enough for the whole folder to be passed over.
    vd_test::write_file(tmp / "flat" / "encoder.int8.onnx", model.files.at("encoder.int8.onnx").substr(1));
    EXPECT_FALSE(m::existing_in(tmp / "flat", reg));
    fs::remove(tmp / "flat" / "encoder.int8.onnx");
    // The link leads to an encoder of the right size and content, so being a link is the sole
    // reason for the refusal.
    fs::create_symlink(cache / reg.archive_root / "encoder.int8.onnx", tmp / "flat" / "encoder.int8.onnx");
    EXPECT_FALSE(m::existing_in(tmp / "flat", reg));

    // The usual places: a VAD-less model first, a complete one later wins.
    model.write_unpacked(tmp / "home" / ".cache" / "tamberly-voice" / "models", false);
    {
        // Both roots now hold a model that fits, and the voice-activity file beside one of them
        // decides the choice.
        vd_test::ScopedEnv xdg("XDG_CACHE_HOME", (tmp / "cache").string());
        vd_test::ScopedEnv home("HOME", (tmp / "home").string());
        auto d = m::discover_existing(reg);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->model_dir, cache / reg.archive_root);
    }
    {
        // A relative XDG_CACHE_HOME is skipped; only the home roots are searched.
        vd_test::ScopedEnv xdg("XDG_CACHE_HOME", "cache");
        vd_test::ScopedEnv home("HOME", (tmp / "home").string());
        auto d = m::discover_existing(reg);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->model_dir, tmp / "home" / ".cache" / "tamberly-voice" / "models");
        // A model without the voice-activity file is still a result; the field is just left empty.
        EXPECT_FALSE(d->vad);
    }
    {
        vd_test::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
        vd_test::ScopedEnv home("HOME", (tmp / "nobody").string());
        // With no cache variable and a home folder that does not exist, the search comes back
        // empty.
        EXPECT_FALSE(m::discover_existing(reg));
    }
}

}  // namespace

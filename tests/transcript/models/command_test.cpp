// `virodada speech-model` run as a subprocess: what it prints where, its
// exit statuses and cancellation by SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/models/model_fixture.hpp"

// Runs the speech-model command as a child process and compares its exit status, standard output
// and standard error with literal text. Tests that work with the production table start kVirodada;
// those that install a small model start kFixture, which is given its registry and certificate
// through VD_TEST_ variables. The tests share a fixture whose temporary folder holds the store,
// and run() turns arguments and environment into a finished Outcome. Some tests seed the store
// with sparse files of production size, so that a ready model exists without a download. Within a
// test the order matters: the store one command leaves is the next one's input.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace m = virodada_transcript_models;
using namespace vd_test::models;
using ::testing::HasSubstr;

const fs::path kVirodada = fs::path(VD_BUILD_DIR) / "src/main/virodada";
const fs::path kFixture = fs::path(VD_BUILD_DIR) / "tests/transcript/models/speech_model_fixture";

using vd_test::Child;
using vd_test::Outcome;

class CommandTest : public ::testing::Test {
protected:
    // Blocks until the child has ended, so a test that must act on a running command builds a
    // Child itself, as the SIGINT test does. An env entry without an equals sign takes that
    // variable away from the child; the rows without a home folder depend on this.
    Outcome run(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
        return Child(program, std::move(args), env, tmp.path()).wait();
    }
    Outcome virodada(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return run(kVirodada, std::move(args), std::move(env));
    }
    // Gives a path and creates nothing, so a test can check that a command left the folder absent.
    std::string store() const { return (tmp / "store").string(); }

    // A store holding the production model as sparse files: right sizes and
    // marker, so status is ready, but digests that cannot match.
    fs::path sparse_production_store() {
        // This folder name must be the same as the one written to active.json below, or the
        // pointer would lead to no generation.
        fs::path gen = tmp / "store" / "versions" / "parakeet-v2-1-2-3";
        fs::create_directories(gen);
        for (const auto& f : m::production_registry().files) {
            std::ofstream(gen / f.name).close();
            // Growing an empty file sets its length without writing data, so hundreds of megabytes
            // take almost no disk space and read back as zero bytes.
            fs::resize_file(gen / f.name, f.length);
        }
        EXPECT_TRUE(m::write_json(gen / "complete.json", m::Marker::make()));
        // The lease file belongs to a complete generation; the test of a busy store takes a lease
        // on this folder through m::acquire.
        vd_test::write_file(gen / ".lease", "");
        EXPECT_TRUE(m::write_json(tmp / "store" / "active.json",
                                  m::Active{"virodada.speech-model-active/v1", "parakeet-v2-1-2-3"}));
        return gen;
    }

    vd_test::TempDir tmp;
};

// The default nlohmann object keeps its keys sorted, so expected values can be listed in any order
// and still give the command's exact bytes, final newline included.
std::string pretty(const nlohmann::json& j) { return j.dump(2) + "\n"; }

TEST_F(CommandTest, InfoPrintsTheDocumentAndWritesNothing) {
    auto r = virodada({"speech-model", "--store", store(), "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    const auto& reg = m::production_registry();
    // The numbers are written out so that a change to the production table shows up here. They
    // hang together: 483112239 to download plus 661834367 installed plus 67108864 (64 MiB) of
    // headroom is 1212055470 for staging. A braced list holding one string, as for languages,
    // becomes a JSON array.
    nlohmann::json expected = {
        {"destination", store()},
        {"download_bytes", 483112239},
        {"installed_asset_bytes", 661834367},
        {"languages", {"en"}},
        {"model", "Parakeet TDT 0.6B v2 int8 + Silero VAD"},
        {"model_revision", reg.model_revision()},
        {"notices", std::string(m::model_notices())},
        {"sources", {reg.archive_url, reg.vad_url}},
        {"staging_space_required_bytes", 1212055470},
    };
    // Comparing parsed values first gives a readable difference when a field is wrong; the text
    // comparison after it pins the layout.
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(r.out, pretty(expected));  // two-space indent, sorted keys
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(tmp / "store"));
}

TEST_F(CommandTest, StoreRootAndParserOutcomes) {
    // The folder is not created: info has to work out the default store path from HOME without
    // needing it to exist.
    const std::string home = (tmp / "home").string();
    // The row that names install runs the command line with a registry of
    // the test's own HTTPS server: should the parser ever take the option
    // there, the install it starts stays on this machine and in this test.
    TestModel model;
    HttpsServer server;
    model.make_offline(tmp / "offline");
    // The addresses must be set before the registry is written to JSON below, or the child would
    // read a registry that does not point at this server.
    model.set_urls(server.base());
    server.route("/archive", {.body = vd_test::read_file(tmp / "offline" / model.registry.archive.name)});
    server.route("/vad", {.body = model.files.at("silero_vad.onnx")});
    const fs::path reg_file = tmp / "registry.json";
    vd_test::write_file(reg_file, registry_to_json(model.registry).dump());
    // VIRODADA_MODEL_STORE is set as well, so that an install which did start would write inside
    // the test's temporary folder and not in the user's data folder.
    const std::vector<std::string> local_install = {"VD_TEST_REGISTRY=" + reg_file.string(),
                                                    "VD_TEST_CA_FILE=" + TestCert::get().cert.string(),
                                                    "VIRODADA_MODEL_STORE=" + store()};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;  // substring of stdout
        std::string err;  // substring of stderr
        // Last and with a default, so that a row names a program only when it needs the fixture
        // instead of the real command.
        fs::path program = kVirodada;
    };
    const std::string dest = "\"destination\": \"";
    // Status 1 stands for a command that was understood but failed, such as a relative store path;
    // status 2 for a command line the parser refused, such as a missing subcommand or folder; help
    // exits with 0.
    std::vector<Case> cases = {
        {"env relative", {"speech-model", "info"}, {"VIRODADA_MODEL_STORE=rel"}, 1, "",
         "Error: VIRODADA_MODEL_STORE must be absolute\n"},
        {"env absolute", {"speech-model", "info"}, {"VIRODADA_MODEL_STORE=" + store()}, 0, dest + store() + "\"", ""},
        {"store relative", {"speech-model", "--store", "rel", "status"}, {}, 1, "",
         "Error: model store path must be absolute\n"},
        {"xdg data home", {"speech-model", "info"}, {"VIRODADA_MODEL_STORE", "XDG_DATA_HOME=/data"}, 0,
         dest + "/data/virodada/transcription/models\"", ""},
        {"home fallback", {"speech-model", "info"}, {"VIRODADA_MODEL_STORE", "XDG_DATA_HOME", "HOME=" + home}, 0,
         dest + home + "/.local/share/virodada/transcription/models\"", ""},
        {"no home", {"speech-model", "info"}, {"VIRODADA_MODEL_STORE", "XDG_DATA_HOME", "HOME"}, 1, "",
         "Error: HOME is unavailable; pass --store\n"},
        {"no subcommand", {"speech-model"}, {}, 2, "", "Usage: speech-model [OPTIONS] SUBCOMMAND"},
        // The option of speech-model stands before its subcommand's word:
        // after it the parser refuses it, and nothing is installed.
        {"store after subcommand", {"speech-model", "info", "--store", store()}, {}, 2, "",
         "were not expected: " + store() + " --store\n"},
        {"store after install", {"speech-model", "install", "--store", store()}, local_install, 2, "",
         "were not expected: " + store() + " --store\n", kFixture},
        {"import without folder", {"speech-model", "import"}, {}, 2, "", "DIRECTORY"},
        {"help", {"speech-model", "--help"}, {}, 0, "Override the application-data store (absolute path)", ""},
        {"help subcommand", {"speech-model", "help"}, {}, 0, "cleanup", ""},
        {"root help", {"--help"}, {}, 0, "speech-model", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.program, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty expected string matches any output, so rows leave a stream blank when they make
        // no claim about it.
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // The substring test cannot show that a stream is empty, so failing rows get this exact
        // check: errors must not put anything on standard output, where a script would read a
        // result.
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// A store that does not exist is a normal state for status and cleanup, which exit with 0, but an
// error for verify and remove, which need an active model to work on.
TEST_F(CommandTest, EmptyStore) {
    auto st = virodada({"speech-model", "--store", store(), "status"});
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.out, "{\n  \"state\": \"missing\"\n}\n");
    auto clean = virodada({"speech-model", "--store", store(), "cleanup"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "{\n  \"removed\": []\n}\n");
    for (const char* sub : {"verify", "remove"}) {
        auto r = virodada({"speech-model", "--store", store(), sub});
        EXPECT_EQ(r.status, 1) << sub;
        // The whole text is compared, including the cause block, because the hint that no model is
        // installed is what turns a bare system error into something the user can act on.
        EXPECT_EQ(r.err, "Error: open " + store() +
                             "/active.json\n\nCaused by:\n    No such file or directory (no speech model is installed)\n")
            << sub;
    }
}

// `import` of a folder that holds no model says what is wrong with it, by
// the sizes of the pinned table, instead of failing on an archive the user
// never named.
TEST_F(CommandTest, ImportNamesTheWrongFiles) {
    const auto& reg = m::production_registry();
    // Makes a file of any length without writing its contents. Import judges these folders by name
    // and size, so the bytes do not matter here.
    auto sized = [](const fs::path& p, uint64_t n) {
        fs::create_directories(p.parent_path());
        std::ofstream(p).close();
        fs::resize_file(p, n);
    };
    const fs::path wrong = tmp / "wrong";
    // The size is chosen for its printed form: 1200000 bytes appears as 1.2 MB, which shows that
    // units are powers of ten.
    sized(wrong / "encoder.int8.onnx", 1200000);
    // The other files get their pinned sizes, so the encoder is the one fault and the message must
    // name it alone.
    for (const auto& f : reg.transducer())
        if (f.name != "encoder.int8.onnx") sized(wrong / f.name, f.length);
    const fs::path half = tmp / "half";
    // The files lie one level down, in a folder named like the archive's root, which import must
    // also look into. The first registry entry has to be the encoder for its length to be right
    // here; otherwise the error would name the encoder too.
    sized(half / reg.archive_root / "encoder.int8.onnx", reg.files[0].length);
    sized(half / reg.archive_root / "tokens.txt", 12);
    const fs::path unrelated = tmp / "unrelated";
    // The comma operator creates the folder first, drops the returned bool and passes on the path,
    // so the folder exists by the time the file is written.
    vd_test::write_file((fs::create_directories(unrelated), unrelated / "notes.txt"), "not a model");
    const fs::path archive = tmp / "archive";
    // An archive with the right name but 4096 bytes, printed as 4.1 KB, has to be refused by its
    // size before it is unpacked.
    sized(archive / reg.archive.name, 4096);

    struct Case {
        fs::path folder;
        std::string error;
    } cases[] = {
        {wrong, wrong.string() + " does not hold the speech model: " + (wrong / "encoder.int8.onnx").string() +
                    " is 1.2 MB, expected 652 MB"},
        {half, (half / reg.archive_root).string() + " does not hold the speech model: " +
                   (half / reg.archive_root / "tokens.txt").string() +
                   " is 12 bytes, expected 9.4 KB; decoder.int8.onnx, joiner.int8.onnx missing"},
        {unrelated, unrelated.string() +
                        " holds neither the speech model's files (encoder.int8.onnx, decoder.int8.onnx, "
                        "joiner.int8.onnx, tokens.txt) nor its release archive " + reg.archive.name},
        {archive, (archive / reg.archive.name).string() + " is 4.1 KB, expected 482 MB"},
    };
    for (const auto& c : cases) {
        auto r = virodada({"speech-model", "--store", store(), "import", c.folder.string()});
        EXPECT_EQ(r.status, 1) << c.folder;
        // The newline in front of Error shows that the message starts its own line after earlier
        // text on standard error, so a substring match is used and not equality.
        EXPECT_THAT(r.err, HasSubstr("\nError: " + c.error + "\n")) << c.folder;
        EXPECT_EQ(r.out, "") << c.folder;
    }
    // None of the refused folders may have become the active model. The four runs share one store,
    // so a single check at the end covers them.
    EXPECT_FALSE(fs::exists(tmp / "store" / "active.json"));
}

// A pointer that cannot be parsed, or names no generation: status calls the
// store damaged, and clean-up and remove delete nothing and leave the pointer
// for an install or import to replace, each saying so.
TEST_F(CommandTest, ADamagedPointerIsLeftForAnInstallToReplace) {
    // Starts from a store that would be ready, so that the pointer text is the one thing wrong and
    // there is a real generation that could be lost.
    fs::path gen = sparse_production_store();
    const fs::path pointer = tmp / "store" / "active.json";
    struct Case {
        const char* name;
        std::string text;
        // The cut-off row expects just the prefix, leaving the JSON parser's own wording free to
        // change.
        std::string remove_says;
    } cases[] = {
        {"cut off", "{\"schema\": \"virodada.speech-model-active/v1\", \"direc", "Error: "},
        {"another schema", R"({"schema":"other","directory":"parakeet-v2-1-2-3"})",
         "Error: invalid active model pointer: " + pointer.string() +
             " names no model generation; install or import the model again to repair it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pointer);
        vd_test::write_file(pointer, c.text);

        auto st = virodada({"speech-model", "--store", store(), "status"});
        // Damage is a state that status reports, not a failure of status itself, so the exit
        // status stays 0.
        EXPECT_EQ(st.status, 0);
        EXPECT_THAT(st.out, HasSubstr("\"state\": \"damaged\""));
        // Without a readable pointer, cleanup cannot tell the active generation from an old one.
        // Deleting on a guess could destroy the model in use, so it must refuse.
        auto refused = virodada({"speech-model", "--store", store(), "cleanup"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, HasSubstr("Error: invalid active pointer; repair before cleanup: " + pointer.string() +
                                           " is damaged ("));
        EXPECT_THAT(refused.err, HasSubstr("install or import the model again to repair it, then clean up again\n"));

        auto removed = virodada({"speech-model", "--store", store(), "remove"});
        EXPECT_EQ(removed.status, 1) << removed.out;
        EXPECT_THAT(removed.err, HasSubstr(c.remove_says));
        EXPECT_EQ(removed.out, "");
        // The pointer must be byte for byte as written and the generation still there; the next
        // row also reuses that folder.
        EXPECT_EQ(vd_test::read_file(pointer), c.text);
        EXPECT_TRUE(fs::exists(gen));
    }
}

// Install from the test's HTTPS server with a test registry whose encoder is
// large enough for several progress lines, then the other subcommands.
TEST_F(CommandTest, InstallPrintsPlanProgressAndResult) {
    // The encoder is 20 MiB plus 12345 bytes, or 20983865. That is long enough to cross the 8 MiB
    // reporting step twice, and its end does not fall on a step.
    TestModel model(20 * 1024 * 1024 + 12345, true);
    HttpsServer server;
    model.make_offline(tmp / "offline");
    model.set_urls(server.base());
    // The archive is served from the file that make_offline wrote, so its bytes are those the
    // registry describes.
    server.route("/archive", {.body = vd_test::read_file(tmp / "offline" / model.registry.archive.name)});
    server.route("/vad", {.body = model.files.at("silero_vad.onnx")});
    fs::path reg_file = tmp / "registry.json";
    vd_test::write_file(reg_file, registry_to_json(model.registry).dump());
    std::vector<std::string> env = {"VD_TEST_REGISTRY=" + reg_file.string(),
                                    "VD_TEST_CA_FILE=" + TestCert::get().cert.string()};

    auto r = run(kFixture, {"speech-model", "--store", store(), "install"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto result = nlohmann::json::parse(r.out);
    // The generation's name is not known beforehand, so it is read from the result and then used
    // to build the expected text here and in the later checks.
    fs::path gen = result.at("directory").get<std::string>();
    EXPECT_EQ(r.out, pretty({{"directory", gen.string()}, {"integrity", "full_sha256"}, {"state", "installed"}}));
    EXPECT_EQ(gen.parent_path(), tmp / "store" / "versions");

    // Standard error: the plan, the preparing line, then progress lines.
    std::string info_text = r.err.substr(0, r.err.find("\n}\n") + 3);
    // The plan is indented JSON, so the first closing brace at the start of a line ends the outer
    // object. The split keeps that brace and its two newlines, three characters in all, with the
    // plan; what follows is read line by line.
    auto info = nlohmann::json::parse(info_text);
    EXPECT_EQ(info["download_bytes"], model.registry.download_bytes());
    std::vector<std::string> lines;
    std::istringstream rest(r.err.substr(info_text.size()));
    for (std::string line; std::getline(rest, line);) lines.push_back(line);
    // Has to be an ASSERT: the checks below index the first two lines and the last, which would be
    // out of range on a shorter output.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Preparing the local English transcription model.");
    const std::string archive = model.registry.archive.name;
    EXPECT_EQ(lines[1], fmt::format("transferring: {} 0/{} bytes", archive, model.registry.archive.length));
    EXPECT_EQ(lines.back(), fmt::format("installed: Parakeet v2 + Silero {0}/{0} bytes", model.registry.installed_bytes()));
    // Within one phase and item: increasing, at least 8 MiB apart, ending at
    // the total.
    std::string key;
    uint64_t last = 0, total = 0, encoder_lines = 0;
    std::vector<std::string> groups;
    // Starts at 1 because the first line is the preparing message, which has no counts to parse.
    for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(": ");
        // A line ends in a space and the word bytes, six characters. Searching back from size
        // minus 7 skips that space and finds the one before the counts. For "transferring: a 0/10
        // bytes", 26 characters long, the search starts at 19 and stops at 15, giving the key
        // "transferring: a".
        auto space = lines[i].rfind(' ', lines[i].size() - 7);
        // The last slash is the one between the counts, even for an item such as test_wavs/0.wav
        // that has a slash in its name.
        auto slash = lines[i].rfind('/');
        ASSERT_TRUE(colon != std::string::npos && space != std::string::npos && slash != std::string::npos) << lines[i];
        std::string k = lines[i].substr(0, space);
        uint64_t done = std::stoull(lines[i].substr(space + 1, slash - space - 1));
        // stoull stops at the first character that is not a digit, so the trailing word needs no
        // trimming.
        uint64_t tot = std::stoull(lines[i].substr(slash + 1));
        if (k != key) {
            // A change of key closes the previous group, which must have reached its total. The
            // archive's own extracting group is exempt, because the lines of its members take over
            // from it. The final group has no successor to close it; the check on the last line
            // above covers it.
            if (!key.empty() && key != "extracting: " + archive) {
                EXPECT_EQ(last, total) << key;
            }
            key = k;
            groups.push_back(k);
        } else {
            // The final line of a group may come sooner than 8 MiB after the one before, since the
            // end is reported whatever the distance.
            EXPECT_TRUE(done == tot || done - last >= 8 * 1024 * 1024) << lines[i];
        }
        if (k == "extracting: encoder.int8.onnx") ++encoder_lines;
        last = done;
        total = tot;
    }
    // A third step would need at least 24 MiB, more than the encoder has, so the fourth line is
    // the end of the file.
    EXPECT_EQ(encoder_lines, 4u);  // first chunk, after 8 and 16 MiB, and the end
    // A new group is recorded whenever the key changes, so items whose lines were mixed would
    // appear here more than once and fail the match.
    EXPECT_THAT(groups, ::testing::ElementsAre("transferring: " + archive, "transferring: silero_vad.onnx",
                                               "extracting: " + archive, "extracting: encoder.int8.onnx",
                                               "extracting: decoder.int8.onnx", "extracting: joiner.int8.onnx",
                                               "extracting: tokens.txt", "extracting: test_wavs/0.wav",
                                               "installed: Parakeet v2 + Silero"));

    // The store now holds the small test model, so the later commands also need the fixture
    // program and the same registry; the production table lists other sizes.
    auto verify = run(kFixture, {"speech-model", "--store", store(), "verify"}, env);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out, pretty({{"directory", gen.string()}, {"integrity", "full_sha256"}, {"state", "verified"}}));
    // metadata_only tells the reader that status did not hash the files, unlike verify, which
    // reports full_sha256.
    auto status = run(kFixture, {"speech-model", "--store", store(), "status"}, env);
    EXPECT_EQ(status.out, pretty({{"directory", gen.string()},
                                  {"integrity", "metadata_only"},
                                  {"model_revision", model.registry.model_revision()},
                                  {"state", "ready"}}));
    // The installed model can be imported again from its own folder.
    auto again = run(kFixture, {"speech-model", "--store", store(), "import", gen.string()}, env);
    ASSERT_EQ(again.status, 0) << again.err;
    // The first copy report comes after 65536 bytes, so a user sees movement long before the first
    // 8 MiB step.
    EXPECT_THAT(again.err, HasSubstr("verifying and copying: encoder.int8.onnx 65536/"));
    // The import published a second generation and made it active, which leaves the first, gen, as
    // the one that cleanup may delete.
    auto cleanup = run(kFixture, {"speech-model", "--store", store(), "cleanup"}, env);
    EXPECT_EQ(cleanup.out, pretty({{"removed", {gen.string()}}}));
    auto remove = run(kFixture, {"speech-model", "--store", store(), "remove"}, env);
    EXPECT_EQ(remove.out, "{\n  \"state\": \"removed\"\n}\n");
    EXPECT_EQ(run(kFixture, {"speech-model", "--store", store(), "status"}, env).out, "{\n  \"state\": \"missing\"\n}\n");
}

TEST_F(CommandTest, ImportFromOfflineFolderOrModelFolder) {
    TestModel model;
    model.make_offline(tmp / "offline");  // no server: an offline install needs no network
    fs::path reg_file = tmp / "registry.json";
    vd_test::write_file(reg_file, registry_to_json(model.registry).dump());
    // No certificate is passed, since nothing here is to be fetched over HTTPS.
    std::vector<std::string> env = {"VD_TEST_REGISTRY=" + reg_file.string()};

    auto off = run(kFixture, {"speech-model", "--store", store(), "import", (tmp / "offline").string()}, env);
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_THAT(off.err, HasSubstr("extracting: encoder.int8.onnx"));

    // The second argument leaves out silero_vad.onnx, so the folder holds the speech model's files
    // but cannot make a complete install.
    model.write_unpacked(tmp / "bare", false);
    auto bare = run(kFixture, {"speech-model", "--store", store(), "import", (tmp / "bare").string()}, env);
    EXPECT_EQ(bare.status, 1);
    EXPECT_THAT(bare.err, HasSubstr("\nError: Silero VAD is missing. Add silero_vad.onnx beside the model, or use "
                                    "Virodada's setup to download only the VAD (644 KB).\n"));
    EXPECT_EQ(bare.out, "");
}

TEST_F(CommandTest, SigintDuringVerifyCancels) {
    // The size of the sparse encoder keeps verify busy long enough to be interrupted. Were the
    // signal lost, the run would still fail, but with a digest mismatch, so the message checked
    // below tells the two apart.
    sparse_production_store();
    auto status = virodada({"speech-model", "--store", store(), "status"});
    EXPECT_EQ(nlohmann::json::parse(status.out)["state"], "ready") << status.out;
    // Names and sizes only: the sparse files are too large to hash here.
    auto listing = [&] {
        std::string s;
        for (auto& e : fs::recursive_directory_iterator(tmp / "store")) {
            s += e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "") + "\n";
        }
        // The pointer is small enough to read whole, so its contents are compared as well as its
        // size.
        return s + vd_test::read_file(tmp / "store" / "active.json");
    };
    const std::string before = listing();

    Child child(kVirodada, {"speech-model", "--store", store(), "verify"}, {}, tmp.path());
    // Wait until the command has put in its handler, then interrupt it.
    const std::string proc = "/proc/" + std::to_string(child.pid()) + "/status";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool armed = false;
    while (!armed && std::chrono::steady_clock::now() < deadline) {
        // Opened anew on each pass, because a stream that has been read to its end would not show
        // a later change.
        std::ifstream in(proc);
        for (std::string line; std::getline(in, line);) {
            // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, so a mask
            // of 2 shifted right by 1 leaves 1. The label takes 7 characters, and stoull skips the
            // white space after it.
            if (line.starts_with("SigCgt:")) armed = (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
        }
        // A short pause, so that the signal follows soon after the handler is installed and while
        // the files are still being hashed.
        if (!armed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(armed);
    kill(child.pid(), SIGINT);
    auto r = child.wait();
    // An exit status of 1 means the command saw the cancel and ended by itself.
    EXPECT_EQ(r.status, 1);
    // Between files the cancel is the whole error; inside a file's copy it
    // comes under the file's verification.
    EXPECT_THAT(r.err, ::testing::AnyOf("Error: model operation cancelled\n",
                                        ::testing::MatchesRegex("Error: verify model asset [a-z_.0-9]+\n\nCaused "
                                                                "by:\n    model operation cancelled\n")));
    EXPECT_EQ(r.out, "");
    // A cancelled verify must leave the store's names, sizes and pointer as they were.
    EXPECT_EQ(listing(), before);
}

TEST_F(CommandTest, RemoveRefusesWhileAReaderHoldsALease) {
    fs::path gen = sparse_production_store();
    // The lease is held by the test process, so the child meets it as it would meet any other
    // program reading the model.
    auto lease = m::acquire(gen);
    ASSERT_TRUE(lease) << fmt::format("{:#}", lease.error());
    auto busy = virodada({"speech-model", "--store", store(), "remove"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "Error: speech model is in use or another model operation is running\n");
    // A refused remove must not have taken the pointer away first, which would leave the reader's
    // model in place but inactive.
    EXPECT_TRUE(fs::exists(tmp / "store" / "active.json"));
    // Assigning an error destroys the lease held in the result and so releases it, without ending
    // the variable's scope.
    lease = std::unexpected(virodada::Error("released"));
    auto ok = virodada({"speech-model", "--store", store(), "remove"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_FALSE(fs::exists(gen));
}

}  // namespace

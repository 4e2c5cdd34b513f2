// The program as a child process: every way a run can end, judged by its
// exit status, standard error and the events it prints.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/virodada-transcript-models/store.hpp"
#include "testing/temp_dir.hpp"
#include "transcriber/support.hpp"

namespace vt = vd_transcriber_test;
using nlohmann::json;

namespace {

// Checks a whole stream against the protocol's shape and returns it.
std::vector<json> checked_stream(const vt::Run& r) {
    // Two shapes pass: "accepted" first and one terminal event last, or a single terminal event
    // alone. An empty stream never enters the loop, so a caller that relies on an event has to
    // check the size.
    std::vector<json> ev = r.events();
    uint64_t last_progress = 0, last_end = 0, duration = UINT64_MAX;
    bool accepted = false;
    for (size_t i = 0; i < ev.size(); ++i) {
        const json& e = ev[i];
        EXPECT_EQ(e["seq"], i);
        EXPECT_EQ(e["protocol"], "virodada-transcript/v1");
        std::string type = e["type"];
        bool terminal = type == "completed" || type == "failed" || type == "cancelled";
        // Compares two truths, so it fails both for a terminal event in the middle and for a last
        // event that is not terminal.
        EXPECT_EQ(terminal, i + 1 == ev.size()) << "terminal event must be last, and only last";
        // Only the first event can set this. If it is something else, the check below allows
        // nothing but a lone terminal event, and every later event fails.
        if (i == 0) accepted = type == "accepted";
        if (!accepted) {
            EXPECT_TRUE(terminal && i == 0) << e.dump();
        }
        if (type == "progress") {
            EXPECT_GE(e["consumed_us"].get<uint64_t>(), last_progress);
            last_progress = e["consumed_us"];
            duration = e["duration_us"];
            EXPECT_LE(last_progress, duration);
        } else if (type == "segment") {
            // The expected number is the count of segments up to and including this event, so the
            // third segment must be "s3" however many progress events lie between.
            EXPECT_EQ(e["segment_id"], fmt::format("s{}", std::count_if(ev.begin(), ev.begin() + i + 1,
                                                                     [](const json& x) { return x["type"] == "segment"; })));
            // A segment may start exactly where the previous one ended, but must not start
            // earlier, and it must have a length above zero.
            EXPECT_GE(e["start_us"].get<uint64_t>(), last_end);
            EXPECT_LT(e["start_us"].get<uint64_t>(), e["end_us"].get<uint64_t>());
            last_end = e["end_us"];
            EXPECT_EQ(e["final"], true);
            EXPECT_FALSE(e["text"].get<std::string>().empty());
        } else if (type == "completed") {
            // Completion is only valid once progress has reached the full duration, so a last
            // progress event has to come before it. No segment may end beyond that point.
            EXPECT_EQ(e["duration_us"], last_progress);
            EXPECT_LE(last_end, e["duration_us"].get<uint64_t>());
        }
    }
    return ev;
}

// Runs the real executables and judges them from outside. SIGPIPE is ignored so that writing to a
// child that has already gone gives an error and does not kill the test process.
class ProgramTest : public ::testing::Test {
protected:
    vd_test::TempDir t;
    vt::Generation gen;
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
    // Called only by tests that need a store. It also fills in gen, whose registry decides which
    // executable transcribe starts.
    void with_model() { gen = vt::make_generation(t / "store"); }
    // Writes the request to a file and runs the transcribe command on it. The options come in by
    // value, so adding the harness environment does not change the caller's copy. The request file
    // is overwritten by each call.
    vt::Run transcribe(const json& req, vt::RunOptions opt = {}, bool cancel_stdin = false) {
        vt::write_json(t / "req.json", req);
        for (auto& kv : vt::harness_env(gen)) opt.env.push_back(kv);
        std::vector<std::string> args{"transcribe", "--request", (t / "req.json").string(), "--jsonl"};
        // Inserted right behind the subcommand, because the flag belongs to transcribe.
        if (cancel_stdin) args.insert(args.begin() + 1, "--cancel-stdin");
        // Only the harness knows the digests of the tiny model. Without a registry the production
        // program is run.
        return vt::run(gen.registry.empty() ? vt::program() : vt::harness(), args, opt);
    }
};

// Usage errors give status 2 and leave standard output empty, so a reader of events never meets
// stray text there. Help and version give status 0 and do print to it.
TEST_F(ProgramTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool out;
    };
    std::vector<Case> cases = {
        {{}, 2, false},
        {{"transcribe", "--request", "/abs/req.json"}, 2, false},
        {{"capabilities", "--model-dir", "/x"}, 2, false},
        {{"bogus"}, 2, false},
        {{"transcribe", "--request", "/abs/req.json", "--jsonl", "--nope"}, 2, false},
        {{"--help"}, 0, true},
        {{"transcribe", "--help"}, 0, true},
        {{"help", "capabilities"}, 0, true},
        {{"--version"}, 0, true},
    };
    for (const auto& c : cases) {
        auto r = vt::run(vt::program(), c.args);
        std::string name = fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        EXPECT_EQ(!r.out.empty(), c.out) << name;
    }
    auto v = vt::run(vt::program(), {"-V"});
    EXPECT_EQ(v.out, "virodada-transcriber 0.1.0\n");
    auto help = vt::run(vt::program(), {"transcribe", "--help"});
    // The flag works, as the cancellation test shows, but must not appear in the help text.
    EXPECT_EQ(help.out.find("cancel-stdin"), std::string::npos);
}

// Without a readable request there is no job ID to put into an event, so standard output stays
// empty. The caller gets status 2 and exactly one line on standard error, starting with the
// program name.
TEST_F(ProgramTest, UnreadableRequestsReportOnlyOnStandardError) {
    vd_test::write_file(t / "notjson.json", "{nope");
    // One byte above 1 MiB, which is 1,048,576.
    vd_test::write_file(t / "big.json", std::string(1'048'577, ' '));
    for (std::string path : {(t / "missing.json").string(), std::string("rel.json"), (t / "big.json").string(),
                             (t / "notjson.json").string()}) {
        auto r = vt::run(vt::program(), {"transcribe", "--request", path, "--jsonl"});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("virodada-transcriber: ", 0), 0u) << r.err;
    }
}

// Once the request has been parsed, a failure is reported as an event: status 2 and a stream of
// one "failed" without an "accepted" before it.
TEST_F(ProgramTest, EarlyFailuresAreOneFailedEvent) {
    with_model();
    vt::write_wav(t / "ok.wav", std::vector<int16_t>(1600, 0));
    // At 50 bytes this is longer than a 44-byte WAV header, so it is refused for its content and
    // not as truncated.
    vd_test::write_file(t / "bad.wav", "RIFF....WAVEfmt not really a wav file at all......");
    std::filesystem::create_directory(t / "nomodel");
    auto req = [&](const std::filesystem::path& wav, const std::filesystem::path& dir) {
        return vt::request(wav, dir, gen.model_revision);
    };
    json wrong_protocol = req(t / "ok.wav", gen.dir);
    wrong_protocol["protocol"] = "other/v1";
    json relative = req(t / "ok.wav", gen.dir);
    // The file exists in the test directory, but a relative path has to be refused whatever it may
    // lead to.
    relative["input"]["path"] = "ok.wav";
    struct Case {
        const char* name;
        json request;
        std::string code;
        std::string message;  // prefix
    };
    std::vector<Case> cases = {
        {"protocol", wrong_protocol, "unsupported_protocol", "Request does not match native English transcription capabilities"},
        {"relative input", relative, "invalid_request", "Request does not match"},
        {"missing input", req(t / "none.wav", gen.dir), "input_unreadable", "open regular input file"},
        {"bad wav", req(t / "bad.wav", gen.dir), "input_format_mismatch", "expected Virodada canonical RIFF/WAVE"},
        {"no model", req(t / "ok.wav", t / "nomodel"), "model_missing", "open "},
    };
    for (const auto& c : cases) {
        auto r = transcribe(c.request);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        auto ev = checked_stream(r);
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0]["type"], "failed");
        EXPECT_EQ(ev[0]["code"], c.code) << c.name;
        EXPECT_EQ(ev[0]["message"].get<std::string>().rfind(c.message, 0), 0u) << c.name << ": " << ev[0]["message"];
        EXPECT_EQ(ev[0]["retryable"], false);
    }
    // A model file changed after installation: the full check before the job
    // refuses it.
    std::string tokens = vd_test::read_file(gen.dir / "tokens.txt");
    // Flipping one bit keeps the size, so only the hash of the content can give the change away.
    tokens[0] ^= 1;
    vd_test::write_file(gen.dir / "tokens.txt", tokens);
    auto corrupt = transcribe(req(t / "ok.wav", gen.dir));
    EXPECT_EQ(corrupt.status, 2);
    auto ev = checked_stream(corrupt);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["code"], "model_corrupt");
}

// The production program knows only the store's compiled registry: a test
// registry in its environment changes nothing.
TEST_F(ProgramTest, ProductionRegistryRefusesAForeignRevision) {
    with_model();
    const auto& pinned = virodada_transcript_models::production_registry();
    vt::RunOptions opt;
    // Hands the test registry to the production program on purpose; the results below must be as
    // if it were not set.
    opt.env = vt::harness_env(gen);
    vt::write_wav(t / "ok.wav", std::vector<int16_t>(1600, 0));
    vt::write_json(t / "req.json", vt::request(t / "ok.wav", gen.dir, gen.model_revision));
    auto r = vt::run(vt::program(), {"transcribe", "--request", (t / "req.json").string(), "--jsonl"}, opt);
    // The request names the tiny model's revision, which is not the compiled one, so the request
    // itself is refused before the model matters.
    EXPECT_EQ(r.status, 2);
    auto ev = checked_stream(r);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["code"], "invalid_request");

    // Asked with the pinned revision, it refuses the tiny model's marker.
    vt::write_json(t / "req.json", vt::request(t / "ok.wav", gen.dir, pinned.model_revision()));
    // Now the request passes, and the refusal comes from the model directory: its marker does not
    // match the compiled registry, so the code changes from invalid_request to model_corrupt.
    auto pinned_run = vt::run(vt::program(), {"transcribe", "--request", (t / "req.json").string(), "--jsonl"}, opt);
    EXPECT_EQ(pinned_run.status, 2);
    ev = checked_stream(pinned_run);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["code"], "model_corrupt");
    EXPECT_EQ(ev[0]["message"], virodada_transcript_models::kMarkerMismatch);

    // A model that does not match is an answer here, not a failure: status 0, with the reason in
    // the readiness part. The revision shown is the compiled one, not that of the directory.
    auto caps = vt::run(vt::program(), {"capabilities", "--model-dir", gen.dir.string(), "--json"}, opt);
    ASSERT_EQ(caps.status, 0) << caps.err;
    json doc = json::parse(caps.out);
    EXPECT_EQ(doc["provider"]["model_revision"], pinned.model_revision());
    EXPECT_EQ(doc["readiness"]["reason_code"], "model_corrupt");
    EXPECT_EQ(doc["readiness"]["detail"], virodada_transcript_models::kMarkerMismatch);
}

// A requested stop is a normal end with status 0, unlike the failures above, which give 2. The
// stream must still close with a terminal event.
TEST_F(ProgramTest, CancelBeforeTheModelCheckEndsWithCancelled) {
    with_model();
    vt::write_wav(t / "ok.wav", std::vector<int16_t>(16000, 0));
    auto r = transcribe(vt::request(t / "ok.wav", gen.dir, gen.model_revision), {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    auto ev = checked_stream(r);
    // The listener thread may raise the flag before the model check ends (a
    // lone "cancelled") or just after it ("accepted" first); a second of
    // input gives no progress before the end, so nothing else may appear.
    ASSERT_TRUE(ev.size() == 1u || ev.size() == 2u) << r.out;
    if (ev.size() == 2u) EXPECT_EQ(ev[0]["type"], "accepted") << r.out;
    EXPECT_EQ(ev.back()["type"], "cancelled") << r.out;
    EXPECT_EQ(ev.back()["reason"], "parent requested stop");
}

// Six seconds are 96,000 samples. The first progress comes at sample 80,384, which is 5,024,000
// µs, so one falls before the end. Completion at 6,000,000 needs another progress event there,
// since checked_stream compares the two. The ull suffix keeps the product from overflowing an int.
TEST_F(ProgramTest, SilenceCompletesWithNoSpeech) {
    with_model();
    vt::write_wav(t / "quiet.wav", std::vector<int16_t>(16000 * 6, 0));
    auto r = transcribe(vt::request(t / "quiet.wav", gen.dir, gen.model_revision));
    EXPECT_EQ(r.status, 0) << r.err;
    auto ev = checked_stream(r);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0]["type"], "accepted");
    EXPECT_EQ(ev[0]["model_revision"], gen.model_revision);
    EXPECT_EQ(ev[1]["type"], "progress");
    EXPECT_EQ(ev[1]["consumed_us"], 80'384 * 1'000'000ull / 16'000);
    EXPECT_EQ(ev.back()["type"], "completed");
    EXPECT_EQ(ev.back()["outcome"], "no_speech");
    EXPECT_EQ(ev.back()["duration_us"], 6'000'000);
}

TEST_F(ProgramTest, ShortInputIsPaddedToOneWindow) {
    with_model();
    vt::write_wav(t / "short.wav", std::vector<int16_t>(300, 1000));
    auto r = transcribe(vt::request(t / "short.wav", gen.dir, gen.model_revision));
    EXPECT_EQ(r.status, 0) << r.err;
    auto ev = checked_stream(r);
    EXPECT_EQ(ev.back()["type"], "completed");
    // 300 samples × 62.5 µs: the duration counts the real input and not the padding added for the
    // model.
    EXPECT_EQ(ev.back()["duration_us"], 18'750);
}

TEST_F(ProgramTest, InterruptStopsTheRunWithoutATerminalEvent) {
    with_model();
    // Ten minutes of input keep the helper busy well past its first line.
    vt::write_wav(t / "long.wav", std::vector<int16_t>(16000 * 600, 0));
    vt::write_json(t / "req.json", vt::request(t / "long.wav", gen.dir, gen.model_revision));
    vt::RunOptions opt;
    opt.env = vt::harness_env(gen);
    auto child = vt::start(vt::harness(), {"transcribe", "--request", (t / "req.json").string(), "--jsonl"}, opt);
    // Waiting for the first event makes sure that the run has begun before the signal is sent.
    std::string first = child.read_line();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(json::parse(first)["type"], "accepted");
    ::kill(child.pid(), SIGINT);
    auto r = child.wait();
    // The child must end by the signal itself, so that its parent sees an interrupt and not an
    // ordinary exit status. checked_stream cannot be used here, as it demands a terminal event at
    // the end.
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    // The first line was already taken from the pipe, so it is put back in front to have the whole
    // stream parsed.
    r.out = first + r.out;
    for (const auto& e : r.events()) {
        EXPECT_NE(e["type"], "completed");
        EXPECT_NE(e["type"], "failed");
    }
}

TEST_F(ProgramTest, ClosedStandardOutputIsAWriteError) {
    with_model();
    vt::write_wav(t / "ok.wav", std::vector<int16_t>(1600, 0));
    vt::write_json(t / "req.json", vt::request(t / "ok.wav", gen.dir, gen.model_revision));
    vt::RunOptions opt;
    opt.env = vt::harness_env(gen);
    auto child = vt::start(vt::harness(), {"transcribe", "--request", (t / "req.json").string(), "--jsonl"}, opt);
    // Drops the parent's end of the pipe, so the child's writes fail with EPIPE. The child must
    // live through this, report it on standard error and exit with 2; signal 0 below means that
    // SIGPIPE did not kill it.
    child.process.stdout_pipe().reset();
    auto r = child.wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("virodada-transcriber: "), std::string::npos);
}

TEST_F(ProgramTest, Capabilities) {
    with_model();
    vt::RunOptions opt;
    opt.env = vt::harness_env(gen);
    auto a = vt::run(vt::harness(), {"capabilities", "--model-dir", gen.dir.string(), "--json"}, opt);
    auto b = vt::run(vt::harness(), {"capabilities", "--model-dir", gen.dir.string(), "--json"}, opt);
    EXPECT_EQ(a.status, 0);
    // Two runs over the same store must agree byte for byte, so nothing that varies from run to
    // run may get into the document.
    EXPECT_EQ(a.out, b.out);
    ASSERT_EQ(a.out.back(), '\n');
    json doc = json::parse(a.out);
    // Parsing and dumping again gives the same bytes only if the program wrote no extra spaces and
    // sorted its keys.
    EXPECT_EQ(doc.dump() + "\n", a.out);  // compact, keys sorted
    EXPECT_EQ(doc["schema"], "virodada.transcriber-capabilities/v1");
    EXPECT_EQ(doc["readiness"]["ready"], true);
    EXPECT_EQ(doc["download_required"], false);
    EXPECT_EQ(doc["provider"]["model_revision"], gen.model_revision);

    std::filesystem::create_directory(t / "empty");
    // A missing model is reported with status 0, while the relative path below is an error of the
    // call: status 2, no document and one line on standard error.
    auto missing = vt::run(vt::program(), {"capabilities", "--model-dir", (t / "empty").string(), "--json"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(json::parse(missing.out)["readiness"]["reason_code"], "model_missing");

    auto rel = vt::run(vt::program(), {"capabilities", "--model-dir", "rel", "--json"});
    EXPECT_EQ(rel.status, 2);
    EXPECT_EQ(rel.out, "");
    EXPECT_EQ(rel.err, "virodada-transcriber: model directory must be absolute\n");
}

}  // namespace

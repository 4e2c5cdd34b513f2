// The readiness probe: the documents it accepts and what each answer reads,
// real child runs of small scripts (exit codes, size caps, a helper that
// never answers), and the handle's rule that only the latest request's
// result is shown.

#include "transcript/preflight/probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "transcript/child/scripts.hpp"

namespace virodada::transcript::preflight {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using vd_test::TempDir;

// The revision the native tests expect and the one native_doc carries. They must be equal, or the
// unedited document would be turned down as an incompatible model.
const std::string kRevision = "sha256:" + std::string(64, 'c');

// A well-formed answer of the native helper. `ready` sets both readiness.ready and its opposite,
// download_required, so the two fields agree unless a test edits one of them.
json native_doc(bool ready) {
    return {
        {"schema", "virodada.transcriber-capabilities/v1"},
        {"protocols", {"virodada-transcript/v1"}},
        {"timing", {"utterance"}},
        {"formats", json::array({{{"format", "wav_pcm_s16le"}, {"sample_rate_hz", 16000}, {"channels", 1}}})},
        {"provider",
         {{"name", "sherpa-parakeet"},
          {"model_revision", kRevision},
          {"languages", {"en"}},
          {"model_id", "tdt-0.6b-v2"},
          {"runtime_revision", "1.13.4"}}},
        {"readiness", {{"ready", ready}}},
        {"download_required", !ready},
    };
}

// A well-formed answer of an external transcriber: one selected provider with timed decoding and
// one installed model. The external cases start from it and spoil one part.
json external_doc() {
    return {
        {"schema", "zorvic-voice.transcribe-capabilities.v1"},
        {"protocols", {"zorvic-transcript/v1"}},
        {"timing", {"utterance"}},
        {"formats", json::array({{{"format", "wav_pcm_s16le"}, {"sample_rate_hz", 16000}, {"channels", 1}}})},
        {"download_required", false},
        {"diagnostics", json::array()},
        {"providers", json::array({{{"name", "whisper"},
                                    {"selected", true},
                                    {"segment_decode", true},
                                    {"models", json::array({{{"id", "base.en"}, {"installed", true}}})}}})},
        {"readiness", {{"ready", true}, {"models_dir", "/m"}}},
    };
}

// Each case changes one thing in a document that would be accepted, so the expected line shows
// which check answered. The line is compared whole, which fixes the wording the user reads as well
// as the kind of result.
TEST(Classify, NativeDocuments) {
    struct Case {
        std::function<void(json&)> edit;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[](json&) {}, "Ready · Virodada · English tdt-0.6b-v2"},
        {[](json& d) { d["schema"] = "other"; }, "Could not check the transcriber · unrecognised native capabilities schema"},
        {[](json& d) { d.erase("timing"); }, "Could not check the transcriber · timing was missing"},
        {[](json& d) { d["protocols"] = {"x", 3}; }, "Could not check the transcriber · protocols[1] was not a string"},
        {[](json& d) { d["formats"][0]["channels"] = 2; },
         "Could not check the transcriber · native helper does not support the recording format"},
        {[](json& d) { d["provider"]["model_revision"] = "sha256:00"; },
         "Could not check the transcriber · native helper model is incompatible with Virodada"},
        {[](json& d) { d["provider"]["model_id"] = ""; }, "Could not check the transcriber · native helper provenance is missing"},
        {[](json& d) {
             // Not ready and without a reason_code reads as a missing model. download_required is
             // still false here, because the document began as a ready one, so the readiness block
             // alone decides.
             d["readiness"] = {{"ready", false}, {"detail", "model files are missing"}};
         },
         "Model not installed · model files are missing"},
        {[](json& d) {
             // The same ready value with the reason_code model_busy must not offer an install: the
             // model is there but in use, so this reads as a failed check.
             d["readiness"] = {{"ready", false}, {"reason_code", "model_busy"}, {"detail", "speech model is in use"}};
         },
         "Could not check the transcriber · speech model is in use"},
    };
    for (const Case& c : cases) {
        // A fresh document for each case, so that one edit cannot leak into the next.
        json d = native_doc(true);
        c.edit(d);
        EXPECT_EQ(line(classify_native(d.dump(), kRevision)), c.line) << d.dump();
    }
    // rfind with position 0 is a starts-with test. Only the prefix is fixed, as the rest of the
    // message for broken JSON is left open.
    EXPECT_EQ(line(classify_native("{", kRevision)).rfind("Could not check the transcriber · ", 0), 0u);
    // The plain not-ready document, with download_required true, gives the same kind of result and
    // also carries the command that would install the model.
    auto missing = classify_native(native_doc(false).dump(), kRevision);
    ASSERT_TRUE(std::holds_alternative<ready::ModelMissing>(missing));
    EXPECT_EQ(std::get<ready::ModelMissing>(missing).command, "virodada speech-model install");
}

// The external format says more than the native one, so more answers are told apart: no provider
// or two selected, a provider without timed decoding, files missing, a stated reason, and not
// ready without any explanation.
TEST(Classify, ExternalDocuments) {
    struct Case {
        std::function<void(json&)> edit;
        std::string line;
    };
    // Of the not-ready cases, a list of missing parts means an install helps, a reason means the
    // provider cannot do the work, and neither of them means the check itself failed. A ready
    // claim beside a missing list contradicts itself and is refused too.
    const std::vector<Case> cases = {
        {[](json&) {}, "Ready · whisper base.en"},
        {[](json& d) { d["providers"][0]["selected"] = false; }, "Provider cannot make transcripts · no provider is selected"},
        {[](json& d) { d["providers"].push_back(d["providers"][0]); },
         "Could not check the transcriber · more than one provider is selected"},
        {[](json& d) { d["providers"][0]["segment_decode"] = false; },
         "Provider cannot make transcripts · whisper has no timed transcription"},
        {[](json& d) { d["readiness"]["missing"] = {"vad"}; },
         "Could not check the transcriber · readiness claimed ready while assets are missing"},
        {[](json& d) { d["readiness"] = {{"ready", false}, {"models_dir", "/m"}, {"missing", {"stt", "vad"}}}; },
         "Model not installed · whisper needs stt, vad"},
        {[](json& d) { d["readiness"] = {{"ready", false}, {"models_dir", "/m"}, {"reason", "cannot transcribe here"}}; },
         "Provider cannot make transcripts · cannot transcribe here"},
        {[](json& d) { d["readiness"] = {{"ready", false}, {"models_dir", "/m"}}; },
         "Could not check the transcriber · whisper is not ready"},
        {[](json& d) { d.erase("readiness"); }, "Could not check the transcriber · the capabilities output had no readiness"},
    };
    for (const Case& c : cases) {
        json d = external_doc();
        c.edit(d);
        EXPECT_EQ(line(classify_external(d.dump(), "/opt/zv")), c.line) << d.dump();
    }
    // The command is meant for a shell, so the path is quoted only when it needs it. A space or an
    // apostrophe puts it in single quotes, with each apostrophe written as '\''; an empty path
    // becomes '' so that it still counts as a word.
    EXPECT_EQ(ensure_command("/opt/zv"), "/opt/zv models ensure --stt --vad");
    EXPECT_EQ(ensure_command("/opt/my tools/it's"), "'/opt/my tools/it'\\''s' models ensure --stt --vad");
    EXPECT_EQ(ensure_command(""), "'' models ensure --stt --vad");
}

// Runs capture on real shell scripts. The token is never cancelled in these tests, so a run ends
// by the script's own exit, by the size cap or by the timeout.
class Capture : public ::testing::Test {
protected:
    TempDir t;
    child::CancelToken token;
    // Writes `body` as a script in the temporary folder, runs it, and folds both outcomes into one
    // string. A failure gets the prefix "failed: ", so a single comparison covers the kind of
    // result and its text.
    std::string run(const std::string& body, std::chrono::milliseconds timeout = 5s) {
        auto got = capture({vd_test::script(t, "helper", body).native()}, timeout, token);
        if (auto* f = std::get_if<ready::CheckFailed>(&got)) return "failed: " + f->reason;
        return std::get<std::string>(got);
    }
};

TEST_F(Capture, OutputErrorsAndSizeCap) {
    EXPECT_EQ(run("echo -n hello"), "hello");
    // The last line of the error output comes first in the reason, since that is where a program
    // usually says why it stopped: "first" then "second" reads "second first".
    EXPECT_EQ(run("echo first >&2; echo second >&2; exit 2"), "failed: second first");
    // A failing exit code with no error output still needs a reason, so a general sentence takes
    // its place.
    EXPECT_EQ(run("exit 3"), "failed: the transcriber exited with an error");
    // The cap is inclusive: 65536 bytes pass and the next line's 65537 do not. tr turns the zero
    // bytes into letters, so the output is plain text and only its size is under test.
    EXPECT_EQ(run("head -c 65536 /dev/zero | tr '\\0' a").size(), 65536u);
    EXPECT_EQ(run("head -c 65537 /dev/zero | tr '\\0' a"), "failed: the capabilities output exceeded the size cap");
    // The byte 0xff cannot occur in UTF-8, so one such byte is enough to refuse the output.
    EXPECT_EQ(run("printf '\\xff'"), "failed: the capabilities output was not UTF-8");
}

TEST_F(Capture, AHelperThatNeverAnswersIsKilledWithItsGroup) {
    const fs::path pids = t / "pids";
    const auto started = std::chrono::steady_clock::now();
    // The script leaves a child in the background, records the child's process id and then its
    // own, and waits. Killing only the shell would leave the sleep running, so both ids are
    // checked below.
    EXPECT_EQ(run("sleep 100 & echo $! > " + pids.native() + "; echo $$ >> " + pids.native() + "; wait", 1s),
              "failed: no answer in 1s");
    // Far below the 100 seconds of the sleep, so passing shows the run was cut short, yet well
    // above the one-second timeout so that a slow machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::istringstream in(vd_test::read_file(pids));
    int pid = 0;
    while (in >> pid) EXPECT_TRUE(vd_test::wait_until([&] { return vd_test::process_gone(pid); })) << pid;
}

// Goes through the whole native path with no transcriber_path set, first with a helper file but no
// model, then with no helper at all.
TEST(Probe, NativeWithoutAModelOffersTheInstall) {
    TempDir t;
    // An empty file is enough for the helper to be found. The store below names a folder that was
    // never made, so it holds no model.
    vd_test::write_file(t / "virodada-transcriber", "");
    vd_test::ScopedEnv store("VIRODADA_MODEL_STORE", (t / "store").native());
    NativeSetup native;
    native.helper_dir = [&] { return std::optional<fs::path>(t.path()); };
    child::CancelToken token;
    Readiness r = probe_with(std::nullopt, 5s, token, native);
    ASSERT_TRUE(std::holds_alternative<ready::ModelMissing>(r)) << line(r);
    // Only the start is compared, as more text follows the fixed sentence.
    EXPECT_EQ(line(r).rfind("Model not installed · Install or repair the English model. ", 0), 0u) << line(r);
    EXPECT_EQ(std::get<ready::ModelMissing>(r).command, "virodada speech-model install");

    // The folder does not exist, so no helper can be found in it. That must win over the missing
    // model, because an install would not bring the helper back.
    native.helper_dir = [&] { return std::optional<fs::path>(t / "elsewhere"); };
    EXPECT_EQ(line(probe_with(std::nullopt, 5s, token, native)),
              "Transcriber not found · Reinstall Virodada to restore its helper, or correct the explicit transcriber_path");
}

// A probe routine the test steps through one call at a time.
struct Stepper {
    // Guards calls and released, which the probe routine changes while the test polls them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<fs::path>> calls;
    // Calls are numbered from 1, and call n returns once released reaches n. Because releases are
    // counted, one given before its call begins is not lost.
    int released = 0;
    // The returned routine keeps a pointer to this object, so the Stepper must outlive the handle
    // that runs it. The tests declare it first, which destroys it last.
    ProbeFn fn() {
        return [this](const std::optional<fs::path>& p, std::chrono::milliseconds, const child::CancelToken& token) {
            std::unique_lock lock(mu);
            calls.push_back(p);
            // Taken after the push, so the first call is 1. The wait that follows wakes every 5 ms
            // because a cancelled token does not notify the condition variable.
            const int me = int(calls.size());
            while (released < me && token.state() == child::StopState::Idle) cv.wait_for(lock, 5ms);
            // The call's number is put in the result, so a test can tell from the shown line which
            // call it came from.
            return Readiness(ready::Ready{"probe", std::to_string(me)});
        };
    }
    void release() {
        std::lock_guard lock(mu);
        ++released;
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

// The first probe is held while two more requests arrive. Only the last of them may run and only
// its result may be shown.
TEST(ProbeHandle, OnlyTheLatestRequestIsAnswered) {
    Stepper s;
    ProbeHandle h(s.fn());
    h.request(true, std::nullopt);
    ASSERT_TRUE(vd_test::wait_until([&] { return s.count() == 1; }));
    // This request is replaced before a probe for it begins. The checks below show that: call 2
    // gets /opt/zv2 and the total stays at 2.
    h.request(true, fs::path("/opt/zv"));
    h.request(true, fs::path("/opt/zv2"));
    s.release();
    // A second call means the first one has ended. The second is still held, so a snapshot at this
    // point could only be the first one's result.
    ASSERT_TRUE(vd_test::wait_until([&] { return s.count() == 2; }));
    EXPECT_FALSE(h.snapshot()) << "a stale result was published";
    EXPECT_EQ(s.calls[1], fs::path("/opt/zv2"));
    s.release();
    ASSERT_TRUE(vd_test::wait_until([&] { return h.snapshot().has_value(); }));
    EXPECT_EQ(line(*h.snapshot()), "Ready · probe 2");
    EXPECT_EQ(s.count(), 2u);

    // Turning transcripts off cancels the running probe and shows nothing.
    h.request(true, std::nullopt);
    ASSERT_TRUE(vd_test::wait_until([&] { return s.count() == 3; }));
    h.request(false, std::nullopt);
    h.shutdown();
    EXPECT_FALSE(h.snapshot());
    // After shutdown a request is ignored: no snapshot appears and the count stays at the 3 calls
    // made before it.
    h.request(true, std::nullopt);
    EXPECT_FALSE(h.snapshot());
    EXPECT_EQ(s.count(), 3u);
}

// The error is set directly as the snapshot, without a wait, and no probe runs: with unreadable
// settings it is not known which transcriber to ask.
TEST(ProbeHandle, AnUnreadableSettingsFileTurnsProbingOff) {
    Stepper s;
    ProbeHandle h(s.fn());
    h.configuration_error("Cannot read transcriber setting: bad toml");
    EXPECT_EQ(line(*h.snapshot()), "Could not check the transcriber · Cannot read transcriber setting: bad toml");
    EXPECT_EQ(s.count(), 0u);
}

}  // namespace
}  // namespace virodada::transcript::preflight

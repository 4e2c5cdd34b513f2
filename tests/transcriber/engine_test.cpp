// The recognition path against the real sherpa-onnx library: our record
// layouts, the real Silero detector on espeak-ng speech, the tiny transducer,
// and the pinned model when one is installed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "libs/virodada-transcriber/sherpa_onnx.hpp"
#include "testing/temp_dir.hpp"
#include "transcriber/support.hpp"

namespace vt = vd_transcriber_test;
using nlohmann::json;

namespace {

// Runs `fn` with standard error captured into a string.
template <class F>
std::string capture_stderr(F fn) {
    // Descriptor 2 itself is redirected to a file, so text that the library writes through C stdio
    // or straight to the descriptor is caught too, which replacing a C++ stream buffer would miss.
    vd_test::TempDir t;
    int saved = dup(2);
    int fd = ::open((t / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    dup2(fd, 2);
    fn();
    // Anything still buffered has to leave while descriptor 2 is the file; after the next line it
    // would reach the real standard error and be absent from the result.
    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    return vd_test::read_file(t / "err");
}

// Runs the harness's transcribe command on the samples and returns its finished run. The audio and
// the request go through fixed names in `t`, so a second call with the same folder uses the same
// two paths.
vt::Run transcribe(const vd_test::TempDir& t, const vt::Generation& g, const std::vector<int16_t>& pcm) {
    vt::write_wav(t / "in.wav", pcm);
    vt::write_json(t / "req.json", vt::request(t / "in.wav", g.dir, g.model_revision));
    vt::RunOptions opt;
    opt.env = vt::harness_env(g);
    return vt::run(vt::harness(), {"transcribe", "--request", (t / "req.json").string(), "--jsonl"}, opt);
}

}  // namespace

// Every field we declare lands where sherpa-onnx 1.13.4 reads it: the library
// prints the configuration it understood when debug is on.
TEST(SherpaLayout, RecognizerAndDetectorRecordsMatchTheLibrary) {
    SherpaOnnxOfflineRecognizerConfig c{};
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    c.model_config.transducer.encoder = "/nonexistent/E.onnx";
    c.model_config.transducer.joiner = "J.onnx";
    c.model_config.whisper.tail_paddings = 11;
    c.model_config.tokens = "tok.txt";
    c.model_config.num_threads = 3;
    c.model_config.debug = 1;
    c.model_config.provider = "cpu";
    c.model_config.model_type = "nemo_transducer";
    c.model_config.canary.tgt_lang = "de";
    c.model_config.funasr_nano.hotwords = "fnhw";
    c.model_config.qwen3_asr.seed = 9;
    c.model_config.cohere_transcribe.encoder = "coh.onnx";
    // 0.75 and 0.125 below are exact in binary, so rounding cannot alter the text searched for in
    // the dump.
    c.lm_config.scale = 0.75f;
    c.decoding_method = "modified_beam_search";
    c.max_active_paths = 7;
    c.hotwords_file = "hw.txt";
    c.blank_penalty = 0.125f;
    c.rule_fars = "rf.far";
    c.hr.rule_fsts = "hr.fst";
    const SherpaOnnxOfflineRecognizer* r = nullptr;
    // Creation is meant to fail here, yet the dump must already hold the configuration: the test
    // relies on the library printing it before giving up on the missing files, so no speech model
    // is needed.
    std::string dump = capture_stderr([&] { r = SherpaOnnxCreateOfflineRecognizer(&c); });
    EXPECT_EQ(r, nullptr);  // the files do not exist
    for (const char* want : {"encoder_filename=\"/nonexistent/E.onnx\"", "joiner_filename=\"J.onnx\"", "tail_paddings=11",
                             "tokens=\"tok.txt\"", "num_threads=3", "model_type=\"nemo_transducer\"",
                             "tgt_lang=\"de\"", "hotwords=\"fnhw\"", "seed=9", "encoder=\"coh.onnx\"", "scale=0.75",
                             "decoding_method=\"modified_beam_search\"", "max_active_paths=7",
                             "hotwords_file=\"hw.txt\"", "blank_penalty=0.125", "rule_fars=\"rf.far\"",
                             "rule_fsts=\"hr.fst\""}) {
        // This is a plain substring search over the whole dump. A field name that occurs in
        // several records, such as encoder or hotwords, is told apart only by its value, so values
        // added here should stay distinct.
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    // The declared records are checked against this one release; after a library update the
    // layouts need comparing again, not just this string.
    EXPECT_EQ(std::string(SherpaOnnxGetVersionStr()), "1.13.4");

    // Kept in a named string because the configuration stores only a pointer to its characters,
    // which must stay valid through the create call.
    std::string vad = vt::vad_model().string();
    SherpaOnnxVadModelConfig v{};
    v.silero_vad.model = vad.c_str();
    v.silero_vad.threshold = 0.61f;
    v.silero_vad.min_silence_duration = 0.62f;
    v.silero_vad.min_speech_duration = 0.13f;
    v.silero_vad.window_size = 512;
    v.silero_vad.max_speech_duration = 19.5f;
    v.sample_rate = 16000;
    v.num_threads = 1;
    v.provider = "cpu";
    v.debug = 1;
    // Only this number is set for the second detector kind. 123 against Silero's 512 lets the two
    // window_size entries in the dump be told apart.
    v.ten_vad.window_size = 123;
    const SherpaOnnxVoiceActivityDetector* d = nullptr;
    std::string vdump = capture_stderr([&] { d = SherpaOnnxCreateVoiceActivityDetector(&v, 30.0f); });
    // Unlike the recognizer above, the detector has to be created for real, from the model named
    // in `vad`.
    ASSERT_NE(d, nullptr);
    SherpaOnnxDestroyVoiceActivityDetector(d);
    for (const char* want : {"threshold=0.61", "min_silence_duration=0.62", "min_speech_duration=0.13",
                             "max_speech_duration=19.5", "window_size=512", "window_size=123", "sample_rate=16000",
                             "num_threads=1", "provider=\"cpu\""}) {
        EXPECT_NE(vdump.find(want), std::string::npos) << want << "\n" << vdump;
    }
}

// Three utterances with two seconds of silence around each: the detector
// finds one span per utterance, inside the silences that bound it, and the
// tiny transducer turns each into a segment.
TEST(TranscriberEngine, SpeechSpansFallWithinTheSilences) {
    vd_test::TempDir t;
    vt::Generation g = vt::make_generation(t / "store");
    std::vector<int16_t> pcm(32000, 0);
    std::vector<std::pair<size_t, size_t>> spoken;
    for (const char* text : {"the quick brown fox jumps over the lazy dog", "recording the screen with sound",
                             "transcripts are written beside the video"}) {
        std::vector<int16_t> s = vt::speak(text, t.path());
        // Each pair is a half-open range of samples, taken before the insert while pcm.size() is
        // still the utterance's first sample. The first one starts at 32000, after the leading
        // silence.
        spoken.emplace_back(pcm.size(), pcm.size() + s.size());
        pcm.insert(pcm.end(), s.begin(), s.end());
        pcm.insert(pcm.end(), 32000, 0);
    }
    vt::Run r = transcribe(t, g, pcm);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> segments;
    for (auto& e : r.events()) {
        if (e["type"] == "segment") segments.push_back(e);
    }
    // Fatal on a mismatch, because the loop below indexes `segments` by utterance.
    ASSERT_EQ(segments.size(), spoken.size()) << r.out;
    for (size_t i = 0; i < spoken.size(); ++i) {
        // The bounds are the midpoints of the silences on either side, or the ends of the
        // recording for the first and last utterance. If one utterance ended at sample 72000 and
        // the next began at 104000, the midpoint 88000 would give 5,500,000 µs, the upper bound of
        // one and the lower bound of the other. Multiplying before dividing keeps the fraction of
        // a second.
        uint64_t lo = (i == 0 ? 0 : (spoken[i - 1].second + spoken[i].first) / 2) * 1'000'000 / 16'000;
        uint64_t hi = (i + 1 == spoken.size() ? pcm.size() : (spoken[i].second + spoken[i + 1].first) / 2) * 1'000'000 / 16'000;
        uint64_t start = segments[i]["start_us"], end = segments[i]["end_us"];
        EXPECT_GE(start, lo) << i;
        EXPECT_LE(end, hi) << i;
        // The span covers the utterance itself (with the detector's tolerance
        // of a few windows at either end).
        EXPECT_LE(start, spoken[i].first * 1'000'000 / 16'000 + 100'000) << i;
        // The end may come up to 300 ms early, and the start above up to 100 ms late: the first
        // utterance begins at 2,000,000 µs, so its segment must start by 2,100,000.
        EXPECT_GE(end, spoken[i].second * 1'000'000 / 16'000 - 300'000) << i;
        // Segment ids count from 1 in the order of output, so index 0 must be "s1".
        EXPECT_EQ(segments[i]["segment_id"], fmt::format("s{}", i + 1));
    }
    EXPECT_EQ(r.events().back()["outcome"], "speech");
}

// Forty seconds of speech without a pause are split by force, and the pieces
// do not overlap.
TEST(TranscriberEngine, LongSpeechIsSplitByForce) {
    vd_test::TempDir t;
    vt::Generation g = vt::make_generation(t / "store");
    std::string words;
    for (int i = 0; i < 20; ++i) words += "seven wonderful melodies are running along the river ";
    std::vector<int16_t> pcm = vt::speak(words, t.path());
    // Checks the premise: 40 s at 16 kHz is 640,000 samples. A voice that spoke faster would make
    // the audio too short for what the test sets out to show.
    ASSERT_GT(pcm.size(), 40u * 16000);
    vt::Run r = transcribe(t, g, pcm);
    ASSERT_EQ(r.status, 0) << r.err;
    // The message ties the split to the forced flush; the segment count alone would also be met by
    // a pause the detector found.
    EXPECT_NE(r.err.find("virodada-transcriber: forced span flush at sample "), std::string::npos) << r.err;
    uint64_t last_end = 0;
    int segments = 0;
    for (auto& e : r.events()) {
        if (e["type"] != "segment") continue;
        ++segments;
        // Equality is allowed, since one piece may begin exactly where the previous one ended.
        EXPECT_GE(e["start_us"].get<uint64_t>(), last_end);
        last_end = e["end_us"];
    }
    EXPECT_GE(segments, 2);
}

// The pinned model, where a developer has unpacked it: set
// VIRODADA_TEST_PARAKEET_DIR to a folder holding its five files.
TEST(TranscriberEngine, RealModelRecognisesSpeech) {
    const char* dir = std::getenv("VIRODADA_TEST_PARAKEET_DIR");
    if (!dir) GTEST_SKIP() << "VIRODADA_TEST_PARAKEET_DIR is not set: the 660 MB speech model is not installed here";
    vd_test::TempDir t;
    vt::Generation g;
    g.dir = t / "store/versions/parakeet-v2-1-1-1";
    std::filesystem::create_directories(g.dir);
    json files = json::array();
    for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt", "silero_vad.onnx"}) {
        std::filesystem::create_symlink(std::filesystem::path(dir) / name, g.dir / name);
        // The size is read through the link, so it is that of the real file; the hash is filled in
        // by the next loop.
        files.push_back({{"name", name}, {"size", std::filesystem::file_size(g.dir / name)}, {"sha256", ""}});
    }
    // Symbolic links are refused by the model check; copy instead.
    for (auto& f : files) {
        std::string name = f["name"];
        // The link has to go first: copy_file() without an overwrite option fails when the target
        // name exists.
        std::filesystem::remove(g.dir / name);
        std::filesystem::copy_file(std::filesystem::path(dir) / name, g.dir / name);
        // `f` is a reference into `files`, so the hash reaches the registry written below; it is
        // taken from the copy that the harness will read.
        f["sha256"] = vt::sha256_file(g.dir / name);
    }
    // Both revisions must read the same in complete.json and in the registry, and the model's also
    // goes into the request through transcribe().
    g.model_revision = "sha256:" + std::string(64, '1');
    std::string vad_revision = "sha256:" + std::string(64, '2');
    vd_test::write_file(g.dir / ".lease", "");
    vd_test::write_file(g.dir / "complete.json",
                        json{{"schema", "virodada.speech-model/v1"}, {"model_revision", g.model_revision}, {"vad_revision", vad_revision}}.dump());
    g.registry = t / "registry.json";
    vt::write_json(g.registry, {{"model_revision", g.model_revision}, {"vad_revision", vad_revision}, {"files", files}});
    std::vector<int16_t> pcm(16000, 0);
    std::vector<int16_t> s = vt::speak("hello world this is a test", t.path());
    pcm.insert(pcm.end(), s.begin(), s.end());
    pcm.insert(pcm.end(), 16000, 0);
    vt::Run r = transcribe(t, g, pcm);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text;
    for (auto& e : r.events()) {
        if (e["type"] == "segment") text += e["text"].get<std::string>();
    }
    // The cast to unsigned char matters because tolower() is undefined for negative values, which
    // the bytes of non-ASCII text can be where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // One word is enough to pass, so differences in the rest of the recognised sentence do not
    // fail the test.
    EXPECT_NE(text.find("hello"), std::string::npos) << text;
}

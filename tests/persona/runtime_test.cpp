// The persona model runtime against the real onnxruntime, with synthetic
// voice models whose outputs are known, and against stand-in libraries
// that it must refuse.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "libs/virodada-persona-native/recording.hpp"
#include "libs/virodada-persona-native/runtime.hpp"
#include "libs/virodada-persona-native/voice.hpp"
#include "persona/fixtures.hpp"
#include "testing/proc.hpp"
#include "testing/temp_dir.hpp"
#include "transcript/identity/identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = virodada_persona_native::runtime;
namespace voice = virodada_persona_native::voice;
namespace recording = virodada_persona_native::recording;
using virodada::Result;

Result<void> go() { return {}; }

std::string digest(const fs::path& p) { return virodada::transcript::identity::RecordingIdentity::of(p)->sha256; }

std::vector<float> sine(size_t n, double freq, double amp) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = float(amp * std::sin(2 * M_PI * freq * double(i) / 22050.0));
    return s;
}

// What the synthetic conversion model gives for sample i of a call.
float model_wave(size_t i) { return 0.5f * std::sin(float(i) * float(2 * M_PI * 440 / 22050)); }

TEST(PersonaRuntime, VerifyRefusesWrongDigestsLinksAndFolders) {
    vd_test::TempDir dir;
    fs::path file = dir / "model.onnx", link = dir / "link.onnx";
    vd_test::write_file(file, "model bytes");
    fs::create_symlink(file, link);
    fs::create_directory(dir / "folder");
    std::string good = digest(file);

    auto ok = rt::verify(file, good, go, true);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(std::string(ok->bytes.begin(), ok->bytes.end()), "model bytes");

    struct Case {
        fs::path path;
        std::string digest;
        std::string error;
    } cases[] = {
        {file, std::string(64, '0'), "Persona pack checksum mismatch: " + file.string()},
        // A build without the pin says so instead of blaming the file.
        {file, "", "This build has no pinned SHA-256 digest for the persona pack file model.onnx; a release build "
                   "sets it with its build setting (see the README)"},
        {link, good, "Missing persona model pack file " + link.string()},
        {dir / "absent.onnx", good, "Missing persona model pack file " + (dir / "absent.onnx").string()},
        {dir / "folder", good, "persona pack entry is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto r = rt::verify(c.path, c.digest, go);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(PersonaRuntime, LoaderRefusesLibrariesItWasNotWrittenFor) {
    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {FAKE_ORT_OLD, "The persona native runtime is version 1.29.0, not 1.30.0"},
        {FAKE_ORT_NO_API, "The persona native runtime does not offer API version 30"},
        {FAKE_ORT_NO_ENTRY, "The persona native runtime has no OrtGetApiBase"},
        {FAKE_ORT_EMPTY, "The persona native runtime's function table is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto v = rt::verify(c.path, digest(c.path), go);
        ASSERT_TRUE(v) << v.error().to_string();
        auto api = rt::load_library(*v);
        ASSERT_FALSE(api);
        EXPECT_EQ(api.error().message(), c.error);
    }
}

// A library replaced in the pack after its check is not what gets loaded.
TEST(PersonaRuntime, LibrarySwappedAfterItsCheckIsNotLoaded) {
    vd_test::TempDir dir;
    fs::path lib = dir / rt::kLibraryFile;
    fs::copy_file(vd_persona_test::onnxruntime_library(), lib);
    auto v = rt::verify(lib, rt::pinned(rt::kLibraryFile), go);
    ASSERT_TRUE(v) << v.error().to_string();
    fs::copy_file(FAKE_ORT_OLD, dir / "swap");
    fs::rename(dir / "swap", lib);
    auto api = rt::load_library(*v);
    EXPECT_TRUE(api) << api.error().to_string();
}

TEST(PersonaRuntime, TheNpmLibraryIsThePinnedOne) {
    EXPECT_EQ(digest(vd_persona_test::onnxruntime_library()), rt::pinned(rt::kLibraryFile));
}

TEST(PersonaRuntime, AFileWithoutAPinIsRefusedByName) {
    auto saved = rt::pins();
    auto pins = saved;
    pins["tone_color.onnx"] = "";
    pins["tone_extract.onnx"] = std::string(64, 'a');
    rt::replace_pins(pins);
    auto refused = rt::require_pins(rt::kVoiceFiles);
    rt::replace_pins(saved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "This build has no pinned SHA-256 digest for the persona pack file tone_color.onnx; a release build "
              "sets it with VIRODADA_PERSONA_SHA256_TONE_COLOR (see the README)");
}

// The process loads the runtime once, so a case about that first load runs
// in a child of its own, with a good voice pack at `good` to load.
class PersonaRuntimeDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(vd_persona_test::make_pack("voice", good));
    }
    // The child ends with _Exit, past every destructor: it takes its own
    // folder with it first, or each run left one behind.
    [[noreturn]] void end_child(bool passed) {
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        std::_Exit(passed ? 0 : 1);
    }
    vd_test::TempDir dir;
    fs::path good = dir / "good";
};

// The process keeps the first load's outcome: after a failure even a good
// pack fails with the same text.
TEST_F(PersonaRuntimeDeathTest, AFailedLoadIsRepeatedForEveryLaterPack) {
    fs::path bad = dir / "bad";
    fs::create_directory(bad);
    fs::copy_file(FAKE_ORT_OLD, bad / rt::kLibraryFile);
    auto pins = rt::pins();
    pins[rt::kLibraryFile] = digest(bad / rt::kLibraryFile);
    EXPECT_EXIT(
        {
            rt::replace_pins(pins);
            auto first = rt::initialize(bad, go);
            auto pins_good = pins;
            pins_good[rt::kLibraryFile] = digest(good / rt::kLibraryFile);
            rt::replace_pins(pins_good);
            auto second = rt::initialize(good, go);
            bool same = !first && !second && first.error().message() == second.error().message() &&
                        first.error().message().find("1.29.0") != std::string::npos;
            end_child(same);
        },
        ::testing::ExitedWithCode(0), "");
}

// The runtime as shipped would start a thread of its own that reports usage
// to its vendor and keeps a device identity in the user's cache folder; the
// loaded runtime starts no thread and writes nothing there. Run in a child,
// whose runtime is loaded here for the first time.
TEST_F(PersonaRuntimeDeathTest, TheRuntimeReportsNothingAndStartsNoThreadOfItsOwn) {
    fs::path home = dir / "home";
    fs::create_directory(home);
    EXPECT_EXIT(
        {
            setenv("HOME", home.c_str(), 1);
            unsetenv("XDG_CACHE_HOME");
            auto before = vd_test::thread_count();
            auto loaded = rt::initialize(good, go);
            auto after = vd_test::thread_count();
            auto v = voice::Voice::load(good, go);
            bool wrote = !fs::is_empty(home);
            std::fprintf(stderr, "loaded %d, threads %ld then %ld, voice %d, wrote in home %d\n", bool(loaded),
                         before, after, bool(v), wrote);
            end_child(loaded && v && after == before && !wrote);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PersonaRuntime, PackFolderAndLibraryMustExist) {
    vd_test::TempDir dir;
    auto r = rt::initialize(dir / "absent", go);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Choose an installed persona model pack");
    r = rt::initialize(dir.path(), go);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Persona native runtime is missing");
}

class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vd_persona_test::make_pack("voice", pack_.path()));
        auto v = voice::Voice::load(pack_.path(), go);
        ASSERT_TRUE(v) << v.error().to_string();
        voice_.emplace(std::move(*v));
    }
    vd_test::TempDir pack_;
    std::optional<voice::Voice> voice_;
};

TEST(PersonaVoice, SpectrogramFramesAndMagnitudes) {
    EXPECT_EQ(voice::spectrogram(std::vector<float>(384, 0.f), go).error().message(),
              "voice input too short for reflection padding");
    auto small = voice::spectrogram(std::vector<float>(385, 0.f), go);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->first, 1u);
    EXPECT_NEAR(small->second[0], 0.001f, 1e-6f);  // √(0 + 0.000001)

    // A constant signal puts the window's sum, 512, into bin 0 of every frame.
    auto flat = voice::spectrogram(std::vector<float>(2048, 1.0f), go);
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->first, 8u);
    for (size_t t = 0; t < 8; ++t) EXPECT_NEAR(flat->second[t], 512.0f, 0.01f);
    EXPECT_LT(flat->second[5 * 8 + 3], 0.01f);

    // A unit sine on bin 32 peaks there at half the window's sum.
    auto tone = voice::spectrogram(sine(4096, 32 * 22050.0 / 1024, 1.0), go);
    ASSERT_TRUE(tone);
    size_t frames = tone->first;
    EXPECT_NEAR(tone->second[32 * frames + 8], 256.0f, 0.5f);
    EXPECT_LT(tone->second[40 * frames + 8], 0.5f);
}

// The synthetic extractor's embedding is the mean of the first 256 bins
// over the frames: the spectrogram must reach it frame-major.
TEST_F(VoiceTest, EmbeddingSeesTheSpectrogramFrameMajor) {
    auto samples = sine(22050, 1000, 0.3);
    auto emb = voice_->embedding(samples, go);
    ASSERT_TRUE(emb) << emb.error().to_string();
    ASSERT_EQ(emb->size(), 256u);
    auto [frames, bins] = *voice::spectrogram(samples, go);
    for (size_t k : {0, 46, 47, 200}) {
        double mean = 0;
        for (size_t t = 0; t < frames; ++t) mean += bins[k * frames + t];
        EXPECT_NEAR((*emb)[k], mean / double(frames), 1e-3 * (1 + mean / double(frames))) << k;
    }
}

TEST_F(VoiceTest, ModelCallsKeepToTheInputConvention) {
    const std::string convention =
        "voice input must be finite normalized 22050 Hz PCM between 1024 samples and 15 seconds";
    std::vector<float> emb(256, 0.1f);
    auto loud = sine(2048, 300, 0.2);
    loud[7] = 1.1f;
    auto louder = loud;
    louder[7] = std::nextafter(1.1f, 2.0f);
    auto nan = loud;
    nan[3] = NAN;
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool ok;
    } cases[] = {
        {"1.1 accepted", loud, true},
        {"above 1.1", louder, false},
        {"not a number", nan, false},
        {"too short", std::vector<float>(1023, 0.1f), false},
        {"too long", std::vector<float>(330'751, 0.1f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = voice_->convert(c.samples, emb, emb, go);
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().message(), convention);
        }
    }
    EXPECT_EQ(voice_->convert(loud, std::vector<float>(255, 0.f), emb, go).error().message(),
              "invalid source/target voice embedding");
    EXPECT_EQ(voice_->embedding(std::vector<float>(22050, 0.0001f), go).error().message(),
              "Voice reference needs at least one second of audible speech");
    EXPECT_EQ(voice_->embedding(sine(22049, 300, 0.5), go).error().message(),
              "Voice reference needs at least one second of audible speech");
}

TEST_F(VoiceTest, ConversionGivesTheModelsOutputForEveryInputSample) {
    std::vector<float> emb(256, 0.1f);
    auto r = voice_->convert(sine(1500, 300, 0.2), emb, emb, go);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1500u);
    for (size_t i : {0, 1, 700, 1499}) EXPECT_NEAR((*r)[i], model_wave(i), 1e-5) << i;
}

TEST_F(VoiceTest, AStopDuringAnInferenceEndsItWithTheStopError) {
    std::atomic<bool> stop{false};
    virodada_persona_native::Checkpoint checkpoint = [&]() -> Result<void> {
        if (stop) return virodada::fail("stopped by the test");
        return {};
    };
    // The stop arrives while the job runs and after it has finished.
    auto r = rt::cancellable(checkpoint, [&](virodada_persona_native::ort::OrtRunOptions*)
                                             -> Result<std::vector<rt::Output>> {
        stop = true;
        return std::vector<rt::Output>{};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped by the test");
    auto e = voice_->embedding(sine(22050, 300, 0.3), checkpoint);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "stopped by the test");
}

// Inferences that run until the runtime ends them: each job runs the
// embedding model again and again, and only a stop can end it early.
TEST_F(VoiceTest, AStopEndsTheRunningInferenceOfItsOwnCallOnly) {
    auto bytes = rt::verify(pack_ / "tone_extract.onnx", rt::pinned("tone_extract.onnx"), go, true);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    std::vector<float> spectrum(4 * 513, 0.5f);
    struct Call {
        std::optional<rt::Session> session;
        bool stops_itself = false;  // after a few runs
        int runs = 0;
        std::atomic<bool> stop{false};
        bool refused = false;  // a run was refused: the runtime was told to end it
    };
    auto call = [&](Call& c, const std::atomic<bool>& until) {
        virodada_persona_native::Checkpoint checkpoint = [&]() -> Result<void> {
            if (c.stop) return virodada::fail("stopped by the test");
            return {};
        };
        std::vector<rt::Input> inputs{{"input", {1, 4, 513}, spectrum, {}}};
        return rt::cancellable(checkpoint, [&](virodada_persona_native::ort::OrtRunOptions* o)
                                               -> Result<std::vector<rt::Output>> {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!until && std::chrono::steady_clock::now() < deadline) {
                auto r = c.session->run(inputs, o);
                if (!r) {
                    c.refused = true;
                    return std::unexpected(r.error());
                }
                if (c.stops_itself && ++c.runs == 3) c.stop = true;
            }
            return std::vector<rt::Output>{};
        });
    };
    // Two calls at once, the first stopped and the second running on until
    // the first has ended; then a later call is watched as well.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Call stopped, running;
        stopped.stops_itself = true;
        for (Call* c : {&stopped, &running}) {
            auto s = rt::Session::create(bytes->bytes, rt::SessionOptions{});
            ASSERT_TRUE(s) << s.error().to_string();
            c->session.emplace(std::move(*s));
        }
        std::atomic<bool> stopped_done{false}, never{false};
        Result<std::vector<rt::Output>> other = std::vector<rt::Output>{};
        std::thread beside([&] { other = call(running, stopped_done); });
        auto r = call(stopped, never);
        stopped_done = true;
        beside.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "stopped by the test");
        EXPECT_TRUE(stopped.refused) << "the stopped inference ran on to its own end";
        EXPECT_TRUE(other) << other.error().to_string();
        EXPECT_FALSE(running.refused);
    }
}

// A raw take file of `n` samples of a loud tone.
virodada::sys::Fd raw_take(const fs::path& p, size_t n) {
    auto s = sine(n, 200, 0.4);
    vd_test::write_file(p, std::string(reinterpret_cast<const char*>(s.data()), n * 4));
    return std::move(*virodada::sys::open(p, O_RDONLY));
}

std::vector<int16_t> wav_samples(const std::string& wav) {
    std::vector<int16_t> out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

TEST_F(VoiceTest, RecordingConvertsInBlocksWithCrossfades) {
    vd_test::TempDir dir;
    auto reference = sine(30000, 150, 0.3);
    struct Case {
        size_t n;
    } cases[] = {{22050}, {220501}};
    for (auto c : cases) {
        SCOPED_TRACE(c.n);
        fs::path raw = dir / ("take" + std::to_string(c.n)), wav = dir / ("voice" + std::to_string(c.n) + ".wav");
        auto in = raw_take(raw, c.n);
        auto out = *virodada::sys::open(wav, O_WRONLY | O_CREAT | O_EXCL, 0600);
        auto r = recording::convert_recording(*voice_, in.get(), c.n, reference, out.get(), go);
        ASSERT_TRUE(r) << r.error().to_string();
        std::string bytes = vd_test::read_file(wav);
        ASSERT_EQ(bytes.size(), 44 + 2 * c.n);
        EXPECT_EQ(le32(bytes, 4), 2 * c.n + 36);
        EXPECT_EQ(le32(bytes, 40), 2 * c.n);
        auto pcm = wav_samples(bytes);
        EXPECT_EQ(pcm[1000], recording::to_pcm16(model_wave(1000)));
        if (c.n > recording::kBlock) {
            // The last sample: its first conversion (the first block's tail)
            // and its second (one second into the second block's call),
            // blended half and half.
            float first = model_wave(220500), second = model_wave(22050);
            EXPECT_EQ(pcm.back(), recording::to_pcm16(first * 0.5f + second * 0.5f));
        }
    }
    fs::path raw = dir / "short";
    auto in = raw_take(raw, 22049);
    auto out = *virodada::sys::open(dir / "short.wav", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(recording::convert_recording(*voice_, in.get(), 22049, reference, out.get(), go).error().message(),
              "Recording needs at least one second of microphone audio");
    EXPECT_EQ(recording::convert_recording(*voice_, in.get(), 22050, reference, out.get(), go).error().message(),
              "Recording PCM length does not match its sample count");
}

TEST(PersonaRecording, PcmAndCrossfade) {
    EXPECT_EQ(recording::to_pcm16(1.5f), 32767);
    EXPECT_EQ(recording::to_pcm16(-1.0f), -32767);
    EXPECT_EQ(recording::to_pcm16(0.25f), 8192);  // 8191.75
    EXPECT_EQ(recording::to_pcm16(-0.25f), -8192);
    std::vector<float> block{1, 1, 1, 1};
    std::vector<float> tail{0, 0};
    recording::crossfade(block, tail);
    EXPECT_FLOAT_EQ(block[0], 0.25f);
    EXPECT_FLOAT_EQ(block[1], 0.75f);
    EXPECT_FLOAT_EQ(block[2], 1.0f);
}

}  // namespace

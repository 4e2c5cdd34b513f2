// The program's own `virodada persona-worker`, as the engine starts it by
// default, with this build's pins: a pack file without a pin is refused
// before the worker decodes or hashes anything, in words that say so.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "libs/virodada-persona-native/runtime.hpp"
#include "persona/fixtures.hpp"
#include "persona/jobs/jobs.hpp"
#include "persona/jobs/store.hpp"
#include "persona/worker/worker.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace jobs = virodada::persona::jobs;
namespace render = virodada::persona::render;
namespace inputs = virodada::persona::inputs;
using vd_test::read_file;

// The pins this build was given, read before the packs put their own in place.
const virodada_persona_native::runtime::Pins kBuildPins = virodada_persona_native::runtime::pins();

// Runs a whole job through the manager and the engine, with the program binary itself as the
// worker, then reads the job's message and its folder. Which text is expected depends on the
// build: an empty pin must be named in the refusal, and with all four portrait pins present the
// synthetic pack must fail on its checksum instead.
TEST(ProgramsWorker, ChecksThePinsBeforeAnyWork) {
    vd_test::TempDir dir;
    ASSERT_TRUE(vd_persona_test::make_pack("portrait", dir / "models" / "portrait-pack"));
    ASSERT_TRUE(vd_persona_test::make_pack("voice", dir / "models" / "voice-pack"));
    fs::path video = dir / "take.mp4";
    ASSERT_TRUE(vd_persona_test::make_take(video, 800, 600, 12, 10, 200, 40, 512));
    inputs::TakeInputs take;
    take.recording = *jobs::RecordingIdentity::of(video);
    take.width = 800;
    take.height = 600;
    // 12 frames at 10 a second last 1.2 s. The one bubble span covers all of it, and its rectangle
    // is the 200, 40, 512 given to make_take.
    take.duration_us = 1'200'000;
    take.audio.value = inputs::AudioLayout::Microphone{0};
    take.bubble = {{0, 1'200'000, inputs::PixelRect{200, 40, 512, 512}}};
    // start() is handed the video's path and not the take, so the inputs have to be on disk before
    // it.
    ASSERT_TRUE(take.save());
    fs::path reference = dir / "reference.wav";
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=150:sample_rate=22050:d=2", reference.string()}));

    render::Settings settings;
    settings.portrait_pack = dir / "models" / "portrait-pack";
    settings.portrait = *jobs::RecordingIdentity::of(vd_persona_test::portrait_photo());
    settings.voice = render::VoiceSettings{dir / "models" / "voice-pack", *jobs::RecordingIdentity::of(reference)};
    jobs::Selection selection;
    // The ids must be the digests of the same assets the settings name; the engine refuses a
    // selection that differs from them.
    selection.persona_id = settings.portrait.sha256;
    selection.voice_id = settings.voice->reference.sha256;

    jobs::Manager manager;
    auto active = std::make_shared<std::atomic<bool>>(false);
    auto engine = std::make_shared<render::engine::Engine>(settings, fs::path(VD_VIRODADA));
    ASSERT_TRUE(manager.start(video, selection, active, engine, std::make_shared<render::engine::Validator>()));
    std::optional<virodada::Result<jobs::Job>> out;
    ASSERT_TRUE(vd_test::wait_until([&] { return (out = manager.poll()).has_value(); }, std::chrono::minutes(2)));
    // The outer result tells whether the manager could deliver a job. A failed render still
    // arrives as a job, with its failure in the status.
    ASSERT_TRUE(*out) << out->error().to_string();
    const jobs::Job& job = **out;
    EXPECT_EQ(job.status, jobs::Status::Failed);
    fs::path f = *jobs::store::root_for(video) / job.id;

    const std::pair<const char*, const char*> portrait_pins[] = {
        {"appearance_feature_extractor.onnx", "VIRODADA_PERSONA_SHA256_APPEARANCE_FEATURE_EXTRACTOR"},
        {"motion_extractor.onnx", "VIRODADA_PERSONA_SHA256_MOTION_EXTRACTOR"},
        {"warping_module.gridsample5d.onnx", "VIRODADA_PERSONA_SHA256_WARPING_MODULE"},
        {"spade_generator.onnx", "VIRODADA_PERSONA_SHA256_SPADE_GENERATOR"},
    };
    std::string missing, setting;
    // The first file in array order with an empty pin is the one expected in the message, so the
    // array has to follow the worker's own checking order. With motion_extractor and
    // spade_generator both unpinned, motion_extractor is expected. at() throws for an absent name,
    // so an unset pin must be an empty entry in the map.
    for (const auto& [name, pin] : portrait_pins) {
        if (missing.empty() && kBuildPins.at(name).empty()) missing = name, setting = pin;
    }
    if (missing.empty()) {
        // A release build's pins do not match the tests' synthetic packs.
        EXPECT_NE(job.message.value_or("").find("Persona pack checksum mismatch: "), std::string::npos)
            << job.message.value_or("");
        return;
    }
    std::string reason = "This build has no pinned SHA-256 digest for the persona pack file " + missing +
                         "; a release build sets it with " + setting + " (see the README)";
    EXPECT_EQ(job.message, "Persona render failed: " + reason);
    std::string log = read_file(f / "worker.log");
    // The log carries the same reason as the job's message, under the worker's own prefix; later
    // lines are left open.
    EXPECT_EQ(log.substr(0, log.find('\n')), "Error: " + reason);
    // Refused before the frame loop or the voice conversion began.
    EXPECT_FALSE(fs::exists(f / "progress.json"));
    EXPECT_FALSE(fs::exists(f / "render-report.json"));
}

}  // namespace

// The persona render's media steps on real files, and a whole render of a
// take made with ffmpeg through the real onnxruntime with synthetic packs,
// checked with ffprobe.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "libs/virodada-persona-native/recording.hpp"
#include "persona/fixtures.hpp"
#include "persona/portrait/crop.hpp"
#include "persona/portrait/portrait.hpp"
#include "persona/render/audio.hpp"
#include "persona/render/frames.hpp"
#include "persona/render/media.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = virodada::persona::render::media;
namespace audio = virodada::persona::render::audio;
namespace frames = virodada::persona::render::frames;
namespace portrait = virodada::persona::portrait;
namespace inputs = virodada::persona::inputs;
using virodada::Result;
using virodada::persona::RgbImage;
using vd_persona_test::probe_value;

// Runs the render's steps against files made on the spot, from single media operations up to a
// finished candidate. The early tests each take one step alone: sample checks, refusal to
// overwrite, the disc overlay and the microphone's layout in time. The fixture then builds model
// packs and a take, and its main test follows the render's order: face crop, portrait source,
// silent video, converted voice, mux. Each step reads what the one before it left in the attempt
// folder, so the order matters. This function is the checkpoint passed to them, and it lets them
// run on by returning success.
Result<void> go() { return {}; }

// The track index counts within one kind: the candidate's single picture track and single sound
// track are both opened as 0, and the last argument picks sound over picture. The file must open
// and hold at least one frame, since nothing is checked here.
RgbImage first_frame(const fs::path& file, uint32_t track = 0) {
    auto reader = media::Reader::open(file, track, false);
    auto sample = reader->next(go);
    return *(*sample)->image();
}

std::vector<float> all_audio(const fs::path& file) {
    auto reader = media::Reader::open(file, 0, true);
    std::vector<float> out;
    for (;;) {
        auto s = reader->next(go);
        // A read error ends the loop just like the end of the track, so callers check the length
        // of what they get.
        if (!s || !*s) break;
        auto pcm = (*s)->pcm();
        out.insert(out.end(), pcm->begin(), pcm->end());
    }
    return out;
}

// Power of one frequency in 22,050 Hz samples.
double power_at(const std::vector<float>& s, double freq) {
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        double p = 2 * M_PI * freq * double(i) / 22050.0;
        re += s[i] * std::cos(p);
        im += s[i] * std::sin(p);
    }
    // Using both cosine and sine makes the result independent of phase. A tone of amplitude A over
    // N samples gives about A² × N / 4, which grows with N, so compare only powers taken from the
    // same samples.
    return (re * re + im * im) / double(s.size());
}

TEST(PersonaRenderMedia, SamplesAreCheckedBeforeUse) {
    media::Sample s;
    // Ten bytes are two and a half floats, so the buffer cannot be whole PCM.
    s.data.resize(10);
    EXPECT_EQ(s.pcm().error().message(), "Truncated decoded PCM");
    float nan = NAN;
    s.data.assign(reinterpret_cast<uint8_t*>(&nan), reinterpret_cast<uint8_t*>(&nan) + 4);
    EXPECT_EQ(s.pcm().error().message(), "Nonfinite decoded PCM");
    s.width = 4;
    s.height = 4;
    // A 4 × 4 RGB frame needs 48 bytes; this is one short.
    s.data.assign(4 * 4 * 3 - 1, 0);
    EXPECT_EQ(s.image().error().message(), "Invalid decoded RGB frame");
    // With these sides, width × height × 3 no longer fits in 64 bits, so the size check must not
    // be fooled by a wrapped product.
    s.width = s.height = 0xffffffffu;
    EXPECT_EQ(s.image().error().message(), "Invalid decoded RGB frame");
}

TEST(PersonaRenderMedia, OutputsAreNeverReplaced) {
    vd_test::TempDir dir;
    fs::path taken = dir / "video.mp4";
    vd_test::write_file(taken, "x");
    EXPECT_EQ(media::Writer::open(taken, 64, 64).error().message(), "Video intermediate already exists");
    // Neither input exists, so this message also shows that the output is checked before the
    // inputs can fail.
    EXPECT_EQ(media::mux(dir / "a.mp4", dir / "b.mp4", std::nullopt, 0, taken, 1000, go).error().message(),
              "Candidate output already exists");
    EXPECT_EQ(vd_test::read_file(taken), "x");
}

TEST(PersonaRenderOverlay, PortraitShowsAsADiscInTheRegion) {
    RgbImage frame(200, 150), portrait(512, 512);
    std::fill(frame.data.begin(), frame.data.end(), 10);
    std::fill(portrait.data.begin(), portrait.data.end(), 250);
    virodada::persona::render::overlay(frame, portrait, {50, 20, 100, 100});
    EXPECT_EQ(frame.at(100, 70)[0], 250);  // centre
    // The region spans x 50 to 149 and y 20 to 119. Its corner pixels are inside the square but
    // outside the circle, so they keep the frame's value.
    for (auto [x, y] : {std::pair{50, 20}, {149, 20}, {50, 119}, {149, 119}}) EXPECT_EQ(frame.at(x, y)[1], 10);
    EXPECT_EQ(frame.at(49, 70)[2], 10);  // outside the region
    // Where the inscribed circle crosses the diagonal, a blend of the two.
    EXPECT_GT(frame.at(64, 34)[0], 20);
    // The pixel's centre lies 35.5 left of and above the region's centre, about 50.2 away against
    // a radius of 50, so the edge runs through it.
    EXPECT_LT(frame.at(64, 34)[0], 240);
}

// A take's microphone laid out at its place: clipped, padded with silence
// and cut at the take's end.
TEST(PersonaRenderAudio, MicrophoneFileHoldsTheTakesLengthClipped) {
    vd_test::TempDir dir;
    fs::path take = dir / "take.mp4";
    // A tone at 1.5 times full scale for half a second.
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=300:sample_rate=48000:d=0.5", "-af",
                                         "volume=12", "-c:a", "pcm_f32le", (dir / "take.mov").string()}));
    // ffmpeg picks the container by file extension, so the float PCM is written as .mov and
    // renamed afterwards.
    fs::rename(dir / "take.mov", take);
    EXPECT_EQ(audio::sample_count(1'000'000), 22050u);
    // Counts round to the nearest sample: 22 µs is 0.485 of a sample and gives 0, while 23 µs is
    // 0.507 and gives 1.
    EXPECT_EQ(audio::sample_count(22), 0u);
    EXPECT_EQ(audio::sample_count(23), 1u);
    auto path = audio::write_microphone(take, 0, dir.path(), 1'000'000, go);
    ASSERT_TRUE(path) << path.error().to_string();
    std::string bytes = vd_test::read_file(*path);
    ASSERT_EQ(bytes.size(), 22050u * 4);
    std::vector<float> s(22050);
    std::memcpy(s.data(), bytes.data(), bytes.size());
    float peak = 0;
    // The tone ends at sample 11025. This loop stops short of it and the silence check starts
    // after it, leaving room for the resampler's tail.
    for (size_t i = 0; i < 11000; ++i) peak = std::max(peak, std::fabs(s[i]));
    EXPECT_EQ(peak, 1.0f);
    for (size_t i = 11100; i < s.size(); ++i) ASSERT_EQ(s[i], 0.0f) << i;
    EXPECT_EQ(audio::write_microphone(take, 0, dir.path(), 1'000'000, go).error().message(),
              "create " + path->string());

    // A take shorter than its audio keeps only its own part.
    vd_test::TempDir short_dir;
    // The microphone file has a fixed name, so a second layout needs a folder of its own.
    auto cut = audio::write_microphone(take, 0, short_dir.path(), 100'000, go);
    ASSERT_TRUE(cut);
    EXPECT_EQ(fs::file_size(*cut), 2205u * 4);
}

// A gap in the microphone track (its decoded times jump by half a second)
// stays silence at its place; the audio after it is not moved up.
TEST(PersonaRenderAudio, AGapInTheMicrophoneTrackKeepsItsPlace) {
    vd_test::TempDir dir;
    fs::path take = dir / "take.mp4";
    // Sample 12000 at 48 kHz is 0.25 s, so the later audio moves from there to about 0.75 s and
    // ends near 1 s.
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=300:sample_rate=48000:d=0.5", "-af",
                                         "asetpts='if(gte(N,12000),PTS+0.5/TB,PTS)'", "-c:a", "aac",
                                         take.string()}));
    auto path = audio::write_microphone(take, 0, dir.path(), 1'000'000, go);
    ASSERT_TRUE(path) << path.error().to_string();
    std::string bytes = vd_test::read_file(*path);
    ASSERT_EQ(bytes.size(), 22050u * 4);
    std::vector<float> s(22050);
    std::memcpy(s.data(), bytes.data(), bytes.size());
    auto energy = [&](double from, double to) {
        double e = 0;
        for (size_t i = size_t(from * 22050); i < size_t(to * 22050); ++i) e += double(s[i]) * s[i];
        return e / ((to - from) * 22050);
    };
    // The sine source peaks at 1/8, a mean square of about 0.0078, well over the limit. The
    // windows keep clear of the gap's edges, where frame borders and the codec blur the change.
    EXPECT_GT(energy(0.05, 0.2), 0.001);
    EXPECT_EQ(energy(0.27, 0.74), 0.0);
    EXPECT_GT(energy(0.77, 0.98), 0.001);
}

class WholeRender : public ::testing::Test {
protected:
    static constexpr int kWidth = 800, kHeight = 600, kFrames = 12, kFps = 10;
    // Twelve frames at 10 per second last 1.2 s; change these constants together.
    static constexpr uint64_t kDuration = 1'200'000;

    void SetUp() override {
        ASSERT_TRUE(vd_persona_test::make_pack("portrait", dir_ / "portrait-pack"));
        ASSERT_TRUE(vd_persona_test::make_pack("voice", dir_ / "voice-pack"));
        take_path_ = dir_ / "take.mp4";
        // The face's place and size here must agree with the rectangle in the bubble below.
        ASSERT_TRUE(vd_persona_test::make_take(take_path_, kWidth, kHeight, kFrames, kFps, 200, 40, 512));
        take_.recording.path = fs::canonical(take_path_);
        take_.width = kWidth;
        take_.height = kHeight;
        take_.duration_us = kDuration;
        take_.audio.value = inputs::AudioLayout::Microphone{0};
        // A span's end is exclusive: the frames at 0, 100,000 and 200,000 µs have no face region,
        // and the one at 300,000 µs is the first of nine that do.
        take_.bubble = {{0, 300'000, std::nullopt}, {300'000, kDuration, inputs::PixelRect{200, 40, 512, 512}}};
        take_.clean_video_track = 1;
        fs::create_directory(dir_ / "attempt");
    }

    vd_test::TempDir dir_;
    fs::path take_path_;
    inputs::TakeInputs take_;
};

TEST_F(WholeRender, CandidateHasTheTakesTimelineFacesAndConvertedVoice) {
    fs::path attempt = dir_ / "attempt";
    // The portrait and its face.
    RgbImage photo = first_frame(vd_persona_test::portrait_photo());
    auto face = portrait::crop::FaceCrop::detect(photo);
    ASSERT_TRUE(face) << face.error().to_string();
    // This crop serves twice: as the model's source and, further down, as the origin of the
    // expected grey.
    RgbImage portrait_face = face->extract(photo);
    auto model = portrait::Portrait::load(dir_ / "portrait-pack", go);
    ASSERT_TRUE(model) << model.error().to_string();
    auto source = model->source(portrait_face, go);
    ASSERT_TRUE(source) << source.error().to_string();

    std::vector<uint64_t> progress;
    auto counts = frames::render(take_, *model, *source, attempt / "video.mp4", go,
                                 [&](uint64_t t) { progress.push_back(t); });
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(counts->frames, uint64_t(kFrames));
    EXPECT_EQ(counts->replaced, 9u);  // the frames of the second span
    ASSERT_EQ(progress.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(progress[size_t(i)], uint64_t(i) * 100'000);

    fs::path reference = dir_ / "reference.wav";
    // Two seconds satisfy the voice model, which refuses a reference with less than one second of
    // audible sound.
    ASSERT_TRUE(vd_persona_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=150:sample_rate=22050:d=2", reference.string()}));
    auto voice = audio::convert(take_path_, 0, reference, dir_ / "voice-pack", attempt, kDuration, go);
    ASSERT_TRUE(voice) << voice.error().to_string();
    // The laid-out microphone is an intermediate that the conversion removes when it is done.
    EXPECT_FALSE(fs::exists(attempt / audio::kMicrophoneFile));

    fs::path candidate = attempt / "candidate.mp4";
    auto muxed = media::mux(attempt / "video.mp4", take_path_, *voice, std::nullopt, candidate, kDuration, go);
    ASSERT_TRUE(muxed) << muxed.error().to_string();

    auto seen = media::inspect(candidate);
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_NEAR(double(seen->duration_us), double(kDuration), 1000);
    EXPECT_EQ(seen->video_tracks, 1u);
    EXPECT_EQ(seen->audio_tracks, 1u);
    EXPECT_NEAR(std::stod(probe_value(candidate, "", "duration")), 1.2, 0.001);
    EXPECT_EQ(probe_value(candidate, "v:0", "width,height,nb_read_frames"), "800,600,12");

    // Before the face span the clean frame is unchanged; in it, the
    // synthetic generator's flat grey (the portrait face's mean) fills the
    // disc, and the region's corner keeps the clean frame.
    auto out = media::Reader::open(candidate, 0, false);
    auto clean = media::Reader::open(take_path_, 1, false);
    double face_mean = 0;
    for (uint8_t v : portrait_face.data) face_mean += v;
    face_mean /= double(portrait_face.data.size());
    // Both readers advance one frame per pass, so frame i of the candidate is compared with frame
    // i of the clean track.
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        RgbImage o = *(*out->next(go))->image();
        RgbImage c = *(*clean->next(go))->image();
        // Averaged over a 5 × 5 block, which the encoder's loss leaves close.
        auto near = [&](uint32_t x, uint32_t y, double want) {
            // A negative `want` means the block should match the clean frame instead of a fixed
            // grey.
            for (int ch = 0; ch < 3; ++ch) {
                double got = 0, clean_v = 0;
                for (uint32_t dy = 0; dy < 5; ++dy)
                    for (uint32_t dx = 0; dx < 5; ++dx) {
                        got += o.at(x + dx, y + dy)[ch];
                        clean_v += c.at(x + dx, y + dy)[ch];
                    }
                EXPECT_NEAR(got / 25, want >= 0 ? want : clean_v / 25, 10) << x << "," << y << " channel " << ch;
            }
        };
        // This is the disc's centre, 200 + 256 and 40 + 256. The next point is in the region's
        // corner outside the disc, and the last is left of the region.
        near(456, 296, i < 3 ? -1 : face_mean);
        near(205, 45, -1);
        near(100, 300, -1);
    }

    // The converted voice is the model's 440 Hz tone, not the 1 kHz
    // microphone.
    std::string wav = vd_test::read_file(*voice);
    // A 44-byte header, then two bytes for each of 26,460 samples.
    ASSERT_EQ(wav.size(), 44 + 2 * audio::sample_count(kDuration));
    int16_t s100;
    // Byte 200 after the header is where sample 100 starts, hence the 100 in the expected phase.
    std::memcpy(&s100, wav.data() + 44 + 200, 2);
    EXPECT_EQ(s100, virodada_persona_native::recording::to_pcm16(0.5f * std::sin(100 * float(2 * M_PI * 440 / 22050))));
    auto heard = all_audio(candidate);
    ASSERT_GT(heard.size(), 10000u);
    // A hundredfold power ratio is a tenfold ratio in amplitude.
    EXPECT_GT(power_at(heard, 440), 100 * power_at(heard, 1000));
}

TEST_F(WholeRender, ATakeWithoutFaceFramesIsRefused) {
    take_.bubble = {{0, kDuration, std::nullopt}};
    fs::path pack = dir_ / "portrait-pack";
    auto model = portrait::Portrait::load(pack, go);
    ASSERT_TRUE(model) << model.error().to_string();
    RgbImage face(256, 256);
    auto source = model->source(face, go);
    ASSERT_TRUE(source);
    auto counts = frames::render(take_, *model, *source, dir_ / "attempt" / "video.mp4", go);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), "Recording has no replaceable face frames");

    // A region where the picture shows no face names the frame.
    take_.bubble = {{0, kDuration, inputs::PixelRect{0, 0, 150, 150}}};
    // A new output name keeps this case independent of what the refused render left behind, as an
    // existing video file is refused. The region ends at x 150, left of the face at 200, so the
    // very first frame fails.
    counts = frames::render(take_, *model, *source, dir_ / "attempt" / "video2.mp4", go);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), "No unambiguous driving face at 0 us");
}

}  // namespace

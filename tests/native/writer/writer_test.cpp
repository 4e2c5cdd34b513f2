#include "native/writer/writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "native/writer/mp4_output.hpp"
#include "native/writer/probe.hpp"
#include "native/writer/writer_test_support.hpp"
#include "platform/sound/sample_clock.hpp"
#include "xtest/signal_analysis.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace vd_test {
namespace {

using virodada::media::ManualClock;

constexpr int kW = 320, kH = 240;

struct Take {
    TempDir dir;
    fs::path file = dir / "video.mp4";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0);
    WriterPtr w;
    // What every screen frame shows: grey unless a test sets another.
    FrameRef picture = bgra_frame(kW, kH, 128, 128, 128);
    std::string error;

    // `effects`: the voice effects at their defaults (all on).
    explicit Take(bool editable, bool mic = true, bool system = true, int w_ = kW, int h_ = kH, bool effects = false) {
        char err[1024] = {};
        w.reset(vd_writer_new(file.c_str(), w_, h_, mic, system, effects, effects, effects, editable, err, sizeof err,
                              clock));
        error = err;
    }

    // Screen frames [from, to) at 30 fps with system audio (a 440 Hz tone of
    // `amp`) alongside, one 1/30 s chunk a frame; the clock follows.
    void feed(int64_t from, int64_t to, float amp = 0.0f, int32_t audio_kind = kSampleSystemAudio,
              int64_t offset_ns = 0) {
        for (int64_t n = from; n < to; ++n) {
            int64_t at = offset_ns + n * kSecond / 30;
            clock->set_ns(at);
            vd_writer_push(w.get(), screen(picture, n, offset_ns), kSampleScreen);
            if (amp > 0) vd_writer_push(w.get(), tone(n * 1600, 1600, 440, amp, at, audio_kind == 1 ? 1 : 2), audio_kind);
            settle(w.get());
        }
    }

    bool finish(int64_t at_ns, std::string* text = nullptr, uint64_t* frames = nullptr) {
        clock->set_ns(at_ns);
        char buf[1024] = {};
        uint64_t f = 0;
        bool ok = vd_writer_finish(w.get(), buf, sizeof buf, &f);
        if (text) *text = buf;
        if (frames) *frames = f;
        return ok;
    }
};

TEST(Writer, TracksKindsFlagsAndTimeScales) {
    struct Case {
        bool editable;
        std::vector<std::string> handlers;
        std::vector<bool> enabled;
        uint32_t video_timescale;
    } cases[] = {
        {false, {"vide", "soun"}, {true, true}, 90000},
        {true, {"vide", "vide", "soun", "soun", "soun"}, {true, false, true, false, false}, 600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.editable ? "editable" : "plain");
        Take take(c.editable);
        ASSERT_TRUE(take.w) << take.error;
        take.feed(0, 60, 0.3f);
        std::string text;
        ASSERT_TRUE(take.finish(2 * kSecond, &text)) << text;

        auto boxes = read_boxes(take.file);
        ASSERT_EQ(boxes.tracks.size(), c.handlers.size());
        for (size_t i = 0; i < c.handlers.size(); ++i) {
            EXPECT_EQ(boxes.tracks[i].handler, c.handlers[i]) << i;
            EXPECT_EQ((boxes.tracks[i].tkhd_flags & 1) != 0, c.enabled[i]) << "enabled flag of track " << i + 1;
            EXPECT_EQ(boxes.tracks[i].media_timescale, c.handlers[i] == "vide" ? c.video_timescale : 48000u) << i;
        }
        auto streams = probe_streams(take.file);
        ASSERT_EQ(streams.size(), c.handlers.size());
        for (size_t i = 0; i < streams.size(); ++i) {
            EXPECT_EQ(streams[i].default_disposition, bool(c.enabled[i])) << i;
            EXPECT_NEAR(streams[i].start, 0.0, 1e-6) << i;
            EXPECT_NEAR(boxes.track_end[i], 2.0, 0.001) << i;
        }
        // An independent reader agrees on the layout.
        std::string probe = ffprobe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", take.file.string()});
        if (!probe.empty())
            EXPECT_EQ(probe, c.editable ? "h264\nh264\naac\naac\naac\n" : "h264\naac\n");
    }
}

TEST(Writer, AudioStartsWithVideoAndLastsAsCaptured) {
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    // Silence for the first second, then a tone; the tone must be heard at
    // exactly one second, not an encoder frame later.
    for (int64_t n = 0; n < 90; ++n) {
        int64_t at = n * kSecond / 30;
        take.clock->set_ns(at);
        vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        vd_writer_push(take.w.get(), tone(n * 1600, 1600, 440, n >= 30 ? 0.5f : 0.0f, at), kSampleSystemAudio);
        settle(take.w.get());
    }
    ASSERT_TRUE(take.finish(3 * kSecond));
    auto streams = probe_streams(take.file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NEAR(streams[0].start, 0.0, 1e-6);
    EXPECT_NEAR(streams[1].start, 0.0, 1e-6);
    auto boxes = read_boxes(take.file);
    EXPECT_NEAR(boxes.track_end[1], 3.0, 1e-9) << "audio lasts as long as what was captured";
    EXPECT_NEAR(boxes.track_end[0], 3.0, 1e-9);

    auto pcm = decode_audio(take.file, 1);
    size_t onset = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i)
        if (std::fabs(pcm[2 * i]) > 0.1f) {
            onset = i;
            break;
        }
    EXPECT_NEAR(double(onset), 48000.0, 1024.0) << "tone onset in samples";
    EXPECT_NEAR(double(onset), 48000.0, 64.0) << "audio runs early or late against video";
    EXPECT_GT(rms(pcm, 1.2, 2.8), 0.3);
    EXPECT_LT(rms(pcm, 0.1, 0.9), 0.01);
}

TEST(Writer, FragmentsEveryTwoSecondsAndKeyFrames) {
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    take.feed(0, 210, 0.2f);
    ASSERT_TRUE(take.finish(7 * kSecond));
    auto boxes = read_boxes(take.file);
    std::vector<double> starts;
    for (auto& [id, base] : boxes.fragments)
        if (id == boxes.tracks[0].track_id) starts.push_back(double(base) / boxes.tracks[0].media_timescale);
    ASSERT_GE(starts.size(), 3u);
    for (size_t i = 1; i + 1 < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 2.0, 0.1) << i;
    auto streams = probe_streams(take.file);
    EXPECT_LE(streams[0].max_key_distance, 60);
    EXPECT_EQ(streams[0].packets, 210);
}

TEST(Writer, PauseSpansAreClosedUp) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    take.feed(0, 60, 0.3f);  // 0 … 2 s
    take.clock->set_ns(2 * kSecond);
    vd_writer_pause(take.w.get(), true);
    take.clock->set_ns(4 * kSecond);
    vd_writer_pause(take.w.get(), false);
    take.feed(120, 180, 0.3f);  // 4 … 6 s on the host clock
    uint64_t frames = 0;
    std::string text;
    ASSERT_TRUE(take.finish(6 * kSecond, &text, &frames)) << text;

    EXPECT_EQ(frames, 120u);
    EXPECT_EQ(vd_writer_duration(take.w.get()), 4'000'000);
    int64_t clock[4] = {};
    int64_t spans[4] = {};
    ASSERT_EQ(vd_writer_clock(take.w.get(), clock, spans, 2), 1);
    EXPECT_EQ(spans[0], 2'000'000);
    EXPECT_EQ(spans[1], 4'000'000);
    EXPECT_EQ(clock[0], 0);
    EXPECT_EQ(clock[1], 5'966'667);
    EXPECT_EQ(clock[2], 3'966'667);
    EXPECT_EQ(clock[3], 4'000'000);
    // Asking without a buffer still tells the count.
    EXPECT_EQ(vd_writer_clock(take.w.get(), clock, nullptr, 0), 1);

    auto streams = probe_streams(take.file);
    auto boxes = read_boxes(take.file);
    EXPECT_NEAR(boxes.track_end[0], 4.0, 1e-6);
    EXPECT_LT(streams[0].max_gap, 1.0 / 30 + 1e-3) << "the pause left a hole in the video";
    EXPECT_NEAR(boxes.track_end[2], 4.0, 1e-6);
    auto pcm = decode_audio(take.file, 2);
    EXPECT_GT(rms(pcm, 2.2, 3.8), 0.15) << "audio after the resume follows straight on";
}

// The loudest sample of the left channel in [from_s, to_s).
float peak(const std::vector<float>& stereo, double from_s, double to_s) {
    float most = 0;
    const size_t a = size_t(std::max(0.0, from_s) * 48000), b = std::min(stereo.size() / 2, size_t(to_s * 48000));
    for (size_t i = a; i < b; ++i) most = std::max(most, std::fabs(stereo[2 * i]));
    return most;
}

// Two close pauses, 2.0–2.5 s and 2.6–3.0 s on the host clock: one loud
// buffer of system audio in a take otherwise silent, stamped before, inside
// or after each pause (or across both) and handed over at one moment of the
// take, early, in time or late. Sound stamped inside a pause is never in
// the file, whenever it comes; sound stamped outside them is in its place
// on the timeline, whenever it comes (within the mix's margin).
TEST(Writer, SoundIsCutByThePausesItsStampsFallIn) {
    // When the buffer is handed over: the take's moments in order.
    enum Moment { BeforeFirst, InFirst, AfterFirst, BeforeSecond, InSecond, AfterSecond };
    struct Case {
        double stamp, length;
        Moment handed;
        double at;    // where it is heard on the timeline; < 0 for nowhere
        double kept;  // for how long
    };
    const Case cases[] = {
        // Just before the first pause: at its own place from every moment on.
        {1.94, 0.04, BeforeFirst, 1.94, 0.04},
        {1.94, 0.04, InFirst, 1.94, 0.04},
        {1.94, 0.04, AfterFirst, 1.94, 0.04},
        {1.94, 0.04, BeforeSecond, 1.94, 0.04},
        {1.94, 0.04, InSecond, 1.94, 0.04},
        {1.94, 0.04, AfterSecond, 1.94, 0.04},
        // Inside the first pause: never, also stamped a little ahead of the
        // pause's call, or handed over during the second pause.
        {2.00, 0.04, BeforeFirst, -1, 0},
        {2.20, 0.04, InFirst, -1, 0},
        {2.20, 0.04, AfterFirst, -1, 0},
        {2.40, 0.04, BeforeSecond, -1, 0},
        {2.40, 0.04, InSecond, -1, 0},
        {2.40, 0.04, AfterSecond, -1, 0},
        // Between the pauses: right after the first one's 0.5 s.
        {2.53, 0.04, BeforeSecond, 2.03, 0.04},
        {2.53, 0.04, InSecond, 2.03, 0.04},
        {2.53, 0.04, AfterSecond, 2.03, 0.04},
        // Inside the second pause: never.
        {2.60, 0.04, BeforeSecond, -1, 0},
        {2.70, 0.04, InSecond, -1, 0},
        {2.70, 0.04, AfterSecond, -1, 0},
        // After the second pause: after both.
        {3.02, 0.04, AfterSecond, 2.12, 0.04},
        // Across the end of the first and the start of the second: only the
        // 0.1 s between them.
        {2.45, 0.20, InSecond, 2.00, 0.10},
        {2.45, 0.20, AfterSecond, 2.00, 0.10},
    };
    const char* moments[] = {"before the first", "in the first", "after the first",
                             "before the second", "in the second", "after the second"};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("stamped {:.2f} s for {:.2f} s, handed over {} pause", c.stamp, c.length,
                                 moments[c.handed]));
        Take take(false, false, true);
        ASSERT_TRUE(take.w) << take.error;
        VDWriter* w = take.w.get();
        auto hand_over = [&](Moment now) {
            if (now != c.handed) return;
            const auto n = int64_t(std::llround(c.length * 48000));
            vd_writer_push(w, tone(0, n, 1000, 0.8f, int64_t(std::llround(c.stamp * kSecond))), kSampleSystemAudio);
            settle(w);
        };
        auto pause_at = [&](double secs, bool paused) {
            take.clock->set_ns(int64_t(std::llround(secs * kSecond)));
            vd_writer_pause(w, paused);
        };
        take.feed(0, 60);  // 0 … 2.0 s
        take.clock->set_ns(2 * kSecond);
        hand_over(BeforeFirst);
        pause_at(2.0, true);
        take.clock->set_ns(kSecond * 23 / 10);
        hand_over(InFirst);
        pause_at(2.5, false);
        hand_over(AfterFirst);
        take.feed(75, 78);  // 2.5 … 2.6 s
        take.clock->set_ns(kSecond * 26 / 10);
        hand_over(BeforeSecond);
        pause_at(2.6, true);
        take.clock->set_ns(kSecond * 28 / 10);
        hand_over(InSecond);
        pause_at(3.0, false);
        hand_over(AfterSecond);
        take.feed(90, 99);  // 3.0 … 3.3 s
        std::string text;
        ASSERT_TRUE(take.finish(kSecond * 33 / 10, &text)) << text;

        auto pcm = decode_audio(take.file, 1);
        ASSERT_NEAR(double(pcm.size() / 2), 2.4 * 48000, 1024);
        if (c.at < 0) {
            EXPECT_LT(peak(pcm, 0, 2.4), 0.05) << "paused sound is in the file";
            continue;
        }
        EXPECT_GT(peak(pcm, c.at + 0.01, c.at + c.kept - 0.01), 0.5) << "the sound is not in its place";
        EXPECT_LT(std::max(peak(pcm, 0, c.at - 0.03), peak(pcm, c.at + c.kept + 0.03, 2.4)), 0.05)
            << "sound where none belongs";
    }
}

// The default voice effects, a microphone playing a steady tone in 25-ms
// buffers and a pause from 2.02 s to 2.51 s (host clock), each buffer
// handed over 5 ms after its end, in order, except that the one holding the
// pause moment ([2.000, 2.025)) comes before the pause call (its stamps
// ahead of the call), just after it, late in the pause or after the resume.
// Every sample before the pause is in the file at the level of the sound
// before it (the chain's delay is 20 ms, its suppressor's answer to a fresh
// start twice the level), and the sound after the resume follows on at that
// level: the chain carries on across the pause. A source lost before the
// pause and back after the resume, or switched off during it, keeps the end
// of its sound before it too.
TEST(Writer, APauseKeepsTheMicrophoneBeforeItWholeAndAtItsLevelThroughTheVoiceChain) {
    enum Moment { BeforeTheCall, JustAfter, LateInThePause, AfterTheResume, Never };
    struct Case {
        const char* what;
        Moment handed;
        double whole_until;  // the end of the sound before the pause, on the timeline
        bool follows_on;     // the sound after the resume at the level before it
        bool switched_off = false;  // the microphone, just after the pause call
    } cases[] = {
        {"handed over before the pause call", BeforeTheCall, 2.02, true},
        {"handed over just after the pause call", JustAfter, 2.02, true},
        {"handed over late in the pause", LateInThePause, 2.02, true},
        {"handed over after the resume", AfterTheResume, 2.02, true},
        // Buffers 78 to 99 never come; the source's new sound after the
        // resume starts the chain afresh. Then switched off before the
        // buffer came: the sound up to then is kept. (The chain's last 5 ms
        // before an end are its answer to a tone that stops.)
        {"never handed over: the source was lost at 1.95 s", Never, 1.945, false},
        {"handed over late, the microphone switched off before", LateInThePause, 1.995, false, true},
    };
    constexpr int64_t kBuffer = 1200;
    constexpr int64_t kHeld = 80;
    const int64_t pause_ns = 2020 * kSecond / 1000, resume_ns = 2510 * kSecond / 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(false, true, false, kW, kH, true);
        ASSERT_TRUE(take.w) << take.error;
        const fs::path& file = take.file;
        auto& clock = take.clock;
        WriterPtr& w = take.w;
        const FrameRef picture = bgra_frame(kW, kH, 128, 128, 128);
        int64_t next_picture = 0, next_buffer = 0;
        auto buffer_due = [&](int64_t k) { return (k + 1) * kBuffer * kSecond / 48000 + 5'000'000; };
        auto hand_over = [&] {
            const int64_t k = next_buffer++;
            if (c.handed == Never && k >= 78 && k < 100) return;
            vd_writer_push(w.get(), tone(k * kBuffer, kBuffer, 440, 0.5f, k * kBuffer * kSecond / 48000, 1),
                           kSampleMicrophone);
            settle(w.get());
        };
        // Everything due by `until` in the order it comes; the held buffer
        // and those after it wait for their moment.
        auto run_until = [&](int64_t until) {
            for (;;) {
                const int64_t picture_at = next_picture * kSecond / 30;
                const bool sound = next_buffer != kHeld && buffer_due(next_buffer) <= picture_at;
                const int64_t at = sound ? buffer_due(next_buffer) : picture_at;
                if (at > until) break;
                clock->set_ns(at);
                if (sound) {
                    hand_over();
                } else {
                    if (at < pause_ns || at >= resume_ns) vd_writer_push(w.get(), screen(picture, next_picture), kSampleScreen);
                    ++next_picture;
                    settle(w.get());
                }
            }
            clock->set_ns(until);
        };
        auto held = [&](Moment now) {
            if (now == c.handed || (now == AfterTheResume && c.handed == Never)) hand_over();
        };
        run_until(pause_ns);
        held(BeforeTheCall);
        vd_writer_pause(w.get(), true);
        if (c.switched_off) vd_writer_mute(w.get(), false, false);
        run_until(pause_ns + 10'000'000);
        held(JustAfter);
        run_until(2300 * kSecond / 1000);
        held(LateInThePause);
        run_until(resume_ns);
        vd_writer_pause(w.get(), false);
        held(AfterTheResume);
        run_until(3 * kSecond);  // the last buffer ends at 2.975 s, 2.485 s on the timeline
        char err[1024] = {};
        ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, nullptr)) << err;

        auto pcm = decode_audio(file, 1);
        const double steady = rms(pcm, 1.5, 1.9);
        ASSERT_GT(steady, 0.02) << "the tone is not in the file";
        // In 2.5-ms steps (a period of the tone is 2.3 ms); the seam itself,
        // where the tone jumps, is left out.
        auto expect_level = [&](double from, double to, const char* where) {
            for (double at = from; at + 0.0025 <= to + 1e-9; at += 0.0025)
                EXPECT_NEAR(rms(pcm, at, at + 0.0025), steady, steady * 0.25) << "from " << at << " s, " << where;
        };
        expect_level(1.5, c.whole_until, "before the pause");
        if (c.follows_on) expect_level(2.025, 2.48, "after the resume");
    }
}

// Finishes the take and reads back the left channel of its mixed sound;
// nothing when the finish fails.
std::vector<float> finish_and_hear(VDWriter* w, const fs::path& file) {
    char err[1024] = {};
    const bool finished = vd_writer_finish(w, err, sizeof err, nullptr);
    EXPECT_TRUE(finished) << err;
    if (!finished) return {};
    auto pcm = decode_audio(file, 1);
    std::vector<float> mono(pcm.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = pcm[2 * i];
    return mono;
}

// A steady 440 Hz tone in 25-ms buffers whose stamps jitter by up to
// ±0.8 ms, from the microphone (with the voice effects off or at their
// defaults) or the system audio, and a pause from 2.02 s to 2.51 s on the
// host clock: in the file, no sample steps further than the tone's own
// steepest step anywhere before the cut, at it or in the 50 ms after it,
// and no 2.5 ms there is louder than the steady tone.
TEST(Writer, APauseOnAToneFadesOutAndInWithoutAStep) {
    struct Case {
        const char* what;
        int32_t kind;
        bool effects;
        double pause_s;
    } cases[] = {
        {"microphone, effects off", kSampleMicrophone, false, 2.02},
        {"microphone, default effects", kSampleMicrophone, true, 2.02},
        {"microphone, default effects, a pause at a buffer's edge", kSampleMicrophone, true, 2.025},
        {"system audio", kSampleSystemAudio, false, 2.02},
    };
    constexpr int64_t kBuffer = 1200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool mic = c.kind == kSampleMicrophone;
        Take take(false, mic, !mic, kW, kH, c.effects);
        ASSERT_TRUE(take.w) << take.error;
        const int64_t pause_ns = std::llround(c.pause_s * 1e9), resume_ns = 2510 * kSecond / 1000;
        // Stamps off by -0.8 … +0.8 ms in a fixed pattern, as a server's are.
        auto stamp = [&](int64_t k) { return k * kBuffer * kSecond / 48000 + ((k * 7) % 9 - 4) * 200'000; };
        int64_t next_picture = 0, next_buffer = 0;
        bool paused = false, resumed = false;
        for (;;) {
            const int64_t picture_at = next_picture * kSecond / 30;
            const int64_t buffer_at = (next_buffer + 1) * kBuffer * kSecond / 48000 + 5'000'000;
            int64_t at = std::min(picture_at, buffer_at);
            if (!paused && pause_ns <= at) at = pause_ns;
            if (paused && !resumed && resume_ns <= at) at = resume_ns;
            if (at >= 3 * kSecond) break;
            take.clock->set_ns(at);
            if (!paused && at == pause_ns) {
                vd_writer_pause(take.w.get(), true);
                paused = true;
            } else if (paused && !resumed && at == resume_ns) {
                vd_writer_pause(take.w.get(), false);
                resumed = true;
            } else if (buffer_at <= picture_at) {
                const int64_t k = next_buffer++;
                vd_writer_push(take.w.get(), tone(k * kBuffer, kBuffer, 440, 0.5f, stamp(k), mic ? 1 : 2), c.kind);
            } else {
                if (at < pause_ns || at >= resume_ns)
                    vd_writer_push(take.w.get(), screen(take.picture, next_picture), kSampleScreen);
                ++next_picture;
            }
            settle(take.w.get());
        }
        const std::vector<float> mono = finish_and_hear(take.w.get(), take.file);
        ASSERT_FALSE(mono.empty());
        const size_t cut = size_t(std::llround(c.pause_s * 48000));
        const float steepest = largest_step(mono, 24000, cut - 4800);
        const double steady = level(mono, 24000, cut - 24000 - 4800);
        ASSERT_GT(steady, 0.02) << "the tone is not in the file";
        size_t where = 0;
        const float step = largest_step(mono, 24000, cut + 2400, &where);
        EXPECT_LE(step, steepest * 1.05f) << "a step at " << double(where) / 48000 << " s, the cut at " << c.pause_s;
        RecordProperty(fmt::format("step_ratio_{}", &c - cases), fmt::format("{:.2f}", step / steepest));
        for (size_t at = cut - 240; at < cut + 2400; at += 24)
            EXPECT_LE(level(mono, at, 120), steady * 1.15) << "2.5 ms from " << double(at) / 48000 << " s";
    }
}

// The default voice effects and a microphone playing a steady 440 Hz tone
// in 10-ms buffers from the take's first picture on, each handed over 5 ms
// after its end; at 2 s the server may lose samples (the stamps jump by 12
// ms or by 1.5 s). From the first sample of the file and after the jump, no
// 50 ms is more than 3 dB above where the tone settles, and no sample is
// over full scale.
TEST(Writer, TheVoiceEffectsTakeAToneAtItsLevelFromTheStartAndAfterAJump) {
    struct Case {
        float amp;
        int64_t lost;  // samples lost at 2 s
    } cases[] = {{0.147f, 0}, {0.5f, 0}, {0.147f, 576}, {0.5f, 576}, {0.147f, 72000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("peak {}, {} samples lost at 2 s", c.amp, c.lost));
        Take take(false, true, false, kW, kH, true);
        ASSERT_TRUE(take.w) << take.error;
        constexpr int64_t kBuffer = 480;
        const int64_t end_ns = 5 * kSecond + c.lost * kSecond / 48000;
        auto first_of = [&](int64_t k) { return k * kBuffer + (k >= 200 ? c.lost : 0); };
        int64_t next_picture = 0, next_buffer = 0;
        for (;;) {
            const int64_t picture_at = next_picture * kSecond / 30;
            const int64_t buffer_at = (first_of(next_buffer) + kBuffer) * kSecond / 48000 + 5'000'000;
            const int64_t at = std::min(picture_at, buffer_at);
            if (at >= end_ns) break;
            take.clock->set_ns(at);
            if (buffer_at <= picture_at) {
                const int64_t first = first_of(next_buffer++);
                vd_writer_push(take.w.get(), tone(first, kBuffer, 440, c.amp, first * kSecond / 48000, 1),
                               kSampleMicrophone);
            } else {
                vd_writer_push(take.w.get(), screen(take.picture, next_picture++), kSampleScreen);
            }
            settle(take.w.get());
        }
        const std::vector<float> mono = finish_and_hear(take.w.get(), take.file);
        ASSERT_FALSE(mono.empty());
        const size_t end = mono.size() - 4800;
        const double steady = level(mono, end - 48000, 48000);
        ASSERT_GT(steady, 0.01) << "the tone is not in the file";
        const Burst most = loudest_50ms(mono, 0, end, 48000, steady);
        EXPECT_LE(most.db, 3.0) << "50 ms from " << double(most.at) / 48000 << " s";
        RecordProperty(fmt::format("loudest_db_{}_{}", c.amp, c.lost), fmt::format("{:.2f}", most.db));
        for (size_t i = 0; i < mono.size(); ++i) ASSERT_LE(std::fabs(mono[i]), 1.0f) << "over full scale at " << i;
    }
}

// Pauses that end before the first picture (a first picture slower than a
// pause at the start) lie before the take, which begins at that picture:
// they cost nothing after it. A tone in 10-ms buffers from 0 s on, the
// first picture at 0.8 s, the end at 2 s: 1.2 s of sound and pictures from
// the picture on, and the writer's clock agrees with its pause spans.
TEST(Writer, PausesThatEndBeforeTheFirstPictureCostNothingAfterIt) {
    struct Case {
        const char* what;
        int32_t kind;
        std::vector<std::pair<double, double>> pauses;
    } cases[] = {
        {"system audio, one pause", kSampleSystemAudio, {{0.0, 0.5}}},
        {"microphone, two pauses", kSampleMicrophone, {{0.0, 0.3}, {0.4, 0.6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(true);
        ASSERT_TRUE(take.w) << take.error;
        VDWriter* w = take.w.get();
        const uint32_t channels = c.kind == kSampleMicrophone ? 1 : 2;
        // Moments on the host clock, in 10-ms steps: a pause call, a
        // resume, a buffer handed over at its end, a picture from 0.8 s on.
        size_t next_pause = 0;
        bool paused = false;
        for (int64_t ms = 0; ms < 2000; ms += 10) {
            take.clock->set_ns(ms * 1'000'000);
            if (next_pause < c.pauses.size()) {
                const auto& [from, until] = c.pauses[next_pause];
                if (!paused && ms >= std::llround(from * 1000)) {
                    vd_writer_pause(w, paused = true);
                } else if (paused && ms >= std::llround(until * 1000)) {
                    vd_writer_pause(w, paused = false);
                    ++next_pause;
                }
            }
            if (ms >= 10)
                vd_writer_push(w, tone((ms - 10) * 48, 480, 440, 0.5f, (ms - 10) * 1'000'000, channels), c.kind);
            if (ms >= 800 && ms % 100 == 0)
                for (int64_t n = ms * 30 / 1000; n < (ms + 100) * 30 / 1000; ++n)
                    vd_writer_push(w, screen(take.picture, n), kSampleScreen);
            settle(w);
        }
        std::string text;
        ASSERT_TRUE(take.finish(2 * kSecond, &text)) << text;

        EXPECT_EQ(vd_writer_duration(w), 1'200'000);
        auto streams = probe_streams(take.file);
        ASSERT_EQ(streams.size(), 5u);
        EXPECT_NEAR(streams[0].start, 0.0, 1e-6);
        auto pcm = decode_audio(take.file, 2);
        // (The first 10 ms fade in: the encoder's priming packet is left out.)
        for (double at = 0.01; at < 1.18; at += 0.05)
            EXPECT_GT(rms(pcm, at, at + 0.02), 0.3) << "no sound in the 20 ms from " << at << " s";
        int64_t clock[4] = {};
        int64_t spans[4] = {};
        ASSERT_EQ(vd_writer_clock(w, clock, spans, 2), int64_t(c.pauses.size()));
        EXPECT_EQ(clock[0], 800'000);
        EXPECT_NEAR(double(clock[1] - clock[0]), double(clock[2]), 2.0)
            << "the last picture's stamp and its place on the timeline disagree";
        EXPECT_EQ(spans[1], std::llround(c.pauses[0].second * 1e6));
    }
}

TEST(Writer, FinishRepeatsLastFrameAndCountsOpenPause) {
    {
        Take take(true);
        take.feed(0, 30);
        uint64_t frames = 0;
        ASSERT_TRUE(take.finish(4 * kSecond, nullptr, &frames));
        EXPECT_EQ(frames, 31u) << "one repeat of the last frame";
        EXPECT_EQ(vd_writer_duration(take.w.get()), 4'000'000);
        auto boxes = read_boxes(take.file);
        EXPECT_NEAR(boxes.track_end[0], 4.0, 1e-6);
        EXPECT_NEAR(boxes.track_end[1], 4.0, 1e-6);
        EXPECT_NEAR(boxes.track_end[2], 4.0, 1e-6);
    }
    {
        Take take(true);
        take.feed(0, 60);
        take.clock->set_ns(2 * kSecond);
        vd_writer_pause(take.w.get(), true);
        ASSERT_TRUE(take.finish(5 * kSecond));
        EXPECT_EQ(vd_writer_duration(take.w.get()), 2'000'000);
        int64_t clock[4];
        EXPECT_EQ(vd_writer_clock(take.w.get(), clock, nullptr, 0), 0) << "no span for a pause still open";
    }
}

TEST(Writer, TheFileEndsAtTheEndMarkHoweverLateTheFinishComes) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    take.feed(0, 60, 0.4f);
    take.clock->set_ns(2 * kSecond);
    vd_writer_mark_end(take.w.get());
    // What a stop that waits on a slow source still receives (more sound
    // than the mix holds ahead of what it has written), and a second mark,
    // change nothing.
    take.feed(60, 180, 0.4f);
    vd_writer_mark_end(take.w.get());
    uint64_t frames = 0;
    std::string text;
    ASSERT_TRUE(take.finish(8 * kSecond, &text, &frames)) << text;
    EXPECT_EQ(frames, 60u);
    EXPECT_EQ(vd_writer_duration(take.w.get()), 2'000'000);
    auto boxes = read_boxes(take.file);
    for (int track = 0; track < 3; ++track) EXPECT_NEAR(boxes.track_end[track], 2.0, 0.03) << "track " << track;
}

TEST(Writer, AMarkBeforeTheFirstFrameLeavesNoTake) {
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    vd_writer_mark_end(take.w.get());
    take.feed(0, 30);
    std::string text;
    EXPECT_FALSE(take.finish(2 * kSecond, &text));
    EXPECT_EQ(text, "No screen frames received");
}

TEST(Writer, MuteSilencesAudioNotYetWritten) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    take.feed(0, 60, 0.4f);
    // Everything up to 2 s was captured; muting now also silences the last
    // 150 ms still waiting in the mix.
    vd_writer_mute(take.w.get(), true, false);
    take.feed(60, 120, 0.4f);
    ASSERT_TRUE(take.finish(4 * kSecond));
    auto mixed = decode_audio(take.file, 2);
    auto system = decode_audio(take.file, 4);
    auto mic = decode_audio(take.file, 3);
    EXPECT_GT(rms(mixed, 0.2, 1.7), 0.2);
    EXPECT_LT(rms(mixed, 1.9, 3.9), 1e-3);
    EXPECT_LT(rms(system, 1.9, 3.9), 1e-3);
    EXPECT_GT(rms(system, 0.2, 1.7), 0.2);
    EXPECT_LT(rms(mic, 0.0, 3.9), 1e-3);
}

// A source switched off during a pause (one lost while paused, left out at
// the resume) keeps what it captured before the pause: all of it is the
// take's, the last 150 ms still waiting in the mix too.
TEST(Writer, AMuteDuringAPauseKeepsTheSoundFromBeforeIt) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    take.feed(0, 60, 0.4f);  // 0 … 2 s
    take.clock->set_ns(2 * kSecond);
    vd_writer_pause(take.w.get(), true);
    take.clock->set_ns(3 * kSecond);
    vd_writer_mute(take.w.get(), true, false);
    vd_writer_pause(take.w.get(), false);
    take.feed(90, 150, 0.4f);  // 3 … 5 s, muted
    ASSERT_TRUE(take.finish(5 * kSecond));
    for (int track : {2, 4}) {
        SCOPED_TRACE(track == 2 ? "mixed" : "system");
        auto pcm = decode_audio(take.file, track);
        EXPECT_GT(rms(pcm, 1.85, 1.98), 0.2) << "the sound before the pause was lost";
        EXPECT_LT(rms(pcm, 2.05, 3.9), 1e-3);
    }
}

TEST(Writer, SystemAudioAt44kIntegerGoesToMixedAndSystemTracks) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    int64_t done = 0;
    for (int64_t n = 0; n < 90; ++n) {
        int64_t at = n * kSecond / 30;
        take.clock->set_ns(at);
        vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        int64_t upto = (n + 1) * 44100 / 30;
        virodada::media::AudioBuffer b;
        b.format = virodada::media::AudioFormat::s16_interleaved(44100, 2);
        b.frames = upto - done;
        b.buffers.emplace_back(size_t(b.frames) * 4);
        auto* p = reinterpret_cast<int16_t*>(b.buffers[0].data());
        for (int64_t i = 0; i < b.frames; ++i)
            p[2 * i] = p[2 * i + 1] = int16_t(12000 * std::sin(2 * std::numbers::pi * 440 * double(done + i) / 44100));
        vd_writer_push(take.w.get(),
                       virodada::media::make_audio_sample(std::move(b), MediaTime::make(done, 44100)),
                       kSampleSystemAudio);
        done = upto;
        settle(take.w.get());
    }
    ASSERT_TRUE(take.finish(3 * kSecond));
    double want = 12000.0 / 32768 / std::sqrt(2.0);
    EXPECT_NEAR(rms(decode_audio(take.file, 2), 0.5, 2.5), want, 0.03);
    EXPECT_NEAR(rms(decode_audio(take.file, 4), 0.5, 2.5, 1), want, 0.03);
    EXPECT_LT(rms(decode_audio(take.file, 3), 0.0, 2.9), 1e-3);
}

// Premultiplied red at full opacity.
std::vector<uint8_t> red_bubble(uint32_t w, uint32_t h) {
    std::vector<uint8_t> v(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        v[4 * i] = 255;
        v[4 * i + 3] = 255;
    }
    return v;
}

// The screen's colours come back from the file: each bar of a picture of
// primaries, secondaries and greys, decoded, is the colour it was given
// (channel order, matrix and range of the conversion).
TEST(Writer, ScreenColoursSurviveTheFile) {
    struct Bar {
        uint8_t r, g, b;
    } bars[] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {0, 0, 0}, {64, 64, 64}, {200, 120, 40}};
    const int n = int(std::size(bars)), bar = kW / n;
    FrameRef picture = bgra_frame(kW, kH, 0, 0, 0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Bar& c = bars[std::min(x / bar, n - 1)];
            uint8_t* p = picture->data() + size_t(y) * picture->stride() + size_t(x) * 4;
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    take.picture = picture;
    take.feed(0, 10);
    ASSERT_TRUE(take.finish(kSecond / 3));
    auto pictures = decode_video(take.file, 0, 10);
    ASSERT_FALSE(pictures.empty());
    const Picture& got = pictures.back();
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = got.at(i * bar + bar / 2, kH / 2);
        EXPECT_NEAR(p[0], bars[i].r, 12) << "bar " << i;
        EXPECT_NEAR(p[1], bars[i].g, 12) << "bar " << i;
        EXPECT_NEAR(p[2], bars[i].b, 12) << "bar " << i;
    }
}

TEST(Writer, BubbleIsCompositedAtItsRectangleAndRecorded) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    auto bubble = red_bubble(32, 24);
    const int32_t inside[4] = {100, 60, 64, 48};     // scaled up 2×
    const int32_t overhang[4] = {-20, 200, 64, 64};  // clipped at the left and bottom
    const int32_t outside[4] = {400, 10, 20, 20};
    for (int64_t n = 0; n < 60; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        const int32_t* rect = n < 20 ? inside : n < 40 ? overhang : outside;
        vd_writer_push_editable(take.w.get(), screen(take.picture, n), bubble.data(), 32, 24, rect);
        settle(take.w.get());
    }
    ASSERT_TRUE(take.finish(2 * kSecond));

    auto main = decode_video(take.file, 0, 60);
    auto clean = decode_video(take.file, 1, 60);
    ASSERT_GE(main.size(), 45u);
    ASSERT_GE(clean.size(), 45u);
    auto near = [](const uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    };
    const Picture& a = main[10];
    EXPECT_TRUE(near(a.at(132, 84), 255, 0, 0)) << "bubble centre";
    EXPECT_TRUE(near(a.at(104, 64), 255, 0, 0)) << "bubble corner";
    EXPECT_TRUE(near(a.at(90, 84), 128, 128, 128)) << "left of the bubble";
    EXPECT_TRUE(near(a.at(170, 84), 128, 128, 128)) << "right of the bubble";
    EXPECT_TRUE(near(a.at(132, 115), 128, 128, 128)) << "below the bubble";
    EXPECT_TRUE(near(clean[10].at(132, 84), 128, 128, 128)) << "the clean track has no bubble";
    const Picture& b = main[30];
    EXPECT_TRUE(near(b.at(20, 220), 255, 0, 0));
    EXPECT_TRUE(near(b.at(60, 220), 128, 128, 128));

    int64_t records[5 * 8] = {};
    ASSERT_EQ(vd_writer_regions(take.w.get(), records, 8), 3);
    const int64_t want[3][5] = {{0, 100, 60, 64, 48}, {666667, 0, 200, 44, 40}, {1333333, 0, 0, 0, 0}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(records[i * 5 + k], want[i][k]) << i << "," << k;
    // A plain writer keeps neither regions nor a clock.
    Take plain(false);
    plain.feed(0, 3);
    ASSERT_TRUE(plain.finish(kSecond / 10));
    int64_t clock[4];
    EXPECT_EQ(vd_writer_regions(plain.w.get(), records, 8), -1);
    EXPECT_EQ(vd_writer_clock(plain.w.get(), clock, nullptr, 0), -1);
}

TEST(Writer, BadBubbleIsLeftOffItsFrameOnly) {
    Take take(true);
    ASSERT_TRUE(take.w) << take.error;
    auto good = red_bubble(32, 24);
    std::vector<uint8_t> wide(size_t(4097) * 2 * 4, 255);
    const int32_t rect[4] = {100, 60, 64, 48};
    const int32_t flat[4] = {100, 60, 64, 0};
    for (int64_t n = 0; n < 60; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        auto s = screen(take.picture, n);
        if (n >= 20 && n < 30) vd_writer_push_editable(take.w.get(), s, wide.data(), 4097, 2, rect);
        else if (n >= 30 && n < 40) vd_writer_push_editable(take.w.get(), s, good.data(), 32, 24, flat);
        else vd_writer_push_editable(take.w.get(), s, good.data(), 32, 24, rect);
        settle(take.w.get());
    }
    char err[1024] = {};
    EXPECT_FALSE(vd_writer_error(take.w.get(), err, sizeof err)) << err;
    uint64_t frames = 0;
    std::string text;
    ASSERT_TRUE(take.finish(2 * kSecond, &text, &frames)) << text;
    EXPECT_EQ(frames, 60u) << "every screen frame was written";

    auto main = decode_video(take.file, 0, 60);
    ASSERT_EQ(main.size(), 60u);
    EXPECT_EQ(main[10].at(132, 84)[0] > 200, true);
    EXPECT_LT(main[25].at(132, 84)[0], 160) << "refused bubble left off";
    EXPECT_LT(main[35].at(132, 84)[0], 160);
    EXPECT_GT(main[45].at(132, 84)[0], 200) << "the next good bubble is back";
    int64_t records[5 * 4] = {};
    ASSERT_EQ(vd_writer_regions(take.w.get(), records, 4), 3);
    EXPECT_EQ(records[5 + 3], 0) << "frames without the bubble are recorded as no bubble";
    EXPECT_EQ(records[10 + 3], 64);
}

TEST(Writer, LetterboxesOtherSizes) {
    struct Case {
        int sw, sh;
        int probe_x, probe_y;  // a pixel that must stay black
        int inside_x, inside_y;
    } cases[] = {
        {160, 90, 160, 10, 160, 120},   // wider: bars above and below (fit 0, 30, 320 × 180)
        {120, 240, 20, 120, 160, 120},  // taller: bars left and right (fit 100, 0, 120 × 240)
    };
    for (const auto& c : cases) {
        Take take(false);
        take.picture = bgra_frame(c.sw, c.sh, 0, 200, 0);
        take.feed(0, 10);
        ASSERT_TRUE(take.finish(kSecond / 3));
        auto pics = decode_video(take.file, 0, 5);
        ASSERT_FALSE(pics.empty());
        EXPECT_LT(pics[2].at(c.probe_x, c.probe_y)[1], 30) << c.sw << "x" << c.sh;
        EXPECT_GT(pics[2].at(c.inside_x, c.inside_y)[1], 170) << c.sw << "x" << c.sh;
    }
}

// Holds the queue that hands it video (or audio) inside the live-stream
// hand-off until released.
class BlockingSink : public VDStreamSink {
public:
    explicit BlockingSink(bool audio = false) : audio_(audio) {}
    void video(const FrameRef&, MediaTime) override {
        if (!audio_) hold();
    }
    void audio(const float*, size_t, int64_t) override {
        if (audio_) hold();
    }
    void pause(bool) override {}
    void wait_entered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    const bool audio_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

// A stand-in for an encoder too slow for the screen: every picture takes
// `delay` on the video lane.
class SleepingSink : public VDStreamSink {
public:
    explicit SleepingSink(std::chrono::milliseconds delay) : delay_(delay) {}
    void video(const FrameRef&, MediaTime) override { std::this_thread::sleep_for(delay_); }
    void audio(const float*, size_t, int64_t) override {}
    void pause(bool) override {}

private:
    std::chrono::milliseconds delay_;
};

// Every 1/30-s chunk of the tone, pushed without waiting, must be in the
// mixed track: 0.5 amplitude gives an RMS of about 0.354 in each window.
void expect_tone_throughout(const fs::path& file, double seconds) {
    auto pcm = decode_audio(file, 1);
    EXPECT_NEAR(double(pcm.size() / 2), seconds * 48000.0, 1024.0) << "every audio sample is kept";
    for (double at = 0.05; at + 0.25 < seconds - 0.05; at += 0.25)
        EXPECT_NEAR(rms(pcm, at, at + 0.25), 0.354, 0.02) << "window at " << at << " s";
}

TEST(Writer, HeldVideoLaneDropsPicturesAndNeverAudio) {
    Take take(false);
    auto sink = std::make_shared<BlockingSink>();
    vd_writer_attach_stream(take.w.get(), sink);
    vd_writer_push(take.w.get(), screen(take.picture, 0), kSampleScreen);
    vd_writer_push(take.w.get(), tone(0, 1600, 440, 0.5f, 0), kSampleSystemAudio);
    sink->wait_entered();
    for (int64_t n = 1; n < 90; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        vd_writer_push(take.w.get(), tone(n * 1600, 1600, 440, 0.5f, n * kSecond / 30), kSampleSystemAudio);
    }
    // The held picture and two behind it wait; the audio does not.
    ASSERT_TRUE(wait_until([&] { return vd_writer_pending(take.w.get()) == 3; }))
        << "audio was left waiting behind video: " << vd_writer_pending(take.w.get()) << " pending";
    EXPECT_EQ(vd_writer_drops(take.w.get()), 90u - 3u);
    char err[1024] = {};
    EXPECT_FALSE(vd_writer_error(take.w.get(), err, sizeof err)) << err;
    sink->release();
    settle(take.w.get());
    std::string text;
    uint64_t frames = 0;
    ASSERT_TRUE(take.finish(3 * kSecond, &text, &frames)) << text;
    EXPECT_EQ(frames, 3u + 1u);  // 3 taken, plus the repeat at the end
    EXPECT_EQ(vd_writer_drops(take.w.get()), 90u - 3u);
    EXPECT_NEAR(read_boxes(take.file).track_end[0], 3.0, 1e-6);
    expect_tone_throughout(take.file, 3.0);
}

// A writer queue that does not keep up with the sound (a starved machine):
// while more than 128 audio buffers wait, pictures are dropped and counted
// at the intake, and their work with them; once the sound has caught up
// they are taken again. Every sample of the sound is kept.
TEST(Writer, WaitingSoundHasPicturesDroppedUntilItCatchesUp) {
    Take take(false);
    auto sink = std::make_shared<BlockingSink>(true);
    vd_writer_attach_stream(take.w.get(), sink);
    auto both = [&](int64_t n) {
        take.clock->set_ns(n * kSecond / 30);
        vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        vd_writer_push(take.w.get(), tone(n * 1600, 1600, 440, 0.5f, n * kSecond / 30), kSampleSystemAudio);
    };
    // Enough for the first written block, where the sink holds the queue.
    for (int64_t n = 0; n < 10; ++n) both(n);
    sink->wait_entered();
    for (int64_t n = 10; n < 210; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        vd_writer_push(take.w.get(), tone(n * 1600, 1600, 440, 0.5f, n * kSecond / 30), kSampleSystemAudio);
    }
    const uint64_t before = vd_writer_drops(take.w.get());
    for (int64_t n = 205; n < 210; ++n) vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
    EXPECT_EQ(vd_writer_drops(take.w.get()) - before, 5u) << "pictures wait behind the sound";
    sink->release();
    settle(take.w.get());
    for (int64_t n = 210; n < 240; ++n) {
        both(n);
        settle(take.w.get());
    }
    EXPECT_EQ(vd_writer_drops(take.w.get()) - before, 5u) << "the sound caught up, and pictures are taken again";
    std::string text;
    ASSERT_TRUE(take.finish(8 * kSecond, &text)) << text;
    expect_tone_throughout(take.file, 8.0);
}

// What a live encoder is handed, in order, with the thread that handed it.
class OrderSink : public VDStreamSink {
public:
    struct Event {
        int64_t picture_us;  // -1 for a pause change
        bool paused;
        std::thread::id thread;
    };
    void video(const FrameRef&, MediaTime t) override { add({t.microseconds(), false, std::this_thread::get_id()}); }
    void audio(const float*, size_t, int64_t) override {}
    void pause(bool paused) override { add({-1, paused, std::this_thread::get_id()}); }
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    void add(Event e) {
        std::lock_guard lock(mu_);
        events_.push_back(e);
    }
    std::mutex mu_;
    std::vector<Event> events_;
};

// A pause reaches the live encoder after every picture from before it and
// before any from after it, however far behind the video lane is: pictures
// and pause changes come from the one lane.
TEST(Writer, APauseReachesTheLiveEncoderInOrderWithThePictures) {
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    VDWriter* w = take.w.get();
    auto sink = std::make_shared<OrderSink>();
    vd_writer_attach_stream(w, sink);
    auto pictures = [&](int64_t from, int64_t to) {
        for (int64_t n = from; n < to; ++n) {
            take.clock->set_ns(n * kSecond / 30);
            vd_writer_push(w, screen(take.picture, n), kSampleScreen);
        }
    };
    // Handed over without waiting for the lane, at most as many as wait for it.
    pictures(0, 3);
    take.clock->set_ns(kSecond / 10);
    vd_writer_pause(w, true);
    take.clock->set_ns(kSecond / 2);
    vd_writer_pause(w, false);
    pictures(15, 18);
    settle(w);
    EXPECT_EQ(vd_writer_drops(w), 0u);
    const int64_t frame_us[] = {0, 33333, 66667};
    std::vector<std::string> want, got;
    for (int64_t us : frame_us) want.push_back(fmt::format("picture {}", us));
    want.insert(want.end(), {"pause", "resume"});
    for (int64_t us : frame_us) want.push_back(fmt::format("picture {}", us + 100000));
    const auto events = sink->events();
    for (const auto& e : events)
        got.push_back(e.picture_us < 0 ? (e.paused ? "pause" : "resume") : fmt::format("picture {}", e.picture_us));
    EXPECT_EQ(got, want);
    for (const auto& e : events) EXPECT_EQ(e.thread, events.front().thread) << "handed over from another thread";
    ASSERT_TRUE(take.finish(kSecond * 6 / 10));
}

TEST(Writer, SlowEncoderKeepsEveryAudioSampleAndCountsDrops) {
    Take take(false);
    vd_writer_attach_stream(take.w.get(), std::make_shared<SleepingSink>(std::chrono::milliseconds(60)));
    // The first frame starts the file at host time 0.
    vd_writer_push(take.w.get(), screen(take.picture, 0), kSampleScreen);
    vd_writer_push(take.w.get(), tone(0, 1600, 440, 0.5f, 0), kSampleSystemAudio);
    settle(take.w.get());
    for (int64_t n = 1; n < 90; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        vd_writer_push(take.w.get(), tone(n * 1600, 1600, 440, 0.5f, n * kSecond / 30), kSampleSystemAudio);
    }
    settle(take.w.get());
    std::string text;
    uint64_t frames = 0;
    ASSERT_TRUE(take.finish(3 * kSecond, &text, &frames)) << text;
    const uint64_t drops = vd_writer_drops(take.w.get());
    EXPECT_GT(drops, 0u);
    // Each frame pushed was either encoded or counted; one repeat may end it.
    EXPECT_GE(frames + drops, 90u);
    EXPECT_LE(frames + drops, 91u);
    expect_tone_throughout(take.file, 3.0);
}

// The converted pictures waiting for the encoder are bounded: a held encoder
// takes its allowance, refuses the next picture without failing the file,
// and the file keeps every picture it took.
TEST(Writer, HeldEncoderTakesItsAllowanceAndKeepsEveryPictureItTook) {
    using virodada::media::Mp4Output;
    TempDir dir;
    const fs::path file = dir / "video.mp4";
    auto made = Mp4Output::create(file.string());
    ASSERT_TRUE(made) << made.error().message();
    Mp4Output& out = **made;
    auto track = out.add_video(kW, kH, virodada::media::kPlainVideoTimescale, true);
    ASSERT_TRUE(track) << track.error().message();
    ASSERT_TRUE(out.start());
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    out.set_encode_hook(*track, [&] {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    auto picture = bgra_frame(kW, kH, 128, 128, 128);
    const int allowance = out.waiting_pictures(*track);
    ASSERT_GE(allowance, 2);
    int taken = 0;
    for (; taken < 100 && out.video_room(*track); ++taken) {
        ASSERT_TRUE(out.append_video(*track, *picture, MediaTime::make(taken, 30), MediaTime::make(1, 30)));
        if (taken == 0) {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }))
                << "the encoder never took the first picture";
        }
    }
    EXPECT_EQ(taken, allowance) << "the held picture counts as waiting until the encoder has taken it";
    EXPECT_FALSE(out.append_video(*track, *picture, MediaTime::make(taken, 30), MediaTime::make(1, 30)));
    EXPECT_EQ(out.status(), Mp4Output::Status::Writing) << "a refused picture does not stop the file";
    {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    ASSERT_TRUE(out.finish()) << out.error();
    EXPECT_EQ(decode_video(file, 0).size(), size_t(allowance));
}

// Holds the screen encoders, from `hold` until `release`, through the
// writer's own encode hook: each picture waits in the hook meanwhile.
class EncoderGate {
public:
    std::function<void()> hook() {
        return [this] {
            std::unique_lock lock(mu_);
            if (!holding_) return;
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !holding_; });
        };
    }
    void hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    bool wait_entered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        holding_ = false;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false, entered_ = false;
};

// Frame n's own colour, one of 64 far enough apart to be told from each
// other after 4:2:0 and x264.
constexpr uint8_t kLevels[4] = {30, 100, 170, 240};
std::array<uint8_t, 3> colour_of(int n) { return {kLevels[n % 4], kLevels[(n / 4) % 4], kLevels[(n / 16) % 4]}; }
FrameRef coloured_frame(int n) {
    auto [r, g, b] = colour_of(n);
    return bgra_frame(kW, kH, b, g, r);
}
// Which frame's colour a decoded picture shows, or -1.
int frame_of(const Picture& p) {
    const uint8_t* c = p.at(p.width / 2, p.height / 2);
    for (int n = 0; n < 64; ++n) {
        auto want = colour_of(n);
        if (std::abs(c[0] - want[0]) < 20 && std::abs(c[1] - want[1]) < 20 && std::abs(c[2] - want[2]) < 20) return n;
    }
    return -1;
}
std::vector<int> frames_in_file(const fs::path& file) {
    std::vector<int> out;
    for (const auto& p : decode_video(file, 0)) out.push_back(frame_of(p));
    return out;
}

// While the take runs, a held encoder has the pictures past its allowance
// dropped and counted; once the take has ended, the pictures from before the
// end wait for it (also more than the intake would hold), the finish waits
// for them, and the file has every picture kept, in order.
TEST(Writer, FinishWaitsForAHeldEncoderAndKeepsEveryPictureFromBeforeTheEnd) {
    EncoderGate gate;
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    VDWriter* w = take.w.get();
    vd_writer_set_encode_hook(w, gate.hook());
    auto push = [&](int n) { vd_writer_push(w, screen(coloured_frame(n), n), kSampleScreen); };
    std::vector<int> kept;
    // Each handled before the clock moves on: the file's start is frame 0's
    // moment.
    for (int n = 0; n < 2; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        push(n);
        kept.push_back(n);
        settle(w);
    }
    gate.hold();
    take.clock->set_ns(2 * kSecond / 30);
    push(2);
    kept.push_back(2);
    ASSERT_TRUE(gate.wait_entered()) << "the encoder never took picture 2";
    // One at a time, so each finds the lane free: only the encoder's
    // allowance decides.
    for (int n = 3; n < 22; ++n) {
        take.clock->set_ns(n * kSecond / 30);
        const uint64_t before = vd_writer_drops(w);
        push(n);
        ASSERT_TRUE(wait_until([&] { return vd_writer_pending(w) == 0; }));
        if (vd_writer_drops(w) == before) kept.push_back(n);
    }
    const uint64_t drops = vd_writer_drops(w);
    ASSERT_GT(drops, 0u) << "the pushes never went past the allowance";
    EXPECT_EQ(kept.size() + drops, 22u);
    EXPECT_EQ(vd_writer_encoding(w), uint32_t(kept.size() - 2)) << "every picture kept after the hold waits for the encoder";

    // The take ends at frame 26's moment; frames 22 to 25 were captured
    // before it and arrive late, frame 26 is from after it.
    take.clock->set_ns(26 * kSecond / 30);
    vd_writer_mark_end(w);
    for (int n = 22; n < 27; ++n) push(n);
    for (int n = 22; n < 26; ++n) kept.push_back(n);
    std::atomic<bool> finished{false}, released{false}, released_before_return{false};
    bool ok = false;
    std::string text;
    uint64_t frames = 0;
    std::thread finisher([&] {
        ok = take.finish(26 * kSecond / 30, &text, &frames);
        released_before_return = released.load();
        finished = true;
    });
    EXPECT_TRUE(wait_until([&] { return vd_writer_pending(w) == 4; }))
        << "the late pictures were not all kept: " << vd_writer_pending(w) << " pending";
    EXPECT_FALSE(finished.load()) << "the finish did not wait for the held encoder";
    released = true;
    gate.release();
    finisher.join();
    ASSERT_TRUE(ok) << text;
    EXPECT_TRUE(released_before_return.load());
    EXPECT_EQ(vd_writer_drops(w), drops) << "nothing is dropped once the take has ended, and frame 26 is no drop";
    EXPECT_EQ(frames, kept.size());
    EXPECT_EQ(frames_in_file(take.file), kept);
}

// An encoder that does not come back within the finish's limit: the finish
// gives up with its text, and the file, as far as it was written, plays.
TEST(Writer, AStuckEncoderEndsTheFinishAtItsLimitAndLeavesAPlayableFile) {
    EncoderGate gate;
    Take take(false);
    ASSERT_TRUE(take.w) << take.error;
    VDWriter* w = take.w.get();
    vd_writer_set_encode_hook(w, gate.hook());
    const auto limit = std::chrono::milliseconds(1500);
    vd_writer_set_finish_limit(w, limit);
    // Three seconds: the first two-second fragment is in the file.
    take.feed(0, 90);
    gate.hold();
    take.clock->set_ns(90 * kSecond / 30);
    vd_writer_push(w, screen(take.picture, 90), kSampleScreen);
    ASSERT_TRUE(gate.wait_entered());

    const auto began = std::chrono::steady_clock::now();
    std::string text;
    uint64_t frames = 0;
    EXPECT_FALSE(take.finish(91 * kSecond / 30, &text, &frames));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(text, "Writer finalization timed out");
    EXPECT_GE(took, limit - std::chrono::milliseconds(50));
    EXPECT_LT(took, limit + std::chrono::seconds(20));
    EXPECT_EQ(frames, 91u);
    char err[1024] = {};
    EXPECT_TRUE(vd_writer_error(w, err, sizeof err));
    EXPECT_STREQ(err, "Writer finalization timed out");
    EXPECT_EQ(vd_writer_duration(w), -1);

    ASSERT_TRUE(fs::exists(take.file)) << "the file is left in place";
    const auto pictures = decode_video(take.file, 0);
    EXPECT_GE(pictures.size(), 60u) << "the finished fragment plays";
    gate.release();
    take.w.reset();
}

TEST(Writer, AudioThatCannotWaitEndsTheTake) {
    Take take(false);
    auto sink = std::make_shared<BlockingSink>(true);
    vd_writer_attach_stream(take.w.get(), sink);
    // A screen frame far ahead makes the first audio block go out to the
    // sink at once, which holds the writer queue there.
    vd_writer_push(take.w.get(), screen(take.picture, 0), kSampleScreen);
    vd_writer_push(take.w.get(), screen(take.picture, 30), kSampleScreen);
    vd_writer_push(take.w.get(), tone(0, 480, 440, 0.5f, 0), kSampleSystemAudio);
    sink->wait_entered();
    for (int64_t n = 1; n < 1024; ++n)
        vd_writer_push(take.w.get(), tone(n * 480, 480, 440, 0.5f, n * kSecond / 100), kSampleSystemAudio);
    char err[1024] = {};
    EXPECT_FALSE(vd_writer_error(take.w.get(), err, sizeof err)) << "1024 waiting buffers are still kept: " << err;
    EXPECT_EQ(vd_writer_pending(take.w.get()), 1024u);
    vd_writer_push(take.w.get(), tone(1024 * 480, 480, 440, 0.5f, 1024 * kSecond / 100), kSampleSystemAudio);
    ASSERT_TRUE(vd_writer_error(take.w.get(), err, sizeof err));
    EXPECT_STREQ(err, "Capture queue exceeded 1024 audio samples");
    sink->release();
    settle(take.w.get());
    vd_writer_push(take.w.get(), screen(take.picture, 40), kSampleScreen);
    EXPECT_EQ(vd_writer_pending(take.w.get()), 0u) << "nothing is taken after an overload";
}

TEST(Writer, NoScreenFramesAndAudioBeforeTheFirstFrame) {
    Take take(false);
    vd_writer_push(take.w.get(), tone(0, 4800, 440, 0.5f, 0), kSampleSystemAudio);
    settle(take.w.get());
    std::string text;
    uint64_t frames = 7;
    EXPECT_FALSE(take.finish(kSecond, &text, &frames));
    EXPECT_EQ(text, "No screen frames received");
    EXPECT_EQ(frames, 0u);
    EXPECT_FALSE(fs::exists(take.file)) << "an empty take leaves no file";
    EXPECT_EQ(vd_writer_duration(take.w.get()), -1);

    // Audio pushed before the first frame does not shift the file's start.
    Take later(false);
    later.clock->set_ns(kSecond);
    vd_writer_push(later.w.get(), tone(0, 48000, 440, 0.5f, 0), kSampleSystemAudio);
    later.feed(30, 90, 0.0f);
    ASSERT_TRUE(later.finish(3 * kSecond));
    auto streams = probe_streams(later.file);
    EXPECT_NEAR(streams[0].start, 0.0, 1e-6);
    EXPECT_NEAR(read_boxes(later.file).track_end[0], 2.0, 1e-6);
    EXPECT_LT(rms(decode_audio(later.file, 1), 0.0, 1.9), 1e-3);
}

// Sound handled before the first picture (it comes on a thread of its own)
// is kept from the picture on, in place, and none of it from before. After
// the voice chain's start-up on the sound before the picture, the picture's
// first 20 ms have their voice too.
TEST(Writer, SoundHandledBeforeTheFirstPictureIsKeptFromThePictureOn) {
    struct Case {
        const char* what;
        int32_t kind;
        bool effects;
        double heard;  // the tone's level in the file
    } cases[] = {
        {"system audio", kSampleSystemAudio, false, 0.2},
        {"microphone", kSampleMicrophone, false, 0.2},
        // A steady tone is background to the noise reduction, which keeps
        // it 15 dB down from its first sample on.
        {"microphone through the voice chain", kSampleMicrophone, true, 0.04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir / "video.mp4";
        auto clock = std::make_shared<ManualClock>(kSecond);
        char made[1024] = {};
        WriterPtr w(vd_writer_new(file.c_str(), kW, kH, true, true, c.effects, c.effects, c.effects, false, made,
                                  sizeof made, clock));
        ASSERT_TRUE(w) << made;
        const uint32_t channels = c.kind == kSampleMicrophone ? 1 : 2;
        // 10-ms buffers from 0.7 s to 1.5 s, all in before the picture of 1 s.
        for (int64_t n = 70; n < 150; ++n)
            vd_writer_push(w.get(), tone(n * 480, 480, 440, 0.5f, n * kSecond / 100, channels), c.kind);
        settle(w.get());
        for (int64_t n = 30; n < 75; ++n) {
            clock->set_ns(n * kSecond / 30);
            vd_writer_push(w.get(), screen(bgra_frame(kW, kH, 128, 128, 128), n), kSampleScreen);
            settle(w.get());
        }
        clock->set_ns(2500 * kSecond / 1000);
        char err[1024] = {};
        ASSERT_TRUE(vd_writer_finish(w.get(), err, sizeof err, nullptr)) << err;
        auto pcm = decode_audio(file, 1);
        EXPECT_GT(rms(pcm, 0.0, 0.02), c.heard) << "the picture's first 20 ms have their sound";
        EXPECT_GT(rms(pcm, 0.02, 0.48), c.heard);
        EXPECT_LT(rms(pcm, 0.55, 1.4), 0.01) << "nothing from before the picture is placed after it";
    }
}

TEST(Writer, CreationFailures) {
    TempDir dir;
    write_file(dir / "taken.mp4", "keep me");
    struct Case {
        fs::path path;
        int w, h;
        const char* contains;
    } cases[] = {
        {dir / "taken.mp4", 320, 240, "File exists"},
        {dir / "missing" / "x.mp4", 320, 240, "No such file"},
        {dir / "odd.mp4", 321, 240, "Create video writer failed"},
        {dir / "zero.mp4", 0, 240, "Create video writer failed"},
    };
    for (const auto& c : cases) {
        char err[1024] = {};
        VDWriter* w = vd_writer_new(c.path.c_str(), c.w, c.h, true, true, false, false, false, false, err, sizeof err);
        EXPECT_EQ(w, nullptr) << c.path;
        EXPECT_NE(std::string(err).find(c.contains), std::string::npos) << err;
        vd_writer_free(w);
    }
    EXPECT_EQ(read_file(dir / "taken.mp4"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "odd.mp4"));
}

// Sound far ahead of what is written fails the take only when its source
// did not say it lost time. After a stall (a stopped process, a suspend) the
// source stamps its sound afresh beyond the gap: the take goes on with the
// gap silent and its pictures held. A source whose thread was starved reads
// seconds of sound at once, all following on: that is no jump either.
TEST(Writer, SoundAheadOfTheWrittenIsBridgedOnlyAfterItsSourceLostTime) {
    struct Case {
        const char* what;
        int64_t first_ns;  // where the sound after the first second starts
        int64_t frames;    // its length, at 48 kHz
        bool restamped;
        int64_t end_ns;    // the take's end
        bool saved;
        double stood;      // the seconds the line says the sound was gone; 0: no line
    } cases[] = {
        {"30 s on, stamped afresh", 31 * kSecond, 24000, true, 32 * kSecond, true, 30},
        // The sound server keeps what it can hold of a long stop (about 11 s)
        // and hands it out stamped as if captured just before the resume.
        {"30 s stopped, the kept 11 s stamped before the resume", 20 * kSecond, 528000, true, 32 * kSecond, true, 30},
        {"3 s read at once, following on", kSecond, 144000, false, 4 * kSecond, true, 0},
        {"3 s on, with no word of lost time", 3 * kSecond, 480, false, 4 * kSecond, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(false);
        take.feed(0, 30, 0.5f);
        // The resume: 30 s after the last sound, whatever the stamps say.
        take.clock->set_ns(std::max(c.first_ns, 31 * kSecond * c.restamped));
        testing::internal::CaptureStderr();
        auto sound = std::make_shared<virodada::media::Sample>(
            *tone(c.first_ns * 48000 / kSecond, c.frames, 440, 0.5f, c.first_ns));
        sound->discontinuity = c.restamped;
        vd_writer_push(take.w.get(), sound, kSampleSystemAudio);
        settle(take.w.get());  // taken in while the clock is at the resume
        const int64_t sound_end = c.first_ns + c.frames * kSecond / 48000;
        for (int64_t n = (sound_end * 30 + kSecond - 1) / kSecond; n < c.end_ns * 30 / kSecond; ++n) {
            take.clock->set_ns(n * kSecond / 30);
            vd_writer_push(take.w.get(), screen(take.picture, n), kSampleScreen);
        }
        settle(take.w.get());
        std::string text;
        const bool saved = take.finish(c.end_ns, &text);
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.stood > 0) {
            EXPECT_NE(said.find(fmt::format("virodada: the sound resumed after {:.1f} s without it", c.stood)),
                      std::string::npos)
                << said;
        } else {
            EXPECT_EQ(said.find("the sound resumed"), std::string::npos) << said;
        }
        if (!c.saved) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(text, "Audio clock diverged by more than two seconds");
            continue;
        }
        ASSERT_TRUE(saved) << text;
        auto pcm = decode_audio(take.file, 1);
        const double first = double(c.first_ns) / kSecond, end = double(sound_end) / kSecond;
        EXPECT_GT(rms(pcm, 0.2, 0.8), 0.2);
        EXPECT_GT(rms(pcm, first + 0.1, end - 0.1), 0.2);
        if (first > 2) EXPECT_LT(rms(pcm, 1.2, first - 0.2), 0.01) << "the gap is silent";
        EXPECT_NEAR(double(vd_writer_duration(take.w.get())) / 1e6, double(c.end_ns) / kSecond, 0.05);
    }
}

// A sound card's stream as the sound server hands it over, stamped by the
// capture's sample clock and written, on a hand clock: a steady 1 kHz tone
// in 25-ms chunks that reach us 10 to 13 ms after their last sample, a
// timing report every 0.1 s up to 1 ms late, and what a desktop does to
// them: a card whose clock runs off the host's, reports late for a while,
// samples the server says it lost, a latency that moves the reports, a
// server that stalls and then hands over all it kept. The sound is written
// sample after sample with no hole but where the server said samples were
// lost (each as long as the loss, where it was), never two samples on one
// place, and the tone lies within 1 ms of its true time within the clock's
// bound: `settle` seconds after the last event (the sample clock's header
// states them).
// What the writer writes, before the AAC encoder smears a hole's edges:
// the mixed sound's left channel as the live encoder is handed it.
class MixedSound : public VDStreamSink {
public:
    void video(const FrameRef&, MediaTime) override {}
    void audio(const float* frames, size_t count, int64_t) override {
        for (size_t i = 0; i < count; ++i) left.push_back(frames[2 * i]);
    }
    void pause(bool) override {}
    std::vector<float> left;  // read once the writer is finished
};

// The silent runs of 4 samples or more between a tone's first and last
// loud sample, as (start, length).
std::vector<std::pair<size_t, size_t>> silent_runs(const std::vector<float>& pcm, float quiet = 1e-3f) {
    size_t begin = 0, end = pcm.size();
    while (begin < end && std::fabs(pcm[begin]) < quiet) ++begin;
    while (end > begin && std::fabs(pcm[end - 1]) < quiet) --end;
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = begin, run = 0; i <= end; ++i) {
        if (i < end && std::fabs(pcm[i]) < quiet) {
            ++run;
            continue;
        }
        if (run >= 4) out.emplace_back(i - run, run);
        run = 0;
    }
    return out;
}

TEST(Writer, SoundOfADriftingJitteringCardIsWrittenSampleAfterSample) {
    constexpr int64_t kMs = 1'000'000;
    struct Stall {
        double at_s, for_s;
    };
    struct Case {
        const char* what;
        double ppm = 0;               // the card's clock against the host's
        double late_at_s = 0, late_for_s = 0;  // reports this much later than the truth
        int64_t late_ns = 0;
        double shift_at_s = 0;        // from here on the samples were captured this much later
        int64_t shift_ns = 0;
        std::vector<double> lost_at_s;  // the server says this many card samples were lost
        int64_t lost = 0;
        std::vector<Stall> stalls;    // nothing arrives, then all of it at once
        double settle_s = 2;          // the error is under 1 ms this long after the last event
        double settled_ms = 1;        // (the error then)
        double worst_ms = 25;         // and never more than this
    } cases[] = {
        {.what = "a card 100 ppm fast", .ppm = 100},
        {.what = "a card 100 ppm slow", .ppm = -100},
        // Written as it came, its tone would end 10 ms early.
        {.what = "a card 1000 ppm fast", .ppm = 1000},
        {.what = "a card 0.2 % fast", .ppm = 2000, .settle_s = 4},
        {.what = "a card 0.2 % slow", .ppm = -2000, .settle_s = 4},
        {.what = "a card 0.5 % fast", .ppm = 5000, .settle_s = 4},
        {.what = "a card 0.5 % slow", .ppm = -5000, .settle_s = 4},
        // A desktop's sound graph starved of the processor on a busy machine.
        {.what = "a graph running 6 % slow", .ppm = -60000, .settle_s = 8, .settled_ms = 3, .worst_ms = 100},
        {.what = "reports 4 ms late for 1.2 s, nothing lost", .late_at_s = 4, .late_for_s = 1.2, .late_ns = 4 * kMs},
        {.what = "10 ms lost, said by the server", .lost_at_s = {4}, .lost = 480},
        {.what = "5 ms lost every 0.5 s, said by the server",
         .lost_at_s = {1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5},
         .lost = 240},
        {.what = "the reports shift by +20 ms", .shift_at_s = 4, .shift_ns = 20 * kMs},
        {.what = "the reports shift by -20 ms", .shift_at_s = 4, .shift_ns = -20 * kMs},
        {.what = "a card 0.5 % slow and the reports shifting by -20 ms", .ppm = -5000, .shift_at_s = 6,
         .shift_ns = -20 * kMs},
        {.what = "a stall, then a second stall, nothing lost", .stalls = {{3, 0.6}, {5, 0.6}}},
    };
    constexpr int64_t kChunk = 1200, kTone = 12 * 48000;  // card samples
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(false, false, true);
        ASSERT_TRUE(take.w) << take.error;
        std::mt19937 random(7);
        auto jitter = [&](int64_t most_ns) { return int64_t(random() % uint64_t(most_ns)); };
        const double rate = 48000.0 * (1 + c.ppm * 1e-6);
        // The card's sample k was captured at 50 ms + k / rate on the host
        // clock (the samples the server lost among them), and after the
        // shift that much later.
        auto counted = [&](int64_t k) { return 50 * kMs + int64_t(double(k) * 1e9 / rate); };
        const int64_t shift_from = c.shift_ns ? int64_t(c.shift_at_s * 1e9) : INT64_MAX;
        auto captured = [&](int64_t k) { return counted(k) + (counted(k) >= shift_from ? c.shift_ns : 0); };
        virodada::sound::SampleClock stamps(48'000);
        auto written = std::make_shared<MixedSound>();
        vd_writer_attach_stream(take.w.get(), written);
        vd_writer_push(take.w.get(), screen(take.picture, 0), kSampleScreen);
        settle(take.w.get());
        int64_t next_report = 0, last_arrival = 0;
        size_t next_loss = 0;
        std::vector<int64_t> lost_from;  // card samples
        double last_event_s = 0;
        for (const auto& s : c.stalls) last_event_s = std::max(last_event_s, s.at_s + s.for_s);
        for (double at : c.lost_at_s) last_event_s = std::max(last_event_s, at);
        if (c.late_ns) last_event_s = std::max(last_event_s, c.late_at_s + c.late_for_s);
        if (c.shift_ns) last_event_s = std::max(last_event_s, c.shift_at_s);
        std::vector<float> chunk(size_t(kChunk) * 2);
        for (int64_t k = 0; k < kTone + 48000;) {
            if (next_loss < c.lost_at_s.size() && counted(k) >= int64_t(c.lost_at_s[next_loss] * 1e9)) {
                lost_from.push_back(k);
                k += c.lost;  // never handed over, and said so
                stamps.skip(size_t(c.lost));
                ++next_loss;
            }
            int64_t arrival = captured(k + kChunk) + 10 * kMs + jitter(3 * kMs);
            for (const auto& s : c.stalls) {
                const int64_t from = int64_t(s.at_s * 1e9), until = int64_t((s.at_s + s.for_s) * 1e9);
                if (arrival >= from && arrival < until) arrival = until;
            }
            arrival = std::max(arrival, last_arrival);
            last_arrival = arrival;
            if (stamps.needs_report(arrival, size_t(kChunk)) || arrival >= next_report) {
                const bool late = c.late_ns && arrival >= int64_t(c.late_at_s * 1e9) &&
                                  arrival < int64_t((c.late_at_s + c.late_for_s) * 1e9);
                stamps.measured(captured(k) + (late ? c.late_ns : 0) + jitter(kMs), arrival);
                next_report = arrival + 100 * kMs;
            }
            for (int64_t i = 0; i < kChunk; ++i) {
                const float v = k + i < kTone ? 0.5f * float(std::sin(2 * std::numbers::pi * double(k + i) / 48.0)) : 0.0f;
                chunk[size_t(2 * i)] = chunk[size_t(2 * i + 1)] = v;
            }
            take.clock->set_ns(arrival);
            auto s = stamps.stamp(arrival, kChunk);
            auto sample = std::make_shared<virodada::media::Sample>(*virodada::media::make_float_audio_sample(
                chunk.data(), kChunk, 2, 48000, MediaTime::from_ns(s.pts_ns)));
            sample->discontinuity = s.discontinuity;
            vd_writer_push(take.w.get(), sample, kSampleSystemAudio);
            k += kChunk;
            if (k % (kChunk * 20) == 0) settle(take.w.get());
        }
        settle(take.w.get());
        std::string text;
        ASSERT_TRUE(take.finish(14 * kSecond, &text)) << text;
        const std::vector<float>& pcm = written->left;
        // Where card sample k belongs on the timeline, in 48 kHz samples.
        auto truth = [&](int64_t k) { return double(captured(k)) * 48000 / 1e9; };

        // Holes only where the server said, each as long as the loss (the
        // resampler's filter rounds its edges by a few samples), where the
        // lost samples were captured.
        auto runs = silent_runs(pcm);
        ASSERT_EQ(runs.size(), lost_from.size()) << (runs.empty() ? 0 : runs.front().second) << " samples first";
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_NEAR(double(runs[i].second), double(c.lost), 12) << "hole " << i;
            EXPECT_NEAR(double(runs[i].first), truth(lost_from[i]), 48 + 12) << "hole " << i;
        }
        // Never two samples on one place: they would add up above the tone.
        float peak = 0;
        for (float v : pcm) peak = std::max(peak, std::fabs(v));
        EXPECT_LT(peak, 0.52f) << "sound written over sound";
        if (lost_from.empty()) {
            EXPECT_EQ(slips(pcm, 0, pcm.size()), 0u);
        }

        // The tone's error against its truth, at each of its upward zero
        // crossings (card samples 48, 96, …; a hole skips as many).
        auto crossings = rising_crossings(pcm, 0, pcm.size());
        ASSERT_GT(crossings.size(), 11000u);
        int64_t period = 1;  // the card's crossing at sample 48 × period
        double worst = 0, worst_settled = 0, worst_at = 0;
        const double settled_from = (last_event_s + c.settle_s) * 48000;
        for (size_t i = 0; i < crossings.size(); ++i) {
            if (i > 0) period += std::max<int64_t>(1, std::llround((crossings[i] - crossings[i - 1]) / 48.0));
            const double error = crossings[i] - truth(48 * period);
            worst = std::max(worst, std::fabs(error));
            if (crossings[i] >= settled_from && std::fabs(error) > worst_settled) {
                worst_settled = std::fabs(error);
                worst_at = crossings[i] / 48000;
            }
        }
        EXPECT_LT(worst_settled, 48.0 * c.settled_ms) << "the tone lies " << worst_settled / 48 << " ms off its time at "
                                       << worst_at << " s";
        EXPECT_LT(worst, 48.0 * c.worst_ms) << "the tone lay " << worst / 48 << " ms off its time";
        EXPECT_EQ(period, kTone / 48) << "crossings counted";
    }
}

TEST(Writer, FrameAtTheSameTimeIsDropped) {
    Take take(false);
    for (int i = 0; i < 3; ++i) vd_writer_push(take.w.get(), screen(take.picture, 0), kSampleScreen);
    vd_writer_push(take.w.get(), screen(take.picture, 1), kSampleScreen);
    settle(take.w.get());
    uint64_t frames = 0;
    ASSERT_TRUE(take.finish(kSecond / 15, nullptr, &frames));
    EXPECT_EQ(frames, 2u);
}

// The threads measured best on 2, 4 and 6 cores (docs/architecture.md), and
// on 15 cores the slices that kept up there.
TEST(Writer, X264ThreadsFollowThePictureAndTheCores) {
    struct Case {
        int w, h, encoders, cores;
        bool sliced;
        int threads;
    } cases[] = {
        {1280, 720, 1, 2, true, 2},    {1280, 720, 1, 15, true, 2},   {1920, 1080, 1, 2, false, 3},
        {1920, 1080, 1, 4, true, 3},   {1920, 1080, 1, 15, true, 3},  {2560, 1440, 1, 1, true, 2},
        {2560, 1440, 1, 2, false, 3},  {2560, 1440, 1, 4, false, 4},  {2560, 1440, 1, 6, false, 6},
        {2560, 1440, 1, 15, true, 4},  {2560, 1600, 1, 4, false, 4},  {2560, 1600, 1, 15, true, 5},
        {3840, 2160, 1, 6, false, 6},  {3840, 2160, 1, 8, false, 8},  {3840, 2160, 1, 15, false, 12},
        {5120, 2880, 1, 15, false, 12}, {2560, 1600, 1, 8, true, 5},
        {2560, 1440, 2, 2, true, 2},   {2560, 1440, 2, 4, false, 3},  {2560, 1440, 2, 15, false, 7},
    };
    for (const auto& c : cases) {
        const auto rule = virodada::media::x264_thread_rule(c.w, c.h, c.encoders, c.cores);
        EXPECT_EQ(rule.sliced, c.sliced) << c.w << "x" << c.h << " x" << c.encoders << " on " << c.cores;
        EXPECT_EQ(rule.count, c.threads) << c.w << "x" << c.h << " x" << c.encoders << " on " << c.cores;
    }
}

TEST(Writer, FitTable) {
    struct Case {
        uint32_t sw, sh, dw, dh, x, y, w, h;
    } cases[] = {
        {1280, 720, 1920, 1200, 0, 60, 1920, 1080},
        {1080, 1920, 1920, 1080, 656, 0, 608, 1080},
        {1920, 1080, 1920, 1080, 0, 0, 1920, 1080},
        {0, 100, 640, 360, 0, 0, 640, 360},
        {100, 100, 0, 0, 0, 0, 1, 1},
        {10000, 1, 640, 360, 0, 179, 640, 1},
    };
    for (const auto& c : cases) {
        uint32_t x = 9, y = 9, w = 9, h = 9;
        vd_fit(c.sw, c.sh, c.dw, c.dh, &x, &y, &w, &h);
        EXPECT_EQ((std::array{x, y, w, h}), (std::array{c.x, c.y, c.w, c.h})) << c.sw << "x" << c.sh;
    }
    vd_fit(1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr);  // no crash
}

}  // namespace
}  // namespace vd_test

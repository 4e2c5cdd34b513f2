// Real capture from a real PulseAudio daemon (started by the test script):
// a tone played into the default sink is found in the system audio, and a
// tone or speech played into the voice sink is found in the test
// microphone; plus the stamping of samples on the capture clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>

#include "platform/pulse/pulse.hpp"
#include "platform/sound/sample_clock.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "xtest/commands.hpp"
#include "xtest/fresh_pulse.hpp"
#include "xtest/signal_analysis.hpp"

using namespace virodada;

namespace {

#define VD_REQUIRE_PULSE()                                                                          \
    do {                                                                                            \
        if (!std::getenv("PULSE_SERVER") || !std::getenv("VIRODADA_TEST_SINK"))                     \
            GTEST_SKIP() << "PULSE_SERVER is not set: start the test sound server (scripts/dev-services start)"; \
    } while (0)

std::string env(const char* name) { return std::getenv(name); }

struct Recorder {
    std::mutex mu;
    std::vector<float> mono;
    std::vector<capture::AudioBuffer> meta;
    std::vector<int64_t> arrivals;  // when each buffer reached us
    void add(const capture::AudioBuffer& b) {
        int64_t now = capture::monotonic_ns();
        std::lock_guard lock(mu);
        for (size_t i = 0; i < b.frames(); ++i) mono.push_back(b.samples()[i * b.channels()]);
        meta.push_back(b);
        arrivals.push_back(now);
    }
    // The capture instant of the first sample louder than `threshold`.
    std::optional<int64_t> onset(float threshold) const {
        size_t index = 0;
        for (const auto& b : meta) {
            for (size_t i = 0; i < b.frames(); ++i) {
                if (std::fabs(b.samples()[i * b.channels()]) > threshold)
                    return b.pts_ns + int64_t(i * 1'000'000'000 / b.rate());
            }
            index += b.frames();
        }
        return std::nullopt;
    }
    // How long before its arrival each buffer's first sample was captured.
    std::vector<int64_t> ages(size_t from = 0) const {
        std::vector<int64_t> out;
        for (size_t i = from; i < meta.size(); ++i) out.push_back(arrivals[i] - meta[i].pts_ns);
        return out;
    }
};

int64_t median(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// How far after its arrival a buffer of a monitor (or of a microphone made
// from one) may be stamped: the sink renders ahead, and hands a block out
// in pieces up to a fragment long.
constexpr int64_t kAheadLimitNs = std::chrono::nanoseconds(pulse::kFragment + std::chrono::milliseconds(5)).count();

int discontinuities(const Recorder& rec) {
    int n = 0;
    for (const auto& b : rec.meta) n += b.discontinuity;
    return n;
}

// Records `source` while `play` runs; returns what was recorded. `play`
// starts once samples flow (at once when `before_flow`), and the capture
// goes on until it holds 300 ms captured after `play` returned, so what the
// server still buffered is in, however slowly the machine runs.
void record_while(const std::string& source, uint32_t channels, Recorder& rec, const std::function<void()>& play,
                  bool before_flow = false) {
    auto cap = pulse::Capture::open({source, channels});
    ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
    ASSERT_TRUE((*cap)->start([&](const capture::AudioBuffer& b) { rec.add(b); }, [](const Error&) {}));
    auto captured_until = [&] {
        std::lock_guard lock(rec.mu);
        if (rec.meta.empty()) return int64_t(0);
        const auto& b = rec.meta.back();
        return b.pts_ns + int64_t(b.frames() * 1'000'000'000ull / b.rate());
    };
    if (!before_flow) {
        const bool flowing = vd_test::wait_until([&] { return captured_until() > 0; });
        if (!flowing) (*cap)->stop();
        ASSERT_TRUE(flowing) << "no samples from " << source << " within 20 s";
    }
    play();
    const int64_t played = capture::monotonic_ns();
    const bool tail = vd_test::wait_until([&] { return captured_until() >= played + 300'000'000; });
    (*cap)->stop();
    ASSERT_TRUE(tail) << "the capture of " << source << " stopped delivering";
}

void make_tone(const std::string& path, int hz, double seconds) {
    ASSERT_EQ(vd_test::run_command({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth",
                                    std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}),
              0);
}

}  // namespace

TEST(Pulse, InventoryNamesTheTestDevicesAndTheDefaults) {
    VD_REQUIRE_PULSE();
    auto inv = pulse::inventory();
    ASSERT_TRUE(inv) << fmt::format("{:#}", inv.error());
    EXPECT_EQ(inv->default_sink, env("VIRODADA_TEST_SINK"));
    EXPECT_EQ(inv->default_source, env("VIRODADA_TEST_MIC"));
    EXPECT_EQ(inv->default_sink_monitor, env("VIRODADA_TEST_SINK") + ".monitor");
    bool mic = false, monitor = false;
    for (const auto& s : inv->sources) {
        if (s.name == env("VIRODADA_TEST_MIC")) mic = !s.is_monitor;
        if (s.name == inv->default_sink_monitor) monitor = s.is_monitor;
    }
    EXPECT_TRUE(mic);
    EXPECT_TRUE(monitor);
}

TEST(Pulse, ServerThatIsNotThereFailsClearly) {
    auto inv = pulse::inventory({std::string("unix:/nonexistent/virodada-pulse")});
    ASSERT_FALSE(inv);
    EXPECT_NE(inv.error().message().find("/nonexistent/virodada-pulse"), std::string::npos)
        << inv.error().message();
}

// A server that takes the connection and then answers nothing (a stopped
// daemon) is given up on after its time to answer, as no server is, and a
// thread's interrupt ends the wait at once: connecting, asking for the
// sources, and opening a recording stream.
TEST(Pulse, AServerThatDoesNotAnswerIsGivenUpOn) {
    VD_REQUIRE_PULSE();
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok() && server.pid() > 0);
    const pulse::Server address{server.server()};
    // Opened while the server answers, so the last case waits on the stream.
    auto opened = pulse::Capture::open({"vd_mic", 1}, address);
    ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    struct Case {
        const char* name;
        bool interrupted;
        std::string_view kind;
    };
    for (const Case& c : {Case{"left to its deadline", false, sound::kNoAnswer},
                          Case{"interrupted", true, sound::kInterrupted}}) {
        SCOPED_TRACE(c.name);
        sound::InterruptScope scope([&] { return c.interrupted; });
        auto inv = pulse::inventory(address);
        ASSERT_FALSE(inv);
        EXPECT_EQ(inv.error().kind(), c.kind) << fmt::format("{:#}", inv.error());
        auto cap = pulse::Capture::open({"vd_mic", 1}, address);
        ASSERT_FALSE(cap);
        EXPECT_EQ(cap.error().kind(), c.kind) << fmt::format("{:#}", cap.error());
        auto started = (*opened)->start([](const capture::AudioBuffer&) {}, [](const Error&) {});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind(), c.kind) << fmt::format("{:#}", started.error());
    }
    auto inv = pulse::inventory(address);
    ASSERT_FALSE(inv);
    const std::string said = fmt::format("{:#}", inv.error());
    EXPECT_NE(said.find("did not answer within 2.5 s"), std::string::npos) << said;
}

// A microphone whose source goes away is moved by the server to its default
// source; where that is what an output plays, nothing more is delivered and
// the error handler hears why. A stream that may record a monitor follows.
TEST(Pulse, AMicrophoneMovedToAMonitorDeliversNothingMore) {
    VD_REQUIRE_PULSE();
    ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "set-default-source", env("VIRODADA_TEST_SINK") + ".monitor"}));
    std::string module;
    {
        vd_test::TempDir tmp;
        ASSERT_EQ(vd_test::run_command({"sh", "-c", "pactl list short modules > " + (tmp / "modules").string()}), 0);
        std::istringstream rows(vd_test::read_file(tmp / "modules"));
        for (std::string row; module.empty() && std::getline(rows, row);) {
            if (row.find("\tmodule-remap-source") != std::string::npos) module = row.substr(0, row.find('\t'));
        }
    }
    ASSERT_FALSE(module.empty()) << "the test microphone's module is not loaded";
    struct Stream {
        std::unique_ptr<pulse::Capture> cap;
        std::atomic<int> buffers{0};
        std::mutex mu;
        std::vector<std::string> kinds;
    };
    Stream mic, plain;
    for (auto* s : {&mic, &plain}) {
        sound::CaptureSettings settings{env("VIRODADA_TEST_MIC"), 1};
        settings.refuse_monitor = s == &mic;
        auto cap = pulse::Capture::open(settings);
        ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
        s->cap = std::move(*cap);
        ASSERT_TRUE(s->cap->start([s](const capture::AudioBuffer&) { ++s->buffers; },
                                  [s](const Error& e) {
                                      std::lock_guard lock(s->mu);
                                      s->kinds.push_back(e.kind());
                                  }));
    }
    ASSERT_TRUE(vd_test::wait_until([&] { return mic.buffers > 0 && plain.buffers > 0; }));
    ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "unload-module", module}));
    ASSERT_TRUE(vd_test::wait_until([&] {
        std::lock_guard lock(mic.mu);
        return !mic.kinds.empty();
    }));
    {
        std::lock_guard lock(mic.mu);
        EXPECT_EQ(mic.kinds, std::vector<std::string>{std::string(sound::kMovedToMonitor)});
    }
    const int held = mic.buffers.load();
    // Well after the move, the other stream still delivers and this one does not.
    const int from = plain.buffers.load();
    ASSERT_TRUE(vd_test::wait_until([&] { return plain.buffers > from + 50; }));
    EXPECT_EQ(mic.buffers.load(), held);
    std::lock_guard lock(plain.mu);
    EXPECT_TRUE(plain.kinds.empty());
}

// The first field of the row of `pactl list short KIND` whose second field
// is `second` (a module's id by its name, a source's index by its name);
// empty when there is none.
std::string short_row_id(const std::string& kind, const std::string& second) {
    std::istringstream rows(vd_test::command_output({"pactl", "list", "short", kind}));
    for (std::string row; std::getline(rows, row);) {
        const size_t a = row.find('\t');
        if (a == std::string::npos) continue;
        const size_t b = row.find('\t', a + 1);
        if (row.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1) == second)
            return row.substr(0, a);
    }
    return {};
}

// A microphone moved to a source that is gone before the server says what
// it is: the server fails that lookup and moves the stream on to its
// default microphone. Only the last move counts, so the failed lookup
// leaves nothing set: the stream records again, and nothing is said, as
// it ends up on a microphone.
TEST(Pulse, AMicrophoneMovedToASourceThatCannotBeLookedUpRecordsAgainWhereItIsMovedOn) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    const std::string cli = (tmp / "cli").string();
    ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "load-module", "module-cli-protocol-unix", "socket=" + cli}));
    ASSERT_TRUE(vd_test::succeeds_quietly({"pactl", "load-module", "module-remap-source", "source_name=vd_mic_brief",
                                           "master=" + env("VIRODADA_TEST_VOICE_SINK") + ".monitor"}));
    std::string brief;
    {
        std::istringstream rows(vd_test::command_output({"pactl", "list", "short", "modules"}));
        for (std::string row; std::getline(rows, row);) {
            if (row.find("source_name=vd_mic_brief") != std::string::npos) brief = row.substr(0, row.find('\t'));
        }
    }
    ASSERT_FALSE(brief.empty());
    const std::string mic_index = short_row_id("sources", env("VIRODADA_TEST_MIC"));
    ASSERT_FALSE(mic_index.empty());

    sound::CaptureSettings settings{env("VIRODADA_TEST_MIC"), 1};
    settings.refuse_monitor = true;
    auto cap = pulse::Capture::open(settings);
    ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
    std::atomic<int> buffers{0};
    std::mutex mu;
    std::vector<Error> heard;
    ASSERT_TRUE((*cap)->start([&](const capture::AudioBuffer&) { ++buffers; },
                              [&](const Error& e) {
                                  std::lock_guard lock(mu);
                                  heard.push_back(e);
                              }));
    ASSERT_TRUE(vd_test::wait_until([&] { return buffers > 0; }));
    // Our stream is the only one recording the test microphone.
    std::string output;
    {
        std::istringstream rows(vd_test::command_output({"pactl", "list", "short", "source-outputs"}));
        for (std::string row; std::getline(rows, row);) {
            const size_t a = row.find('\t');
            if (a != std::string::npos && row.compare(a + 1, mic_index.size() + 1, mic_index + "\t") == 0)
                output = row.substr(0, a);
        }
    }
    ASSERT_FALSE(output.empty());
    // Both in one go: the server carries out the second before it reads
    // the lookup the first one makes us send.
    ASSERT_EQ(vd_test::run_command({"sh", "-c",
                                    "printf 'move-source-output " + output + " vd_mic_brief\\nunload-module " + brief +
                                        "\\n' | socat -t 2 - UNIX-CONNECT:" + cli + " >/dev/null"}),
              0);
    // Moved on to the default microphone, the stream records again.
    const int after = buffers.load();
    EXPECT_TRUE(vd_test::wait_until([&] { return buffers > after + 50; })) << "the microphone stayed muted";
    (*cap)->stop();
    std::lock_guard lock(mu);
    for (const Error& e : heard) ADD_FAILURE() << "said: " << e.message();
}

// A server killed mid-take is waited for: the take hears that it went away,
// and once it is back the same source is recorded again, its first buffer
// saying so. A take stopped while it reconnects stops.
TEST(Pulse, ACaptureRecordsAgainWhenItsServerIsBackAndStopsWhileItIsAway) {
    VD_REQUIRE_PULSE();
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok() && server.pid() > 0);
    auto cap = pulse::Capture::open({env("VIRODADA_TEST_MIC"), 1}, pulse::Server{server.server()});
    ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
    std::atomic<int> buffers{0}, reconnected{0}, gone{0};
    std::mutex mu;
    std::vector<std::string> other;
    ASSERT_TRUE((*cap)->start(
        [&](const capture::AudioBuffer& b) {
            ++buffers;
            if (b.reconnected) ++reconnected;
        },
        [&](const Error& e) {
            if (e.kind() == sound::kServerGone) ++gone;
            else {
                std::lock_guard lock(mu);
                other.push_back(e.message());
            }
        }));
    ASSERT_TRUE(vd_test::wait_until([&] { return buffers > 0; }));
    auto server_goes_and_comes_back = [&](int times) {
        ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        ASSERT_TRUE(vd_test::wait_until([&] { return gone == times; })) << "the take never heard the server go";
        ASSERT_TRUE(server.restart());
    };
    server_goes_and_comes_back(1);
    ASSERT_TRUE(vd_test::wait_until([&] { return reconnected > 0; })) << "never recorded again";
    const int after = buffers.load();
    EXPECT_TRUE(vd_test::wait_until([&] { return buffers > after + 20; })) << "the source stayed silent";
    // Stopped as soon as the server has the new stream, learnt from the
    // server alone: nothing orders this thread after the reconnect.
    server_goes_and_comes_back(2);
    ASSERT_TRUE(vd_test::wait_until([] {
        return vd_test::command_output({"pactl", "list", "source-outputs"}).find("application.name = \"Virodada\"") !=
               std::string::npos;
    })) << "never recorded again";
    (*cap)->stop();
    EXPECT_GE(reconnected.load(), 1);
    std::lock_guard lock(mu);
    for (const auto& said : other) ADD_FAILURE() << "said: " << said;
}

TEST(Pulse, ASourceThatCannotOpenIsRefusedAndNotAlsoReportedAsStopped) {
    VD_REQUIRE_PULSE();
    auto cap = pulse::Capture::open({"vd-no-such-source", 1});
    ASSERT_TRUE(cap) << fmt::format("{:#}", cap.error());
    std::atomic<int> stopped{0};
    auto started = (*cap)->start([](const capture::AudioBuffer&) {}, [&](const Error&) { ++stopped; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "cannot record from source vd-no-such-source: No such entity");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stopped.load(), 0);
    // Asking again is refused the same way, and still reports nothing else.
    EXPECT_FALSE((*cap)->start([](const capture::AudioBuffer&) {}, [&](const Error&) { ++stopped; }));
    EXPECT_EQ(stopped.load(), 0);
}

TEST(Pulse, ToneInTheDefaultSinkIsInTheSystemAudio) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    make_tone(tone, 1000, 1.0);
    auto inv = pulse::inventory();
    ASSERT_TRUE(inv);
    Recorder rec;
    int64_t before = capture::monotonic_ns();
    record_while(inv->default_sink_monitor, 2, rec, [&] {
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_SINK"), tone}), 0);
    });
    int64_t after = capture::monotonic_ns();
    auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
    double seconds = double(loud.end - loud.begin) / pulse::kSampleRate;
    EXPECT_GT(seconds, 0.8);
    EXPECT_GT(loud.rms, 0.25);  // a sine of amplitude 0.5 has a level of 0.35
    EXPECT_LT(loud.rms, 0.45);
    // The median period: a few samples a starved player lost upset a period
    // or two, not the pitch.
    EXPECT_NEAR(vd_test::pitch(rec.mono, loud.begin, loud.end, pulse::kSampleRate), 1000.0, 10.0);

    // Stamps lie on the capture clock, rise, and are spaced by the samples.
    ASSERT_FALSE(rec.meta.empty());
    EXPECT_GT(rec.meta.front().pts_ns, before - 500'000'000);
    EXPECT_LT(rec.meta.back().pts_ns, after);
    int discontinuities = 0;
    for (size_t i = 1; i < rec.meta.size(); ++i) {
        const auto& a = rec.meta[i - 1];
        const auto& b = rec.meta[i];
        discontinuities += b.discontinuity;
        EXPECT_EQ(b.channels(), 2u);
        EXPECT_EQ(b.rate(), pulse::kSampleRate);
        int64_t spacing = int64_t(a.frames()) * 1'000'000'000 / pulse::kSampleRate;
        EXPECT_NEAR(double(b.pts_ns - a.pts_ns), double(spacing), 2000000.0) << "buffer " << i << " disc " << b.discontinuity << " frames " << a.frames() << " at " << (a.pts_ns - before) / 1000000;
    }
    EXPECT_EQ(discontinuities, 0);
}

TEST(Pulse, ToneAndSpeechInTheVoiceSinkAreInTheDefaultMicrophone) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    std::string speech = (tmp / "speech.wav").string();
    make_tone(tone, 440, 1.0);
    ASSERT_EQ(vd_test::run_command({"espeak-ng", "-w", speech, "testing the microphone, one two three"}), 0);

    Recorder rec;
    record_while("", 1, rec, [&] {  // "": the server's default source
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_VOICE_SINK"), tone}), 0);
    });
    auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
    EXPECT_GT(double(loud.end - loud.begin) / pulse::kSampleRate, 0.8);
    EXPECT_NEAR(vd_test::pitch(rec.mono, loud.begin, loud.end, pulse::kSampleRate), 440.0, 5.0);

    Recorder voice;
    record_while(env("VIRODADA_TEST_MIC"), 1, voice, [&] {
        EXPECT_EQ(vd_test::run_command({"paplay", "--device=" + env("VIRODADA_TEST_VOICE_SINK"), speech}), 0);
    });
    auto spoken = vd_test::loud_part(voice.mono, pulse::kSampleRate, 0.01);
    EXPECT_GT(double(spoken.end - spoken.begin) / pulse::kSampleRate, 0.2) << "no speech in the microphone";
    // Nothing plays into the system audio meanwhile: the microphone is its own path.
    EXPECT_GT(spoken.rms, 0.02);
}

// A server that never recorded: its idle null sink hands the monitor's
// first samples out only after about two seconds, with a latency report
// from before they flowed that is far off. A tone played meanwhile is held
// back by the sink until then, and must be stamped when it came through.
TEST(Pulse, OnAFreshServerTheSystemAudioIsStampedWhenItPlayed) {
    VD_REQUIRE_PULSE();
    vd_test::FreshPulse server(VD_SOURCE_DIR);
    ASSERT_TRUE(server.ok());
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    make_tone(tone, 700, 0.6);
    Recorder rec;
    int64_t launched = 0, done = 0;
    record_while(
        "vd_speakers.monitor", 2, rec,
        [&] {
            launched = capture::monotonic_ns();
            EXPECT_EQ(vd_test::run_command({"paplay", "--device=vd_speakers", tone}), 0);
            done = capture::monotonic_ns();
        },
        true);
    std::lock_guard lock(rec.mu);
    ASSERT_FALSE(rec.meta.empty());
    auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
    EXPECT_GT(double(loud.end - loud.begin) / pulse::kSampleRate, 0.5);
    auto onset = rec.onset(0.1f);
    ASSERT_TRUE(onset);
    // The tone played after paplay started, and had played through by the
    // time paplay had drained it.
    EXPECT_GT(*onset, launched - 20'000'000) << "onset " << (*onset - launched) / 1'000'000 << " ms after the launch";
    EXPECT_LT(*onset, done - 600'000'000 + 30'000'000)
        << "onset " << (done - 600'000'000 - *onset) / 1'000'000 << " ms before it could have ended";
    // Every buffer is stamped as it came. Never much later than it arrived
    // either: the last pieces of a block the sink rendered ahead start up to
    // a fragment after they came.
    auto ages = rec.ages();
    EXPECT_GE(*std::min_element(ages.begin(), ages.end()), -kAheadLimitNs);
    EXPECT_LT(median(ages), 40'000'000) << "stamps lie " << median(ages) / 1'000'000 << " ms before the arrivals";
    EXPECT_EQ(discontinuities(rec), 0);
}

// A monitor's stamps keep the phase of the first report: PulseAudio's sink
// renders ahead (25 ms here), and the first report (asked while samples
// wait) and the later ones (asked once nothing waits) place the samples
// alike, so the stamps follow the samples' count on the sink's clock, the
// host's. On a busy machine the loop follows the reports' noise by a few
// milliseconds (up to 8 beside four busy cores), never by the render-ahead.
TEST(Pulse, AMonitorsStampsKeepThePhaseOfTheFirstReport) {
    VD_REQUIRE_PULSE();
    auto inv = pulse::inventory();
    ASSERT_TRUE(inv);
    Recorder rec;
    record_while(inv->default_sink_monitor, 2, rec, [&] {
        EXPECT_TRUE(vd_test::wait_until([&] {
            std::lock_guard lock(rec.mu);
            return rec.mono.size() >= pulse::kSampleRate * 2;
        }));
    });
    std::lock_guard lock(rec.mu);
    ASSERT_FALSE(rec.meta.empty());
    EXPECT_EQ(discontinuities(rec), 0);
    int64_t counted = 0, worst = 0;
    for (const auto& b : rec.meta) {
        const int64_t off = b.pts_ns - rec.meta.front().pts_ns - counted * 1'000'000'000 / pulse::kSampleRate;
        if (std::llabs(off) > std::llabs(worst)) worst = off;
        counted += int64_t(b.frames());
    }
    EXPECT_LT(std::llabs(worst), 12'000'000) << "the stamps moved " << worst / 1000 << " us off the samples' count";
}

// The server hands the samples over in stretches no shorter than
// PipeWire's default cycle (1024 samples at 48 kHz): a stream asking for
// less would shorten the cycle of a PipeWire desktop's whole sound graph,
// and a busy desktop misses short cycles, losing sound for every stream.
TEST(Pulse, SoundComesInStretchesNoShorterThanPipeWiresDefaultCycle) {
    VD_REQUIRE_PULSE();
    for (const char* source : {"VIRODADA_TEST_MIC", "VIRODADA_TEST_SINK"}) {
        SCOPED_TRACE(source);
        const std::string name = std::string(source) == "VIRODADA_TEST_SINK" ? env(source) + ".monitor" : env(source);
        Recorder rec;
        record_while(name, 1, rec, [&] {
            EXPECT_TRUE(vd_test::wait_until([&] {
                std::lock_guard lock(rec.mu);
                return rec.meta.size() >= 20;
            }));
        });
        std::lock_guard lock(rec.mu);
        std::vector<int64_t> frames;
        for (const auto& b : rec.meta) frames.push_back(int64_t(b.frames()));
        EXPECT_GE(median(frames), 1024) << "the server hands over " << median(frames) << " samples at a time";
    }
}

// A player connecting to the voice sink changes what the microphone
// (a remap of that sink's monitor) waits for: the stamps follow.
TEST(Pulse, MicrophoneStampsFollowAPlayerThatConnectsMidCapture) {
    VD_REQUIRE_PULSE();
    vd_test::TempDir tmp;
    std::string tone = (tmp / "tone.wav").string();
    make_tone(tone, 440, 1.5);
    for (const char* latency : {"--latency-msec=300", "--latency-msec=20"}) {
        SCOPED_TRACE(latency);
        Recorder rec;
        size_t connected = 0, played = 0;
        record_while(env("VIRODADA_TEST_MIC"), 1, rec, [&] {
            // 0.8 s captured before any player connects.
            EXPECT_TRUE(vd_test::wait_until([&] {
                std::lock_guard lock(rec.mu);
                return rec.mono.size() >= pulse::kSampleRate * 8 / 10;
            }));
            {
                std::lock_guard lock(rec.mu);
                connected = rec.meta.size();
            }
            EXPECT_EQ(vd_test::run_command({"paplay", latency, "--device=" + env("VIRODADA_TEST_VOICE_SINK"), tone}),
                      0);
            std::lock_guard lock(rec.mu);
            played = rec.meta.size();
        });
        std::lock_guard lock(rec.mu);
        ASSERT_GT(played, connected + 50);
        auto after = rec.ages(connected);
        EXPECT_GE(*std::min_element(after.begin(), after.end()), -kAheadLimitNs);
        EXPECT_LT(median(after), 40'000'000) << "stamps lie " << median(after) / 1'000'000 << " ms before the arrivals";
        // The last buffers while the player was still connected: what comes
        // after it left (the longer the busier the machine is in reaping it
        // and stopping the capture) is the idle sink's, which renders in
        // larger blocks and says nothing of the player. With a player asking
        // for 20 ms the buffers are a few milliseconds long, and 50 of them
        // an eighth of a second, which a slow stop can fill.
        std::vector<int64_t> tail(after.begin() + ptrdiff_t(played - connected) - 50,
                                  after.begin() + ptrdiff_t(played - connected));
        EXPECT_LT(median(tail), 40'000'000) << "stamps lie " << median(tail) / 1'000'000 << " ms before the arrivals";
        auto loud = vd_test::loud_part(rec.mono, pulse::kSampleRate, 0.05);
        EXPECT_GT(double(loud.end - loud.begin) / pulse::kSampleRate, 1.3);
    }
}

// The stamping logic on synthetic streams: a source whose samples are
// captured at a known instant, reports of the server's timing (capture
// instant of the next sample, exact or off by a latency change), and
// arrivals late by a varying jitter.
namespace {

constexpr int64_t kMs = 1'000'000;

struct Feed {
    sound::SampleClock clock{48'000};
    std::vector<sound::SampleClock::Stamp> stamps;
    std::vector<size_t> sizes;
    uint64_t frames = 0;
    // A chunk that reached us `late` after its last sample was captured.
    void chunk(int64_t captured_ns, size_t n, int64_t late) {
        int64_t arrival = captured_ns + int64_t(n) * 1'000'000'000 / 48'000 + late;
        stamps.push_back(clock.stamp(arrival, n));
        sizes.push_back(n);
        frames += n;
    }
    int64_t end_of(size_t i) const { return stamps[i].pts_ns + int64_t(sizes[i]) * 1'000'000'000 / 48'000; }
    // Largest seam (gap or overlap) between consecutive stamps from `from` on.
    // Steering makes one of at most the clock's rate: the writer resamples
    // the sound to follow it.
    int64_t worst_seam(size_t from = 1) const {
        int64_t worst = 0;
        for (size_t i = std::max<size_t>(from, 1); i < stamps.size(); ++i)
            if (!stamps[i].discontinuity) worst = std::max<int64_t>(worst, std::llabs(stamps[i].pts_ns - end_of(i - 1)));
        return worst;
    }
    int discontinuities() const {
        int n = 0;
        for (const auto& s : stamps) n += s.discontinuity;
        return n;
    }
};

// Capture instant of sample `frame` of a source that started at `start`.
int64_t when(int64_t start, uint64_t frame) { return start + int64_t(frame * 1'000'000'000 / 48'000); }

}  // namespace

TEST(SampleClock, AReportAnchorsTheFirstChunkExactlyAndJitterNeverMovesTheStamps) {
    const int64_t start = 1000 * kMs;
    Feed f;
    EXPECT_TRUE(f.clock.needs_report(start + 30 * kMs, 480));
    // The report comes while the first chunk waits: it was captured 20 ms
    // before the report.
    f.clock.measured(start, start + 20 * kMs);
    EXPECT_FALSE(f.clock.needs_report(start + 20 * kMs, 480));
    const int64_t jitter[] = {0, 3, 17, 1, 40, 2, 9, 0, 25, 5};
    for (int i = 0; i < 300; ++i) {
        // Slivers of a few samples beside the blocks, as a resampler gives.
        size_t n = i % 7 == 3 ? 3 : 480;
        f.chunk(when(start, f.frames), n, jitter[i % 10] * kMs);
        if (i % 20 == 19) f.clock.measured(when(start, f.frames), when(start, f.frames) + 5 * kMs);
    }
    EXPECT_EQ(f.discontinuities(), 0);
    EXPECT_EQ(f.stamps.front().pts_ns, start);
    for (size_t i = 0, frame = 0; i < f.stamps.size(); frame += f.sizes[i], ++i)
        EXPECT_NEAR(double(f.stamps[i].pts_ns), double(when(start, frame)), 1000.0) << i;
    EXPECT_LE(f.worst_seam(), 1000);
}

TEST(SampleClock, FollowsTheReportsWithoutSeamsOrJumps) {
    struct Case {
        const char* what;
        double drift;              // the source's rate against the clock, parts per million
        int64_t latency_change;    // at chunk 100 the samples' true capture instant moves by this
        bool discontinuity;        // a fresh anchor is wanted
    } cases[] = {
        {"a source clock 80 ppm slow is followed by steering", -80, 0, false},
        {"a source clock 300 ppm fast is followed by steering", 300, 0, false},
        {"a latency 5 ms longer is steered out", 0, -5 * kMs, false},
        // A player connecting to the null sink: the server now keeps the
        // samples 300 ms longer before handing them out.
        {"a latency 300 ms longer anchors afresh", 0, -300 * kMs, true},
        {"a latency 200 ms shorter anchors afresh", 0, 200 * kMs, true},
        // Within what the loop follows: steered in, without a step.
        {"a latency 60 ms shorter is steered in", 0, 60 * kMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t start = 5000 * kMs;
        Feed f;
        f.clock.measured(start, start);
        int64_t shift = 0;
        auto truth = [&](uint64_t frame) {
            return start + int64_t(double(frame) * 1e9 / (48'000 * (1 + c.drift * 1e-6))) + shift;
        };
        for (int i = 0; i < 3000; ++i) {  // 30 s
            if (i == 100) shift = c.latency_change;
            int64_t captured = truth(f.frames);
            f.chunk(captured, 480, 2 * kMs);
            if (i % 20 == 10) f.clock.measured(truth(f.frames), truth(f.frames) + 1 * kMs);
        }
        EXPECT_EQ(f.discontinuities(), c.discontinuity ? 1 : 0);
        // After the last report the stamps lie on the truth, a drift behind
        // it by what the clock's smoothing lags (8 reports' worth: 0.5 ms at
        // 300 ppm).
        uint64_t frame = f.frames - f.sizes.back();
        EXPECT_NEAR(double(f.stamps.back().pts_ns), double(truth(frame)), 0.5 * kMs + std::fabs(c.drift) * 1.6e3);
        // Steering changes the stamps' rate, within its range, and never
        // steps them.
        EXPECT_LE(f.worst_seam(), int64_t(sound::SampleClock::kMaxRate * 10 * kMs) + 1000);
    }
}

// Reports late by a few milliseconds for a second, as a busy machine's
// server gives them (its thread starved, then catching up; the figures are
// those of the tests' remapped microphone under load), and samples lost
// without the server saying so, which keep every later report behind by the
// same: neither makes a hole. The stamps never step; the loss is steered in.
TEST(SampleClock, ReportsLateForAWhileAndLossesNotSaidMakeNoHole) {
    struct Case {
        const char* what;
        std::vector<double> late_ms;  // each report's lateness, in order; then none
        int64_t lost_ns;              // samples lost after the first second
    } cases[] = {
        {"late, growing, then on time", {0.7, 3.0, 1.3, 5.4, 6.1, 3.7}, 0},
        {"late by much, scattered", {0.5, 10.0, 4.6, 8.4}, 0},
        {"late, the last the most", {0.8, 4.5, 0.1, 6.9, 6.0, 13.5}, 0},
        {"5 ms lost, the reports a little late", {0.3, 0.9, 0.2, 0.6, 0.4, 1.0, 0.2, 0.5, 0.7, 0.9}, 5 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t start = 5000 * kMs;
        Feed f;
        f.clock.measured(start, start);
        int64_t shift = 0;
        auto truth = [&](uint64_t frame) { return when(start, frame) + shift; };
        size_t report = 0;
        for (int i = 0; i < 200; ++i) {  // 5 s of 25-ms chunks
            if (i == 40) shift = c.lost_ns;
            f.chunk(truth(f.frames), 1200, 2 * kMs);
            if (i % 4 == 2) {  // every 0.1 s
                const double late = report < c.late_ms.size() ? c.late_ms[report] : 0.0;
                ++report;
                const int64_t said = truth(f.frames) + int64_t(late * double(kMs));
                f.clock.measured(said, said + kMs / 4);
            }
        }
        EXPECT_EQ(f.discontinuities(), 0);
        EXPECT_LE(f.worst_seam(), int64_t(sound::SampleClock::kMaxRate * 25 * kMs) + 1000) << "a step in the stamps";
        EXPECT_NEAR(double(f.stamps.back().pts_ns), double(truth(f.frames - f.sizes.back())), 1.0 * kMs);
    }
}

TEST(SampleClock, AGapInTheSamplesAsksForAReportAndTheAnswerAnchorsAfresh) {
    const int64_t start = 1000 * kMs;
    Feed f;
    f.clock.measured(start, start);
    for (int i = 0; i < 50; ++i) f.chunk(when(start, f.frames), 480, 3 * kMs);
    // The device was suspended for 5 s: the next samples were captured then.
    const int64_t resumed = when(start, f.frames) + 5000 * kMs;
    EXPECT_TRUE(f.clock.needs_report(resumed + 13 * kMs, 480));
    f.clock.measured(resumed, resumed + 13 * kMs);
    f.chunk(resumed, 480, 3 * kMs);
    f.chunk(resumed + 10 * kMs, 480, 3 * kMs);
    EXPECT_TRUE(f.stamps[50].discontinuity);
    EXPECT_EQ(f.stamps[50].pts_ns, resumed);
    EXPECT_EQ(f.stamps[51].pts_ns, resumed + 10 * kMs);
    EXPECT_EQ(f.discontinuities(), 1);

    // Our own thread was held up for 300 ms: the samples waited in the
    // stream and come in one piece; the report finds the clock right.
    const int64_t before = resumed + 20 * kMs;
    const int64_t late = before + 300 * kMs;
    EXPECT_TRUE(f.clock.needs_report(late, 480));  // only the first packet is in yet
    f.clock.measured(before, late);
    EXPECT_FALSE(f.clock.needs_report(late, 14400));
    f.chunk(before, 14400, 0);
    EXPECT_FALSE(f.stamps.back().discontinuity);
    EXPECT_EQ(f.stamps.back().pts_ns, before);
}

TEST(SampleClock, WithoutReportsStampsNeverLieAfterTheArrival) {
    Feed f;
    const int64_t start = 2000 * kMs;
    // No report ever came: the first chunk counts as captured just before it arrived.
    f.chunk(start, 480, 0);
    EXPECT_EQ(f.stamps[0].pts_ns, start);
    // A monitor's report says its samples play 10 ms from now: they are
    // stamped when they reached us, not in the future.
    Feed m;
    m.clock.measured(start + 10 * kMs, start);
    m.chunk(start, 480, 0);
    EXPECT_LE(m.stamps[0].pts_ns, start + 10 * kMs);
    EXPECT_EQ(m.stamps[0].pts_ns, start);
    // A clock that would run ahead of the arrivals (a source 500 ppm fast,
    // no reports) is held back by them and stays contiguous.
    Feed s;
    s.clock.measured(start, start);
    for (int i = 0; i < 6000; ++i) {
        int64_t captured = start + int64_t(double(s.frames) * 1e9 / 48'000 * (1 - 500e-6));
        s.chunk(captured, 480, 0);
        ASSERT_LE(s.stamps.back().pts_ns, captured + 10 * kMs + 20 * kMs + 50'000) << i;
    }
    EXPECT_EQ(s.discontinuities(), 0);
    EXPECT_LT(s.worst_seam(), 21'000);
}

// The samples after a hole are stamped in their place and say that their
// source lost time (a writer takes them up there after a silent gap).
TEST(SampleClock, AHoleInTheStreamKeepsLaterStampsInPlace) {
    sound::SampleClock clock(48'000);
    clock.measured(0, 0);
    EXPECT_FALSE(clock.stamp(10'000'000, 480).discontinuity);
    clock.skip(4800);  // 100 ms lost
    auto after = clock.stamp(120'000'000, 480);
    EXPECT_EQ(after.pts_ns, 110'000'000);
    EXPECT_TRUE(after.discontinuity);
    EXPECT_FALSE(clock.stamp(130'000'000, 480).discontinuity);
}

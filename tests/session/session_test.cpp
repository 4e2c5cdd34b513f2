// The session worker and its take over a fake engine and a clock that moves
// only when the take waits: event order, the countdown, commands in each
// phase, and what every failure leaves on disk.

#include <gtest/gtest.h>

#include <algorithm>

#include "linux_rt/linux_rt.hpp"
#include "recordings/layout.hpp"
#include "secrets/failure.hpp"
#include "session/fake_engine.hpp"

namespace vd_session_test {
namespace {

namespace layout = recordings::layout;

std::string describe(const Evt& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using E = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<E, evt::Phase>) return "Phase " + v.text;
            if constexpr (std::is_same_v<E, evt::Notice>) return "Notice " + v.text;
            if constexpr (std::is_same_v<E, evt::RemoteStatus>)
                return "RemoteStatus " + v.failure.machine_name + "|" + v.failure.message;
            if constexpr (std::is_same_v<E, evt::Countdown>) return fmt::format("Countdown {}", v.n);
            if constexpr (std::is_same_v<E, evt::Started>) return "Started";
            if constexpr (std::is_same_v<E, evt::Paused>) return "Paused";
            if constexpr (std::is_same_v<E, evt::DisplayChanged>) return "DisplayChanged " + v.id;
            if constexpr (std::is_same_v<E, evt::MicChanged>) return fmt::format("MicChanged {}", v.on);
            if constexpr (std::is_same_v<E, evt::MicUnavailable>) return "MicUnavailable " + v.why;
            if constexpr (std::is_same_v<E, evt::SystemAudioChanged>)
                return fmt::format("SystemAudioChanged {}", v.on);
            if constexpr (std::is_same_v<E, evt::SystemAudioUnavailable>) return "SystemAudioUnavailable " + v.why;
            if constexpr (std::is_same_v<E, evt::Stream>)
                return fmt::format("Stream {}: {}", stream::status::state_name(v.status.state),
                                   v.status.error.value_or(""));
            if constexpr (std::is_same_v<E, evt::Saved>) return "Saved";
            if constexpr (std::is_same_v<E, evt::Failed>) return "Failed " + v.message;
        },
        e);
}

const std::string kGrant = "Phase Starting screen capture…";
const std::vector<std::string> kCountdown = {"Countdown 3", "Countdown 2", "Countdown 1"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override { reset(); }

    // A fresh worker, engine and clock; rows of a table each get one.
    void reset() {
        linux_rt::set_main_thread();
        clock = std::make_shared<FakeClock>();
        engine = std::make_shared<FakeEngine>(clock);
        flags = std::make_shared<Flags>();
        last_saved.reset();
        std::error_code ec;
        fs::remove_all(dir.path() / "Recordings", ec);
        diag = diag::Diag();
        fs::remove_all(dir.path() / "diag", ec);
        auto [ctx, crx] = Channel<Cmd>::make();
        auto [etx, erx] = Channel<Evt>::make();
        tx = std::move(ctx);
        rx = std::move(crx);
        events_tx = std::move(etx);
        events_rx = std::move(erx);
        env.engine = engine;
        env.clock = clock;
        env.make_diag = [this] {
            diag = diag::Diag::from_env();
            return diag;
        };
    }

    Start start() {
        Start s;
        s.out_dir = dir.path() / "Recordings";
        s.display = "1";
        return s;
    }
    void send(Cmd c) { tx.send(std::move(c)); }
    void send_start(Start s) { send(cmd::Start{std::make_unique<Start>(std::move(s))}); }
    void at(double secs, Cmd c) {
        auto shared = std::make_shared<Cmd>(std::move(c));
        clock->at(secs, [this, shared] { tx.send(std::move(*shared)); });
    }
    // Drops the interface's end of the commands at that time.
    void drop_sender_at(double secs) {
        clock->at(secs, [this] { tx.reset(); });
    }

    // Runs the worker to its end and gives every event it sent.
    std::vector<std::string> run() {
        worker(std::move(rx), std::move(events_tx), flags, env);
        std::vector<std::string> out;
        for (;;) {
            auto r = events_rx.try_recv();
            if (r.status == RecvStatus::Got) {
                if (auto* saved = std::get_if<evt::Saved>(&*r.value)) last_saved = *saved;
                out.push_back(describe(*r.value));
                continue;
            }
            // The worker's end shows as the closed channel.
            EXPECT_EQ(r.status, RecvStatus::Disconnected);
            break;
        }
        return out;
    }

    std::vector<fs::path> bundles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir.path() / "Recordings", ec)) out.push_back(e.path());
        return out;
    }
    layout::Index only_index() const {
        auto b = bundles();
        EXPECT_EQ(b.size(), 1u);
        auto index = layout::read_index(b.at(0));
        EXPECT_TRUE(index.has_value());
        return *index;
    }

    vd_test::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
    Environment env;
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
    CmdSender tx;
    CmdReceiver rx;
    EvtSender events_tx;
    EvtReceiver events_rx;
    // Everything the take's diagnostics report holds, once the take is over.
    std::string diag_report() {
        diag = diag::Diag();
        std::string all;
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(dir.path() / "diag", ec)) {
            if (e.is_regular_file()) all += vd_test::read_file(e.path());
        }
        return all;
    }

    vd_test::ScopedEnv diag_env{"VIRODADA_DIAG_DIR", (dir.path() / "diag").string()};
    diag::Diag diag;
    std::optional<evt::Saved> last_saved;
};

TEST_F(Session, ScreenTakeSendsItsEventsInOrderAndCompletesTheBundle) {
    send_start(start());
    at(5, cmd::Stop{});
    at(5, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->granted_display, "1");
    // Three whole seconds of countdown before the recording starts.
    EXPECT_DOUBLE_EQ(engine->recording->started_at, 3.0);
    layout::Index index = only_index();
    EXPECT_EQ(index.state, layout::kStateComplete);
    EXPECT_EQ(index.duration_ms, 2500u);
    ASSERT_TRUE(last_saved);
    EXPECT_EQ(last_saved->stats.frames_out, 75u);
    EXPECT_TRUE(last_saved->peak_memory.ends_with(" MiB"));
    EXPECT_FALSE(flags->recording.load());
    EXPECT_FALSE(flags->paused.load());
    const std::string report = diag_report();
    EXPECT_NE(report.find("session.kind"), std::string::npos) << report;
    EXPECT_NE(report.find("\"gui\""), std::string::npos);
    EXPECT_NE(report.find("\"saved\""), std::string::npos);
    EXPECT_NE(report.find("encode.file"), std::string::npos);
    EXPECT_NE(report.find("\"duration_us\""), std::string::npos) << report;  // the fake's 2.5 s take
    EXPECT_NE(report.find("2500000"), std::string::npos) << report;
    EXPECT_EQ(engine->sidecars, 1);
}

// A screen take starts after the countdown only once the interface has
// its panel off the screen (at most 2 s later) and the desktop has drawn
// its place again: as the engine's watch says (at most 1 s more), or a
// moment later where the engine has none. Stop still ends the wait before
// anything is written.
TEST_F(Session, ACaptureThatRecordsEveryWindowStartsOnceThePanelIsOff) {
    struct Case {
        const char* name;
        std::optional<double> clear_at;
        bool stop;
        double started_at;
        // The engine watches the panel's place; the desktop draws it then.
        bool watches = false;
        std::optional<double> redrawn_at = std::nullopt;
    };
    const Case cases[] = {
        {"the panel goes at once", 3.0, false, 3.15},
        {"the panel goes late", 3.4, false, 3.55},
        {"the interface never says", std::nullopt, false, 5.15},
        {"stopped while waiting", std::nullopt, true, 0},
        {"the desktop draws where the panel was", 3.0, false, 3.3, true, 3.3},
        {"the desktop had drawn before the interface said", 3.2, false, 3.2, true, 3.1},
        {"the desktop never draws there", 3.0, false, 4.0, true},
        {"the interface never says and the desktop never draws", std::nullopt, false, 6.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        engine->watches = c.watches;
        engine->redrawn_at = c.redrawn_at;
        auto clear = std::make_shared<std::atomic<bool>>(false);
        Start s = start();
        s.screen_clear = clear;
        s.leaving_window = 0x1e00007;
        send_start(std::move(s));
        if (c.clear_at) clock->at(*c.clear_at, [clear] { clear->store(true); });
        if (c.stop) {
            at(3.2, cmd::Stop{});
            at(3.2, cmd::Quit{});
            EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Countdown 0", "Failed cancelled"}}));
            EXPECT_TRUE(bundles().empty());
            continue;
        }
        at(8, cmd::Stop{});
        at(8, cmd::Quit{});
        EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Countdown 0", "Started", "Notice Saving…", "Saved"}}));
        EXPECT_NEAR(engine->recording->started_at, c.started_at, 0.025);
        if (c.watches) {
            EXPECT_EQ(engine->watched_window, 0x1e00007u);
        }
    }
}

TEST_F(Session, FlagsStartAsTheInterfaceExpects) {
    Flags fresh;
    EXPECT_FALSE(fresh.recording.load());
    EXPECT_FALSE(fresh.paused.load());
    EXPECT_TRUE(fresh.mic.load());
    EXPECT_FALSE(fresh.system_audio.load());
}

TEST_F(Session, ControlsWithoutATakeAreDropped) {
    send(cmd::Pause{});
    send(cmd::Stop{});
    send(cmd::SetCrop{});
    send_start(start());
    at(5, cmd::Stop{});
    at(5, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->recording->calls, (std::vector<std::string>{"stop"}));
}

TEST_F(Session, StopDuringTheCountdownCancelsBeforeAnyBundleExists) {
    send_start(start());
    at(1.5, cmd::Stop{});
    at(1.5, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, {"Countdown 3", "Countdown 2", "Failed cancelled"}}));
    EXPECT_TRUE(bundles().empty());
    EXPECT_FALSE(flags->recording.load());
    EXPECT_NE(diag_report().find("\"cancelled\""), std::string::npos);
}

TEST_F(Session, QuitDuringTheCountdownEndsTheWorkerSilently) {
    send_start(start());
    at(0.5, cmd::Quit{});
    EXPECT_EQ(run(), join({{kGrant}, {"Countdown 3"}}));
    EXPECT_TRUE(bundles().empty());
}

TEST_F(Session, AnInterfaceGoneDuringTheCountdownRecordsNothing) {
    send_start(start());
    drop_sender_at(1.5);
    EXPECT_EQ(run(), join({{kGrant}, {"Countdown 3", "Countdown 2"}}));
    EXPECT_TRUE(bundles().empty());
    EXPECT_EQ(engine->recording->started_at, -1);
}

TEST_F(Session, AnInterfaceGoneWhileRecordingSavesTheTake) {
    send_start(start());
    drop_sender_at(4);
    EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(only_index().state, layout::kStateComplete);
}

TEST_F(Session, StartWhileCountingDownIsDroppedAndQueuedStartsRunLater) {
    send_start(start());
    at(1.5, cmd::Start{std::make_unique<Start>(start())});
    at(3.5, cmd::Start{std::make_unique<Start>(start())});  // while recording: dropped too
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});
    EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->grants, 1);
}

TEST_F(Session, CropsDuringTheCountdownKeepTheirPresetOnly) {
    Start s = start();
    s.framing.frame = frame::Frame::Landscape;
    send_start(std::move(s));
    frame::Framing same{frame::Frame::Landscape, frame::CaptureResolution::Auto, {0.25, 0.5, 0.5}};
    frame::Framing other{frame::Frame::Portrait, frame::CaptureResolution::Auto, {0.75, 0.5, 0.5}};
    at(0.5, cmd::SetCrop{same});
    at(1.5, cmd::SetCrop{other});
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    run();
    EXPECT_EQ(engine->recording->started_framing.crop, same.crop);
    EXPECT_EQ(engine->recording->started_framing.frame, frame::Frame::Landscape);
}

TEST_F(Session, PauseAndResumeMoveTheFlagOnceEach) {
    send_start(start());
    at(4.0, cmd::Pause{});
    at(4.5, cmd::Pause{});
    clock->at(4.7, [this] { EXPECT_TRUE(flags->paused.load()); });
    at(5.0, cmd::Resume{});
    at(5.5, cmd::Resume{});
    at(6, cmd::Stop{});
    at(6, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", "Paused", "Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->recording->calls, (std::vector<std::string>{"pause", "resume", "stop"}));
}

// One row per live control: the command, what the fake engine is told to
// refuse, and the events the take sends.
TEST_F(Session, LiveControlsReportSuccessAndFailureAsTheInterfaceShowsThem) {
    struct Row {
        std::function<Cmd()> make;
        std::string failing;
        std::vector<std::string> events;
    };
    frame::Framing native_crop{frame::Frame::Native, frame::CaptureResolution::Auto, {0.3, 0.5, 1.0}};
    frame::Framing portrait{frame::Frame::Portrait, frame::CaptureResolution::Auto, {0.3, 0.5, 1.0}};
    std::vector<Row> rows = {
        {[] { return Cmd{cmd::Pause{}}; }, "", {"Paused"}},
        {[] { return Cmd{cmd::Pause{}}; }, "pause", {"Notice Pause failed: no"}},
        {[] { return Cmd{cmd::SwitchDisplay{"2"}}; }, "", {"DisplayChanged 2"}},
        {[] { return Cmd{cmd::SwitchDisplay{"2"}}; }, "display", {"Notice no"}},
        {[] { return Cmd{cmd::SetMic{false}}; }, "", {"MicChanged false"}},
        {[] { return Cmd{cmd::SetMic{false}}; }, "mic", {"Notice no"}},
        // A microphone that cannot be turned on is said as the start says
        // it, not as the sound server's words.
        {[] { return Cmd{cmd::SetMic{true}}; }, "mic", {"MicUnavailable " + std::string(kMicNotOpened)}},
        {[] { return Cmd{cmd::SetSystemAudio{true}}; }, "", {"SystemAudioChanged true"}},
        {[] { return Cmd{cmd::SetSystemAudio{true}}; }, "system", {"Notice no"}},
        {[] { return Cmd{cmd::RefreshExclusions{}}; }, "refresh", {}},
        {[&] { return Cmd{cmd::SetCrop{native_crop}}; }, "", {}},
        {[&] { return Cmd{cmd::SetCrop{native_crop}}; }, "crop", {"Notice Capture area: no"}},
        {[&] { return Cmd{cmd::SetCrop{portrait}}; }, "crop", {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        reset();
        if (!rows[i].failing.empty()) engine->recording->failing[rows[i].failing] = "no";
        send_start(start());
        at(4, rows[i].make());
        at(5, cmd::Stop{});
        at(5, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
        auto expected = join({{kGrant}, kCountdown, {"Started"}, rows[i].events, {"Notice Saving…", "Saved"}});
        EXPECT_EQ(run(), expected);
        EXPECT_EQ(only_index().state, layout::kStateComplete);
    }
}

// A microphone the engine could not open is said with the engine's reason
// (or a general one), as no change of the user's setting.
TEST_F(Session, FlagsFollowWhatTheEngineReallyCaptures) {
    struct Case {
        const char* name;
        std::optional<std::string> why;
        std::string event;
    };
    const Case cases[] = {
        {"the engine says why", "no microphone was found.", "MicUnavailable no microphone was found."},
        {"the engine does not say", std::nullopt, "MicUnavailable " + std::string(kMicNotOpened)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Start s = start();
        s.mic = true;
        s.system_audio = true;
        engine->recording->audio = {false, true, c.why};  // the microphone could not be opened
        send_start(std::move(s));
        clock->at(3.5, [this] {
            EXPECT_TRUE(flags->recording.load());
            EXPECT_FALSE(flags->mic.load());
            EXPECT_TRUE(flags->system_audio.load());
        });
        at(4, cmd::Stop{});
        at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
        EXPECT_EQ(run(), join({{kGrant}, kCountdown, {"Started", c.event, "Notice Saving…", "Saved"}}));
        EXPECT_TRUE(engine->recording->started_audio.mic);
    }
}

// The system audio the engine could not record is said with its reason,
// as the microphone is, and is no change of the user's setting.
TEST_F(Session, SystemAudioThatCouldNotBeRecordedIsSaidNotSwitchedOff) {
    Start s = start();
    s.mic = true;
    s.system_audio = true;
    engine->recording->audio = {true, false, std::nullopt, "the sound server did not answer in time."};
    send_start(std::move(s));
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});
    EXPECT_EQ(run(), join({{kGrant},
                           kCountdown,
                           {"Started", "SystemAudioUnavailable the sound server did not answer in time.",
                            "Notice Saving…", "Saved"}}));
    EXPECT_FALSE(flags->system_audio.load());
}

// The failure table: where the take fails, what the user gets and what is
// left on disk.
TEST_F(Session, FailuresEndTheTakeAndLeaveNoBundleRecording) {
    struct Row {
        std::string name;
        std::function<void(FakeEngine&)> arrange;
        std::vector<std::string> tail;
        std::optional<std::string_view> state;  // none: no bundle at all
    };
    std::vector<Row> rows = {
        {"grant", [](FakeEngine& e) { e.grant_error = "no display"; }, {"Failed no display"}, std::nullopt},
        // A take that never began leaves no empty bundle behind.
        {"start", [](FakeEngine& e) { e.start_error = "writer: no"; },
         join({kCountdown, {"Failed writer: no"}}), std::nullopt},
        // What was recorded before the display went away is kept, and said.
        {"capture",
         [](FakeEngine& e) { e.recording->capture_error = "the display went away"; },
         join({kCountdown, {"Started", "Failed the display went away; kept 2.5 s at {video}"}}),
         layout::kStateCutShort},
        {"stop", [](FakeEngine& e) { e.recording->stop_error = "finalize recording: disk full"; },
         join({kCountdown, {"Started", "Notice Saving…", "Failed finalize recording: disk full"}}),
         layout::kStateFailed},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        row.arrange(*engine);
        send_start(start());
        at(4, cmd::Stop{});
        at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
        auto expected = join({{kGrant}, row.tail});
        auto got = run();
        for (auto& e : expected) {
            if (auto at = e.find("{video}"); at != std::string::npos && !bundles().empty()) {
                e.replace(at, 7, (bundles().at(0) / "video.mp4").string());
            }
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(flags->recording.load());
        EXPECT_FALSE(flags->paused.load());
        if (row.state) {
            EXPECT_EQ(only_index().state, *row.state);
        } else {
            EXPECT_TRUE(bundles().empty());
        }
        EXPECT_NE(diag_report().find("\"failed\""), std::string::npos);
    }
}

// A full disk cuts the file short, whether the capture reports the failed
// write or the stop finds it: the take fails with what was kept and where,
// and the index says what the file holds.
TEST_F(Session, AFileCutShortKeepsWhatItHoldsAndSaysWhere) {
    for (bool reported_during_the_take : {true, false}) {
        SCOPED_TRACE(reported_during_the_take);
        reset();
        engine->recording->cut_short = "write media: No space left on device";
        if (reported_during_the_take) engine->recording->capture_error = "write media: No space left on device";
        send_start(start());
        at(4, cmd::Stop{});
        at(4, cmd::Quit{});
        auto events = run();
        ASSERT_FALSE(events.empty());
        const fs::path video = bundles().at(0) / "video.mp4";
        EXPECT_EQ(events.back(),
                  "Failed write media: No space left on device; kept 2.5 s at " + video.string());
        layout::Index index = only_index();
        EXPECT_EQ(index.state, layout::kStateCutShort);
        EXPECT_EQ(index.duration_ms, 2500u);
    }
}

// A take whose index cannot be written is no success: it fails, saying
// where its video is, and the video stays. A file in place of the data
// folder stops root too.
TEST_F(Session, AnIndexThatCannotBeWrittenFailsTheTakeAndKeepsTheVideo) {
    engine->recording->on_stop = [](const fs::path& video) {
        const fs::path data = video.parent_path() / ".virodada";
        fs::rename(data, video.parent_path().parent_path().parent_path() / "moved-data");
        vd_test::write_file(data, "not a folder");
    };
    send_start(start());
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    auto events = run();
    ASSERT_EQ(bundles().size(), 1u);
    const fs::path video = bundles().at(0) / "video.mp4";
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("Failed the video was saved at " + video.string() +
                                          ", but its index could not be written: "))
        << events.back();
    EXPECT_EQ(std::count(events.begin(), events.end(), "Saved"), 0) << events.back();
    EXPECT_EQ(vd_test::read_file(video), "not really a movie");
    EXPECT_NE(diag_report().find("\"failed\""), std::string::npos);
}

TEST_F(Session, AStreamThatCannotStartOnlyDropsTheStream) {
    struct Row {
        Result<std::optional<std::string>> key;
        std::string error_prefix;
    };
    std::vector<Row> rows = {
        {std::optional<std::string>{}, "no stream key; add one in Settings → Stream"},
        {std::unexpected(Error("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown")),
         "the stream key could not be read: the key store failed"},
        {std::unexpected(Error("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown")
                             .with_kind(std::string(secrets::kKeyStoreUnreachable))),
         "the stream key could not be read: no key store answered; start a Secret Service such as GNOME Keyring or "
         "KWallet"},
        {std::optional<std::string>{"secret"}, "the stream could not start; the log has the reason"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.error_prefix);
        reset();
        engine->stream_key = row.key;
        Start s = start();
        s.stream = stream::settings::StreamSettings{};
        send_start(std::move(s));
        at(4, cmd::Stop{});
        at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
        EXPECT_EQ(run(), join({{kGrant}, kCountdown,
                               {"Started", "Stream not started: " + row.error_prefix, "Notice Saving…", "Saved"}}));
        EXPECT_EQ(engine->started_stream.has_value(), row.key && *row.key);
    }
}

TEST_F(Session, RemoteDisplayThatCannotBeReachedKeepsTheLocalOne) {
    Start s = start();
    s.remote = remote::RemoteTarget{"studio", "Studio Mac", "me@studio", "Display 0", {}, {}, 0};
    s.display_key = "studio-key";
    engine->recording->failing["remote"] = "unreachable";
    send_start(std::move(s));
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, kCountdown,
                           {"Started", "Notice Connecting to Studio Mac...", "RemoteStatus studio|unreachable",
                            "DisplayChanged 1", "Notice Saving…", "Saved"}}));
}

TEST_F(Session, RemoteLossDuringTheTakeIsRelayed) {
    send_start(start());
    clock->at(4, [this] { engine->recording->remote_failure = remote::RemoteFailure{"studio", "Studio", "gone"}; });
    at(5, cmd::Stop{});
    at(5, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant}, kCountdown,
                           {"Started", "RemoteStatus studio|gone", "DisplayChanged 1", "Notice Saving…", "Saved"}}));
}

class BubbleCamera : public Session {
protected:
    std::shared_ptr<CameraReady> ready = CameraReady::make();
    Instant ago(double secs) {
        return clock->t - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    }
};

TEST_F(BubbleCamera, AFreshFrameIsReadyAndAStaleOneIsNot) {
    frame::Framing framing;
    ready->update(ago(0.4), std::nullopt);
    EXPECT_EQ(ready->check(clock->now()), true);
    ready->update(ago(0.6), std::nullopt);
    EXPECT_EQ(ready->check(clock->now()), false);
    EXPECT_EQ(CameraReady().check(clock->now()), false);
}

TEST_F(BubbleCamera, FeedErrorsBecomeTheTakesText) {
    ready->update(ago(0.1), "Permission denied");
    EXPECT_EQ(ready->check(clock->now()).error().message(), kCameraDenied);
    ready->update(ago(0.1), "Camera unavailable");
    EXPECT_EQ(ready->check(clock->now()).error().message(),
              "Camera unavailable. Choose another camera or turn Camera off.");
}

TEST_F(BubbleCamera, NoCellPassesAtOnceWithoutReadingCommands) {
    frame::Framing framing;
    send(cmd::Stop{});
    EXPECT_TRUE(wait_for_camera(rx, events_tx, nullptr, std::chrono::seconds(60), framing, *clock));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Got);
    EXPECT_EQ(events_rx.try_recv().status, RecvStatus::Empty);
    EXPECT_EQ(clock->elapsed(), 0);
}

TEST_F(BubbleCamera, AFeedThatNeverDeliversFailsAfterSixtySeconds) {
    Start s = start();
    s.camera_ready = ready;
    send_start(std::move(s));
    drop_sender_at(120);
    EXPECT_EQ(run(), join({{kGrant, "Phase Starting camera…", std::string("Failed ") + std::string(kCameraNotReady)}}));
    ASSERT_EQ(clock->idle_at.size(), 1u);
    EXPECT_NEAR(clock->idle_at[0], 60.0, 0.05);
}

TEST_F(BubbleCamera, AFeedThatStopsDuringTheCountdownFailsFifteenSecondsLater) {
    Start s = start();
    s.camera_ready = ready;
    ready->update(clock->t, std::nullopt);
    send_start(std::move(s));
    drop_sender_at(60);
    auto events = run();
    EXPECT_EQ(events, join({{kGrant}, kCountdown,
                            {"Phase Starting camera…", std::string("Failed ") + std::string(kCameraNotReady)}}));
    ASSERT_EQ(clock->idle_at.size(), 1u);
    EXPECT_NEAR(clock->idle_at[0], 18.0, 0.05);
    EXPECT_TRUE(bundles().empty());
}

TEST_F(BubbleCamera, AFeedThatComesBackStartsTheTakeAndCropsDuringTheWaitCount) {
    Start s = start();
    s.camera_ready = ready;
    send_start(std::move(s));
    frame::Framing moved{frame::Frame::Native, frame::CaptureResolution::Auto, {0.2, 0.2, 1.0}};
    at(1, cmd::SetCrop{moved});
    at(1.5, cmd::Pause{});  // dropped while waiting
    clock->at(2, [this] { ready->update(clock->t, std::nullopt); });
    // Keep the feed fresh through the countdown.
    for (double t = 2.2; t < 8; t += 0.2) clock->at(t, [this] { ready->update(clock->t, std::nullopt); });
    at(7, cmd::Stop{});
    at(7, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant, "Phase Starting camera…"}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->recording->started_framing.crop, moved.crop);
}

TEST_F(BubbleCamera, StopAndQuitEndTheWait) {
    Start s = start();
    s.camera_ready = ready;
    send_start(std::move(s));
    at(2, cmd::Stop{});
    at(2, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{kGrant, "Phase Starting camera…", "Failed cancelled"}}));
}

class CameraOnlyTake : public Session {
protected:
    Start camera_start(bool mic) {
        Start s = start();
        s.display.reset();
        s.camera_only = CameraOnly{"v4l2:test", std::make_shared<PreviewFrames>()};
        s.mic = mic;
        s.system_audio = true;  // never recorded in a camera-only take
        return s;
    }
};

TEST_F(CameraOnlyTake, RecordsTheCameraWithoutSystemAudio) {
    engine->recording->audio = {false, false};
    send_start(camera_start(false));
    at(4, cmd::Stop{});
    at(4, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
    EXPECT_EQ(run(), join({{"Phase Starting camera…"}, kCountdown, {"Started", "Notice Saving…", "Saved"}}));
    EXPECT_EQ(engine->grants, 0);
    EXPECT_FALSE(engine->recording->started_audio.system_audio);
    // Without the microphone its permission is never asked.
    for (auto& [device, request] : engine->permission_calls) EXPECT_EQ(device, Device::Camera);
}

TEST_F(CameraOnlyTake, PermissionsAndFramesDecideWhetherItStarts) {
    struct Row {
        std::string name;
        std::function<void(FakeEngine&)> arrange;
        std::string failed;  // empty: the take records
    };
    std::vector<Row> rows = {
        {"camera denied", [](FakeEngine& e) { e.permissions[Device::Camera] = {Permission::Denied}; },
         std::string(kCameraAccess)},
        {"mic denied later",
         [](FakeEngine& e) {
             e.permissions[Device::Microphone] = {Permission::Undetermined, Permission::Undetermined,
                                                  Permission::Denied};
         },
         std::string(kMicAccess)},
        {"mic never answers", [](FakeEngine& e) { e.permissions[Device::Microphone] = {Permission::Undetermined}; },
         std::string(kCameraNotReady)},
        {"camera granted after a while",
         [](FakeEngine& e) {
             e.permissions[Device::Camera] = {Permission::Undetermined, Permission::Undetermined,
                                              Permission::Authorized};
         },
         ""},
        {"camera cannot open", [](FakeEngine& e) { e.camera_error = "Camera is busy"; }, "Camera is busy"},
        {"camera lost", [](FakeEngine& e) { e.camera_size->reset(); }, std::string(kCameraLost)},
        {"no frames", [](FakeEngine& e) { *e.camera_size = std::pair<uint32_t, uint32_t>{0, 0}; },
         std::string(kCameraNotReady)},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        row.arrange(*engine);
        send_start(camera_start(true));
        at(100, cmd::Stop{});
        at(100, cmd::Quit{});  // queued behind the Stop: the worker ends after the save
        auto events = run();
        ASSERT_FALSE(events.empty());
        if (row.failed.empty()) {
            EXPECT_EQ(events.back(), "Saved");
        } else {
            EXPECT_EQ(events.back(), "Failed " + row.failed);
            EXPECT_TRUE(bundles().empty());
        }
    }
}

TEST(SessionHandle, SpawnedWorkerRunsATakeAndEndsOnQuit) {
    linux_rt::set_main_thread();
    vd_test::TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    auto engine = std::make_shared<FakeEngine>(clock);
    Environment env;
    env.engine = engine;
    env.clock = clock;
    Handle h = spawn(env);
    EXPECT_TRUE(h.flags->mic.load());
    EXPECT_FALSE(h.flags->recording.load());
    Start s;
    s.out_dir = dir.path();
    s.display = "1";
    s.stream = stream::settings::StreamSettings{};
    // The worker is another thread: its grant is handed to this one. The stop
    // is scripted there, while the worker waits on it: scripted before the
    // worker has taken its start, an idle worker would run it at once.
    engine->on_grant = [clock, tx = h.commands] {
        clock->at(4, [tx] {
            tx.send(cmd::Stop{});
            tx.send(cmd::Quit{});
        });
    };
    h.commands.send(cmd::Start{std::make_unique<Start>(std::move(s))});
    std::vector<std::string> seen;
    // A worker that never ends fails the test here instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        linux_rt::run_main_queue_for(std::chrono::milliseconds(5));
        auto r = h.events.try_recv();
        if (r.status == RecvStatus::Disconnected) break;
        if (r.status == RecvStatus::Got) seen.push_back(describe(*r.value));
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the worker did not end within 60 s; events so far: " << ::testing::PrintToString(seen);
            break;
        }
    }
    EXPECT_EQ(seen, join({{kGrant}, kCountdown,
                          {"Started", "Stream not started: " + std::string(kNoStreamKey), "Notice Saving…", "Saved"}}));
    // The OS keeps 15 bytes of a thread name: the worker's short form.
    EXPECT_EQ(engine->key_thread, "vd-session");
}

}  // namespace
}  // namespace vd_session_test

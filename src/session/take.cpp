// One take: stream settings, picture source, bubble camera, countdown,
// bundle, recording, live commands, and the save.

#include <cstdio>

#include "base/lines.hpp"
#include "linux_rt/linux_rt.hpp"
#include "paths/recording/recording_paths.hpp"
#include "recordings/bundle.hpp"
#include "rss/rss.hpp"
#include "secrets/failure.hpp"
#include "session/end_take.hpp"
#include "session/session.hpp"

namespace virodada::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitPoll = 20ms;
constexpr auto kLivePoll = 100ms;
constexpr auto kCountdownStep = 1s;
constexpr auto kStreamPoll = 1s;
constexpr std::chrono::seconds kBubbleFirstWait{60};
constexpr std::chrono::seconds kBubbleSecondWait{15};
// How long a take waits for the interface to take its panel off the
// screen, and the desktop's time to draw once it has.
constexpr std::chrono::seconds kClearLimit{2};
constexpr std::chrono::milliseconds kClearSettle{150};
// How long the desktop has to draw where the panel was; a desktop that
// says nothing by then is taken as drawn.
constexpr std::chrono::seconds kRedrawLimit{1};
constexpr std::chrono::seconds kPermissionWait{60};
constexpr std::chrono::seconds kFrameWait{15};
constexpr std::string_view kPausedStreamEnd = "the stream ended when the recording paused";

std::string full(const Error& e) { return fmt::format("{:#}", e); }

// A take that ended in a fault and kept its video up to then.
Result<void> cut_short(const std::string& fault, const std::string& kept) {
    return std::unexpected(Error(fault + "; " + kept).with_kind(std::string(record::kCutShortKind)));
}

// A crop sent with the take's own preset replaces the working crop; one of
// another preset would describe a different picture and is ignored.
void apply_crop(frame::Framing& framing, const frame::Framing& sent) {
    if (sent.frame == framing.frame) framing.crop = sent.crop;
}

// What a wait before the take reads of the commands for 20 ms: Quit and an
// interface that is gone end it, Stop cancels it, a crop is kept.
Result<void> read_while_waiting(CmdReceiver& commands, frame::Framing& framing, Clock& clock) {
    auto r = clock.receive(commands, kWaitPoll);
    if (r.status == RecvStatus::Disconnected) return std::unexpected(quit_requested());
    if (r.status != RecvStatus::Got) return {};
    Cmd& c = *r.value;
    if (std::holds_alternative<cmd::Quit>(c)) return std::unexpected(quit_requested());
    if (std::holds_alternative<cmd::Stop>(c)) return std::unexpected(countdown_cancelled());
    if (auto* crop = std::get_if<cmd::SetCrop>(&c)) apply_crop(framing, crop->framing);
    return {};
}

// The shared pattern of the camera waits: check, give up at the deadline,
// otherwise read commands for 20 ms.
template <class Check>
Result<void> wait_until_camera_ready(CmdReceiver& commands, const EvtSender& events, std::chrono::seconds limit,
                                     frame::Framing& framing, Clock& clock, Check check) {
    const Instant deadline = clock.now() + limit;
    bool phase_sent = false;
    for (;;) {
        bool ready = TRY(check());
        if (ready) return {};
        if (clock.now() >= deadline) return fail(std::string(kCameraNotReady));
        if (!phase_sent) {
            events.send(evt::Phase{std::string(kPhaseCamera)});
            phase_sent = true;
        }
        TRY(read_while_waiting(commands, framing, clock));
    }
}

Result<void> wait_for_permission(CmdReceiver& commands, const EvtSender& events, frame::Framing& framing,
                                 Clock& clock, Engine& engine, Device device) {
    const std::string_view denied = device == Device::Camera ? kCameraAccess : kMicAccess;
    switch (engine.permission(device, true)) {
    case Permission::Authorized:
        return {};
    case Permission::Denied:
        return fail(std::string(denied));
    case Permission::Undetermined:
        break;
    }
    return wait_until_camera_ready(commands, events, kPermissionWait, framing, clock, [&]() -> Result<bool> {
        switch (engine.permission(device, false)) {
        case Permission::Authorized:
            return true;
        case Permission::Undetermined:
            return false;
        case Permission::Denied:
            break;
        }
        return fail(std::string(denied));
    });
}

// The picture source of a take: the grant of a display, or an open camera
// that already delivers frames.
Result<std::unique_ptr<Source>> prepare_input(const Start& start, CmdReceiver& commands, const EvtSender& events,
                                              frame::Framing& framing, const Environment& env) {
    Engine& engine = *env.engine;
    if (!start.camera_only) {
        events.send(evt::Phase{std::string(kPhaseGrant)});
        // A desktop's own sharing dialog may wait for the user as long as
        // they like; the take's Stop and Quit still end that wait.
        bool quit = false, stop = false;
        auto cancelled = [&] {
            auto r = env.clock->receive(commands, std::chrono::nanoseconds(0));
            if (r.status == RecvStatus::Disconnected) quit = true;
            if (r.status == RecvStatus::Got) {
                Cmd& c = *r.value;
                if (std::holds_alternative<cmd::Quit>(c)) quit = true;
                if (std::holds_alternative<cmd::Stop>(c)) stop = true;
                if (auto* crop = std::get_if<cmd::SetCrop>(&c)) apply_crop(framing, crop->framing);
            }
            return quit || stop;
        };
        if (auto asked = engine.grant_display_asking(start.display, cancelled)) {
            if (quit) return std::unexpected(quit_requested());
            if (stop) return std::unexpected(countdown_cancelled());
            return std::move(*asked);
        }
        return linux_rt::on_main([&] { return engine.grant_display(start.display); });
    }
    events.send(evt::Phase{std::string(kPhaseCamera)});
    TRY(wait_for_permission(commands, events, framing, *env.clock, engine, Device::Camera));
    if (start.mic) TRY(wait_for_permission(commands, events, framing, *env.clock, engine, Device::Microphone));
    std::unique_ptr<CameraSource> camera =
        TRY(engine.open_camera(start.camera_only->camera_id, start.mic, start.mic_id, start.camera_only->preview));
    TRY(wait_until_camera_ready(commands, events, kFrameWait, framing, *env.clock, [&]() -> Result<bool> {
        if (!camera->open()) return fail(std::string(kCameraStopped));
        auto size = camera->live_size();
        if (!size) return fail(std::string(kCameraLost));
        return size->first > 0 && size->second > 0;
    }));
    return std::unique_ptr<Source>(std::move(camera));
}

// Relays the live stream's status to the interface, skipping repeats.
class StreamRelay {
public:
    static StreamRelay start(bool has_session, bool wanted, const std::optional<std::string>& message,
                             const EvtSender& events, Instant now) {
        if (!has_session && wanted) {
            StreamStatus never;
            never.state = {stream::StreamState::Kind::NotStarted, {}};
            never.error = message.value_or(std::string(kStreamNotStarted));
            events.send(evt::Stream{never});
        }
        StreamRelay relay;
        relay.active_ = has_session;
        relay.next_poll_ = now + kStreamPoll;
        return relay;
    }

    void pump(Recording& recording, const EvtSender& events, Instant now) {
        if (!active_) return;
        std::vector<StreamStatus> statuses = recording.stream_updates();
        if (now >= next_poll_) {
            next_poll_ = now + kStreamPoll;
            if (auto snapshot = recording.stream_snapshot()) statuses.push_back(*snapshot);
        }
        for (auto& s : statuses) {
            if (last_ && *last_ == s) continue;
            last_ = s;
            events.send(evt::Stream{std::move(s)});
        }
    }

private:
    bool active_ = false;
    std::optional<StreamStatus> last_;
    Instant next_poll_{};
};

void switch_remote(Recording& recording, const remote::RemoteTarget& target, const std::optional<std::string>& key,
                   const EvtSender& events, bool log_failure) {
    events.send(evt::Notice{"Connecting to " + target.machine_label + "..."});
    // Starting the other computer's stream waits seconds for its first
    // frame: it runs here, and only the capture's own changes go to the main
    // thread.
    auto switched = recording.switch_remote(target);
    if (switched) {
        events.send(evt::Notice{""});
        if (key) events.send(evt::DisplayChanged{*key});
        return;
    }
    const std::string text = full(switched.error());
    if (log_failure) line(fmt::format("virodada: switch to {} failed: {}", target.machine_label, text));
    events.send(evt::RemoteStatus{remote::RemoteFailure{target.machine_name, target.machine_label, text}});
    events.send(evt::DisplayChanged{recording.current_display()});
}

void set_flag(std::atomic<bool>& flag, bool value) { flag.store(value, std::memory_order_release); }

}  // namespace

Result<void> wait_for_clear_screen(CmdReceiver& commands, const EvtSender& events,
                                   const std::shared_ptr<std::atomic<bool>>& clear, ScreenRedraw* redraw,
                                   frame::Framing& framing, Clock& clock) {
    if (!clear) return {};
    events.send(evt::Countdown{0});
    const Instant deadline = clock.now() + kClearLimit;
    while (!clear->load(std::memory_order_acquire) && clock.now() < deadline) {
        TRY(read_while_waiting(commands, framing, clock));
    }
    if (!redraw) {
        // The desktop draws its next picture, without the panel, within a
        // frame or two of its own once the window is gone.
        clock.sleep(kClearSettle);
        return {};
    }
    // A compositing manager shows its last picture, panel and all, until
    // it draws again: the take begins once it has.
    const Instant drawn_by = clock.now() + kRedrawLimit;
    while (!redraw->drawn()) {
        if (clock.now() >= drawn_by) {
            line("virodada: the desktop did not draw where the panel was within 1 s; the take starts anyway");
            break;
        }
        TRY(read_while_waiting(commands, framing, clock));
    }
    return {};
}

Result<void> wait_for_camera(CmdReceiver& commands, const EvtSender& events,
                             const std::shared_ptr<CameraReady>& ready, std::chrono::seconds limit,
                             frame::Framing& framing, Clock& clock) {
    if (!ready) return {};
    return wait_until_camera_ready(commands, events, limit, framing, clock,
                                   [&] { return ready->check(clock.now()); });
}

Result<void> take(Start start, CmdReceiver& commands, const EvtSender& events, const diag::Diag& diagnostics,
                  Flags& flags, const Environment& env) {
    Engine& engine = *env.engine;
    Clock& clock = *env.clock;

    // Live-stream settings: a stream that cannot be configured only drops
    // the stream, never the take.
    std::optional<stream::StreamConfig> stream_config;
    std::optional<std::string> stream_error;
    std::optional<stream::settings::PausePolicy> pause_policy;
    if (start.stream) {
        pause_policy = start.stream->on_pause;
        auto configured = [&]() -> Result<stream::StreamConfig> {
            auto key = engine.load_stream_key();
            if (!key) {
                // The key store's own words go to the log; the user reads
                // what to do about it.
                line("virodada: stream not started: read the stream key: " + full(key.error()));
                stream_error = std::string(kKeyUnread) + secrets::what_failed(key.error());
                return std::unexpected(std::move(key.error()));
            }
            if (!*key) return fail(std::string(kNoStreamKey));
            return engine.stream_config(*start.stream, std::move(**key));
        }();
        if (configured) {
            stream_config = *configured;
        } else if (!stream_error) {
            stream_error = full(configured.error());
            line("virodada: stream not started: " + *stream_error);
        }
    }

    Audio audio;
    audio.mic_id = start.mic_id;
    audio.bubble = start.bubble;
    audio.effects = start.audio_effects;
    audio.mic = start.mic;
    audio.system_audio = start.camera_only ? false : start.system_audio;
    audio.editable = start.persona;

    frame::Framing framing = start.framing;
    std::unique_ptr<Source> input = TRY(prepare_input(start, commands, events, framing, env));
    // The sound sources flow through the countdown, so the take's first
    // words are in it.
    if (!start.camera_only) linux_rt::on_main([&] { input->open_sound(audio); });
    TRY(wait_for_camera(commands, events, start.camera_ready, kBubbleFirstWait, framing, clock));

    for (uint8_t n : {3, 2, 1}) {
        events.send(evt::Countdown{n});
        // Commands are read as they come, so a Cancel ends the countdown at once.
        const Instant step_end = clock.now() + kCountdownStep;
        for (Instant now = clock.now(); now < step_end; now = clock.now()) {
            auto r = clock.receive(commands, step_end - now);
            // An interface that is gone cannot stop the take any more: nothing
            // is recorded for it, just as when it quits.
            if (r.status == RecvStatus::Disconnected) return std::unexpected(quit_requested());
            if (r.status != RecvStatus::Got) continue;
            Cmd& c = *r.value;
            if (std::holds_alternative<cmd::Stop>(c)) return std::unexpected(countdown_cancelled());
            if (std::holds_alternative<cmd::Quit>(c)) return std::unexpected(quit_requested());
            if (auto* crop = std::get_if<cmd::SetCrop>(&c)) apply_crop(framing, crop->framing);
        }
    }
    TRY(wait_for_camera(commands, events, start.camera_ready, kBubbleSecondWait, framing, clock));
    std::unique_ptr<ScreenRedraw> redraw;
    if (start.screen_clear && start.leaving_window) redraw = engine.watch_redraw(*start.leaving_window);
    TRY(wait_for_clear_screen(commands, events, start.screen_clear, redraw.get(), framing, clock));

    // From here the bundle exists; its guard marks it failed on every way out
    // that does not complete it.
    recordings::Take bundle = TRY(paths::begin_take(start.out_dir));

    auto begin = [&] {
        return engine.start(std::move(input), bundle.video, audio, framing, diagnostics, stream_config);
    };
    std::unique_ptr<Recording> recording =
        TRY(start.camera_only ? begin() : linux_rt::on_main(begin));

    // The flags say what is really captured, which after the engine's
    // fallbacks may be less than what was asked.
    const AudioState captured = recording->audio();
    set_flag(flags.recording, true);
    set_flag(flags.paused, false);
    set_flag(flags.mic, captured.mic);
    set_flag(flags.system_audio, captured.system_audio);
    events.send(evt::Started{diagnostics});
    // A microphone that could not be opened is said; the choice stays the
    // user's, so it is no change of the setting.
    if (audio.mic && !captured.mic) {
        events.send(evt::MicUnavailable{captured.mic_unavailable.value_or(std::string(kMicNotOpened))});
    } else if (captured.mic != audio.mic) {
        events.send(evt::MicChanged{captured.mic});
    }
    if (audio.system_audio && !captured.system_audio) {
        events.send(evt::SystemAudioUnavailable{
            captured.system_audio_unavailable.value_or(std::string(kSystemAudioNotOpened))});
    } else if (captured.system_audio != audio.system_audio) {
        events.send(evt::SystemAudioChanged{captured.system_audio});
    }

    StreamRelay relay =
        StreamRelay::start(recording->has_stream(), start.stream.has_value(), stream_error, events, clock.now());
    if (start.remote) switch_remote(*recording, *start.remote, start.display_key, events, false);

    auto sampler_stop = std::make_shared<std::atomic<bool>>(false);
    rss::Sampler sampler = rss::sampler(sampler_stop);

    // What ended the take when something other than the user did.
    std::optional<std::string> ended_by;
    for (bool live = true; live;) {
        if (auto failure = recording->poll_remote_status()) {
            events.send(evt::RemoteStatus{*failure});
            events.send(evt::DisplayChanged{recording->current_display()});
        }
        if (auto stalled = recording->poll_remote_notice()) {
            if (!stalled->empty()) line("virodada: " + *stalled);
            events.send(evt::Notice{*stalled});
        }
        if (auto sound = recording->poll_sound_notice()) {
            line("virodada: " + *sound);
            events.send(evt::Notice{*sound});
        }
        relay.pump(*recording, events, clock.now());
        if (auto error = recording->poll_error()) {
            set_flag(flags.recording, false);
            set_flag(flags.paused, false);
            sampler_stop->store(true);
            auto kept = recording->stop();
            recording.reset();
            (void)sampler.join();
            // A take that ended in a failure (a lost display, a full disk)
            // keeps the whole file its stop left.
            if (kept) return cut_short(*error, keep_cut_short(bundle, *kept));
            return std::unexpected(stop_failed(bundle, Error(*error)));
        }
        if (auto ended = recording->poll_ended()) {
            line("virodada: " + *ended);
            events.send(evt::Notice{*ended});
            ended_by = std::move(*ended);
            break;
        }

        auto r = clock.receive(commands, kLivePoll);
        if (r.status == RecvStatus::Disconnected) break;
        if (r.status != RecvStatus::Got) continue;
        std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, cmd::Pause>) {
                    if (flags.paused.load()) return;
                    auto done = linux_rt::on_main([&] { return recording->pause(); });
                    if (!done) {
                        events.send(evt::Notice{"Pause failed: " + full(done.error())});
                        return;
                    }
                    set_flag(flags.paused, true);
                    events.send(evt::Paused{});
                    if (recording->has_stream() && pause_policy == stream::settings::PausePolicy::End) {
                        recording->close_stream_input(std::string(kPausedStreamEnd));
                    }
                } else if constexpr (std::is_same_v<C, cmd::Resume>) {
                    if (!flags.paused.load()) return;
                    const AudioState before = recording->audio();
                    auto done = linux_rt::on_main([&] { return recording->resume(); });
                    if (!done) {
                        events.send(evt::Notice{"Resume failed: " + full(done.error())});
                        return;
                    }
                    set_flag(flags.paused, false);
                    events.send(evt::Started{diagnostics});
                    // A source the resume could not open again goes on without it, said as at the start.
                    const AudioState now = recording->audio();
                    set_flag(flags.mic, now.mic);
                    set_flag(flags.system_audio, now.system_audio);
                    if (before.mic && !now.mic)
                        events.send(evt::MicUnavailable{now.mic_unavailable.value_or(std::string(kMicNotOpened))});
                    if (before.system_audio && !now.system_audio) {
                        events.send(evt::SystemAudioUnavailable{
                            now.system_audio_unavailable.value_or(std::string(kSystemAudioNotOpened))});
                    }
                } else if constexpr (std::is_same_v<C, cmd::SwitchDisplay>) {
                    auto done = linux_rt::on_main([&] { return recording->switch_display(c.id); });
                    if (!done) {
                        events.send(evt::Notice{full(done.error())});
                        return;
                    }
                    events.send(evt::DisplayChanged{c.id});
                } else if constexpr (std::is_same_v<C, cmd::SwitchRemote>) {
                    switch_remote(*recording, c.target, c.key, events, true);
                } else if constexpr (std::is_same_v<C, cmd::SetMic>) {
                    auto done = linux_rt::on_main([&] { return recording->set_mic(c.on); });
                    if (!done && c.on) {
                        // Said as the start says a microphone it could not
                        // open; the sound server's own words go to the log.
                        const Error& e = done.error();
                        const bool said = e.kind() == record::kMicUnavailableKind;
                        if (!said) line("virodada: microphone still off: " + full(e));
                        events.send(evt::MicUnavailable{said ? e.root_message() : std::string(kMicNotOpened)});
                        return;
                    }
                    if (!done) {
                        events.send(evt::Notice{full(done.error())});
                        return;
                    }
                    set_flag(flags.mic, c.on);
                    events.send(evt::MicChanged{c.on});
                } else if constexpr (std::is_same_v<C, cmd::SetSystemAudio>) {
                    auto done = linux_rt::on_main([&] { return recording->set_system_audio(c.on); });
                    if (!done) {
                        events.send(evt::Notice{full(done.error())});
                        return;
                    }
                    set_flag(flags.system_audio, c.on);
                    events.send(evt::SystemAudioChanged{c.on});
                } else if constexpr (std::is_same_v<C, cmd::RefreshExclusions>) {
                    auto done = linux_rt::on_main([&] { return recording->refresh_exclusions(); });
                    if (!done) line("virodada: refresh exclusions: " + full(done.error()));
                } else if constexpr (std::is_same_v<C, cmd::SetCrop>) {
                    if (c.framing.frame != framing.frame) return;
                    auto done = linux_rt::on_main([&] { return recording->set_crop(c.framing); });
                    if (!done) events.send(evt::Notice{"Capture area: " + full(done.error())});
                } else if constexpr (std::is_same_v<C, cmd::Stop> || std::is_same_v<C, cmd::Quit>) {
                    live = false;
                }
                // A second Start is dropped.
            },
            *r.value);
    }

    set_flag(flags.recording, false);
    set_flag(flags.paused, false);
    events.send(evt::Notice{std::string(kSaving)});
    auto stats = recording->stop();
    recording.reset();
    sampler_stop->store(true);
    const rss::Usage usage = sampler.join();
    const std::string memory = mib_text(usage.peak_kib);
    if (!stats) return std::unexpected(stop_failed(bundle, std::move(stats.error())));
    if (stats->cut_short) return cut_short(*stats->cut_short, keep_cut_short(bundle, *stats));

    // Why a take ended without the user's Stop is said with the saved take,
    // where the interface keeps it, not only while it is being saved.
    if (ended_by) {
        const std::string_view stop = ended_by->ends_with('.') ? " " : ". ";
        stats->notice = stats->notice ? *ended_by + std::string(stop) + *stats->notice : *ended_by;
    }
    record::fact_encode_file(diagnostics, *stats);
    stats->path = TRY(save_take(bundle, *stats, [&](const fs::path& video) {
        return engine.write_take_sidecar(video, start.avatar, start.avatar_asset_id, start.avatar_provider,
                                         start.calibration_id);
    }));
    diagnostics.set_outcome("saved");
    std::optional<std::string> notice = stats->notice;
    events.send(evt::Saved{std::move(*stats), memory});
    if (notice) events.send(evt::Notice{*notice});
    return {};
}

}  // namespace virodada::session

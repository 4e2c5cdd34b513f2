/*
 * Puts the take's engine interface on top of the portal, the screen recorder, the native camera
 * and the writer. A source is obtained first, as a grant or an open camera, and start then chooses
 * the kind of recording by the source's dynamic type and takes the source over. Screen takes
 * mostly forward to record::Recording, which does its own finishing. Camera takes are put together
 * here from camera, writer and optional live stream, so the order in which these start and stop is
 * kept in start_camera and CameraRecording. Preview images reach their slot from the camera's
 * callback, apart from the recording.
 */
#include "session/recorder/recorder.hpp"

#include <algorithm>
#include <system_error>

#include "base/lines.hpp"
#include "bubble/avatar/sidecar.hpp"
#include "linux_rt/linux_rt.hpp"
#include "session/session.hpp"
#include "native/camera_take/camera_take.hpp"
#include "native/writer/writer.hpp"
#include "portal/portal.hpp"
#include "paths/paths.hpp"
#include "platform/x11/x11.hpp"
#include "record/live.hpp"
#include "record/record.hpp"
#include "secrets/store.hpp"

namespace virodada::session::recorder {

namespace {

class X11Redraw final : public ScreenRedraw {
public:
    explicit X11Redraw(std::unique_ptr<x11::RedrawWatch> w) : watch(std::move(w)) {}
    bool drawn() override { return watch->drawn(); }
    std::unique_ptr<x11::RedrawWatch> watch;
};

// Holds the grant between asking for it and starting the take; start moves it out into the
// recording, after which this object is an empty shell.
class GrantSource final : public Source {
public:
    explicit GrantSource(portal::Grant g) : grant(std::move(g)) {}
    std::string display_id() const override { return grant.display_id; }
    void open_sound(const Audio& audio) override { record::open_sound_ahead(grant, audio); }
    portal::Grant grant;
};

// The statuses a take's stream sent since it was last asked.
std::vector<StreamStatus> relayed_updates(std::optional<Channel<StreamStatus>::Receiver>& statuses) {
    // No receiver means the take has no stream, which reads the same as a stream with nothing new.
    if (!statuses) return {};
    auto drained = statuses->drain();
    return {std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end())};
}

// The recording engine's screen take behind the take's interface; the
// live controls go to the engine's own.
class ScreenRecording final : public Recording {
public:
    explicit ScreenRecording(record::Recording r) : rec_(std::move(r)) {
        // The subscription outlives the recording, so the publisher's exit
        // still arrives after the stop.
        if (auto* session = rec_->stream_session()) statuses_.emplace(session->watch());
    }

    // The controls and most polls use rec_ without testing it, so they are for a take that has not
    // been stopped. The calls that test rec_ first also have an answer after stop.
    Result<Cut> pause() override { return live().pause(); }
    Result<Cut> resume() override { return live().resume(); }
    Result<void> set_mic(bool on) override { return live().set_mic(on); }
    Result<void> set_system_audio(bool on) override { return live().set_system_audio(on); }
    Result<void> set_crop(const frame::Framing& framing) override { return live().set_crop(framing); }
    Result<void> refresh_exclusions() override { return live().refresh_exclusions(); }
    Result<void> switch_display(const std::string& id) override { return live().switch_display(id); }
    Result<void> switch_remote(const remote::RemoteTarget& target) override { return live().switch_remote(target); }
    std::optional<remote::RemoteFailure> poll_remote_status() override { return rec_->poll_remote_status(); }
    std::optional<std::string> poll_remote_notice() override { return rec_->poll_remote_notice(); }
    std::optional<std::string> poll_sound_notice() override { return rec_->poll_sound_notice(); }
    std::string current_display() const override { return rec_->current_display(); }
    std::optional<std::string> poll_error() override { return rec_->poll_error(); }
    std::optional<std::string> poll_ended() override { return rec_->poll_ended(); }
    AudioState audio() const override { return rec_->audio(); }
    bool pictures_started() const override {
        return rec_ && rec_->screen() && rec_->screen()->frames_captured() > 0;
    }

    // Stays true after stop, because the receiver is kept when rec_ is emptied; the last statuses
    // can still be collected.
    bool has_stream() const override { return statuses_.has_value(); }
    std::vector<StreamStatus> stream_updates() override { return relayed_updates(statuses_); }
    std::optional<StreamStatus> stream_snapshot() override {
        if (!rec_ || !rec_->stream_session()) return std::nullopt;
        return rec_->stream_session()->status();
    }
    void close_stream_input(const std::string& reason) override {
        if (rec_ && rec_->stream_session()) rec_->stream_session()->shared()->close_input(reason);
    }

    void mark_end() override {
        if (rec_) rec_->mark_end();
    }

    Result<Stats> stop() override {
        if (!rec_) return fail("the recording was already stopped");
        // Moving out of an optional leaves it engaged, hence the reset. It comes before the
        // engine's stop, so a second call gets the error above even when the first one failed.
        record::Recording r = std::move(*rec_);
        rec_.reset();
        return record::Recording::stop(std::move(r));
    }

private:
    LiveControls& live() { return rec_->controls(); }
    std::optional<record::Recording> rec_;
    std::optional<Channel<StreamStatus>::Receiver> statuses_;
};

constexpr std::string_view kNoDisplay = "Camera-only recording has no display";
constexpr size_t kCameraErrorSize = 512;

// Camera images for the interface: BGRA in, opaque RGBA kept. A slot that
// is busy costs this image, never a delay of the camera.
void publish_preview(void* context, const uint8_t* bgra, int32_t width, int32_t height) {
    // The context is the raw pointer given to vd_camera_take_open; CameraInput holds the shared
    // pointer that keeps it alive while the camera is open.
    auto* frames = static_cast<PreviewFrames*>(context);
    // A negative size would turn into a huge one in the conversions to unsigned below.
    if (width <= 0 || height <= 0) return;
    PreviewFrames::Image image;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    // Widened before multiplying, so the product is not formed in 32 bits: 1280 by 720 gives
    // 3,686,400 bytes. The input is read with the same length, as rows without padding between
    // them.
    image.rgba.resize(size_t(width) * size_t(height) * 4);
    // Swaps the first and third byte and ignores the fourth: 10, 20, 30, 0 becomes 30, 20, 10,
    // 255.
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = bgra[i + 2];
        image.rgba[i + 1] = bgra[i + 1];
        image.rgba[i + 2] = bgra[i];
        image.rgba[i + 3] = 255;
    }
    // The conversion is already done, so the lock is held just for the move of the finished image.
    std::unique_lock lock(frames->mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    frames->latest = std::move(image);
    // Unlocked before asking, so a repaint callback that reads the slot at once does not block on
    // a mutex held by its own thread.
    lock.unlock();
    frames->ask_repaint();
}

// An opened camera take before recording begins.
class CameraInput final : public CameraSource {
public:
    // Takes over the native handle; whoever closes it early must leave null in its place, or the
    // destructor would close it again.
    CameraInput(VDCameraTake* take, std::shared_ptr<PreviewFrames> preview, bool mic)
        : take(take), preview(std::move(preview)), mic_available(mic) {}
    ~CameraInput() override {
        // The destructor's body runs before the members go, so the preview slot still exists while
        // the camera is closing.
        if (take) vd_camera_take_close(take);
    }
    bool open() const override { return take != nullptr; }
    std::optional<std::pair<uint32_t, uint32_t>> live_size() const override {
        int32_t w = 0, h = 0;
        if (!take || !vd_camera_take_size(take, &w, &h)) return std::nullopt;
        // A negative size is cut to 0, since -1 would otherwise read as 4294967295. An open camera
        // may therefore report 0 by 0, which start_camera turns down.
        return std::pair<uint32_t, uint32_t>{uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
    }

    VDCameraTake* take = nullptr;
    std::shared_ptr<PreviewFrames> preview;  // the take's preview context
    bool mic_available = false;
};

class CameraRecording final : public Recording {
public:
    // mic_on_ reads the member input_, as the parameter has been moved from by then. This works
    // because input_ is declared before mic_on_, and members are initialised in the order of their
    // declaration.
    CameraRecording(std::unique_ptr<CameraInput> input, std::shared_ptr<record::writer::Writer> writer,
                    std::optional<record::live::Live> live, diag::Diag diagnostics)
        : input_(std::move(input)),
          writer_(std::move(writer)),
          live_(std::move(live)),
          diagnostics_(std::move(diagnostics)),
          mic_on_(input_->mic_available) {
        // The receiver is stored apart from live_, so statuses can still be read once stop has let
        // the session go.
        if (live_ && live_->session()) statuses_.emplace(live_->session()->watch());
    }
    // For a take dropped without stop. Members are destroyed in reverse order, which would let go
    // of writer_ before input_ closed the camera that feeds it; closing here puts the camera
    // first.
    ~CameraRecording() override {
        if (input_ && input_->take) {
            vd_camera_take_close(std::exchange(input_->take, nullptr));
        }
    }

    Result<Cut> pause() override { return Cut{vd_writer_pause(writer_->handle(), true)}; }
    Result<Cut> resume() override { return Cut{vd_writer_pause(writer_->handle(), false)}; }
    Result<void> set_mic(bool on) override {
        // The microphone is opened together with the camera, so one that was not opened then
        // cannot be switched on during the take. Switching off is accepted either way.
        if (on && !input_->mic_available) return fail("Select a microphone before starting the take");
        vd_writer_mute(writer_->handle(), on, false);
        // Kept for audio() and for the statistics, where mic thus tells the state at the end of
        // the take, not whether sound was ever recorded.
        mic_on_ = on;
        return {};
    }
    Result<void> set_system_audio(bool) override { return fail(std::string(kNoDisplay)); }
    Result<void> set_crop(const frame::Framing&) override { return fail(std::string(kNoDisplay)); }
    // Succeeds where its neighbours fail: without a display there is nothing to refresh, and that
    // is no error.
    Result<void> refresh_exclusions() override { return {}; }
    Result<void> switch_display(const std::string&) override { return fail(std::string(kNoDisplay)); }
    Result<void> switch_remote(const remote::RemoteTarget&) override { return fail(std::string(kNoDisplay)); }
    std::optional<remote::RemoteFailure> poll_remote_status() override { return std::nullopt; }
    std::string current_display() const override { return {}; }
    // The camera is asked before the writer, so when both have failed the camera's loss is what
    // gets reported.
    std::optional<std::string> poll_error() override {
        if (!input_->take) return std::string(kCameraStopped);
        if (!input_->live_size()) return std::string(kCameraLost);
        return writer_->error();
    }
    AudioState audio() const override { return {mic_on_, false}; }

    bool has_stream() const override { return statuses_.has_value(); }
    std::vector<StreamStatus> stream_updates() override { return relayed_updates(statuses_); }
    std::optional<StreamStatus> stream_snapshot() override {
        if (!live_ || !live_->session()) return std::nullopt;
        return live_->session()->status();
    }
    void close_stream_input(const std::string& reason) override {
        if (live_ && live_->session()) live_->session()->shared()->close_input(reason);
    }

    Result<Stats> stop() override {
        Stats stats;
        stats.encoder = record::kEncoderName;
        stats.path = writer_->path();
        stats.mic = mic_on_;
        // The camera is closed first so that it no longer feeds the writer when the file is
        // finished. The exchange leaves null behind, which keeps the destructors from closing it
        // twice and makes poll_error report a stopped camera from here on.
        if (input_->take) stats.frames_in = vd_camera_take_close(std::exchange(input_->take, nullptr));
        // A failure in here is held in the outcome and returned further down, because the stream
        // must still be ended and the file completed first.
        auto outcome = record::finalize::finish_after_capture(std::nullopt, *writer_);
        // The stream ends on a thread of its own; the stop never waits for the network.
        if (live_) {
            (void)live_->finish();
            live_.reset();
        }
        // The take is finished where its file is now.
        auto located = record::finalize::complete_file(*writer_, outcome.writer_finished);
        // Replaces the writer's path set at the top, which may be out of date if the file was
        // moved during the take.
        if (located) stats.path = *located;
        stats.file_id = writer_->file_id();
        // Done ahead of the error returns, so the drops are reported for a take that fails as
        // well.
        stats.drops = record::finalize::report_drops(*writer_, diagnostics_);
        // When both the frames and the file's place are errors, the one about the frames is
        // returned.
        stats.frames_out = TRY(std::move(outcome.frames));
        if (!located) return std::unexpected(record::finalize::wrap_finalize(located.error()));
        stats.width = writer_->width();
        stats.height = writer_->height();
        TRY(record::finalize::check_output(*writer_));
        int64_t us = vd_writer_duration(writer_->handle());
        // Zero or less would give a take without length, and a negative value would become
        // enormous in the unsigned casts below.
        if (us <= 0) return std::unexpected(record::finalize::wrap_finalize("finalized video duration is unavailable"));
        // Whole seconds, then the rest in nanoseconds: 12,345,678 microseconds become 12 s and
        // 345,678,000 ns.
        stats.duration = Duration{uint64_t(us / 1'000'000), uint32_t((us % 1'000'000) * 1000)};
        return stats;
    }

private:
    std::unique_ptr<CameraInput> input_;
    std::shared_ptr<record::writer::Writer> writer_;
    std::optional<record::live::Live> live_;
    std::optional<Channel<StreamStatus>::Receiver> statuses_;
    diag::Diag diagnostics_;
    bool mic_on_ = false;
};

// Owns the camera from the first line on: each early return destroys the input and so closes it.
Result<std::unique_ptr<Recording>> start_camera(std::unique_ptr<CameraInput> input, const fs::path& path,
                                                const Audio& audio, const diag::Diag& diagnostics,
                                                const std::optional<stream::StreamConfig>& stream) {
    if (!input->take) return fail(std::string(kCameraStopped));
    auto size = input->live_size();
    if (!size) return fail(std::string(kCameraLost));
    // The writer is created with the camera's frame size, so there must be one before the file is
    // made.
    if (size->first == 0 || size->second == 0) return fail("Camera has not delivered a frame");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value(), "mkdir " + path.parent_path().string()));
    // Sound needs both the wish for it and a microphone opened with the camera.
    const bool mic = audio.mic && input->mic_available;
    auto writer = TRY(record::writer::Writer::create(path, size->first, size->second, mic, false, audio.effects,
                                                     false));
    // A stream that cannot start is reported and the take goes on without it.
    std::optional<record::live::Live> live =
        record::live::start_live(stream, size->first, size->second, writer->handle());
    // From here the camera feeds the writer, so the writer and the stream attached to it are set
    // up beforehand.
    vd_camera_take_record(input->take, writer->handle());
    diagnostics.fact("capture.camera", nlohmann::json{{"width", size->first}, {"height", size->second}});
    auto recording = std::make_unique<CameraRecording>(std::move(input), std::move(writer), std::move(live),
                                                       diagnostics);
    // The recording takes its microphone state from what was opened, not from what was asked. With
    // a microphone open but audio.mic false, it would report sound that the writer was not set up
    // to record.
    if (!mic) TRY_CTX(recording->set_mic(false), "mute the camera take's microphone");
    return std::unique_ptr<Recording>(std::move(recording));
}

class Recorder final : public Engine {
public:
    Result<std::unique_ptr<Source>> grant_display(const std::optional<std::string>& display) override {
        portal::Grant g = TRY(portal::grant_display(display));
        return std::unique_ptr<Source>(std::make_unique<GrantSource>(std::move(g)));
    }
    std::optional<Result<std::unique_ptr<Source>>> grant_display_asking(
        const std::optional<std::string>& display, const std::function<bool()>& cancelled) override {
        if (portal::capture_path() != portal::CapturePath::Portal) return std::nullopt;
        auto g = portal::grant_shared_display(display, {}, {.cancelled = cancelled});
        // A refusal is an answer too: the optional is filled and holds the error, which differs
        // from the empty one that sends the caller to grant_display.
        if (!g) return std::unexpected(std::move(g).error());
        return std::unique_ptr<Source>(std::make_unique<GrantSource>(std::move(*g)));
    }
    std::unique_ptr<ScreenRedraw> watch_redraw(uint32_t window) override {
        // A Wayland desktop draws its screen itself: XWayland's damage
        // does not tell when.
        if (portal::capture_path() == portal::CapturePath::Portal) return nullptr;
        auto watch = x11::RedrawWatch::open(window);
        if (!watch) {
            linef("virodada: cannot watch the screen being drawn: {:#}", watch.error());
            // Answered like a desktop that cannot tell, so the take goes on without the watch.
            return nullptr;
        }
        return std::make_unique<X11Redraw>(std::move(*watch));
    }
    Permission permission(Device device, bool request) override {
        // Only 1 and 0 have a meaning of their own; any other value counts as a refusal.
        switch (vd_camera_take_permission(device == Device::Microphone, request)) {
        case 1:
            return Permission::Authorized;
        case 0:
            return Permission::Undetermined;
        default:
            return Permission::Denied;
        }
    }
    Result<std::unique_ptr<CameraSource>> open_camera(const std::string& camera_id, bool mic,
                                                      const std::optional<std::string>& mic_id,
                                                      std::shared_ptr<PreviewFrames> preview) override {
        if (camera_id.empty()) return fail("Invalid camera ID");
        // The native call takes C strings, which end at the first NUL: an id with one inside would
        // be cut short and could name another device.
        if (camera_id.find('\0') != std::string::npos) return fail("camera id contains a NUL byte");
        const std::string mic_text = mic_id.value_or("");
        if (mic_text.find('\0') != std::string::npos) return fail("microphone id contains a NUL byte");
        // The callback uses its context without a null test, so a caller without a preview gets a
        // slot that nobody shows.
        if (!preview) preview = std::make_shared<PreviewFrames>();
        std::vector<char> error(kCameraErrorSize, '\0');
        // The camera gets a bare pointer to the slot. Moving the shared pointer into CameraInput
        // below does not move the slot itself, so the address stays good.
        VDCameraTake* take = vd_camera_take_open(camera_id.c_str(), mic, mic_text.c_str(), preview.get(),
                                                 publish_preview, error.data(), error.size());
        if (!take) return fail(record::writer::message({error.data(), error.size()}));
        return std::unique_ptr<CameraSource>(std::make_unique<CameraInput>(take, std::move(preview), mic));
    }
    Result<std::unique_ptr<Recording>> start(std::unique_ptr<Source> input, const fs::path& path, const Audio& audio,
                                             const frame::Framing& framing, const diag::Diag& diagnostics,
                                             const std::optional<stream::StreamConfig>& stream) override {
        if (auto* camera = dynamic_cast<CameraInput*>(input.get())) {
            // The same object gets a new owner of its exact type; without the release, two
            // pointers would delete it.
            input.release();
            return start_camera(std::unique_ptr<CameraInput>(camera), path, audio, diagnostics, stream);
        }
        // The cast also gives null for a null input, so a missing source and one of an unknown
        // type end in the same error.
        auto* screen = dynamic_cast<GrantSource*>(input.get());
        if (!screen) return fail("no picture source for the take");
        record::Recording r = TRY(
            record::Recording::start_with_stream(std::move(screen->grant), path, audio, framing, diagnostics, stream));
        return std::unique_ptr<Recording>(std::make_unique<ScreenRecording>(std::move(r)));
    }
    Result<std::optional<secrets::RedactedText>> load_stream_key() override {
        return secrets::system_secret_store(paths::config_dir())->load();
    }
    Result<stream::StreamConfig> stream_config(const stream::settings::StreamSettings& settings,
                                               secrets::RedactedText key) override {
        return settings.config(std::move(key));
    }
    Result<fs::path> write_take_sidecar(const fs::path& video, bool avatar, const std::optional<std::string>& asset,
                                        const std::optional<std::string>& provider,
                                        const std::optional<std::string>& calibration) override {
        return bubble::avatar::sidecar::write_take_sidecar(video, avatar, asset, provider, calibration);
    }
};

}  // namespace

std::unique_ptr<Engine> make() { return std::make_unique<Recorder>(); }

}  // namespace virodada::session::recorder

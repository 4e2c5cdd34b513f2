#include "session/recorder/recorder.hpp"

#include "bubble/avatar/sidecar.hpp"
#include "portal/portal.hpp"
#include "record/record.hpp"

namespace virodada::session::recorder {

namespace {

class GrantSource final : public Source {
public:
    explicit GrantSource(portal::Grant g) : grant(std::move(g)) {}
    std::string display_id() const override { return grant.display_id; }
    portal::Grant grant;
};

class ScreenRecording final : public Recording {
public:
    explicit ScreenRecording(record::Recording r) : rec_(std::move(r)) {}

    Result<void> pause() override { return rec_->pause(); }
    Result<void> resume() override { return rec_->resume(); }
    Result<void> set_mic(bool on) override { return rec_->set_mic(on); }
    Result<void> set_system_audio(bool on) override { return rec_->set_system_audio(on); }
    Result<void> set_crop(const frame::Framing& framing) override { return rec_->set_crop(framing); }
    Result<void> refresh_exclusions() override { return rec_->refresh_exclusions(); }
    Result<void> switch_display(const std::string& id) override { return rec_->switch_display(id); }
    Result<void> switch_remote(const remote::RemoteTarget& target) override { return rec_->switch_remote(target); }
    std::optional<remote::RemoteFailure> poll_remote_status() override { return rec_->poll_remote_status(); }
    std::string current_display() const override { return rec_->current_display(); }
    std::optional<std::string> poll_error() override { return rec_->poll_error(); }
    AudioState audio() const override {
        const record::AudioState a = rec_->audio();
        return {a.mic, a.system_audio};
    }
    Result<Stats> stop() override {
        if (!rec_) return fail("the recording was already stopped");
        record::Recording r = std::move(*rec_);
        rec_.reset();
        record::Stats s = TRY(record::Recording::stop(std::move(r)));
        return Stats{s.encoder, s.path, {s.duration.secs, s.duration.nanos}, s.frames_in, s.frames_out,
                     s.mic,     s.system_audio, s.notice};
    }

private:
    std::optional<record::Recording> rec_;
};

class Recorder final : public Engine {
public:
    Result<std::unique_ptr<Source>> grant_display(const std::optional<std::string>& display) override {
        portal::Grant g = TRY(portal::grant_display(display));
        return std::unique_ptr<Source>(std::make_unique<GrantSource>(std::move(g)));
    }
    // Nothing on X11 asks the user: a device we can open is allowed.
    Permission permission(Device, bool) override { return Permission::Authorized; }
    Result<std::unique_ptr<CameraSource>> open_camera(const std::string&, bool, const std::optional<std::string>&,
                                                      std::shared_ptr<PreviewFrames>) override {
        return fail(std::string(kCameraOnlyUnavailable));
    }
    Result<std::unique_ptr<Recording>> start(std::unique_ptr<Source> input, const fs::path& path, const Audio& audio,
                                             const frame::Framing& framing, const diag::Diag& diagnostics,
                                             const std::optional<stream::StreamConfig>& stream) override {
        auto* screen = dynamic_cast<GrantSource*>(input.get());
        if (!screen) return fail(std::string(kCameraOnlyUnavailable));
        record::Audio a;
        a.mic_id = audio.mic_id;
        a.bubble = audio.bubble;
        a.effects = audio.effects;
        a.mic = audio.mic;
        a.system_audio = audio.system_audio;
        a.editable = audio.editable;
        record::Recording r = TRY(
            record::Recording::start_with_stream(std::move(screen->grant), path, a, framing, diagnostics, stream));
        return std::unique_ptr<Recording>(std::make_unique<ScreenRecording>(std::move(r)));
    }
    Result<std::optional<std::string>> load_stream_key() override {
        return fail(std::string(kStreamingUnavailable));
    }
    Result<stream::StreamConfig> stream_config(const stream::settings::StreamSettings&, const std::string&) override {
        return fail(std::string(kStreamingUnavailable));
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

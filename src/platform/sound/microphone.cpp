#include "platform/sound/microphone.hpp"

#include <fmt/format.h>

namespace virodada::sound {

namespace {

Result<void> check_default_input(const Server& server) {
    auto inv = server.inventory();
    // A server that cannot be asked is left to fail on the open itself; one
    // that did not answer in time (or a wait given up) would only hold the
    // open up as long again.
    if (!inv && (inv.error().kind() == kNoAnswer || inv.error().kind() == kInterrupted))
        return std::unexpected(std::move(inv).error());
    if (!inv) return {};
    for (const auto& s : inv->sources) {
        if (s.name == inv->default_source && s.is_monitor) {
            return std::unexpected(
                Error(fmt::format("the sound server has no microphone (its default input {} is what an output plays)",
                                  s.name))
                    .with_kind(std::string(kNoMicrophone)));
        }
    }
    return {};
}

template <class T>
Result<T> no_default_is_no_microphone(Result<T> r) {
    if (!r && r.error().kind() == kNoSuchSource)
        return std::unexpected(std::move(r.error()).with_kind(std::string(kNoMicrophone)));
    return r;
}

// The server says a default input is missing only once the stream
// connects, at its start.
class DefaultInput final : public capture::AudioSource {
public:
    explicit DefaultInput(std::unique_ptr<capture::AudioSource> inner) : inner_(std::move(inner)) {}
    Result<void> start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) override {
        return no_default_is_no_microphone(inner_->start(std::move(on_buffer), std::move(on_error)));
    }
    void stop() override { inner_->stop(); }

private:
    std::unique_ptr<capture::AudioSource> inner_;
};

}  // namespace

Result<std::unique_ptr<capture::AudioSource>> open_microphone(const Server& server, CaptureSettings settings,
                                                              capture::ClockRef clock) {
    // A stream the server gives, or later moves, to a monitor is no microphone either.
    settings.refuse_monitor = true;
    if (!settings.source.empty()) return server.open_capture(std::move(settings), std::move(clock));
    TRY(check_default_input(server));
    auto opened = TRY(no_default_is_no_microphone(server.open_capture(std::move(settings), std::move(clock))));
    return std::unique_ptr<capture::AudioSource>(std::make_unique<DefaultInput>(std::move(opened)));
}

}  // namespace virodada::sound

#include "platform/sound/microphone.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

namespace virodada::sound {

namespace {

// The microphones (sources that are no monitor) a server has, by name.
std::vector<std::string> microphones(const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& s : inv.sources)
        if (!s.is_monitor) out.push_back(s.name);
    return out;
}

Error no_default_source(const std::vector<std::string>& mics) {
    return Error(fmt::format("the sound server has no default source to record from (its microphones: {}); set one in "
                             "the desktop's sound settings, or with `pactl set-default-source NAME`",
                             fmt::join(mics, ", ")))
        .with_kind(std::string(kNoDefaultSource));
}

// The server's microphones, once its default input is found to be one (or
// none at all).
Result<std::vector<std::string>> check_default_input(const Server& server) {
    auto inv = server.inventory();
    // A server that cannot be asked is left to fail on the open itself; one
    // that did not answer in time (or a wait given up) would only hold the
    // open up as long again.
    if (!inv && (inv.error().kind() == kNoAnswer || inv.error().kind() == kInterrupted))
        return std::unexpected(std::move(inv).error());
    if (!inv) return std::vector<std::string>{};
    bool named = false;
    for (const auto& s : inv->sources) {
        if (s.name != inv->default_source) continue;
        named = true;
        if (s.is_monitor) {
            return std::unexpected(
                Error(fmt::format("the sound server has no microphone (its default input {} is what an output plays)",
                                  s.name))
                    .with_kind(std::string(kNoMicrophone)));
        }
    }
    // A default that names none of its sources (PipeWire's pulse server
    // names "@DEFAULT_SOURCE@" when its session manager keeps none) is none.
    auto mics = microphones(*inv);
    if (!named && !mics.empty()) return std::unexpected(no_default_source(mics));
    return mics;
}

// What the server answers a stream for its default input that it cannot
// give one: PulseAudio finds no source at all, PipeWire's pulse server
// links it to none. With microphones there, it has no default among them.
template <class T>
Result<T> as_no_default(const std::vector<std::string>& mics, Result<T> r) {
    if (r || (r.error().kind() != kNoSuchSource && r.error().kind() != kUnlinked)) return r;
    if (!mics.empty()) return std::unexpected(no_default_source(mics).add_context(r.error().message()));
    return std::unexpected(std::move(r.error()).with_kind(std::string(kNoMicrophone)));
}

// The server says a default input is missing only once the stream
// connects, at its start.
class DefaultInput final : public capture::AudioSource {
public:
    DefaultInput(std::vector<std::string> mics, std::unique_ptr<capture::AudioSource> inner)
        : mics_(std::move(mics)), inner_(std::move(inner)) {}
    Result<void> start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) override {
        return as_no_default(mics_, inner_->start(std::move(on_buffer), std::move(on_error)));
    }
    void stop() override { inner_->stop(); }

private:
    std::vector<std::string> mics_;
    std::unique_ptr<capture::AudioSource> inner_;
};

// A named source the server linked to nothing is not there.
template <class T>
Result<T> unlinked_is_missing(Result<T> r) {
    if (!r && r.error().kind() == kUnlinked)
        return std::unexpected(std::move(r.error()).with_kind(std::string(kNoSuchSource)));
    return r;
}

class NamedInput final : public capture::AudioSource {
public:
    explicit NamedInput(std::unique_ptr<capture::AudioSource> inner) : inner_(std::move(inner)) {}
    Result<void> start(capture::AudioHandler on_buffer, capture::ErrorHandler on_error) override {
        return unlinked_is_missing(inner_->start(std::move(on_buffer), std::move(on_error)));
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
    if (!settings.source.empty()) {
        auto opened = TRY(server.open_capture(std::move(settings), std::move(clock)));
        return std::unique_ptr<capture::AudioSource>(std::make_unique<NamedInput>(std::move(opened)));
    }
    auto mics = TRY(check_default_input(server));
    auto opened = TRY(as_no_default(mics, server.open_capture(std::move(settings), std::move(clock))));
    return std::unique_ptr<capture::AudioSource>(std::make_unique<DefaultInput>(std::move(mics), std::move(opened)));
}

}  // namespace virodada::sound

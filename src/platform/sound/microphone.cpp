#include "platform/sound/microphone.hpp"

#include <fmt/format.h>

namespace virodada::sound {

namespace {

Result<void> check_default_input(const Server& server) {
    auto inv = server.inventory();
    // A server that cannot be asked is left to fail on the open itself.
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

}  // namespace

Result<std::unique_ptr<capture::AudioSource>> open_microphone(const Server& server, CaptureSettings settings,
                                                              capture::ClockRef clock) {
    const bool default_input = settings.source.empty();
    if (default_input) TRY(check_default_input(server));
    auto opened = server.open_capture(std::move(settings), std::move(clock));
    // No default input at all is no microphone, not a missing choice.
    if (!opened && default_input && opened.error().kind() == kNoSuchSource)
        return std::unexpected(std::move(opened.error()).with_kind(std::string(kNoMicrophone)));
    return opened;
}

}  // namespace virodada::sound

// Which microphone a take and the microphone test open, over a sound server
// played by the test that answers as PulseAudio does (a missing source is
// told when the stream connects, at its start), or as PipeWire's pulse
// server does when its session manager links the stream to nothing: an
// "Input/Output error" at the start.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/sound/microphone.hpp"

namespace {

using namespace virodada;

struct Source final : capture::AudioSource {
    explicit Source(std::optional<std::string> refusal) : refusal(std::move(refusal)) {}
    Result<void> start(capture::AudioHandler, capture::ErrorHandler) override {
        if (refusal) {
            const char* why = *refusal == sound::kUnlinked ? "Input/Output error" : "No such entity";
            return std::unexpected(Error(fmt::format("cannot record: {}", why)).with_kind(*refusal));
        }
        return {};
    }
    void stop() override {}
    std::optional<std::string> refusal;
};

struct Server final : sound::Server {
    sound::Inventory inv;
    bool links_nothing = false;  // PipeWire's pulse server with no target found
    mutable int opened = 0;
    Result<sound::Inventory> inventory() const override { return inv; }
    Result<std::unique_ptr<capture::AudioSource>> open_capture(sound::CaptureSettings s,
                                                               capture::ClockRef) const override {
        ++opened;
        const std::string name = s.source.empty() ? inv.default_source : s.source;
        bool there = false;
        for (const auto& src : inv.sources) there = there || src.name == name;
        std::optional<std::string> refusal;
        if (links_nothing) refusal = std::string(sound::kUnlinked);
        else if (!there) refusal = std::string(sound::kNoSuchSource);
        return std::unique_ptr<capture::AudioSource>(std::make_unique<Source>(refusal));
    }
    Result<std::unique_ptr<sound::Playback>> open_playback() const override { return fail("no playback here"); }
};

TEST(Microphone, TheDefaultInputMustBeAMicrophone) {
    const sound::Source mic{"mic", "Microphone", false};
    const sound::Source monitor{"speakers.monitor", "Monitor of Speakers", true};
    struct Case {
        const char* name;
        std::vector<sound::Source> sources;
        std::string default_source;
        std::string asked;
        std::string kind;  // of the failure; empty: recording
        bool opened;
        bool links_nothing = false;
    } cases[] = {
        {"the default input is a microphone", {mic, monitor}, "mic", "", "", true},
        {"the default input is a monitor", {mic, monitor}, "speakers.monitor", "", std::string(sound::kNoMicrophone),
         false},
        {"no default input at all", {monitor}, "gone", "", std::string(sound::kNoMicrophone), true},
        {"a monitor asked for by name", {mic, monitor}, "mic", "speakers.monitor", "", true},
        {"a missing source asked for by name", {mic, monitor}, "mic", "unplugged",
         std::string(sound::kNoSuchSource), true},
        // PipeWire's pulse server names a default that is no source when its
        // session manager keeps none, or names the best source and its
        // session manager links the stream to nothing.
        {"microphones and a default that names none of them", {mic, monitor}, "@DEFAULT_SOURCE@", "",
         std::string(sound::kNoDefaultSource), false},
        {"microphones and a default the session manager does not link", {mic, monitor}, "mic", "",
         std::string(sound::kNoDefaultSource), true, true},
        {"no microphone and nothing linked", {monitor}, "@DEFAULT_SOURCE@", "", std::string(sound::kNoMicrophone),
         true, true},
        {"a source asked for by name and linked to nothing", {mic, monitor}, "mic", "mic",
         std::string(sound::kNoSuchSource), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.inv.sources = c.sources;
        server.inv.default_source = c.default_source;
        server.links_nothing = c.links_nothing;
        sound::CaptureSettings settings;
        settings.source = c.asked;
        auto opened = sound::open_microphone(server, settings, capture::ClockRef{});
        Result<void> started;
        if (opened) started = (*opened)->start([](const capture::AudioBuffer&) {}, [](const Error&) {});
        else started = std::unexpected(opened.error());
        EXPECT_EQ(server.opened > 0, c.opened);
        if (c.kind.empty()) {
            EXPECT_TRUE(started) << started.error().to_string();
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind(), c.kind) << started.error().to_string();
        }
    }
}

}  // namespace

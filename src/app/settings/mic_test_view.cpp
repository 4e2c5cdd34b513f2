// The microphone test at the foot of the Quality page: which microphone, the
// controls, and the test's progress with its level meters.

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/settings/settings.hpp"
#include "ui/trace.hpp"

namespace virodada::app {

namespace mic_test {

namespace {
namespace native = ::virodada::mic_test;
}

// The label comes from the current device list, while the settings hold just an id. An unset id,
// an empty one and "default" are all read as the system default. A chosen id that is no longer
// listed is reported as disconnected and does not fall through to the default's name, so the user
// can see that the choice still stands.
std::string microphone_label(const config::Config& config, const std::vector<mics::Microphone>& microphones) {
    if (config.mic_id && !config.mic_id->empty() && *config.mic_id != "default") {
        for (const auto& m : microphones)
            if (m.id == *config.mic_id) return m.name;
        return "Selected microphone (disconnected)";
    }
    // When no listed device is marked as default, as with an empty list, the plain label without a
    // device name is used.
    for (const auto& m : microphones)
        if (m.is_default) return fmt::format("System default · {}", m.name);
    return "System default";
}

// Tells whether a test still stands for the current settings: the microphone id and these three
// effects must be equal. Loudness is not compared, so switching it leaves a finished test on
// screen.
bool test_fits(const native::Test& test, const config::Config& config) {
    const auto& want = config.audio_effects;
    const auto& have = test.effects();
    return test.microphone() == config.mic_id && have.noise_reduction == want.noise_reduction &&
           have.voice_isolation == want.voice_isolation && have.auto_level == want.auto_level;
}

// Maps -60 dBFS to an empty bar and 0 dBFS to a full one, clamped outside that range: -15 gives 45
// / 60 = 0.75, and -80 gives 0.
float meter_fill(float level_db) { return std::clamp((level_db + 60.f) / 60.f, 0.f, 1.f); }

// A peak exactly at the threshold still counts as nothing heard. The second member is filled only
// in that case, and callers must check it before showing it.
PeakWords peak_words(float peak_db) {
    if (peak_db > kNothingHeardDb) return {fmt::format("Test ready · Peak {:.0f} dBFS", peak_db), std::nullopt};
    return {fmt::format("Nothing was heard · Peak {:.0f} dBFS", peak_db),
            "Check that the microphone above is the one you speak into and that it is not muted, in the desktop's "
            "sound settings or on the microphone itself."};
}

void meter(std::string_view label, float level_db) {
    const std::string text = fmt::format("{}: {:.0f} dBFS", label, level_db);
    ImGui::ProgressBar(meter_fill(level_db), ImVec2(ImGui::GetContentRegionAvail().x, 0), text.c_str());
    ui::trace::record_item(ui::trace::Kind::Text, text);
}

}  // namespace mic_test

namespace settings {

namespace {

namespace native = ::virodada::mic_test;

// Ready and Failed are not busy, so a new test can be started after either of them.
bool busy(native::State s) {
    return s == native::State::Opening || s == native::State::Listening || s == native::State::Playing;
}

}  // namespace

void show_mic_test(VirodadaApp& app) {
    const auto& c = app.config;
    // Done before anything is drawn, so a result made with another microphone or other effects is
    // not shown, and a test does not outlast the idle phase.
    if (app.mic_test && (app.phase != phase::idle || !mic_test::test_fits(*app.mic_test, c))) app.mic_test.reset();

    ui::add_space(8);
    ui::text(fmt::format("Test microphone · {}", mic_test::microphone_label(c, app.microphones)), ui::look().text.body,
             ui::look().text_color);
    ui::muted("Speak for five seconds, then play back with these audio settings.");
    if (!c.mic) ui::muted("Microphone is off for recordings. Enable it on the Record tab.");

    // Taken once per frame so that the buttons and the text below agree even if the test moves on
    // meanwhile.
    std::optional<native::Snapshot> snap;
    if (app.mic_test) snap = app.mic_test->snapshot();
    const bool running = snap && busy(snap->state);

    ImGui::BeginDisabled(app.phase != phase::idle || running);
    const bool start = ui::action_button("Test microphone").clicked;
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!snap || snap->state != native::State::Ready);
    const bool play = ui::action_button("Play test").clicked;
    ImGui::EndDisabled();
    bool stop = false;
    if (running) {
        ImGui::SameLine();
        stop = ui::action_button("Stop test").clicked;
    }
    // The clicks are acted on after the whole button row is drawn. The old test is reset first
    // because a plain assignment would start the new one while the old one still existed. The
    // return skips the progress text, since `snap` describes the test just dropped.
    if (start) {
        app.microphones = mics::list();
        app.mic_test.reset();
        app.mic_test = native::Test::start(c.mic_id, c.audio_effects);
        return;
    }
    // The pointer needs no check: the button is enabled only with a Ready snapshot, which came
    // from this test.
    if (play) app.mic_test->play();
    if (stop) {
        app.mic_test.reset();
        return;
    }
    if (!snap) return;
    switch (snap->state) {
        case native::State::Opening: ui::muted("Opening selected microphone…"); break;
        case native::State::Listening:
            // Samples are turned into seconds at 48 kHz: 120000 samples show as 2.5.
            ui::text(fmt::format("Listening… {:.1f} / 5 seconds", double(snap->samples) / 48'000.0),
                     ui::look().text.body, ui::look().text_color);
            mic_test::meter("Input", snap->input_db);
            mic_test::meter("With effects", snap->output_db);
            break;
        case native::State::Ready:
        case native::State::Playing: {
            const auto words = mic_test::peak_words(snap->peak_db);
            const std::string line = snap->state == native::State::Ready
                                         ? words.line
                                         : fmt::format("Playing test · Peak {:.0f} dBFS", snap->peak_db);
            ui::text(line, ui::look().text.body, ui::look().text_color);
            // The advice about a silent take stays visible during playback too; only the headline
            // differs between the two states.
            if (words.check) ui::muted_wrapped(*words.check);
            ui::muted("Change an audio setting and test again to compare. Nothing is saved to Recordings.");
            break;
        }
        case native::State::Failed: ui::muted(snap->message); break;
    }
}

}  // namespace settings

}  // namespace virodada::app

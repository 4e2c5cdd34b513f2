// The window application as the end-to-end tests run it: the speech model
// registry of the file VD_TEST_REGISTRY names (the production one when it is
// unset), and the widgets the main panel drew written to the file
// VD_TEST_PANEL_TRACE whenever they change, so a test can find a button and
// click it. The transcriber it runs lies beside it (a link the build makes
// to the transcriber built with the test registry).
//
// The trace file has one line per widget: kind, label, 1 when enabled, the
// centre in the window's own coordinates, and how many of the label's
// characters no face of the atlas has a glyph for (drawn as the replacement
// glyph), and 1 when it is selected (a field: being edited), separated by
// tabs. A last line of kind "glyphs" tells the glyph builds in its label:
// whether one is pending, how many were put in place, the main thread's
// turns while they were built or placed and the longest in milliseconds,
// and how many widgets were drawn, frame after frame, with a character that
// had no glyph ("pending=0 placed=3 turns=41 worst_ms=12.5 boxes=7").
//
// VD_TEST_SETTINGS_TRACE names a file for the settings window's widgets, in
// the same lines, written while that window is open and emptied when it
// closes; VD_TEST_HUD_TRACE one for the recording bar's, the same way.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include <imgui_internal.h>

#include "app/frame/frame.hpp"
#include "chrome/chrome.hpp"
#include "platform/desktop/desktop.hpp"
#include "base/utf8.hpp"
#include "base/fsio/fsio.hpp"
#include "cli/cli.hpp"
#include "session/recorder/recorder.hpp"
#include "transcript/models/test_registry.hpp"
#include "transcript/worker/worker.hpp"
#include "ui/fonts.hpp"
#include "ui/trace.hpp"

namespace {

namespace app = virodada::app;
namespace trace = virodada::ui::trace;

int unglyphed(const std::string& label, const ImFontAtlas& atlas) {
    auto chars = virodada::decode_utf8(label);
    if (!chars) return 0;
    int n = 0;
    for (char32_t ch : *chars) {
        if (ch < 0x80) continue;
        bool drawn = false;
        for (const ImFont* f : atlas.Fonts) drawn = drawn || f->FindGlyphNoFallback(ImWchar(ch)) != nullptr;
        n += drawn ? 0 : 1;
    }
    return n;
}

std::string describe(const std::vector<trace::Entry>& entries, const ImFontAtlas& atlas) {
    std::string out;
    for (const auto& e : entries) {
        const ImVec2 c = e.centre();
        out += fmt::format("{}\t{}\t{}\t{:.0f}\t{:.0f}\t{}\t{}\n", trace::name(e.kind), e.label, e.enabled ? 1 : 0,
                           c.x, c.y, unglyphed(e.label, atlas), e.selected ? 1 : 0);
    }
    return out;
}

// Writes `now` to `file` when it differs from what was written last.
void write_changed(const char* file, std::string now, std::string& written) {
    if (now == written) return;
    if (auto saved = virodada::transcript::fsio::write_atomic(file, now); !saved) {
        std::fprintf(stderr, "app under test: %s\n", fmt::format("{:#}", saved.error()).c_str());
    }
    written = std::move(now);
}

// A window's widgets (the settings window's, the bar's), for as long as it
// is open: each opening is a context of its own, recorded from its second
// frame.
class WindowTrace {
public:
    WindowTrace(std::string_view title, const char* file) : title_(title), file_(file) {}
    void after_frame() {
        if (!file_) return;
        ImGuiContext* ctx = nullptr;
        for (auto* w : virodada::desktop::Host::current()->windows())
            if (w->title() == title_) ctx = w->context();
        if (ctx != ctx_) {
            // A closed window's context is gone with its record's hook;
            // the record itself is left, as the panel's is.
            ctx_ = ctx;
            recording_ = ctx ? new trace::Recording(ctx) : nullptr;
            write_changed(file_, "", written_);
            return;
        }
        if (recording_) write_changed(file_, describe(recording_->entries(), *ctx->IO.Fonts), written_);
    }

private:
    std::string_view title_;
    const char* file_;
    ImGuiContext* ctx_ = nullptr;
    trace::Recording* recording_ = nullptr;
    std::string written_;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    auto loaded = vd_test::models::registry_from_env();
    if (!loaded) {
        std::fprintf(stderr, "app under test: %s\n", fmt::format("{:#}", loaded.error()).c_str());
        return 99;
    }
    const virodada_transcript_models::Registry registry =
        *loaded ? **loaded : virodada_transcript_models::production_registry();
    const char* trace_file = std::getenv("VD_TEST_PANEL_TRACE");

    virodada::cli::Hooks hooks;
    hooks.store.registry = &registry;
    hooks.engine = [] { return virodada::session::recorder::make(); };
    hooks.app = [&] {
        auto steps = app::frame::real_steps(hooks.engine);
        steps.spawn_transcripts = [&](std::shared_ptr<const std::atomic<bool>> recording) {
            return virodada::transcript::worker::spawn_with(virodada::transcript::worker::real_deps(registry),
                                                            std::move(recording));
        };
        // The context goes with the window inside the loop, so the record
        // is never unhooked from it: it is left to the end of the process.
        trace::Recording* recording = nullptr;
        std::string written;
        long boxes = 0;
        WindowTrace settings(virodada::chrome::kSettingsTitle, std::getenv("VD_TEST_SETTINGS_TRACE"));
        WindowTrace bar(virodada::chrome::kRecordingTitle, std::getenv("VD_TEST_HUD_TRACE"));
        return app::frame::run(std::move(steps), [&](app::VirodadaApp&, ImGuiContext& ctx) {
            settings.after_frame();
            bar.after_frame();
            if (!trace_file) return;
            if (!recording) {
                recording = new trace::Recording(&ctx);
                return;
            }
            std::string now = describe(recording->entries(), *ctx.IO.Fonts);
            for (const auto& e : recording->entries()) boxes += unglyphed(e.label, *ctx.IO.Fonts) > 0 ? 1 : 0;
            const auto& turns = app::frame::glyph_turns();
            now += fmt::format("glyphs\tpending={} placed={} turns={} worst_ms={:.1f} boxes={}\t1\t0\t0\t0\t0\n",
                               virodada::ui::glyphs_pending() ? 1 : 0, virodada::ui::glyph_batches_placed(), turns.turns,
                               turns.worst_ms, boxes);
            write_changed(trace_file, std::move(now), written);
        });
    };
    return virodada::cli::main(argc, argv, hooks);
}

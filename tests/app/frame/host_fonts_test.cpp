// The real window loop on a private X server: the host's shared atlas holds
// the DejaVu fonts at every size and weight (not the toolkit's built-in
// bitmap font), and every text the panel draws has a glyph of its own, so
// none shows as "?". The loop is ended the way the desktop ends it, with a
// terminate request, and the fake session worker then goes away.

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/frame/frame.hpp"
#include "base/utf8.hpp"
#include "recordings/bundle.hpp"
#include "testing/app_fakes.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"
#include "testing/window_loop.hpp"
#include "ui/fonts.hpp"
#include "ui/trace.hpp"

namespace {

using namespace virodada;
namespace fs = std::filesystem;

// Outlives the loop: its context goes with the window inside the loop, so
// the record is never unhooked, and stays reachable here to the end.
ui::trace::Recording* g_recording = nullptr;

TEST(HostFonts, TheRealWindowLoopDrawsWithTheLoadedFonts) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    auto s = loop.steps(c, dir.path());

    std::set<std::string> font_names;
    std::set<float> sizes;
    bool built_in = false;
    std::vector<std::string> texts;
    std::vector<std::string> missing;
    ui::trace::Recording*& recording = g_recording;
    int frames = 0;
    auto after_frame = [&](app::VirodadaApp&, ImGuiContext& ctx) {
        ++frames;
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(&ctx);
        struct Restore {
            ImGuiContext* ctx;
            ~Restore() { ImGui::SetCurrentContext(ctx); }
        } restore{previous};
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        if (!recording) {
            for (ImFont* f : atlas.Fonts) {
                if (!f->ConfigData) continue;
                font_names.insert(f->ConfigData->Name);
                sizes.insert(f->FontSize);
                // The built-in font is ProggyClean, embedded in the toolkit.
                built_in = built_in || std::strstr(f->ConfigData->Name, "ProggyClean") != nullptr;
            }
            recording = new ui::trace::Recording(&ctx);
            return;
        }
        if (texts.empty()) {
            ImFont* regular = ui::font(14);
            for (const auto& e : recording->entries()) {
                texts.push_back(e.label);
                auto chars = decode_utf8(e.label);
                if (!chars) continue;
                for (char32_t c : *chars) {
                    if (c >= 0x20 && c <= 0xFFFF && !regular->FindGlyphNoFallback(ImWchar(c))) missing.push_back(e.label);
                }
            }
        }
        if (!texts.empty()) loop.quit();
        loop.turn(frames > 2000);
    };

    auto ran = app::frame::run(std::move(s), after_frame);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();

    EXPECT_FALSE(built_in);
    for (const char* name : {"sans 14", "sans 13.5", "sans 12.5", "sans-bold 16", "sans-bold 17"})
        EXPECT_TRUE(font_names.contains(name)) << name;
    EXPECT_TRUE(sizes.contains(14.0f));
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(missing.empty()) << missing.front();
}

// A recording named in a script DejaVu lacks ("录像" is Chinese) is drawn
// with a font fontconfig names for those characters, merged into the atlas
// as the list shows the name: no glyph of it is left to the fallback "?",
// and only its characters are added, not the font's whole repertoire.
ui::trace::Recording* g_cjk_recording = nullptr;

TEST(HostFonts, ANameInAnotherScriptIsDrawnWithAFontThatHasIt) {
    vd_test::Desktop desk(vd_test::Desktop::Options{.window_manager = false});
    ASSERT_FALSE(desk.failure()) << *desk.failure();
    vd_test::TempDir dir;
    ASSERT_EQ(::setenv("VIRODADA_CONFIG_DIR", dir.path().c_str(), 1), 0);
    const std::string name = "Meeting \u5f55\u50cf \u00e9";
    const fs::path bundle = dir.path() / "library" / name;
    fs::create_directories(bundle);
    ASSERT_TRUE(recordings::initialize_at(bundle, "video.mp4", std::chrono::system_clock::now()));
    vd_test::write_file(bundle / "video.mp4", "not really a video");
    ASSERT_TRUE(recordings::finalized(bundle / "video.mp4", 3, 0));

    vd_test::WindowLoop loop;
    auto c = vd_test::FakeApp::base_config();
    c.out_dir = dir.path() / "library";
    c.last_file = bundle / "video.mp4";
    auto s = loop.steps(c, dir.path());

    // The library's scan runs on a worker of its own: time, not frames,
    // bounds the wait on a busy machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool listed = false, drawn = false;
    int glyphs_before = 0, glyphs_after = 0;
    std::vector<std::string> fallback_names;
    ui::trace::Recording*& recording = g_cjk_recording;
    auto after_frame = [&](app::VirodadaApp& app, ImGuiContext& ctx) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(&ctx);
        struct Restore {
            ImGuiContext* ctx;
            ~Restore() { ImGui::SetCurrentContext(ctx); }
        } restore{previous};
        if (!recording) {
            recording = new ui::trace::Recording(&ctx);
            glyphs_before = ui::font(13)->Glyphs.Size;
            app.setup.tab = 1;  // Recordings
            app.platform().request_repaint_after(std::chrono::milliseconds(0));
            return;
        }
        listed = listed || recording->find(name) != nullptr;
        if (listed && !drawn) {
            ImFont* body = ui::font(13);
            drawn = true;
            for (char32_t ch : {U'\u5f55', U'\u50cf', U'\u00e9'})
                drawn = drawn && body->FindGlyphNoFallback(ImWchar(ch)) != nullptr;
            if (drawn) {
                glyphs_after = body->Glyphs.Size;
                for (const ImFontConfig& cfg : ImGui::GetIO().Fonts->ConfigData)
                    if (cfg.MergeMode) fallback_names.push_back(cfg.Name);
            }
        }
        if (drawn) loop.quit();
        if (std::chrono::steady_clock::now() > give_up) loop.quit();
        loop.turn(std::chrono::steady_clock::now() > give_up + std::chrono::seconds(10));
        app.platform().request_repaint_after(std::chrono::milliseconds(10));
    };

    auto ran = app::frame::run(std::move(s), after_frame);
    ::unsetenv("VIRODADA_CONFIG_DIR");
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(listed) << "the recording was never listed";
    ASSERT_TRUE(drawn) << "its name's characters never got glyphs";
    // The two Chinese characters, not the font's thousands.
    EXPECT_LE(glyphs_after - glyphs_before, 2);
    ASSERT_FALSE(fallback_names.empty());
    for (const auto& n : fallback_names) EXPECT_TRUE(n.starts_with("fallback ")) << n;
}

}  // namespace

// The automatic names card drawn headless, read back through the widget trace.

#include <gtest/gtest.h>

#include "app/view_harness/harness.hpp"
#include "naming/model.hpp"
#include "ui/widgets.hpp"
#include "testing/wait.hpp"

namespace virodada::app {
namespace {

using vd_test::views::Views;


// Frames until the first inspection has ended.
void settle(Views& v, vd_test::HeadlessUi& ui, virodada::ui::trace::Recording& trace, bool& changed) {
    // The first frame starts the inspection.
    ui.frame([&] { changed = v.app->title_setup_panel(); });
    ASSERT_TRUE(vd_test::wait_until([&] {
        ui.frame([&] { changed = v.app->title_setup_panel(); });
        return !v.app->title_setup.installing();
    }));
}

TEST(TitleSetupCard, TranscriptsOffDisablesTheSwitchOnly) {
    vd_test::TempDir settings;
    vd_test::ScopedEnv dir("VIRODADA_CONFIG_DIR", settings.path().string());
    vd_test::ScopedEnv home("HOME", settings.path().string());
    Views v;
    EXPECT_TRUE(VirodadaApp::has_title_setup());
    vd_test::HeadlessUi ui;
    virodada::ui::trace::Recording trace(ui.context());
    v.app->config.transcript = false;
    bool changed = false;
    settle(v, ui, trace, changed);
    ui.frame([&] { changed = v.app->title_setup_panel(); });
    ASSERT_NE(trace.find("Name recordings for me"), nullptr);
    EXPECT_FALSE(trace.find("Name recordings for me")->enabled);
    EXPECT_NE(trace.find("Enable transcripts to use automatic names."), nullptr);
    if (v.app->title_setup.setup->has_own_model()) {
        EXPECT_NE(trace.find("Set up the title model to get started"), nullptr);
        ASSERT_NE(trace.find("Download title model"), nullptr);
        EXPECT_TRUE(trace.find("Download title model")->enabled) << "model setup still works";
    } else {
        EXPECT_NE(trace.find(naming::model::kUnpinnedModel), nullptr) << "what to do still shows";
    }
    EXPECT_FALSE(changed);

    v.app->config.naming.ollama = true;
    ui.frame([&] { changed = v.app->title_setup_panel(); });
    EXPECT_NE(trace.find("LFM3 \u00b7 using your local Ollama"), nullptr);
    EXPECT_EQ(trace.find("Download title model"), nullptr) << "the controls sit in a closed section";
}

// A build without a pinned model says so in words a user can act on, and
// offers nothing it cannot do (no download, no import to verify): no click
// brings in a refusal that moves what is below. The words wrap inside the
// settings card, however narrow.
TEST(TitleSetupCard, AnUnpinnedBuildSaysWhatToDoInsideTheCard) {
    if (naming::model::Pinned::model().check()) GTEST_SKIP() << "this build pins a title model";
    constexpr float kWidth = 360;
    constexpr float kCardMargin = 18;  // the settings card's inner margin
    vd_test::TempDir settings;
    vd_test::ScopedEnv dir("VIRODADA_CONFIG_DIR", settings.path().string());
    vd_test::ScopedEnv home("HOME", settings.path().string());
    Views v;
    vd_test::HeadlessUi ui;
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().DisplaySize = ImVec2(kWidth, 1400);
    virodada::ui::trace::Recording trace(ui.context());
    bool changed = false;
    auto draw = [&] { virodada::ui::settings::card([&] { changed = v.app->title_setup_panel(); }); };
    ui.frame(draw);
    ASSERT_TRUE(vd_test::wait_until([&] {
        ui.frame(draw);
        return !v.app->title_setup.installing();
    }));
    ui.frame(draw);
    ASSERT_NE(trace.find(naming::model::kUnpinnedModel), nullptr) << "what to do is not said";
    ASSERT_NE(trace.find("Model details and license"), nullptr);
    const float first = trace.find("Model details and license")->min.y;
    for (const char* offer : {"Download title model", "Repair title model", "1.10 GB download \u00b7 works offline after setup",
                              "Choose existing GGUF\u2026", "Set up the title model to get started"})
        EXPECT_EQ(trace.find(offer), nullptr) << "offered: " << offer;
    int said = 0;
    for (const auto& e : trace.of(virodada::ui::trace::Kind::Text)) {
        said += e.label == naming::model::kUnpinnedModel;
        EXPECT_EQ(e.label.find("VIRODADA_"), std::string::npos) << "build talk: " << e.label;
        EXPECT_LE(e.max.x, kWidth - kCardMargin + 0.5f) << "past the card's edge: " << e.label;
    }
    EXPECT_EQ(said, 1) << "said once";
    // A frame later, with nothing to click that would bring in more words.
    ui.frame(draw);
    ASSERT_NE(trace.find("Model details and license"), nullptr);
    EXPECT_EQ(trace.find("Model details and license")->min.y, first) << "what is below moved";
}

}  // namespace
}  // namespace virodada::app

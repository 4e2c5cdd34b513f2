#pragma once
// The Record tab's pieces, drawn by the main panel into the current window.

#include <string>

#include <imgui.h>

namespace virodada::app {
class VirodadaApp;
}

namespace virodada::app::setup {

// The shutter.
void record_action(VirodadaApp& app);
// Beside the shutter drawn at `top_left` (of `size`), on its line: the
// caption while a take is under way and "Cancel" while one is prepared.
void beside_shutter(VirodadaApp& app, ImVec2 top_left, ImVec2 size);
// "Cancel" while a take is being prepared.
void preparation_row(VirodadaApp& app);
// The tab's body: the capture and audio cards.
void record_controls(VirodadaApp& app);
// Drawn below the body, never scrolled away and moving none of its
// controls: the status and detail lines, the settings notice, the machine
// notice and the recording-saved row.
void notices(VirodadaApp& app);

// A drop-down whose closed text is `preview`, traced as a choice.
bool begin_choice(const char* id, const std::string& preview);
// One entry of an open drop-down or a selectable label; true when chosen.
bool choice(const std::string& label, bool selected);

}  // namespace virodada::app::setup

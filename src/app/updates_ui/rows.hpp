#pragma once
// The update block of the App page, apart from the manager it shows, so
// every state's rows can be drawn and acted on by themselves.

#include "app/app.hpp"
#include "updates/updates.hpp"

namespace virodada::app::updates_ui {

enum class Action { None, Check, Download, ShowDownload, ReleaseNotes };

// Draws the heading, the lines, the link, the progress and the one button
// of a page; returns what was clicked.
Action draw(const updates::State& state);
// Carries out a click on the rows of `state`: a check or a download through
// the manager; the verified archive's folder and the release notes through
// the desktop's opener.
void act(Action action, const updates::State& state, services::Updates& manager, Platform& platform);

}  // namespace virodada::app::updates_ui

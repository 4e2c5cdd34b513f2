#pragma once
// The drawing of one library row, shared by the list and its bench.

#include "app/library/state.hpp"
#include "ui/widgets.hpp"

namespace virodada::app::library::presentation {

// One list row 54 points high over the width left: name and detail line,
// selection and hover fill, "Copy path" on a secondary click and the two
// lines as hover text. Reports a primary click.
ui::Response row(const Entry& entry, bool selected);

}  // namespace virodada::app::library::presentation

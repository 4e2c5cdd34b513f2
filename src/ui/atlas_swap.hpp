#pragma once
// A finished build of a font atlas put in the place of the atlas the views
// draw with. The atlas keeps its faces, whose addresses the views hold:
// their glyphs, the texture and the configuration change hands field by
// field, as Dear ImGui 1.86 lays them out (atlas_swap.cpp stops the build
// on any other version or layout).

#include <optional>
#include <utility>
#include <vector>

#include <imgui.h>

namespace virodada::ui {

// Rows [first, end) of an atlas's texture.
using RowSpan = std::pair<int, int>;

// Puts what `next` built into `atlas` and the atlas's old output into
// `next`, which is then let go. Nothing changes, and false, unless `next`
// was built from the atlas's own faces (the same data at the same sizes, in
// their order) followed by merged entries only.
bool put_in_place(ImFontAtlas& atlas, ImFontAtlas& next);

// The rows where the alpha pixels of two builds differ, spans a few rows
// apart joined; none when either has no alpha pixels, colours, or the two
// differ in size (then the whole texture is new).
std::optional<std::vector<RowSpan>> changed_rows(const ImFontAtlas& now, const ImFontAtlas& before);

}  // namespace virodada::ui

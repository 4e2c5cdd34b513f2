#pragma once
// The proportional font at every size the views draw text in, regular and
// bold, and the monospace one for changing figures, from Debian's DejaVu
// fonts, with glyphs of other fonts merged in for the characters DejaVu
// lacks as texts need them; the windows share one atlas.

#include <filesystem>
#include <string_view>

#include <imgui.h>

namespace virodada::ui {

inline constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu";

// The characters the atlas holds, as the toolkit's zero-terminated list of
// inclusive ranges: every character the program's own texts use.
const ImWchar* glyph_ranges();
bool in_glyph_ranges(char32_t c);

// Adds the fonts to an atlas before it is built, rasterised at the sizes
// times `scale` (the display's content scale), so text keeps its size in
// points on a dense screen. When a font file is missing, the toolkit's
// built-in font stands in at the same sizes and one warning goes to
// standard error. The first font added (the body size) is the atlas's
// default.
void load_fonts(ImFontAtlas& atlas, const std::filesystem::path& folder = kFontFolder, float scale = 1.0f);

// Every text the kit draws passes here: a character the atlas has no
// glyph for is kept for the next load_noted_glyphs. Cheap for text the
// atlas already holds.
void note_text(std::string_view utf8);
// Merges the glyphs of the characters noted since the last call into every
// face of the atlas, from the fonts fontconfig ranks first for each (only
// those characters are rasterised, from the font file mapped in place), and
// builds the atlas again. Between frames only; true when the atlas changed,
// so its texture must be uploaded again. A character no installed font has
// is asked about once.
bool load_noted_glyphs(ImFontAtlas& atlas);

// The loaded font nearest to `size` points in the current context's atlas,
// bold when `strong`; the context's default font when none were loaded.
ImFont* font(float size, bool strong = false);
// The same in the monospace face, whose figures are all one width.
ImFont* mono_font(float size);

}  // namespace virodada::ui

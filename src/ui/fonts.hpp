#pragma once
// The proportional font at every size the views draw text in, regular and
// bold, and the monospace one for changing figures, from Debian's DejaVu
// fonts, with glyphs of other fonts merged in for the characters DejaVu
// lacks as texts need them; the windows share one atlas.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// Every text the kit draws passes here: a character the current face has
// no glyph for is kept for the next load_noted_glyphs. Cheap for text the
// face already holds.
void note_text(std::string_view utf8);
// The same for a text `face` will draw, noted ahead of its drawing (a list's
// names when the list is read), so it is drawn whole the first time.
void note_text(std::string_view utf8, ImFont* face);

// Which rows of the atlas's texture a swap changed, [first, end) each; the
// whole texture when its size changed.
struct TextureChange {
    bool whole = false;
    std::vector<std::pair<int, int>> rows;
};

// Merges the glyphs of the characters noted since the last call into the
// faces that drew them, from the fonts fontconfig ranks first for each: only
// those characters, at those sizes, read in place from the font file mapped
// once. Each batch adds one entry per face and fallback font after those
// of the batches before, so a build lays the earlier glyphs where they were
// and only the new ones' rows of the texture change. The atlas is built
// again on a worker thread while the frames go on, and a later call puts
// the finished build in place: between frames only; it then says what
// changed, so the texture is uploaded again there. A character no installed
// font has is asked about again once the installed fonts change (or every
// half minute while it is still drawn, the font configuration loaded
// afresh); until then it shows as the replacement glyph.
std::optional<TextureChange> load_noted_glyphs(ImFontAtlas& atlas);
// Whether a build started by load_noted_glyphs is yet to be put in place.
bool glyphs_pending();
// How many builds have been put in place since the program started.
int glyph_batches_placed();
// Called from the worker when its build is done (the desktop's wake-up), so
// the main loop puts it in place without waiting for an event.
void set_glyphs_wake(void (*wake)());
// Waits for a build in flight and lets it go, and forgets the wake-up:
// before the atlas or the desktop goes.
void drop_glyph_build();
// Forgets what was noted and merged for an atlas, and lets a build of it
// go: before the atlas goes.
void forget_glyphs(const ImFontAtlas& atlas);

// The loaded font nearest to `size` points in the current context's atlas,
// bold when `strong`; the context's default font when none were loaded.
ImFont* font(float size, bool strong = false);
// The same in the monospace face, whose figures are all one width.
ImFont* mono_font(float size);

// The countdown's digits, in points, and the face that holds them (the
// digits alone) rasterised at that size; drawn at its own FontSize they are
// as sharp as the other text.
inline constexpr float kCountdownSize = 112;
ImFont* countdown_font();

}  // namespace virodada::ui

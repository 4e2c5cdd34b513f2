#include "ui/atlas_swap.hpp"

#include <cstring>

namespace virodada::ui {

// Every output field of ImFont and of ImFontAtlas is swapped below by name:
// a version of the toolkit with other fields would lose one silently.
static_assert(IMGUI_VERSION_NUM == 18600, "the atlas swap is written for Dear ImGui 1.86's ImFont and ImFontAtlas");
static_assert(sizeof(ImWchar) == 4, "the atlas swap is written for 32-bit characters");
static_assert(sizeof(ImFont) == 152 && sizeof(ImFontAtlas) == 1168 && sizeof(ImFontConfig) == 136,
              "ImFont, ImFontAtlas or ImFontConfig has changed its fields: check swap_output and put_in_place");

namespace {

int face_index(const ImFontAtlas& atlas, const ImFont* font) {
    for (int i = 0; i < atlas.Fonts.Size; ++i)
        if (atlas.Fonts[i] == font) return i;
    return -1;
}

// The glyph output; FontSize, Scale, ContainerAtlas and the configuration
// links stay with the face.
void swap_output(ImFont& a, ImFont& b) {
    a.IndexAdvanceX.swap(b.IndexAdvanceX);
    a.IndexLookup.swap(b.IndexLookup);
    a.Glyphs.swap(b.Glyphs);
    std::swap(a.FallbackAdvanceX, b.FallbackAdvanceX);
    std::swap(a.FallbackGlyph, b.FallbackGlyph);
    std::swap(a.FallbackChar, b.FallbackChar);
    std::swap(a.EllipsisChar, b.EllipsisChar);
    std::swap(a.DotChar, b.DotChar);
    std::swap(a.DirtyLookupTables, b.DirtyLookupTables);
    std::swap(a.Ascent, b.Ascent);
    std::swap(a.Descent, b.Descent);
    std::swap(a.MetricsTotalSurface, b.MetricsTotalSurface);
    std::swap(a.Used4kPagesMap, b.Used4kPagesMap);
}

// Each configuration names the face it was built into by that atlas's own
// addresses, and each face its first configuration.
void relink(ImFontAtlas& to, const ImFontAtlas& from) {
    for (ImFontConfig& c : to.ConfigData) c.DstFont = to.Fonts[face_index(from, c.DstFont)];
    for (ImFont* font : to.Fonts) {
        font->ConfigData = nullptr;
        font->ConfigDataCount = 0;
        for (const ImFontConfig& c : to.ConfigData) {
            if (c.DstFont != font) continue;
            if (!font->ConfigData) font->ConfigData = &c;
            ++font->ConfigDataCount;
        }
    }
}

}  // namespace

bool put_in_place(ImFontAtlas& atlas, ImFontAtlas& next) {
    std::vector<ImFontConfig*> faces;
    for (ImFontConfig& c : atlas.ConfigData)
        if (!c.MergeMode) faces.push_back(&c);
    if (atlas.Fonts.Size != next.Fonts.Size || int(faces.size()) != next.Fonts.Size || !next.IsBuilt() ||
        next.ConfigData.Size < next.Fonts.Size)
        return false;
    for (int i = 0; i < next.Fonts.Size; ++i) {
        const ImFontConfig& n = next.ConfigData[i];
        if (n.MergeMode || n.FontData != faces[size_t(i)]->FontData || n.SizePixels != faces[size_t(i)]->SizePixels ||
            faces[size_t(i)]->DstFont != atlas.Fonts[i] || n.DstFont != next.Fonts[i])
            return false;
    }
    for (int i = next.Fonts.Size; i < next.ConfigData.Size; ++i)
        if (!next.ConfigData[i].MergeMode || face_index(next, next.ConfigData[i].DstFont) < 0) return false;
    for (int i = 0; i < atlas.Fonts.Size; ++i) swap_output(*atlas.Fonts[i], *next.Fonts[i]);
    // What each face's data the atlas owned (the built-in font) stays its own.
    for (int i = 0; i < atlas.Fonts.Size; ++i)
        std::swap(faces[size_t(i)]->FontDataOwnedByAtlas, next.ConfigData[i].FontDataOwnedByAtlas);
    atlas.ConfigData.swap(next.ConfigData);
    relink(atlas, next);
    relink(next, atlas);
    std::swap(atlas.TexReady, next.TexReady);
    std::swap(atlas.TexPixelsUseColors, next.TexPixelsUseColors);
    std::swap(atlas.TexPixelsAlpha8, next.TexPixelsAlpha8);
    std::swap(atlas.TexPixelsRGBA32, next.TexPixelsRGBA32);
    std::swap(atlas.TexWidth, next.TexWidth);
    std::swap(atlas.TexHeight, next.TexHeight);
    std::swap(atlas.TexUvScale, next.TexUvScale);
    std::swap(atlas.TexUvWhitePixel, next.TexUvWhitePixel);
    std::swap(atlas.TexUvLines, next.TexUvLines);
    std::swap(atlas.PackIdMouseCursors, next.PackIdMouseCursors);
    std::swap(atlas.PackIdLines, next.PackIdLines);
    atlas.CustomRects.swap(next.CustomRects);
    return true;
}

std::optional<std::vector<RowSpan>> changed_rows(const ImFontAtlas& now, const ImFontAtlas& before) {
    // Rows this close are sent as one: a call per row costs more than the
    // bytes between.
    constexpr int kJoin = 16;
    if (!now.TexPixelsAlpha8 || !before.TexPixelsAlpha8 || now.TexPixelsUseColors || before.TexPixelsUseColors ||
        now.TexWidth != before.TexWidth || now.TexHeight != before.TexHeight)
        return std::nullopt;
    const size_t width = size_t(now.TexWidth);
    std::vector<RowSpan> out;
    for (int y = 0; y < now.TexHeight; ++y) {
        const size_t at = size_t(y) * width;
        if (std::memcmp(now.TexPixelsAlpha8 + at, before.TexPixelsAlpha8 + at, width) == 0) continue;
        if (!out.empty() && y - out.back().second <= kJoin)
            out.back().second = y + 1;
        else
            out.emplace_back(y, y + 1);
    }
    return out;
}

}  // namespace virodada::ui

#include "ui/fonts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "base/lines.hpp"
#include "base/sys/mapped_file.hpp"
#include "base/utf8.hpp"
#include "platform/fontconfig/fontconfig.hpp"

namespace virodada::ui {

namespace {

// Body first: the atlas's first font is the default of every context.
constexpr std::array<float, 10> kSizes = {14, 11.5, 12, 12.5, 13, 13.5, 15, 16, 17, 18};
constexpr const char* kRegularFile = "DejaVuSans.ttf";
constexpr const char* kBoldFile = "DejaVuSans-Bold.ttf";
constexpr const char* kRegularName = "sans";
constexpr const char* kBoldName = "sans-bold";
// The monospace face, at the sizes of figures that change while they are
// shown (the HUD's elapsed time).
constexpr std::array<float, 1> kMonoSizes = {18};
constexpr const char* kMonoFile = "DejaVuSansMono.ttf";
constexpr const char* kMonoName = "mono";

// Latin-1 and Latin Extended-A (names in recordings and machines), the
// dashes, bullet and ellipsis, the arrows, the minus sign, the check and
// cross marks the labels use, and the replacement character shown for
// undecodable path bytes.
constexpr ImWchar kRanges[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x21FF,
                               0x2212, 0x2212, 0x2713, 0x2718, 0xFFFD, 0xFFFD, 0};

// The name carries the size in points, which stays the lookup key when the
// atlas is rasterised for a dense screen.
std::string font_name(const char* weight, float size) { return fmt::format("{} {}", weight, size); }

std::optional<float> nominal_size(const char* name, const char* weight) {
    const size_t weight_len = std::strlen(weight);
    if (std::strncmp(name, weight, weight_len) != 0 || name[weight_len] != ' ') return std::nullopt;
    char* end = nullptr;
    const float size = std::strtof(name + weight_len + 1, &end);
    if (end == name + weight_len + 1) return std::nullopt;
    return size;
}

void add_face(ImFontAtlas& atlas, const std::filesystem::path& file, const char* weight, float scale, bool& warned,
              std::span<const float> sizes = kSizes) {
    std::error_code ec;
    bool present = std::filesystem::is_regular_file(file, ec);
    if (!present && !warned) {
        linef("virodada: font {} not found; using the built-in font", file.string());
        warned = true;
    }
    for (float size : sizes) {
        ImFontConfig config;
        config.SizePixels = size * scale;
        std::string name = font_name(weight, size);
        std::snprintf(config.Name, sizeof config.Name, "%s", name.c_str());
        if (present)
            atlas.AddFontFromFileTTF(file.c_str(), size * scale, &config, kRanges);
        else
            atlas.AddFontDefault(&config);
    }
}

}  // namespace

const ImWchar* glyph_ranges() { return kRanges; }

bool in_glyph_ranges(char32_t c) {
    for (const ImWchar* r = kRanges; r[0]; r += 2) {
        if (c >= r[0] && c <= r[1]) return true;
    }
    return false;
}

void load_fonts(ImFontAtlas& atlas, const std::filesystem::path& folder, float scale) {
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    bool warned = false;
    add_face(atlas, folder / kRegularFile, kRegularName, scale, warned);
    add_face(atlas, folder / kBoldFile, kBoldName, scale, warned);
    add_face(atlas, folder / kMonoFile, kMonoName, scale, warned, kMonoSizes);
}

namespace {

ImFont* nearest(const char* weight, float size) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* best = nullptr;
    float best_size = 0;
    for (ImFont* f : atlas->Fonts) {
        if (!f->ConfigData) continue;
        auto nominal = nominal_size(f->ConfigData->Name, weight);
        if (!nominal) continue;
        if (!best || std::fabs(*nominal - size) < std::fabs(best_size - size)) {
            best = f;
            best_size = *nominal;
        }
    }
    return best ? best : ImGui::GetFont();
}

}  // namespace

namespace {

// Main thread only, like the toolkit. The files and the glyph lists stay
// for the life of the program: every later build of the atlas reads them.
struct Fallbacks {
    std::set<char32_t> noted;   // to look up before the next frame
    std::set<char32_t> asked;   // looked up already, found or not
    std::map<std::pair<std::string, int>, sys::MappedFile> files;
    std::deque<std::vector<ImWchar>> ranges;
};

Fallbacks& fallbacks() {
    static Fallbacks f;
    return f;
}

// The toolkit's glyphs are 16-bit.
constexpr char32_t kLastGlyph = 0xFFFF;

bool drawable(char32_t c) { return c >= 0x20 && c <= kLastGlyph && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

}  // namespace

void note_text(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) return;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx) return;
    ImFont* shown = ImGui::GetFont();
    if (!shown) return;
    auto chars = decode_utf8(utf8);
    if (!chars) return;  // undecodable bytes are shown as the replacement character
    Fallbacks& f = fallbacks();
    for (char32_t c : *chars) {
        if (c < 0x80 || !drawable(c) || f.asked.contains(c)) continue;
        if (!shown->FindGlyphNoFallback(ImWchar(c))) f.noted.insert(c);
    }
}

bool load_noted_glyphs(ImFontAtlas& atlas) {
    Fallbacks& f = fallbacks();
    if (f.noted.empty() || atlas.Locked) return false;
    const std::vector<char32_t> wanted(f.noted.begin(), f.noted.end());
    f.asked.insert(wanted.begin(), wanted.end());
    f.noted.clear();

    // The faces of the atlas as loaded, before any merge is added.
    std::vector<std::pair<ImFont*, float>> faces;
    for (const ImFontConfig& c : atlas.ConfigData) {
        if (!c.MergeMode && c.DstFont) faces.emplace_back(c.DstFont, c.SizePixels);
    }
    bool added = false;
    for (const auto& face : platform::fontconfig::faces_for(wanted)) {
        const auto key = std::make_pair(face.file.string(), face.index);
        auto file = f.files.find(key);
        if (file == f.files.end()) {
            auto mapped = sys::MappedFile::open(face.file);
            if (!mapped) {
                linef("virodada: fallback font unavailable: {:#}", mapped.error());
                continue;
            }
            file = f.files.emplace(key, std::move(*mapped)).first;
        }
        // Only these characters, so a large font adds a few glyphs, not its
        // whole repertoire.
        std::vector<ImWchar>& ranges = f.ranges.emplace_back();
        for (char32_t c : face.characters) {
            ranges.push_back(ImWchar(c));
            ranges.push_back(ImWchar(c));
        }
        ranges.push_back(0);
        const auto bytes = file->second.bytes();
        for (const auto& [dst, pixels] : faces) {
            ImFontConfig config;
            config.MergeMode = true;
            config.DstFont = dst;
            config.FontData = const_cast<std::byte*>(bytes.data());
            config.FontDataSize = int(bytes.size());
            config.FontDataOwnedByAtlas = false;
            config.FontNo = face.index;
            config.SizePixels = pixels;
            config.GlyphRanges = ranges.data();
            std::snprintf(config.Name, sizeof config.Name, "fallback %s", face.file.filename().c_str());
            atlas.AddFont(&config);
        }
        added = true;
    }
    if (!added) return false;
    // Built at once: until then the faces' configuration pointers may name
    // the list as it was before the merges were added.
    atlas.ClearTexData();
    atlas.Build();
    return true;
}

ImFont* font(float size, bool strong) { return nearest(strong ? kBoldName : kRegularName, size); }

ImFont* mono_font(float size) { return nearest(kMonoName, size); }

}  // namespace virodada::ui

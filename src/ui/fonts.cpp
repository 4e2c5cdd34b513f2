#include "ui/fonts.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "base/lines.hpp"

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

ImFont* font(float size, bool strong) { return nearest(strong ? kBoldName : kRegularName, size); }

ImFont* mono_font(float size) { return nearest(kMonoName, size); }

}  // namespace virodada::ui

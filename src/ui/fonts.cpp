#include "ui/fonts.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

namespace virodada::ui {

namespace {

// Body first: the atlas's first font is the default of every context.
constexpr std::array<float, 10> kSizes = {14, 11.5, 12, 12.5, 13, 13.5, 15, 16, 17, 18};
constexpr const char* kRegularFile = "DejaVuSans.ttf";
constexpr const char* kBoldFile = "DejaVuSans-Bold.ttf";
constexpr const char* kRegularName = "sans";
constexpr const char* kBoldName = "sans-bold";

// Latin-1, the dashes, ellipsis and arrows the labels use, and the
// replacement character shown for undecodable path bytes.
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x2193, 0xFFFD, 0xFFFD, 0};

std::string font_name(const char* weight, float size) { return fmt::format("{} {}", weight, size); }

void add_face(ImFontAtlas& atlas, const std::filesystem::path& file, const char* weight, bool& warned) {
    std::error_code ec;
    bool present = std::filesystem::is_regular_file(file, ec);
    if (!present && !warned) {
        fmt::print(stderr, "virodada: font {} not found; using the built-in font\n", file.string());
        warned = true;
    }
    for (float size : kSizes) {
        ImFontConfig config;
        config.SizePixels = size;
        std::string name = font_name(weight, size);
        std::snprintf(config.Name, sizeof config.Name, "%s", name.c_str());
        if (present)
            atlas.AddFontFromFileTTF(file.c_str(), size, &config, kRanges);
        else
            atlas.AddFontDefault(&config);
    }
}

}  // namespace

void load_fonts(ImFontAtlas& atlas, const std::filesystem::path& folder) {
    bool warned = false;
    add_face(atlas, folder / kRegularFile, kRegularName, warned);
    add_face(atlas, folder / kBoldFile, kBoldName, warned);
}

ImFont* font(float size, bool strong) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const char* weight = strong ? kBoldName : kRegularName;
    size_t weight_len = std::strlen(weight);
    ImFont* best = nullptr;
    for (ImFont* f : atlas->Fonts) {
        if (!f->ConfigData) continue;
        const char* name = f->ConfigData->Name;
        if (std::strncmp(name, weight, weight_len) != 0 || name[weight_len] != ' ') continue;
        if (!best || std::fabs(f->FontSize - size) < std::fabs(best->FontSize - size)) best = f;
    }
    return best ? best : ImGui::GetFont();
}

}  // namespace virodada::ui

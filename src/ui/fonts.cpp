#include "ui/fonts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include <thread>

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

// Font files are mapped once for the life of the program and read in place
// by every atlas and every size: the toolkit copies the bytes of a font it
// does not own into its heap, once per size, so each font is added as owned
// (no copy) and then handed back (never freed by the atlas).
std::map<std::string, sys::MappedFile>& files() {
    static std::map<std::string, sys::MappedFile> files;
    return files;
}

const sys::MappedFile* mapped(const std::filesystem::path& file) {
    auto& all = files();
    if (auto it = all.find(file.string()); it != all.end()) return &it->second;
    auto opened = sys::MappedFile::open(file);
    if (!opened) return nullptr;
    return &all.emplace(file.string(), std::move(*opened)).first->second;
}

void add_in_place(ImFontAtlas& atlas, ImFontConfig config, const sys::MappedFile& file) {
    const auto bytes = file.bytes();
    config.FontData = const_cast<std::byte*>(bytes.data());
    config.FontDataSize = int(bytes.size());
    config.FontDataOwnedByAtlas = true;
    atlas.AddFont(&config);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
}

void add_face(ImFontAtlas& atlas, const std::filesystem::path& file, const char* weight, float scale, bool& warned,
              std::span<const float> sizes = kSizes) {
    const sys::MappedFile* bytes = mapped(file);
    if (!bytes && !warned) {
        linef("virodada: font {} not found; using the built-in font", file.string());
        warned = true;
    }
    for (float size : sizes) {
        ImFontConfig config;
        config.SizePixels = size * scale;
        config.GlyphRanges = kRanges;
        std::string name = font_name(weight, size);
        std::snprintf(config.Name, sizeof config.Name, "%s", name.c_str());
        if (bytes)
            add_in_place(atlas, config, *bytes);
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

// A build of the atlas with more glyphs, on a worker thread, from the same
// fonts: the frames go on with the atlas as it is until it is done, and
// then its glyphs and texture are put into the atlas's own faces, whose
// addresses the views hold.
struct Build {
    ImFontAtlas* target = nullptr;
    ImFontAtlas next;
    // The merged entries' lists, which the built configuration points at.
    std::deque<std::vector<ImWchar>> ranges;
    std::atomic<bool> done{false};
    std::thread worker;
};

// Main thread only, like the toolkit, but for the build's worker, which
// reads only its own atlas and the mapped files.
struct Merge {
    std::set<char32_t> characters;
};

// A fallback font: a face of an installed file, mapped.
struct Source {
    std::filesystem::path file;
    int index = 0;
    const sys::MappedFile* bytes = nullptr;
};

struct Fallbacks {
    // The characters each face drew without a glyph since the last load.
    std::map<ImFont*, std::set<char32_t>> noted;
    std::map<std::pair<std::string, int>, Source> sources;
    // Where each character asked about was found; nullptr when no installed
    // font had it.
    std::map<char32_t, const Source*> found;
    std::chrono::steady_clock::time_point none_asked{};
    std::chrono::steady_clock::time_point fonts_checked{};
    bool reload = false;  // the configuration is loaded afresh before the next question
    // One merged font entry per face and fallback font, grown batch by batch.
    std::map<std::pair<ImFont*, const Source*>, Merge> merges;
    // What the atlases' merged entries point at, kept while they are used.
    std::map<ImFontAtlas*, std::deque<std::vector<ImWchar>>> live_ranges;
    std::unique_ptr<Build> build;
    void (*wake)() = nullptr;

    ~Fallbacks() {
        if (build && build->worker.joinable()) build->worker.join();
    }
};

Fallbacks& fallbacks() {
    files();  // made first, so the files outlive the worker that reads them
    static Fallbacks f;
    return f;
}

// A character no installed font had is asked about again when the fonts
// changed, and otherwise at most this often while it is still drawn, with
// the font configuration loaded afresh (a font folder made since).
constexpr auto kAskAgain = std::chrono::seconds(30);

bool drawable(char32_t c) {
    return c >= 0x20 && c <= 0x10FFFF && c != 0x7F && !(c >= 0x80 && c < 0xA0) && !(c >= 0xD800 && c <= 0xDFFF);
}

std::vector<ImWchar> runs(const std::set<char32_t>& characters) {
    std::vector<ImWchar> out;
    for (char32_t c : characters) {
        if (!out.empty() && out.back() + 1 == c)
            out.back() = ImWchar(c);
        else {
            out.push_back(ImWchar(c));
            out.push_back(ImWchar(c));
        }
    }
    out.push_back(0);
    return out;
}

int index_of(const ImFontAtlas& atlas, const ImFont* font) {
    for (int i = 0; i < atlas.Fonts.Size; ++i)
        if (atlas.Fonts[i] == font) return i;
    return -1;
}

// The atlas's faces as loaded, and for each face one merged entry per
// fallback font with every character it gained, built on a worker.
void start_build(Fallbacks& f, ImFontAtlas& atlas) {
    auto build = std::make_unique<Build>();
    build->target = &atlas;
    ImFontAtlas& next = build->next;
    next.Flags = atlas.Flags;
    next.TexDesiredWidth = atlas.TexDesiredWidth;
    next.TexGlyphPadding = atlas.TexGlyphPadding;
    for (const ImFontConfig& c : atlas.ConfigData) {
        if (c.MergeMode) continue;
        ImFontConfig copy = c;
        copy.DstFont = nullptr;
        copy.FontDataOwnedByAtlas = true;  // borrowed: the atlas keeps what it owns
        next.AddFont(&copy);
        next.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    for (const auto& [key, merge] : f.merges) {
        const auto& [font, source] = key;
        const int at = index_of(atlas, font);
        if (at < 0 || merge.characters.empty()) continue;
        ImFontConfig config;
        config.MergeMode = true;
        config.DstFont = next.Fonts[at];
        config.SizePixels = font->ConfigData ? font->ConfigData->SizePixels : font->FontSize;
        config.GlyphRanges = build->ranges.emplace_back(runs(merge.characters)).data();
        config.FontNo = source->index;
        std::snprintf(config.Name, sizeof config.Name, "fallback %s", source->file.filename().c_str());
        add_in_place(next, config, *source->bytes);
    }
    Build* b = build.get();
    build->worker = std::thread([b, wake = f.wake] {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        b->next.GetTexDataAsRGBA32(&pixels, &w, &h);  // builds, and the texture the renderer uploads
        b->done = true;
        if (wake) wake();
    });
    f.build = std::move(build);
}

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

// The finished build's glyphs, texture and configuration go into the
// atlas, which keeps its faces; the build's atlas takes the old ones away.
bool put_in_place(Fallbacks& f, Build& b) {
    ImFontAtlas& atlas = *b.target;
    ImFontAtlas& next = b.next;
    // The atlas must still be the one the build was made from.
    std::vector<const ImFontConfig*> faces;
    for (const ImFontConfig& c : atlas.ConfigData)
        if (!c.MergeMode) faces.push_back(&c);
    if (atlas.Fonts.Size != next.Fonts.Size || int(faces.size()) != next.Fonts.Size || !next.IsBuilt()) return false;
    for (int i = 0; i < next.Fonts.Size; ++i) {
        const ImFontConfig& n = next.ConfigData[i];
        if (n.MergeMode || n.FontData != faces[size_t(i)]->FontData || n.SizePixels != faces[size_t(i)]->SizePixels ||
            faces[size_t(i)]->DstFont != atlas.Fonts[i])
            return false;
    }
    for (int i = 0; i < atlas.Fonts.Size; ++i) swap_output(*atlas.Fonts[i], *next.Fonts[i]);
    // What each face's data the atlas owned (the built-in font) stays its own.
    for (int i = 0; i < atlas.Fonts.Size; ++i)
        std::swap(const_cast<ImFontConfig*>(faces[size_t(i)])->FontDataOwnedByAtlas, next.ConfigData[i].FontDataOwnedByAtlas);
    atlas.ConfigData.swap(next.ConfigData);
    auto relink = [](ImFontAtlas& to, ImFontAtlas& from) {
        for (ImFontConfig& c : to.ConfigData) c.DstFont = to.Fonts[index_of(from, c.DstFont)];
        for (ImFont* font : to.Fonts) {
            font->ConfigData = nullptr;
            font->ConfigDataCount = 0;
            for (const ImFontConfig& c : to.ConfigData) {
                if (c.DstFont != font) continue;
                if (!font->ConfigData) font->ConfigData = &c;
                ++font->ConfigDataCount;
            }
        }
    };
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
    f.live_ranges[&atlas] = std::move(b.ranges);
    return true;
}

}  // namespace

void set_glyphs_wake(void (*wake)()) { fallbacks().wake = wake; }

bool glyphs_pending() { return fallbacks().build != nullptr; }

void drop_glyph_build() {
    Fallbacks& f = fallbacks();
    if (f.build && f.build->worker.joinable()) f.build->worker.join();
    f.build.reset();
    f.wake = nullptr;
}

void note_text(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) return;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx) return;
    ImFont* shown = ImGui::GetFont();
    if (!shown) return;
    auto chars = decode_utf8(utf8);
    if (!chars) return;  // undecodable bytes are shown as the replacement character
    Fallbacks& f = fallbacks();
    std::set<char32_t>* noted = nullptr;
    bool none_due = false, none_checked = false;
    for (char32_t c : *chars) {
        if (c < 0x80 || !drawable(c) || shown->FindGlyphNoFallback(ImWchar(c))) continue;
        if (auto it = f.found.find(c); it != f.found.end() && !it->second) {
            if (!none_checked) {
                none_checked = true;
                const auto now = std::chrono::steady_clock::now();
                none_due = now - f.none_asked >= kAskAgain;
                if (none_due) f.reload = true;
                if (!none_due && now - f.fonts_checked >= std::chrono::seconds(1)) {
                    f.fonts_checked = now;
                    none_due = platform::fontconfig::fonts_changed();
                }
            }
            if (!none_due) continue;
        }
        if (!noted) noted = &f.noted[shown];
        noted->insert(c);
    }
}

bool load_noted_glyphs(ImFontAtlas& atlas) {
    Fallbacks& f = fallbacks();
    if (atlas.Locked) return false;
    bool changed = false;
    if (f.build) {
        if (!f.build->done) return false;
        f.build->worker.join();
        if (f.build->target == &atlas) changed = put_in_place(f, *f.build);
        f.build.reset();
    }
    if (f.noted.empty()) return changed;
    std::vector<std::pair<ImFont*, std::set<char32_t>>> wanted;
    for (auto it = f.noted.begin(); it != f.noted.end();) {
        if (it->first->ContainerAtlas == &atlas) {
            wanted.emplace_back(it->first, std::move(it->second));
            it = f.noted.erase(it);
        } else {
            ++it;
        }
    }
    if (wanted.empty()) return changed;

    // Fontconfig is asked only about characters it has not placed yet.
    std::set<char32_t> ask;
    for (const auto& [font, chars] : wanted)
        for (char32_t c : chars)
            if (auto it = f.found.find(c); it == f.found.end() || !it->second) ask.insert(c);
    if (!ask.empty()) {
        const std::vector<char32_t> list(ask.begin(), ask.end());
        for (char32_t c : list) f.found[c] = nullptr;
        f.none_asked = std::chrono::steady_clock::now();
        if (std::exchange(f.reload, false)) platform::fontconfig::reload();
        for (const auto& face : platform::fontconfig::faces_for(list)) {
            Source& source = f.sources[{face.file.string(), face.index}];
            if (!source.bytes) {
                source = Source{face.file, face.index, mapped(face.file)};
                if (!source.bytes) {
                    linef("virodada: fallback font {} unavailable", face.file.string());
                    continue;
                }
            }
            for (char32_t c : face.characters) f.found[c] = &source;
        }
    }

    auto in_atlas = [&](ImFont* font, const Source* file) {
        for (const ImFontConfig& c : atlas.ConfigData)
            if (c.MergeMode && c.DstFont == font && c.FontData == file->bytes->bytes().data() && c.FontNo == file->index)
                return true;
        return false;
    };
    bool grown = false;
    std::set<std::pair<ImFont*, const Source*>> checked;
    for (const auto& [font, chars] : wanted) {
        for (char32_t c : chars) {
            const Source* file = f.found[c];
            if (!file) continue;
            Merge& merge = f.merges[{font, file}];
            // A face of an atlas since cleared (or gone, its address now
            // another's) starts afresh.
            if (checked.insert({font, file}).second && !in_atlas(font, file)) merge.characters.clear();
            grown = merge.characters.insert(c).second || grown;
        }
    }
    if (grown) start_build(f, atlas);
    return changed;
}

ImFont* font(float size, bool strong) { return nearest(strong ? kBoldName : kRegularName, size); }

ImFont* mono_font(float size) { return nearest(kMonoName, size); }

}  // namespace virodada::ui

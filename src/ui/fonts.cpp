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
#include "ui/atlas_swap.hpp"
#include "ui/kit_memory.hpp"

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
// The countdown's figures, rasterised at the size they are drawn: a glyph
// scaled up from a text size is blurred. The digits alone, so the face costs
// a few glyphs.
constexpr std::array<float, 1> kCountdownSizes = {kCountdownSize};
constexpr const char* kCountdownName = "countdown";
constexpr ImWchar kDigits[] = {'0', '9', 0};
// Wide enough that thousands of merged glyphs grow the texture in height,
// within what every OpenGL 3.3 driver allows.
constexpr int kTextureWidth = 2048;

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
              std::span<const float> sizes = kSizes, const ImWchar* ranges = kRanges) {
    const sys::MappedFile* bytes = mapped(file);
    if (!bytes && !warned) {
        linef("virodada: font {} not found; using the built-in font", file.string());
        warned = true;
    }
    for (float size : sizes) {
        ImFontConfig config;
        config.SizePixels = size * scale;
        config.GlyphRanges = ranges;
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
    map_large_blocks();
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    // One width for every build, so glyphs merged later never move the
    // ones before them.
    if (atlas.TexDesiredWidth == 0) atlas.TexDesiredWidth = kTextureWidth;
    bool warned = false;
    add_face(atlas, folder / kRegularFile, kRegularName, scale, warned);
    add_face(atlas, folder / kBoldFile, kBoldName, scale, warned);
    add_face(atlas, folder / kMonoFile, kMonoName, scale, warned, kMonoSizes);
    add_face(atlas, folder / kRegularFile, kCountdownName, scale, warned, kCountdownSizes, kDigits);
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
    size_t entries = 0;  // the merged entries it holds, the first of the atlas's
    std::atomic<bool> done{false};
    std::thread worker;
};

// A fallback font: a face of an installed file, mapped.
struct Source {
    std::filesystem::path file;
    int index = 0;
    const sys::MappedFile* bytes = nullptr;
};

// The characters one batch merged into one face from one fallback font.
struct Entry {
    ImFont* face = nullptr;
    const Source* source = nullptr;
    std::vector<ImWchar> ranges;  // what the built configuration points at
};

// What one atlas has noted and merged. Its faces' addresses are compared
// with the atlas's own before anything is read through them, and it goes
// with forget_glyphs before the atlas does.
struct AtlasGlyphs {
    // The characters each face drew without a glyph since the last load.
    std::map<ImFont*, std::set<char32_t>> noted;
    // Each batch's entries after the last: a build packs the earlier ones as
    // the build before did, so their glyphs stay where they are in the
    // texture and only the new ones' rows are uploaded again.
    std::deque<Entry> entries;
    // Every character merged into a face from a fallback font.
    std::map<std::pair<ImFont*, const Source*>, std::set<char32_t>> merged;
    size_t placed = 0;  // entries in the atlas as it stands
};

// Main thread only, like the toolkit, but for the build's worker, which
// reads only its own atlas, the entries' ranges and the mapped files.
struct Fallbacks {
    std::map<std::pair<std::string, int>, Source> sources;
    // Where each character asked about was found; nullptr when no installed
    // font had it.
    std::map<char32_t, const Source*> found;
    std::chrono::steady_clock::time_point none_asked{};
    std::chrono::steady_clock::time_point fonts_checked{};
    bool reload = false;  // the configuration is loaded afresh before the next question
    std::map<const ImFontAtlas*, AtlasGlyphs> atlases;
    std::unique_ptr<Build> build;
    int batches_placed = 0;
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

int merged_entries(const ImFontAtlas& atlas) {
    int n = 0;
    for (const ImFontConfig& c : atlas.ConfigData) n += c.MergeMode ? 1 : 0;
    return n;
}

// The atlas's faces as loaded and every merged entry in batch order, at the
// atlas's own texture width, built on a worker.
void start_build(Fallbacks& f, ImFontAtlas& atlas, const AtlasGlyphs& glyphs) {
    auto build = std::make_unique<Build>();
    build->target = &atlas;
    ImFontAtlas& next = build->next;
    next.Flags = atlas.Flags;
    next.TexDesiredWidth = atlas.TexWidth > 0 ? atlas.TexWidth : atlas.TexDesiredWidth;
    next.TexGlyphPadding = atlas.TexGlyphPadding;
    for (const ImFontConfig& c : atlas.ConfigData) {
        if (c.MergeMode) continue;
        ImFontConfig copy = c;
        copy.DstFont = nullptr;
        copy.FontDataOwnedByAtlas = true;  // borrowed: the atlas keeps what it owns
        next.AddFont(&copy);
        next.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    for (const Entry& e : glyphs.entries) {
        const int at = index_of(atlas, e.face);
        if (at < 0) continue;
        ImFontConfig config;
        config.MergeMode = true;
        config.DstFont = next.Fonts[at];
        config.SizePixels = e.face->ConfigData ? e.face->ConfigData->SizePixels : e.face->FontSize;
        config.GlyphRanges = e.ranges.data();
        config.FontNo = e.source->index;
        std::snprintf(config.Name, sizeof config.Name, "fallback %s", e.source->file.filename().c_str());
        add_in_place(next, config, *e.source->bytes);
    }
    build->entries = glyphs.entries.size();
    Build* b = build.get();
    build->worker = std::thread([b, wake = f.wake] {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Alpha only: the renderer uploads that, a quarter of the colour copy.
        b->next.GetTexDataAsAlpha8(&pixels, &w, &h);
        b->done = true;
        if (wake) wake();
    });
    f.build = std::move(build);
}

std::optional<TextureChange> place(Fallbacks& f, Build& b) {
    ImFontAtlas& atlas = *b.target;
    if (!put_in_place(atlas, b.next)) return std::nullopt;
    ++f.batches_placed;
    f.atlases[&atlas].placed = b.entries;
    // The build's atlas now holds the old texture.
    auto rows = changed_rows(atlas, b.next);
    if (!rows) return TextureChange{.whole = true};
    return TextureChange{.rows = std::move(*rows)};
}

}  // namespace

void set_glyphs_wake(void (*wake)()) { fallbacks().wake = wake; }

bool glyphs_pending() { return fallbacks().build != nullptr; }

int glyph_batches_placed() { return fallbacks().batches_placed; }

void drop_glyph_build() {
    Fallbacks& f = fallbacks();
    if (f.build && f.build->worker.joinable()) f.build->worker.join();
    f.build.reset();
    f.wake = nullptr;
}

void forget_glyphs(const ImFontAtlas& atlas) {
    Fallbacks& f = fallbacks();
    if (f.build && f.build->target == &atlas) {
        if (f.build->worker.joinable()) f.build->worker.join();
        f.build.reset();
    }
    f.atlases.erase(&atlas);
}

void note_text(std::string_view utf8) {
    if (!ImGui::GetCurrentContext()) return;
    note_text(utf8, ImGui::GetFont());
}

void note_text(std::string_view utf8, ImFont* shown) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) return;
    if (!shown || !shown->ContainerAtlas) return;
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
        if (!noted) noted = &f.atlases[shown->ContainerAtlas].noted[shown];
        noted->insert(c);
    }
}

std::optional<TextureChange> load_noted_glyphs(ImFontAtlas& atlas) {
    Fallbacks& f = fallbacks();
    if (atlas.Locked) return std::nullopt;
    std::optional<TextureChange> change;
    if (f.build) {
        if (!f.build->done) return std::nullopt;
        f.build->worker.join();
        if (f.build->target == &atlas) change = place(f, *f.build);
        f.build.reset();
    }
    auto found_atlas = f.atlases.find(&atlas);
    if (found_atlas == f.atlases.end()) return change;
    AtlasGlyphs& glyphs = found_atlas->second;
    // An atlas cleared and loaded again (or one gone, its address now
    // another's) starts afresh.
    if (size_t(merged_entries(atlas)) != glyphs.placed) {
        glyphs.entries.clear();
        glyphs.merged.clear();
        glyphs.placed = 0;
    }
    if (glyphs.noted.empty()) return change;
    std::vector<std::pair<ImFont*, std::set<char32_t>>> wanted;
    for (auto& [font, chars] : glyphs.noted)
        if (index_of(atlas, font) >= 0) wanted.emplace_back(font, std::move(chars));
    glyphs.noted.clear();
    if (wanted.empty()) return change;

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

    std::map<std::pair<ImFont*, const Source*>, std::set<char32_t>> batch;
    for (const auto& [font, chars] : wanted) {
        for (char32_t c : chars) {
            const Source* file = f.found[c];
            if (file && glyphs.merged[{font, file}].insert(c).second) batch[{font, file}].insert(c);
        }
    }
    if (batch.empty()) return change;
    for (const auto& [key, chars] : batch) glyphs.entries.push_back({key.first, key.second, runs(chars)});
    start_build(f, atlas, glyphs);
    return change;
}

ImFont* font(float size, bool strong) { return nearest(strong ? kBoldName : kRegularName, size); }

ImFont* mono_font(float size) { return nearest(kMonoName, size); }

ImFont* countdown_font() { return nearest(kCountdownName, kCountdownSize); }

}  // namespace virodada::ui

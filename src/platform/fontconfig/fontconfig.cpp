#include "platform/fontconfig/fontconfig.hpp"

#include <fontconfig/fontconfig.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virodada::platform::fontconfig {

namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct ConfigFree {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// What the toolkit's rasteriser reads: TrueType outlines and OpenType's CFF
// ones, in single files or collections; not bitmap or Type 1 fonts.
bool readable(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch || !format) return false;
    const std::string_view f(reinterpret_cast<const char*>(format));
    return f == "TrueType" || f == "CFF";
}

// The configuration and its fonts, loaded on the first question and again
// once its files or font folders changed, so a font installed while the
// program runs is found. Let go at exit, where the leak check sees it go.
struct Kept {
    std::unique_ptr<FcConfig, ConfigFree> config;
    // Each font folder's change time as loaded, to the nanosecond:
    // fontconfig's own check counts whole seconds and misses a font added in
    // the second it last looked.
    std::vector<std::pair<std::string, timespec>> folders;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::optional<timespec> changed_at(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

void load(Kept& k) {
    k.config.reset(FcInitLoadConfigAndFonts());
    k.folders.clear();
    if (!k.config) return;
    FcStrList* dirs = FcConfigGetFontDirs(k.config.get());
    if (!dirs) return;
    while (FcChar8* d = FcStrListNext(dirs)) {
        const std::string folder(reinterpret_cast<const char*>(d));
        if (auto at = changed_at(folder)) k.folders.emplace_back(folder, *at);
    }
    FcStrListDone(dirs);
}

bool stale(Kept& k) {
    if (!k.config) return false;
    for (const auto& [folder, at] : k.folders) {
        auto now = changed_at(folder);
        if (!now || now->tv_sec != at.tv_sec || now->tv_nsec != at.tv_nsec) return true;
    }
    return !FcConfigUptoDate(k.config.get());
}

FcConfig* current() {
    Kept& k = kept();
    if (!k.config || stale(k)) load(k);
    return k.config.get();
}

}  // namespace

bool fonts_changed() { return stale(kept()); }

void reload() { load(kept()); }

std::vector<Face> faces_for(std::span<const char32_t> characters) {
    std::vector<Face> out;
    if (characters.empty()) return out;
    FcConfig* const config = current();
    if (!config) return out;

    std::unique_ptr<FcPattern, PatternFree> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
    if (!pattern || !wanted) return out;
    for (char32_t c : characters) FcCharSetAddChar(wanted.get(), FcChar32(c));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultMatch;
    // Untrimmed: every font in rank order, so each character finds the
    // best that has it.
    std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
    if (!sorted) return out;

    std::vector<bool> placed(characters.size(), false);
    for (int i = 0; i < sorted->nfont; ++i) {
        FcPattern* font = sorted->fonts[i];
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (!readable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
            FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file)
            continue;
        (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
        Face face{reinterpret_cast<const char*>(file), index, {}};
        for (size_t k = 0; k < characters.size(); ++k) {
            if (placed[k] || !FcCharSetHasChar(has, FcChar32(characters[k]))) continue;
            placed[k] = true;
            face.characters.push_back(characters[k]);
        }
        if (!face.characters.empty()) out.push_back(std::move(face));
        if (std::find(placed.begin(), placed.end(), false) == placed.end()) break;
    }
    return out;
}

}  // namespace virodada::platform::fontconfig

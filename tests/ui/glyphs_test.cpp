// Every character the program's own texts use is in the font atlas: the
// string literals of every source file under src/ are read, and each of
// their characters must lie in the atlas's ranges and have a glyph of its
// own in both weights, so none is drawn as the fallback "?".

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"
#include "testing/ui_frame.hpp"
#include "ui/fonts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;

// The contents of the string literals of one C++ source, escapes resolved;
// comments and character literals are skipped.
std::vector<std::string> string_literals(std::string_view src) {
    std::vector<std::string> out;
    size_t i = 0;
    auto hex = [&](size_t digits) {
        char32_t v = 0;
        for (size_t k = 0; k < digits && i < src.size() && std::isxdigit(uint8_t(src[i])); ++k, ++i)
            v = v * 16 + char32_t(std::stoi(std::string(1, src[i]), nullptr, 16));
        return v;
    };
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            i += 2;
        } else if (src.compare(i, 2, "R\"") == 0) {
            const size_t open = src.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
            const size_t end = src.find(close, open + 1);
            if (end == std::string_view::npos) break;
            out.emplace_back(src.substr(open + 1, end - open - 1));
            i = end + close.size();
        } else if (src[i] == '\'' && i > 0 && std::isxdigit(uint8_t(src[i - 1]))) {
            ++i;  // a digit separator (1'000)
        } else if (src[i] == '\'') {
            ++i;
            while (i < src.size() && src[i] != '\'' && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
            ++i;
        } else if (src[i] == '"') {
            std::string text;
            ++i;
            while (i < src.size() && src[i] != '"') {
                if (src[i] != '\\') {
                    text += src[i++];
                    continue;
                }
                ++i;
                if (i >= src.size()) break;
                const char e = src[i++];
                if (e == 'u') {
                    append_utf8(text, hex(4));
                } else if (e == 'U') {
                    append_utf8(text, hex(8));
                } else if (e == 'x') {
                    text += char(hex(2));
                } else {
                    text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            }
            ++i;
            out.push_back(std::move(text));
        } else {
            ++i;
        }
    }
    return out;
}

TEST(Glyphs, TheLiteralReaderResolvesEscapesAndSkipsComments) {
    const auto got = string_literals(
        "// \"not a text…\"\n"
        "auto a = \"Adjust capture area\\u2026\"; /* \"✓\" */ char c = '\"';\n"
        "auto b = u8\"← Back\"; auto r = R\"x(raw \"•\")x\"; int n = 1'000; auto d = \"\\x41\\\"\";\n");
    EXPECT_EQ(got, (std::vector<std::string>{"Adjust capture area…", "← Back", "raw \"•\"", "A\""}));
}

TEST(Glyphs, EveryCharacterOfTheProgramsTextsHasAGlyph) {
    vd_test::HeadlessUi ui;
    ImFont* regular = ui::font(14);
    ImFont* bold = ui::font(14, true);
    ASSERT_NE(regular, bold);

    // Where each character outside printable ASCII first appears.
    std::map<char32_t, std::string> seen;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VD_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        auto text = sys::read_small_file(entry.path(), 4 << 20);
        ASSERT_TRUE(text) << entry.path() << ": " << text.error().message();
        ++files;
        for (const auto& literal : string_literals(*text)) {
            // Byte strings (magic numbers, binary test data) are not texts.
            auto chars = decode_utf8(literal);
            if (!chars) continue;
            for (char32_t c : *chars) {
                if (c >= 0x20 && c < 0x7F) continue;
                if (c < 0x20) continue;  // control characters are never drawn
                seen.try_emplace(c, fs::relative(entry.path(), VD_SOURCE_DIR).string());
            }
        }
    }
    ASSERT_GT(files, 100u);
    // The texts do use the characters the atlas once lacked.
    for (char32_t c : {U'…', U'•', U'✓', U'·', U'—'}) EXPECT_TRUE(seen.contains(c)) << uint32_t(c);

    for (const auto& [c, where] : seen) {
        EXPECT_TRUE(ui::in_glyph_ranges(c)) << fmt::format("U+{:04X} (first in {}) is outside the atlas's ranges",
                                                            uint32_t(c), where);
        EXPECT_NE(regular->FindGlyphNoFallback(ImWchar(c)), nullptr)
            << fmt::format("U+{:04X} (first in {}) has no regular glyph", uint32_t(c), where);
        EXPECT_NE(bold->FindGlyphNoFallback(ImWchar(c)), nullptr)
            << fmt::format("U+{:04X} (first in {}) has no bold glyph", uint32_t(c), where);
    }
}

TEST(Glyphs, TheAtlasIsRasterisedForTheContentScaleAndLookedUpInPoints) {
    ImFontAtlas atlas;
    ui::load_fonts(atlas, ui::kFontFolder, 2.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(ctx);
    EXPECT_EQ(ui::font(13.5)->FontSize, 27.0f);
    EXPECT_EQ(ui::font(17, true)->FontSize, 34.0f);
    EXPECT_EQ(ui::font(11.5)->FontSize, 23.0f);
    // The countdown's face: at its own size, the ten digits alone.
    ImFont* countdown = ui::countdown_font();
    EXPECT_EQ(countdown->FontSize, 2 * ui::kCountdownSize);
    EXPECT_EQ(countdown->Glyphs.Size, 10);
    EXPECT_NE(countdown->FindGlyphNoFallback('3'), nullptr);
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(previous);
}

// Loads the glyphs noted so far and waits for their build on its worker;
// what changed in the texture, when anything did.
std::optional<ui::TextureChange> load_and_wait(ImFontAtlas& atlas) {
    std::optional<ui::TextureChange> out;
    auto take = [&](std::optional<ui::TextureChange> c) {
        if (!c) return;
        if (!out) out.emplace();
        out->whole = out->whole || c->whole;
        out->rows.insert(out->rows.end(), c->rows.begin(), c->rows.end());
    };
    take(ui::load_noted_glyphs(atlas));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ui::glyphs_pending() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        take(ui::load_noted_glyphs(atlas));
    }
    return out;
}

// Where a glyph lies in the texture, in pixels.
ImVec2 texel(const ImFontAtlas& atlas, const ImFontGlyph& g) {
    return ImVec2(g.U0 * float(atlas.TexWidth), g.V0 * float(atlas.TexHeight));
}

// Characters the DejaVu fonts lack, drawn in one face in two batches: only
// that face gains them, from one entry of the fallback font per batch, and
// every size of a font reads the same bytes, never a copy of its own. The
// second batch leaves the first one's glyphs where they were in the
// texture, and says which rows it changed: those of its own glyphs.
TEST(Glyphs, NewCharactersJoinOnlyTheFaceThatDrewThemFromOneEntryPerBatch) {
    vd_test::HeadlessUi hui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ImFont* body = ui::font(13);
    ImFont* other = ui::font(14);
    auto draw = [&](const char* text) {
        hui.frame([&] {
            ImGui::PushFont(body);
            ui::note_text(text);
            ImGui::PopFont();
        });
        return load_and_wait(atlas);
    };
    ASSERT_TRUE(draw("\u5f55\u50cf"));
    const int height = atlas.TexHeight;
    std::map<char32_t, std::pair<float, float>> placed;
    for (char32_t c : {U'\u5f55', U'\u50cf'}) {
        const ImFontGlyph* g = body->FindGlyphNoFallback(ImWchar(c));
        ASSERT_NE(g, nullptr);
        placed[c] = {texel(atlas, *g).x, texel(atlas, *g).y};
    }
    auto second = draw("\u6703\u8b70 \u5f55");
    ASSERT_TRUE(second);
    EXPECT_FALSE(draw("\u5f55\u50cf\u6703\u8b70")) << "nothing new, no rebuild";
    for (char32_t c : {U'\u5f55', U'\u50cf', U'\u6703', U'\u8b70'}) {
        EXPECT_NE(body->FindGlyphNoFallback(ImWchar(c)), nullptr) << uint32_t(c);
        EXPECT_EQ(other->FindGlyphNoFallback(ImWchar(c)), nullptr) << uint32_t(c) << " was added to a face that never drew it";
    }
    for (const auto& [c, at] : placed) {
        const ImVec2 now = texel(atlas, *body->FindGlyphNoFallback(ImWchar(c)));
        EXPECT_EQ(std::make_pair(now.x, now.y), at) << uint32_t(c) << " moved in the texture";
    }
    if (atlas.TexHeight == height) {
        ASSERT_FALSE(second->whole);
        ASSERT_FALSE(second->rows.empty());
        int rows = 0;
        for (auto [first, end] : second->rows) rows += end - first;
        EXPECT_LT(rows, atlas.TexHeight / 4) << "far more of the texture than two glyphs changed";
        for (char32_t c : {U'\u6703', U'\u8b70'}) {
            const ImFontGlyph* g = body->FindGlyphNoFallback(ImWchar(c));
            const int top = int(g->V0 * float(atlas.TexHeight)), bottom = int(g->V1 * float(atlas.TexHeight));
            EXPECT_TRUE(std::ranges::any_of(second->rows, [&](auto r) { return r.first < bottom && top < r.second; }))
                << uint32_t(c) << " lies in no changed rows";
        }
    } else {
        EXPECT_TRUE(second->whole) << "a texture of another size is sent whole";
    }
    int merged = 0;
    std::set<const void*> data;
    for (const ImFontConfig& c : atlas.ConfigData) {
        data.insert(c.FontData);
        if (!c.MergeMode) continue;
        ++merged;
        EXPECT_EQ(c.DstFont, body);
        EXPECT_FALSE(c.FontDataOwnedByAtlas) << "the fallback font is read in place";
    }
    EXPECT_EQ(merged, 2);
    // DejaVu Sans, its bold and its monospace face at 21 sizes, and the
    // fallback: four files' bytes.
    EXPECT_EQ(data.size(), 4u);
}

// Two atlases in one process: one goes with characters noted, one with
// its build in flight, and one without being forgotten at all; the atlas
// that stays gets its glyphs, and nothing reads what the others left.
TEST(Glyphs, AnAtlasThatGoesWithNotesPendingLeavesNothingBehind) {
    vd_test::HeadlessUi kept;
    auto note = [](vd_test::HeadlessUi& ui_, const char* text) {
        ui_.frame([&] {
            ImGui::PushFont(ui::font(13));
            ui::note_text(text);
            ImGui::PopFont();
        });
    };
    {
        vd_test::HeadlessUi gone;
        note(gone, "\u5f55\u50cf");
    }
    {
        vd_test::HeadlessUi flying;
        note(flying, "\u6703\u8b70");
        ui::load_noted_glyphs(*ImGui::GetIO().Fonts);
        EXPECT_TRUE(ui::glyphs_pending());
    }
    EXPECT_FALSE(ui::glyphs_pending()) << "the build of an atlas that went was let go";
    {
        // Dropped without a word to the glyphs: its notes are never read
        // through its faces again.
        auto atlas = std::make_unique<ImFontAtlas>();
        ui::load_fonts(*atlas);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
        ui::note_text("\u5199\u771f", atlas->Fonts[0]);
        atlas.reset();
    }
    note(kept, "\u5f55\u6703");
    ASSERT_TRUE(load_and_wait(*ImGui::GetIO().Fonts));
    for (char32_t c : {U'\u5f55', U'\u6703'})
        EXPECT_NE(ui::font(13)->FindGlyphNoFallback(ImWchar(c)), nullptr) << uint32_t(c);
    EXPECT_EQ(ui::font(13)->FindGlyphNoFallback(ImWchar(0x5199)), nullptr) << "another atlas's note was taken";
}

// The kit holds every code point: a character above U+FFFF goes through its
// text conversions unchanged, is drawn from a font that has it (Symbola),
// and one no installed font has shows as the replacement glyph.
TEST(Glyphs, ACharacterAboveTheBasicPlaneIsKeptAndDrawnWhereAFontHasIt) {
    static_assert(sizeof(ImWchar) == 4, "the kit must be built with 32-bit characters");
    const std::string text = "Demo \U0001F3AC \u2705 ok \U0010FFFD";
    std::vector<ImWchar> wide(text.size() + 1);
    const int n = ImTextStrFromUtf8(wide.data(), int(wide.size()), text.data(), text.data() + text.size());
    std::string back(text.size() * 2 + 1, '\0');
    back.resize(size_t(ImTextStrToUtf8(back.data(), int(back.size()), wide.data(), wide.data() + n)));
    EXPECT_EQ(back, text);

    vd_test::HeadlessUi hui;
    ImFont* body = ui::font(13);
    hui.frame([&] {
        ImGui::PushFont(body);
        ui::note_text(text);
        ImGui::PopFont();
    });
    ASSERT_TRUE(load_and_wait(*ImGui::GetIO().Fonts));
    EXPECT_NE(body->FindGlyphNoFallback(ImWchar(0x1F3AC)), nullptr) << "U+1F3AC is in Symbola";
    EXPECT_EQ(body->FindGlyphNoFallback(ImWchar(0x10FFFD)), nullptr);
    EXPECT_EQ(body->FallbackChar, ImWchar(0xFFFD));
}

}  // namespace

/*
 * Prepares what a title model is sent and checks what it returns. On the way out, `source_text`
 * shortens a long transcript to three excerpts and `user_content` wraps the text in JSON. On the
 * way back, `parse` extracts the title and hands it to `validate`, which also serves callers that
 * have a title from elsewhere. Lengths are counted in code points through `each_char`, except for
 * one limit in bytes.
 */
#include "naming/title.hpp"

#include <cctype>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "recordings/names.hpp"

namespace virodada::naming::inference {

namespace {

std::string encode(const std::u32string& chars) {
    std::string out;
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

// Each code point of `text`; an invalid byte stands for itself.
template <class F>
void each_char(std::string_view text, F&& f) {
    size_t at = 0;
    while (at < text.size()) {
        auto d = utf8::decode_at(text, at);
        if (d) {
            f(d->code_point);
            at += d->length;
        } else {
            // An undecodable byte is passed on as U+FFFD. Advancing by a single byte lets decoding
            // resume at the next valid character, and two bad bytes count as two characters.
            f(char32_t(0xFFFD));
            at += 1;
        }
    }
}

// Unicode's format characters (general category Cf): bidirectional
// controls, zero-width characters and the like. Invisible in a folder name,
// they could make it read as another.
bool is_format_char(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& r : kFormat) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

}  // namespace

std::vector<std::u32string> sample(const std::u32string& chars) {
    const size_t n = chars.size();
    // For 10,000 characters the excerpts start at 0, 4000 and 8000. The conditions keep the
    // unsigned subtractions from wrapping on short input. Above 6000 characters the excerpts do
    // not overlap: at 6001 they start at 0, 2000 and 4001.
    const size_t starts[] = {0, n / 2 >= 1000 ? n / 2 - 1000 : 0, n >= kExcerptChars ? n - kExcerptChars : 0};
    std::vector<std::u32string> out;
    for (size_t s : starts) out.push_back(chars.substr(s, kExcerptChars));
    return out;
}

std::string source_text(std::string_view transcript) {
    std::u32string chars;
    each_char(transcript, [&](char32_t c) { chars += c; });
    // The limit counts code points, not bytes, so 6000 three-byte characters still go out whole,
    // with their bytes unchanged.
    if (chars.size() <= kWholeLimit) return std::string(transcript);
    std::string out;
    for (const auto& part : sample(chars)) {
        if (!out.empty()) out += kExcerptSeparator;
        out += encode(part);
    }
    return out;
}

std::string user_content(std::string_view source) {
    nlohmann::json doc = nlohmann::json::object();
    doc["transcript"] = std::string(source);
    // Invalid bytes would throw; the transcript has been checked as UTF-8.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json schema() {
    return {{"type", "object"},
            {"properties", {{"title", {{"type", "string"}}}}},
            {"required", nlohmann::json::array({"title"})},
            {"additionalProperties", false}};
}

std::string schema_text() { return schema().dump(); }

size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    each_char(text, [&](char32_t c) {
        bool space = utf8::is_white_space(c);
        // A word is counted where it begins, so repeated, leading or trailing spaces add nothing:
        // "Fix  the login" has 3 words.
        if (!space && !in_word) ++words;
        in_word = !space;
    });
    return words;
}

Result<std::string> parse(std::string_view answer) {
    std::string_view text = trim_white_space(answer);
    constexpr std::string_view kEnd = "[end of text]";
    // The marker is 13 bytes long, and it is removed once, from the end only. Text after removal
    // is trimmed again, since white space may stand before the marker.
    if (text.size() > 12 && text.ends_with(kEnd)) {
        text.remove_suffix(kEnd.size());
        text = trim_white_space(text);
    }
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(std::move(doc.error()).add_context("Title model returned invalid JSON"));
    if (!doc->is_object()) return fail("Title model returned no title");
    auto it = doc->find("title");
    if (it == doc->end() || !it->is_string()) return fail("Title model returned no title");
    std::string title = it->get<std::string>();
    TRY(validate(title));
    return title;
}

Result<void> validate(std::string_view title) {
    size_t chars = 0;
    each_char(title, [&](char32_t) { ++chars; });
    const size_t words = count_words(title);
    // The prompt allows an empty title when there is no content; it has 0 words and is turned down
    // here. The byte limit can bite before the character limit: 60 three-byte characters make 180
    // bytes, over 156.
    if (words < 3 || words > 12 || title.size() > 156 || chars > 100 || trim_white_space(title) != title) {
        return fail("Title is empty, too short or too long");
    }
    constexpr std::u32string_view kForbidden = U"/\\<>:\"|?*`$;";
    bool bad = false;
    each_char(title, [&](char32_t c) {
        // Covers control characters below 32 and from 127 to 159, invisible format characters, and
        // punctuation with a meaning in paths or shells.
        if (c < 32 || (c >= 127 && c <= 159) || is_format_char(c) || kForbidden.find(c) != std::u32string_view::npos) {
            bad = true;
        }
    });
    if (bad) return fail("Title contains unsupported characters");
    if (title.find("..") != std::string_view::npos) return fail("Invalid title");
    std::string lower(title);
    // The cast matters because `std::tolower` is undefined for negative values, which bytes of
    // non-ASCII text can be where `char` is signed. Lowering a copy catches ".MP4" as well, while
    // the title keeps its case.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with(".mp4")) return fail("Invalid title");
    return recordings::validate_name(title);
}

}  // namespace virodada::naming::inference

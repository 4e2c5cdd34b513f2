#include "recordings/names.hpp"

#include <optional>

#include "recordings/layout.hpp"

namespace virodada::recordings {

namespace {

// Decodes one UTF-8 sequence at `at`, refusing overlong forms, surrogates and
// values past U+10FFFF.
std::optional<char32_t> decode(std::string_view s, size_t& at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    at += len;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        size_t start = at;
        if (decode(bytes, at)) {
            out.append(bytes.substr(start, at - start));
        } else {
            out.append("\uFFFD");
            at = start + 1;
        }
    }
    return out;
}

std::string name(const std::filesystem::path& video) {
    if (auto bundle = layout::root(video); bundle && !bundle->filename().empty()) {
        return lossy_text(bundle->filename().native());
    }
    return lossy_text(video.stem().native());
}

std::string display_name(const std::filesystem::path& video) {
    if (layout::root(video)) return name(video);
    return lossy_text(video.filename().native());
}

Result<void> validate_name(std::string_view name) {
    auto refuse = [] { return fail(std::string(kNameRuleMessage)); };
    if (name.empty() || name.size() > kMaxNameBytes) return refuse();
    if (name.front() == '.' || name.back() == '.') return refuse();
    std::optional<char32_t> first, last;
    for (size_t at = 0; at < name.size();) {
        auto c = decode(name, at);
        if (!c || is_forbidden(*c)) return refuse();
        if (!first) first = c;
        last = c;
    }
    if (is_white_space(*first) || is_white_space(*last)) return refuse();
    return {};
}

}  // namespace virodada::recordings

/*
 * Derives a recording's name from its place on disk and checks the names users type. Inside a
 * bundle the folder gives the name, elsewhere the video file does, and bytes that aren't UTF-8 are
 * replaced so the result can be shown. validate_name returns at the first rule broken, so the
 * order of its checks decides which message appears.
 */
#include "recordings/names.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "recordings/layout.hpp"

namespace virodada::recordings {

namespace {

bool is_forbidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

}  // namespace

std::string name(const std::filesystem::path& video) {
    // A root with an empty last component has no name to give, so the file stem is used instead.
    if (auto bundle = layout::root(video); bundle && !bundle->filename().empty()) {
        return replace_invalid_utf8(bundle->filename().native());
    }
    return replace_invalid_utf8(video.stem().native());
}

std::string display_name(const std::filesystem::path& video) {
    if (layout::root(video)) return name(video);
    return replace_invalid_utf8(video.filename().native());
}

Result<void> validate_name(std::string_view name) {
    // What is wrong first, then the rule.
    auto refuse = [](std::string_view what) { return fail(fmt::format("{} {}", what, kNameRuleMessage)); };
    if (name.empty()) return refuse("A name can't be empty.");
    // The limit is on bytes, not characters: 90 letters "é" of two bytes each just fit.
    if (name.size() > kMaxNameBytes) return refuse(fmt::format("This name is {} bytes long.", name.size()));
    if (name.front() == '.' || name.back() == '.') return refuse("A name can't start or end with a dot.");
    std::optional<char32_t> first, last;
    for (size_t at = 0; at < name.size();) {
        auto d = utf8::decode_at(name, at);
        if (!d) return refuse("This name holds bytes that aren't UTF-8 text.");
        if (is_forbidden(d->code_point)) {
            // What remains after this line is one of the ASCII signs in is_forbidden, so the cast
            // to char below loses nothing.
            if (d->code_point < 0x20 || d->code_point >= 0x7F) return refuse("A name can't hold control characters.");
            return refuse(fmt::format("A name can't hold \u201c{}\u201d.", char(d->code_point)));
        }
        if (!first) first = d->code_point;
        last = d->code_point;
        at += d->length;
    }
    // Both are set by now: the name is not empty, so the loop has decoded at least one character.
    if (utf8::is_white_space(*first) || utf8::is_white_space(*last))
        return refuse("A name can't start or end with a space.");
    return {};
}

}  // namespace virodada::recordings

/*
 * Cuts white space from both ends of a string by whole UTF-8 code points and returns a view into
 * the caller's bytes, without copying.
 */
#include "libs/virodada-transcriber/text.hpp"

#include "base/utf8.hpp"

namespace virodada_transcriber::text {

std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto d = virodada::utf8::decode_at(s, begin);
        if (!d || !virodada::utf8::is_white_space(d->code_point)) break;
        begin += d->length;
    }
    size_t end = s.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead byte: for E3 80 80 (U+3000), start moves
        // back two bytes from the last.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
        auto d = virodada::utf8::decode_at(s, start);
        if (!d || start + d->length != end || !virodada::utf8::is_white_space(d->code_point)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace virodada_transcriber::text

#include "base/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.hpp"

namespace virodada {

namespace {

// Until all is written or the descriptor fails; an interrupted write is
// tried again.
bool write_whole(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

bool plain(std::string_view text, bool keep_newlines) {
    for (unsigned char c : text) {
        if ((c < 0x20 && !(keep_newlines && c == '\n')) || c >= 0x7F) return false;
    }
    return true;
}

std::string escaped(std::string_view text, bool keep_newlines) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
            ++at;
            continue;
        }
        if (c == '\n' && keep_newlines) {
            out.push_back('\n');
            ++at;
            continue;
        }
        auto seq = utf8::decode_at(text, at);
        if (seq && seq->code_point >= 0xA0) {
            out.append(text.substr(at, seq->length));
            at += seq->length;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            default:
                if (seq && seq->code_point >= 0x80) {
                    // A C1 control, U+0080 to U+009F: its code point.
                    out += fmt::format("\\u{:04X}", uint32_t(seq->code_point));
                } else {
                    out += fmt::format("\\x{:02X}", c);
                }
        }
        at += seq ? seq->length : 1;
    }
    return out;
}

void write_line(std::string_view text) noexcept {
    // One write for the line and its newline, so that lines of several
    // threads never interleave mid-line.
    char small[512];
    if (text.size() < sizeof small) {
        text.copy(small, text.size());
        small[text.size()] = '\n';
        (void)write_whole(STDERR_FILENO, std::string_view(small, text.size() + 1));
        return;
    }
    try {
        std::string whole;
        whole.reserve(text.size() + 1);
        whole.append(text);
        whole.push_back('\n');
        (void)write_whole(STDERR_FILENO, whole);
    } catch (...) {
        (void)write_whole(STDERR_FILENO, text);
        (void)write_whole(STDERR_FILENO, "\n");
    }
}

}  // namespace

std::string printable(std::string_view text) {
    return plain(text, false) ? std::string(text) : escaped(text, false);
}

void line(std::string_view text) noexcept {
    if (plain(text, true)) return write_line(text);
    try {
        write_line(escaped(text, true));
    } catch (...) {
        // Out of memory for the escapes: the line is lost, not written raw.
    }
}

}  // namespace virodada

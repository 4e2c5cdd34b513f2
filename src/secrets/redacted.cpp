#include "secrets/redacted.hpp"


#include "base/utf8.hpp"

namespace virodada::secrets {

void wipe(void* data, size_t n) {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) p[i] = 0;
}

namespace {

void replace_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
        out.append(text, from, at - from).append("•••");
    }
    if (from == 0) return;
    out.append(text, from);
    text = std::move(out);
}

}  // namespace

std::string scrub_secret(std::string_view secret, std::string_view text) {
    std::string out(text);
    if (secret.empty() || !is_valid_utf8(secret)) return out;
    replace_all(out, secret);
    std::string encoded;
    for (unsigned char c : secret) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            encoded += char(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += char(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    if (encoded != secret) replace_all(out, encoded);
    wipe(encoded.data(), encoded.size());
    return out;
}

RedactedText trimmed(const RedactedText& text) {
    return RedactedText(std::string(trim_white_space(text.view())));
}

}  // namespace virodada::secrets

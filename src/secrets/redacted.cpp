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

// The publisher cuts long texts at 512 bytes and ends them with this mark;
// a key the cut split leaves its first bytes just before it.
constexpr std::string_view kCutMark = "…";
// Shorter tails are left: they tell little and too often are plain text.
constexpr size_t kMinTail = 4;

std::string percent_encoded(std::string_view secret, bool upper) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string encoded;
    for (unsigned char c : secret) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

// A cut text that ends in the first bytes of `form`: those bytes go too.
void replace_cut_tail(std::string& text, std::string_view form) {
    if (!text.ends_with(kCutMark)) return;
    const std::string_view body = std::string_view(text).substr(0, text.size() - kCutMark.size());
    for (size_t k = form.size() - 1; k >= std::min(kMinTail, form.size()) && k > 0; --k) {
        if (body.ends_with(form.substr(0, k))) {
            text = std::string(body.substr(0, body.size() - k)) + "•••" + std::string(kCutMark);
            return;
        }
    }
}

}  // namespace

std::string scrub_secret(std::string_view secret, std::string_view text) {
    std::string out(text);
    if (secret.empty() || !is_valid_utf8(secret)) return out;
    std::string forms[] = {std::string(secret), percent_encoded(secret, true), percent_encoded(secret, false)};
    for (const std::string& form : forms) replace_all(out, form);
    for (const std::string& form : forms) replace_cut_tail(out, form);
    for (std::string& form : forms) wipe(form.data(), form.size());
    return out;
}

RedactedText trimmed(const RedactedText& text) {
    return RedactedText(std::string(trim_white_space(text.view())));
}

}  // namespace virodada::secrets

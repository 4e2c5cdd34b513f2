/*
 * Reads the stream key from a descriptor, checks it, keeps it in a shared buffer that is zeroed on
 * release, and removes it from outgoing text. from_fd collects the bytes in a scratch string,
 * hands them to from_text for the lasting copy, and zeroes the scratch on success and refusal
 * alike. Redactor works out the spellings of the key once, and scrub replaces each of them before
 * redact_urls shortens the RTMP addresses that remain.
 */
#include "libs/virodada-publisher/secret.hpp"

#include <string.h>

#include <algorithm>

#include "libs/virodada-publisher/text.hpp"
#include "base/utf8.hpp"
#include "libs/virodada-stream-pipe/redact_url.hpp"
#include "base/sys/net.hpp"
#include "base/sys/sys.hpp"

namespace virodada_publisher::secret {

namespace {
constexpr size_t kMaxKey = 4096;
constexpr size_t kReadLimit = kMaxKey + 3;  // room for CR LF and one byte to tell "too long"

// The bytes must be overwritten before clear(), which only sets the length to zero and leaves the
// content in memory. explicit_bzero is used because a plain memset may be optimised away.
void zero(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}
}  // namespace

std::string KeyError::text() const {
    switch (kind) {
        case KeyErrorKind::LowDescriptor: return "--key-from-fd must name a descriptor above 2";
        case KeyErrorKind::NotOpen: return "--key-from-fd names a descriptor that is not open";
        case KeyErrorKind::ReadFailed: return "reading the stream key failed: " + io_text;
        case KeyErrorKind::TooLong: return "stream key is longer than 4096 bytes";
        case KeyErrorKind::Empty: return "stream key is empty";
        case KeyErrorKind::BadCharacters: return "stream key contains whitespace or control characters";
    }
    return "stream key refused";
}

// Runs as the deleter of the shared pointer, so it fires once, when the last copy of the key goes.
void StreamKey::Zeroing::operator()(std::string* s) const {
    zero(*s);
    delete s;
}

// Works through the shared buffer and not on a copy. The null check covers a key that was
// default-made or moved from.
void StreamKey::wipe() {
    if (bytes_) zero(*bytes_);
}

StreamKey StreamKey::from_text(std::string_view key) {
    StreamKey k;
    k.bytes_ = std::shared_ptr<std::string>(new std::string(key), Zeroing{});
    return k;
}

std::expected<StreamKey, KeyError> StreamKey::from_fd(int fd) {
    // Descriptors 0 to 2 are the standard streams; refusing them first keeps this function from
    // reading or closing them.
    if (fd <= 2) return std::unexpected(KeyError{KeyErrorKind::LowDescriptor, {}});
    if (!virodada::sys::fd_is_open(fd)) return std::unexpected(KeyError{KeyErrorKind::NotOpen, {}});
    virodada::sys::Fd owned(fd);  // closed in every case from here on
    std::string buf;
    // Reserving the full size up front means append never reallocates, which would leave an
    // unzeroed piece of the key in freed memory.
    buf.reserve(kReadLimit + 1);
    char chunk[512];
    while (buf.size() < kReadLimit) {
        // Capping each read keeps buf within its limit: after eight full reads of 512 bytes, 4096
        // are held and the next read asks for only 3.
        size_t want = std::min(sizeof chunk, kReadLimit - buf.size());
        auto n = virodada::sys::read(owned.get(), std::as_writable_bytes(std::span(chunk, want)));
        if (!n) {
            explicit_bzero(chunk, sizeof chunk);
            zero(buf);
            return std::unexpected(KeyError{KeyErrorKind::ReadFailed, n.error().message()});
        }
        if (*n == 0) break;
        buf.append(chunk, *n);
    }
    explicit_bzero(chunk, sizeof chunk);
    owned.reset();
    // Strips one line ending at most. A 4096-byte key with CR LF is 4098 bytes and passes; a
    // 4097-byte key with CR LF fills the limit of 4099 and is still one byte too long after
    // stripping. A second line feed stays in and is refused below.
    if (buf.ends_with('\n')) {
        buf.pop_back();
        if (buf.ends_with('\r')) buf.pop_back();
    }
    // The order picks the reason reported. Length comes first, so a long key cut inside a
    // multi-byte character counts as too long and not as bad text. Emptiness is tested after
    // stripping, so a lone line feed is an empty key.
    std::optional<KeyErrorKind> refusal;
    if (buf.size() > kMaxKey) refusal = KeyErrorKind::TooLong;
    else if (!virodada::is_valid_utf8(buf)) refusal = KeyErrorKind::BadCharacters;
    else if (buf.empty()) refusal = KeyErrorKind::Empty;
    else if (text::has_space_or_control(buf)) refusal = KeyErrorKind::BadCharacters;
    if (refusal) {
        zero(buf);
        return std::unexpected(KeyError{*refusal, {}});
    }
    StreamKey k = from_text(buf);
    zero(buf);
    return k;
}

std::string percent_encode(std::string_view s, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // Encodes byte by byte, so "a/é" in upper case becomes "a%2F%C3%A9". The unsigned type
    // matters: a negative char would index outside the digit table.
    for (unsigned char c : s) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Both hexadecimal cases are removed: servers and libraries differ in which
// one they echo.
Redactor::Redactor(std::string_view key) {
    // An empty form would match at every position without moving forward, and the loop in scrub
    // would never end.
    if (key.empty()) return;
    forms_.emplace_back(key);
    // A key of unreserved characters encodes to itself and yields one form; "a/b" yields three:
    // "a/b", "a%2Fb" and "a%2fb".
    for (bool upper : {true, false}) {
        std::string enc = percent_encode(key, upper);
        if (std::find(forms_.begin(), forms_.end(), enc) == forms_.end()) forms_.push_back(std::move(enc));
    }
}

std::string Redactor::scrub(std::string_view input) const {
    std::string t(input);
    for (const auto& form : forms_) {
        std::string out;
        size_t pos = 0;
        for (;;) {
            size_t hit = t.find(form, pos);
            if (hit == std::string::npos) break;
            out.append(t, pos, hit - pos).append("…");
            pos = hit + form.size();
        }
        out.append(t, pos, std::string::npos);
        t = std::move(out);
    }
    return redact_urls(t);
}

std::string redact_urls(std::string_view t) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = t.find("rtmp", pos);
        if (hit == std::string_view::npos) break;
        out.append(t.substr(pos, hit - pos));
        std::string_view rest = t.substr(hit);
        // The word without a scheme is copied and skipped, so the search goes on behind it.
        if (!rest.starts_with("rtmp://") && !rest.starts_with("rtmps://")) {
            out.append("rtmp");
            pos = hit + 4;
            continue;
        }
        size_t end = 0;
        while (end < rest.size()) {
            char c = rest[end];
            if (c == '"' || c == '\'' || c == ')' || c == ',' || c == ';') break;
            // Steps by whole characters so that white space outside ASCII also ends the address.
            size_t len = text::char_length(rest.substr(end));
            if (virodada::utf8::is_white_space(text::first_char(rest.substr(end, len)))) break;
            end += len;
        }
        std::string_view url = rest.substr(0, end);
        // A bare scheme ("rtmp:// or rtmps://" in our own texts) holds nothing
        // to hide; shortening it would only garble the sentence.
        if (url == "rtmp://" || url == "rtmps://") {
            out.append(url);
        } else {
            out.append(virodada_stream_pipe::redact_url(url));
        }
        pos = hit + end;
    }
    out.append(t.substr(pos));
    return out;
}

}  // namespace virodada_publisher::secret

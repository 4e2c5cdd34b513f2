/*
 * Identifies recordings by the SHA-256 of their content and derives the ids of the work done on
 * them. A recording's path is resolved and its bytes hashed; a later check repeats this and
 * compares. The ids build on each other: a job id is a stem and 12 digest characters, an attempt
 * id adds a number, and a run id fits that into a length limit. Other functions take the stem and
 * the number back out, so the formats must change together.
 */
#include "transcript/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cctype>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "base/sys/sys.hpp"
#include "base/hex.hpp"

namespace virodada::transcript::identity {

namespace {

constexpr size_t kChunk = 1 << 20;

struct Digest {
    std::string hex;
    uint64_t bytes = 0;
};

// Reads from the descriptor's current offset to the end in pieces of 1 MiB, so memory use does not
// depend on the file size. The count comes from the same reads as the digest, so both describe the
// same bytes.
Result<Digest> digest_of(int fd, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    std::vector<std::byte> buf(kChunk);
    Digest d;
    for (;;) {
        auto n = sys::read(fd, buf);
        if (!n) return std::unexpected(std::move(n).error().add_context(fmt::format("read {}", path.string())));
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
        d.bytes += *n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    d.hex = hex_lower(md, len);
    return d;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex_lower(md, len);
}

// Gives at most n bytes and steps back over continuation bytes so that no character is split: "aé"
// is 3 bytes, and with n = 2 the result is "a".
std::string_view utf8_prefix(std::string_view text, size_t n) {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

Result<RecordingIdentity> RecordingIdentity::of(const fs::path& path) {
    std::error_code ec;
    // The absolute path without links is what gets stored, so a later check does not depend on the
    // working directory or on where a link points by then.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("resolve {}", path.string())));
    auto fd = sys::open(canonical, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(std::move(fd).error().add_context(fmt::format("open {}", canonical.string())));
    // A folder opens and fails at its first read.
    Digest d = TRY(digest_of(fd->get(), canonical));
    return RecordingIdentity{.sha256 = std::move(d.hex), .size_bytes = d.bytes, .path = std::move(canonical)};
}

Result<void> RecordingIdentity::verify_unchanged(const RecordingIdentity& id) {
    auto st = TRY_CTX(sys::stat(id.path), "stat {}", id.path.string());
    // The size is compared first because it is cheap and spares a full read. A change that keeps
    // the length shows only in the digest.
    if (uint64_t(st.st_size) != id.size_bytes) {
        return failf("source changed: {} is {} bytes, was {}", id.path.string(), uint64_t(st.st_size), id.size_bytes);
    }
    auto now = TRY(of(id.path));
    if (now.sha256 != id.sha256) {
        return failf("source changed: {} has a different digest ({} now, {} before)", id.path.string(),
                     utf8_prefix(now.sha256, 12), utf8_prefix(id.sha256, 12));
    }
    return {};
}

// Accepts only text that can stand as a single path component.
bool stem_is_safe(std::string_view text) {
    // The length is given because the set starts with a NUL, at which a plain literal would end.
    if (text.empty() || text.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
    return text != "." && text != "..";
}

// Splits at the last dash, so the stem may hold dashes itself: "my-take-0123456789ab" gives
// "my-take". Anything but 12 hex digits after that dash gives nothing.
std::optional<std::string> stem_of(std::string_view job) {
    auto dash = job.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view digest = job.substr(dash + 1);
    if (digest.size() != 12) return std::nullopt;
    for (char c : digest) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string_view stem = job.substr(0, dash);
    if (!stem_is_safe(stem)) return std::nullopt;
    return std::string(stem);
}

std::string job_id(std::string_view stem, const RecordingIdentity& source) {
    return fmt::format("{}-{}", stem, utf8_prefix(source.sha256, 12));
}

std::string attempt_id(std::string_view job, uint32_t number) { return fmt::format("{}-a{}", job, number); }

// Reads the digits after the last "-a", with an optional plus sign: "x-a12" gives 12.
std::optional<uint32_t> attempt_number(std::string_view attempt) {
    auto at = attempt.rfind("-a");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = attempt.substr(at + 2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps n far below the 64-bit range however long the text is;
        // 4294967296 is already refused.
        if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

// An id that is not empty, fits the limit and has no control characters is returned as it is.
// Others are rebuilt with a '~' that marks the change; an empty one becomes "~".
std::string run_id(std::string_view attempt) {
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    bool clean = true;
    for (char c : attempt) clean = clean && !control(c);
    if (clean && !attempt.empty() && attempt.size() <= kRunIdLimit) return std::string(attempt);
    // "<stem>-<12 hex>-a<n>": keep the digest and the number whole, shorten the stem.
    std::string_view tail;
    // The 13 bytes before "-a" are a dash and the 12 digest characters, so the tail of attempt 3
    // looks like "-0123456789ab-a3".
    if (auto at = attempt.rfind("-a"); at != std::string_view::npos && at >= 13) tail = attempt.substr(at - 13);
    std::string_view head = attempt.substr(0, attempt.size() - tail.size());
    // The head gets what the tail and the '~' leave: with a tail of 16 bytes, the limit less 17.
    // The inner minimum keeps the unsigned subtraction from wrapping when the tail alone would
    // fill the limit.
    std::string out(utf8_prefix(head, kRunIdLimit - std::min(tail.size(), kRunIdLimit - 1) - 1));
    out += '~';
    out += tail.substr(0, kRunIdLimit - out.size());
    // One byte replaces one byte, so the length stays within the limit, and bytes of multi-byte
    // characters are left alone.
    for (char& c : out) {
        if (control(c)) c = '_';
    }
    return out;
}

}  // namespace virodada::transcript::identity

// The one routine every model byte passes through: counted against the
// pinned length and hashed while it is copied, so nothing is read twice.

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libs/virodada-transcript-models/store.hpp"
#include "base/hex.hpp"

namespace virodada_transcript_models {

using virodada::fail;
using virodada::failf;

namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

namespace {

using Chunk = std::function<Result<void>(std::span<const std::byte>)>;

// Copies exactly `length` bytes from `source` to `each`, refusing a short or
// an overlong source.
Result<void> counted_copy(const ByteSource& source, uint64_t length, const Chunk& each, const CancelFlag& cancel,
                          std::string_view item, std::string_view phase, const ProgressFn* progress) {
    TRY(check_cancel(cancel));
    std::vector<std::byte> buf(kChunk);
    uint64_t count = 0;
    for (;;) {
        // One byte beyond the pinned length is asked for, so an overlong
        // source is noticed without reading further.
        uint64_t want = std::min<uint64_t>(kChunk, length - count + 1);
        size_t n = TRY(source(std::span(buf.data(), size_t(want))));
        if (n == 0) {
            if (count != length) return failf("asset truncated: got {} bytes, expected {}", count, length);
            return {};
        }
        count += n;
        if (count > length) return fail("asset exceeds pinned byte length");
        TRY(each(std::span<const std::byte>(buf.data(), n)));
        if (progress && *progress) (*progress)(InstallProgress{std::string(item), phase, count, length});
        TRY(check_cancel(cancel));
    }
}

uint32_t le32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// A RIFF/WAVE file whose chunks fill it exactly, with a PCM or float format
// chunk consistent with itself before a data chunk of whole sample frames.
bool well_formed_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return false;
    if (le32(b, 4) != b.size() - 8) return false;
    uint32_t frame = 0;
    bool have_data = false;
    size_t at = 12;
    while (at < b.size()) {
        if (b.size() - at < 8) return false;
        std::string_view id = b.substr(at, 4);
        uint64_t size = le32(b, at + 4);
        uint64_t body = at + 8;
        uint64_t next = body + size + (size & 1);
        if (body + size > b.size()) return false;
        if (id == "fmt ") {
            if (frame != 0 || have_data || size < 16) return false;
            uint16_t format = le16(b, body);
            uint16_t channels = le16(b, body + 2);
            uint32_t rate = le32(b, body + 4);
            uint32_t byte_rate = le32(b, body + 8);
            uint16_t align = le16(b, body + 12);
            uint16_t bits = le16(b, body + 14);
            if (format != 1 && format != 3 && format != 0xFFFE) return false;
            if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return false;
            if (align != uint32_t(channels) * bits / 8 || byte_rate != uint64_t(rate) * align) return false;
            frame = align;
        } else if (id == "data") {
            if (frame == 0 || have_data || size == 0 || size % frame != 0) return false;
            have_data = true;
        }
        // A last chunk of odd size may go without its pad byte.
        at = size_t(std::min<uint64_t>(next, b.size()));
    }
    return have_data;
}

}  // namespace

Result<void> digest_copy(const ByteSource& source, const ByteSink& sink, uint64_t length,
                         std::string_view sha256, const CancelFlag& cancel, std::string_view item,
                         std::string_view phase, const ProgressFn* progress) {
    // A blank pin would compare nothing: the copy fails closed.
    if (!valid_sha256(sha256)) return fail("asset has no valid pinned SHA-256");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");
    Chunk each = [&](std::span<const std::byte> data) -> Result<void> {
        if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return fail("cannot update SHA-256");
        if (sink) TRY(sink(data));
        return {};
    };
    TRY(counted_copy(source, length, each, cancel, item, phase, progress));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdlen) != 1) return fail("cannot finish SHA-256");
    if (virodada::hex_lower(md, mdlen) != sha256) return fail("asset SHA-256 mismatch");
    return check_cancel(cancel);
}

Result<void> check_test_recording(const ByteSource& source, const TestRecording& pin, const CancelFlag& cancel,
                                  std::string_view phase, const ProgressFn* progress) {
    if (pin.sha256) return digest_copy(source, {}, pin.length, *pin.sha256, cancel, pin.name, phase, progress);
    // Held whole for the check; its pinned length bounds it.
    std::string bytes;
    Chunk each = [&](std::span<const std::byte> data) -> Result<void> {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    };
    TRY(counted_copy(source, pin.length, each, cancel, pin.name, phase, progress));
    if (!well_formed_wav(bytes)) return fail("test recording is not a valid WAV file");
    return check_cancel(cancel);
}

ByteSource fd_source(int fd) {
    return [fd](std::span<std::byte> buf) { return virodada::sys::read(fd, buf); };
}

}  // namespace virodada_transcript_models

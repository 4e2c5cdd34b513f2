// The one routine every model byte passes through: counted against the
// pinned length and hashed while it is copied, so nothing is read twice.

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

using virodada::fail;
using virodada::failf;

namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}
}  // namespace

Result<void> digest_copy(const ByteSource& source, const ByteSink& sink, uint64_t length,
                         std::string_view sha256, const CancelFlag& cancel, std::string_view item,
                         std::string_view phase, const ProgressFn* progress) {
    TRY(check_cancel(cancel));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");
    std::vector<std::byte> buf(kChunk);
    uint64_t count = 0;
    for (;;) {
        // One byte beyond the pinned length is asked for, so an overlong
        // source is noticed without reading further.
        uint64_t want = std::min<uint64_t>(kChunk, length - count + 1);
        size_t n = TRY(source(std::span(buf.data(), size_t(want))));
        if (n == 0) {
            if (count != length) return failf("asset truncated: got {} bytes, expected {}", count, length);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned mdlen = 0;
            if (EVP_DigestFinal_ex(ctx.get(), md, &mdlen) != 1) return fail("cannot finish SHA-256");
            if (!sha256.empty() && hex(md, mdlen) != sha256) return fail("asset SHA-256 mismatch");
            return check_cancel(cancel);
        }
        count += n;
        if (count > length) return fail("asset exceeds pinned byte length");
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return fail("cannot update SHA-256");
        if (sink) TRY(sink(std::span<const std::byte>(buf.data(), n)));
        if (progress && *progress) (*progress)(InstallProgress{std::string(item), phase, count, length});
        TRY(check_cancel(cancel));
    }
}

ByteSource fd_source(int fd) {
    return [fd](std::span<std::byte> buf) { return virodada::sys::read(fd, buf); };
}

}  // namespace virodada_transcript_models

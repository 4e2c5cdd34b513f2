#include "transcript/identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/sys/sys.hpp"

namespace virodada::transcript::identity {

namespace {

constexpr size_t kChunk = 1 << 20;

Result<std::string> digest_of(int fd, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    std::vector<std::byte> buf(kChunk);
    for (;;) {
        auto n = sys::read(fd, buf);
        if (!n) return std::unexpected(std::move(n).error().add_context(fmt::format("read {}", path.string())));
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 15]);
    }
    return hex;
}

}  // namespace

Result<RecordingIdentity> RecordingIdentity::of(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context(fmt::format("open {}", path.string())));
    auto fd = sys::open(canonical, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(std::move(fd).error().add_context(fmt::format("open {}", canonical.string())));
    auto st = TRY_CTX(sys::fstat(fd->get()), "open {}", canonical.string());
    if (!S_ISREG(st.st_mode)) return failf("open {}: not a regular file", canonical.string());
    RecordingIdentity id;
    id.sha256 = TRY(digest_of(fd->get(), canonical));
    id.size_bytes = uint64_t(st.st_size);
    id.path = std::move(canonical);
    return id;
}

Result<void> RecordingIdentity::verify_unchanged(const RecordingIdentity& id) {
    auto st = TRY_CTX(sys::stat(id.path), "stat {}", id.path.string());
    if (uint64_t(st.st_size) != id.size_bytes) {
        return failf("source changed: {} is {} bytes, was {}", id.path.string(), uint64_t(st.st_size), id.size_bytes);
    }
    auto now = TRY(of(id.path));
    if (now.sha256 != id.sha256) {
        return failf("source changed: {} has a different digest ({} now, {} before)", id.path.string(),
                     now.sha256.substr(0, 12), id.sha256.substr(0, 12));
    }
    return {};
}

}  // namespace virodada::transcript::identity

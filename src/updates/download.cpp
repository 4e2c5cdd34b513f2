// The release archive's download: checked against the signed record before
// any request, streamed into a new private part file, verified, and only
// then given its final name. An unverified archive never keeps either name.

#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/sys/sys.hpp"
#include "paths/paths.hpp"
#include "updates/updates.hpp"

namespace virodada::updates {

namespace {

constexpr std::string_view kArchiveSuffix = ".tar.gz";

constexpr std::string_view kPartPrefix = "Virodada-";
constexpr std::string_view kPartSuffix = ".part";

// Removes the part file's name when the download ends, however it ends. The
// lock says the file is being written; a later start removes part files that
// nobody holds (the process that wrote them ended mid-download).
struct PartName {
    fs::path path;
    sys::Fd lock;
    ~PartName() { (void)sys::unlink(path); }
};

std::string random_hex16() {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    char out[17];
    sodium_bin2hex(out, sizeof out, bytes, sizeof bytes);
    return out;
}

}  // namespace

void remove_stale_downloads() {
    fs::path folder = paths::config_dir() / "updates";
    auto st = sys::lstat(folder);
    if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 077) != 0) return;
    auto names = sys::read_dir(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) continue;
        auto fd = sys::open(folder / name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (!fd) continue;
        auto file = sys::fstat(fd->get());
        if (!file || !S_ISREG(file->st_mode)) continue;
        if (sys::flock(fd->get(), LOCK_EX | LOCK_NB)) (void)sys::unlink(folder / name);
    }
}

Result<fs::path> download_release(const Release& release, const Transport& transport,
                                  std::atomic<uint64_t>* received) {
    // Checked before the request, so a bad record costs no traffic.
    if (release.os != installation_os() || !release.artifact_url.ends_with(kArchiveSuffix) ||
        release.artifact_size < 1 || release.artifact_size > kMaxArtifactBytes) {
        return fail("invalid Linux update artifact");
    }
    fs::path folder = TRY(private_folder());
    if (sodium_init() < 0) return fail("create update file identity");
    std::string stem = fmt::format("Virodada-{}-b{}-{}-{}-{}", release.version, release.build, installation_os(),
                                   release.arch, random_hex16());
    fs::path part_path = folder / (stem + std::string(kPartSuffix));
    fs::path final_path = folder / (stem + std::string(kArchiveSuffix));

    sys::Fd part = TRY_CTX(sys::open(part_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                           "create update download");
    PartName part_name{part_path, {}};
    TRY_CTX(sys::flock(part.get(), LOCK_EX | LOCK_NB), "create update download");

    uint64_t total = 0;
    std::vector<std::byte> buffer;
    buffer.reserve(kCopyBufferBytes);
    auto flush = [&]() -> Result<void> {
        TRY_CTX(sys::write_all(part.get(), std::span<const std::byte>(buffer)), "save update download");
        buffer.clear();
        return {};
    };
    auto got = https_get(release.artifact_url, transport, release.artifact_size,
                         [&](std::span<const std::byte> data) -> Result<void> {
                             total += data.size();
                             if (total > release.artifact_size) return fail("update download exceeds signed size");
                             while (!data.empty()) {
                                 size_t n = std::min(data.size(), kCopyBufferBytes - buffer.size());
                                 buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<long>(n));
                                 data = data.subspan(n);
                                 if (buffer.size() == kCopyBufferBytes) TRY(flush());
                             }
                             if (received) received->store(total, std::memory_order_relaxed);
                             return {};
                         });
    if (!got) {
        if (got.error().stage == GetFailure::Sink) return std::unexpected(std::move(got.error().error));
        const char* phrase = got.error().stage == GetFailure::Answer ? "update download unavailable" : "read update download";
        return std::unexpected(std::move(got.error().error).add_context(phrase));
    }
    TRY(flush());
    TRY_CTX(sys::fsync(part.get()), "sync update download");
    // Closed for writing; the descriptor stays only as the lock.
    part_name.lock = std::move(part);
    if (total != release.artifact_size) return fail("update download is incomplete");

    sys::Fd check = TRY_CTX(sys::open(part_path, O_RDONLY | O_NOFOLLOW), "reopen update download");
    TRY(virodada_update_manifest::verify_artifact(
        [&](std::span<std::byte> out) { return sys::read(check.get(), out); }, release));
    TRY_CTX(sys::link(part_path, final_path), "publish verified update download");
    return final_path;
}

}  // namespace virodada::updates

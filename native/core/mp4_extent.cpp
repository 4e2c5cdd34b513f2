#include "native/core/mp4_extent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys/sys.hpp"

namespace virodada::media {

Result<Mp4Extent> read_extent(int fd) {
    const struct stat st = TRY(sys::fstat(fd));
    if (!S_ISREG(st.st_mode)) return fail("the recording is not a regular file");
    Mp4Walk walk = walk_mp4(uint64_t(st.st_size), [fd](uint64_t at, unsigned char* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, out + done, n - done, off_t(at + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                return -errno;
            }
            if (got == 0) return 0;
            done += size_t(got);
        }
        return 1;
    });
    switch (walk.refusal) {
    case Mp4Refusal::None:
        return std::move(walk.extent);
    case Mp4Refusal::ReadFailed:
        return std::unexpected(Error::from_errno(walk.error).add_context("read the recording"));
    case Mp4Refusal::NoMovieHeader:
        return std::unexpected(
            Error("the recording has no complete movie header").with_kind(std::string(kNoMovieHeader)));
    case Mp4Refusal::LongerThanATake:
        return std::unexpected(
            Error("the recording claims to play longer than any take").with_kind(std::string(kLongerThanATake)));
    case Mp4Refusal::HeaderTooLarge:
        return fail("the recording's header is too large to read");
    case Mp4Refusal::EndsInsideHeader:
        return fail("the recording ended inside its header");
    }
    return fail("the recording could not be read");
}

Result<Mp4Extent> read_extent(const std::filesystem::path& path) {
    sys::Fd fd = TRY(sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return read_extent(fd.get());
}

}  // namespace virodada::media

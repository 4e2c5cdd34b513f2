/*
 * Turns the two stream options into a `StreamConfig`, or into nothing when both are absent. The
 * key file is opened once, and its type, its mode and its bytes are all taken from that
 * descriptor, so a file swapped in under the same path cannot slip between check and read. The key
 * text is trimmed in place in a redacted buffer and then copied into the config.
 */
#include "stream/cli.hpp"

#include <fcntl.h>

#include "base/sys/sys.hpp"

namespace virodada::stream::cli {

namespace {

constexpr size_t kMaxKeyFileBytes = 65536;

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

Result<std::optional<StreamConfig>> StreamArgs::to_config() const {
    if (!stream_url && !stream_key_file) return std::optional<StreamConfig>{};
    if (!stream_url || !stream_key_file) return fail("--stream-url and --stream-key-file must be given together");
    const std::string shown = stream_key_file->string();
    // Opening never waits: a FIFO in the key file's place would hold the
    // command before the take, saying nothing.
    sys::Fd fd =
        TRY_CTX(sys::open(*stream_key_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK), "open stream key file {}", shown);
    const struct stat st = TRY_CTX(sys::fstat(fd.get()), "stat stream key file {}", shown);
    if (!S_ISREG(st.st_mode)) {
        return failf("stream key file {} is not a regular file: it is {}", shown, sys::file_kind(st.st_mode));
    }
    if ((st.st_mode & 0077) != 0) {
        return failf("stream key file {} is accessible to other users; run chmod 600 on it", shown);
    }
    // One byte above the limit makes an oversized key visible: 65537 bytes without outer
    // whitespace fill the buffer and fail the size check, 65536 pass.
    secrets::RedactedBytes buffer(std::vector<uint8_t>(kMaxKeyFileBytes + 1));
    size_t filled = 0;
    while (filled < buffer.size()) {
        std::span<std::byte> rest(reinterpret_cast<std::byte*>(buffer.buffer().data()) + filled,
                                  buffer.size() - filled);
        size_t n = TRY_CTX(sys::read(fd.get(), rest), "read stream key file {}", shown);
        // Zero means end of file; a short read only advances `filled`.
        if (n == 0) break;
        filled += n;
    }
    std::string_view key = buffer.view().substr(0, filled);
    while (!key.empty() && ascii_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && ascii_space(key.back())) key.remove_suffix(1);
    if (key.empty()) return failf("stream key file {} is empty", shown);
    // A key of 5000 bytes passes here and is refused later by `StreamKey::check`, whose limit is
    // 4096.
    if (key.size() > kMaxKeyFileBytes) return failf("stream key file {} is too large", shown);
    StreamConfig c;
    c.url = *stream_url;
    c.key = StreamKey(key);
    return std::optional<StreamConfig>(std::move(c));
}

}  // namespace virodada::stream::cli

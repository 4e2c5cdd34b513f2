/*
 * Writes blocks of samples to a WAV file so that each lands at its time on a timeline starting at
 * 0. A header with length 0 goes first; each push then fills a gap with silence or trims an
 * overlap and appends through a small buffer. The sample position and the byte count advance
 * together. Finishing must come last, as it empties the buffer and writes the real sizes over the
 * first header.
 */
#include "transcript/decode/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace virodada::transcript::wav {

namespace {

constexpr size_t kBuffer = 8192;

// WAV numbers are little-endian; shifting byte by byte gives that order on every host. 16 000
// (0x3E80) becomes 80 3E 00 00.
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char(v >> 8));
}

int64_t samples_to_us(int64_t samples) {
    return samples / decode::kRate * 1'000'000 + samples % decode::kRate * 1'000'000 / decode::kRate;
}

}  // namespace

std::string header(uint32_t data_bytes) {
    std::string h = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so the rest of the 44-byte header adds 36.
    put32(h, data_bytes + 36);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, 1);  // mono
    put32(h, decode::kRate);
    // Bytes per second, 32 000; the next two fields are the bytes per sample frame and the bits
    // per sample.
    put32(h, decode::kRate * 2);
    put16(h, 2);
    put16(h, 16);
    h += "data";
    put32(h, data_bytes);
    return h;
}

Error longer_than_limit(int64_t limit_samples) {
    return Error(fmt::format("recording is longer than the {} hour transcript limit",
                             limit_samples / decode::kRate / 3600));
}

Result<TimelineAssembler> TimelineAssembler::create(const fs::path& path) {
    sys::Fd fd = TRY_CTX(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), "create {}", path.native());
    TimelineAssembler a(std::move(fd));
    a.buf_.reserve(kBuffer);
    a.buf_ = header(0);
    return a;
}

Result<void> TimelineAssembler::flush() {
    if (buf_.empty()) return {};
    TRY(sys::write_all(fd_.get(), buf_));
    buf_.clear();
    return {};
}

Result<void> TimelineAssembler::write(std::string_view bytes) {
    // Flushing first keeps the bytes in order, because a large piece then goes straight to the
    // file past the buffer.
    if (buf_.size() + bytes.size() > kBuffer) TRY(flush());
    if (bytes.size() >= kBuffer) return sys::write_all(fd_.get(), bytes);
    buf_.append(bytes);
    return {};
}

Result<void> TimelineAssembler::push(const decode::PcmBlock& block) {
    const int64_t start = std::max<int64_t>(block.start_us, 0);
    // Splitting off whole seconds keeps the products small: 1 500 000 us gives 16 000 + 8000 =
    // sample 24 000.
    const int64_t index = start / 1'000'000 * decode::kRate + start % 1'000'000 * decode::kRate / 1'000'000;
    size_t skip = 0;
    if (index > position_) {
        const int64_t gap = index - position_;
        // The gap is measured from the block's own time, so closing up small
        // ones never lets the timeline drift more than the jitter bound: once
        // the offset grows past it, the whole of it is filled with silence.
        if (!(started_ && gap <= kJitterSamples)) {
            // Checked before any silence is written, so a far-off timestamp can't fill the disk.
            if (position_ + gap > limit_) return std::unexpected(longer_than_limit(limit_));
            static const std::string zeros(kBuffer, '\0');
            // Two bytes per sample: a gap of 16 000 samples is written as three pieces of 8192
            // bytes and one of 7424.
            for (int64_t left = gap * 2; left > 0;) {
                const size_t n = size_t(std::min<int64_t>(left, int64_t(kBuffer)));
                TRY_CTX(write(std::string_view(zeros).substr(0, n)), "write wav silence");
                left -= int64_t(n);
            }
            data_bytes_ += uint64_t(gap) * 2;
            position_ += gap;
            // Silence before the first block is a late start and isn't counted as a gap.
            if (started_) ++gaps_;
        }
    } else if (index < position_) {
        ++overlaps_;
        // With the position at 1000, a block of 480 samples at 900 loses its first 100. A block
        // that lies wholly in the past is skipped entirely.
        skip = size_t(std::min<int64_t>(position_ - index, int64_t(block.samples.size())));
    }
    started_ = true;
    const size_t count = block.samples.size() - skip;
    if (count == 0) return {};
    if (position_ + int64_t(count) > limit_) return std::unexpected(longer_than_limit(limit_));
    convert_.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // The unsigned cast keeps the bit pattern, so -2 becomes FE FF.
        const auto v = uint16_t(block.samples[skip + i]);
        convert_[2 * i] = char(v & 0xff);
        convert_[2 * i + 1] = char(v >> 8);
    }
    TRY_CTX(write(convert_), "write wav samples");
    data_bytes_ += count * 2;
    position_ += int64_t(count);
    return {};
}

Result<int64_t> TimelineAssembler::finish() {
    // This has to precede the seek, or buffered samples would land on the header.
    TRY_CTX(flush(), "flush wav");
    if (data_bytes_ > 4'294'967'295ull) return failf("wav data chunk of {} bytes does not fit a wav header", data_bytes_);
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(Error::from_errno(errno).add_context("rewind wav"));
    // The RIFF size is 36 more than the data and must fit 32 bits too, so 4 294 967 259 data bytes
    // is the most allowed.
    if (data_bytes_ >= 4'294'967'260ull) return failf("wav riff chunk of {} bytes does not fit a wav header", data_bytes_);
    TRY_CTX(sys::write_all(fd_.get(), header(uint32_t(data_bytes_))), "patch wav header");
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) return std::unexpected(Error::from_errno(errno).add_context("seek wav end"));
    TRY_CTX(sys::fsync(fd_.get()), "sync wav");
    return samples_to_us(std::max<int64_t>(position_, 0));
}

}  // namespace virodada::transcript::wav

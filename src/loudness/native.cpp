/*
 * Wraps the C calls that inspect, decode and rewrite a file in functions returning `Result`.
 * Decode and rewrite hand over a raw context pointer and a callback, which feeds each block to the
 * limiter, the meter or both. The return code then settles who owns the context: it goes back to
 * the caller, is freed, or is kept for the life of the process. Exceptions end inside the
 * callbacks as return codes, since they must not unwind through C frames.
 */
#include "loudness/native.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "native/loudness/loudness.h"

namespace virodada::loudness::native {

namespace {

constexpr size_t kMessageSize = 1024;

// A C string ends at its first NUL, so such a path would reach the native call cut short and name
// another file.
Result<std::string> c_string(const fs::path& p) {
    if (p.native().find('\0') != std::string::npos) {
        return failf("path contains a NUL byte: {}", p.string());
    }
    return p.native();
}

// A native call that cannot confirm its work has stopped may still use the
// context it was given; such contexts are kept here for the rest of the
// process instead of being freed under the work's feet.
template <class T>
void keep_alive(std::unique_ptr<T> p) {
    static std::mutex mu;
    // Allocated and never deleted, so that no static destructor frees the contexts at exit either.
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mu);
    kept->push_back(std::shared_ptr<T>(std::move(p)));
}

template <class T>
T read_at(const uint8_t* base, size_t offset) {
    // Copied rather than cast, since a byte buffer promises no alignment for wider types. The
    // caller keeps the offset in range.
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

bool finite(float x) { return std::isfinite(x); }

// Non-finite samples go in as silence, each channel on its own: NaN beside 0.5 becomes 0 and 0.5 *
// gain.
void push_scaled(dsp::Limiter& limiter, const float* frames, int64_t count) {
    float gain = limiter.input_gain();
    for (int64_t i = 0; i < count; ++i) {
        float l = frames[2 * i];
        float r = frames[2 * i + 1];
        limiter.push(finite(l) ? l * gain : 0.0f, finite(r) ? r * gain : 0.0f);
    }
}

}  // namespace

int decode_block(void* context, const float* frames, int64_t count) {
    try {
        auto* m = static_cast<Metered*>(context);
        // `decode` looks at the stored error only when the native call ends with 1, so blocks
        // after an error are skipped but still return 1.
        if (m->error) return 1;
        Result<void> added;
        if (!m->limiter) {
            added = m->meter.add(std::span<const float>(frames, static_cast<size_t>(count) * 2));
        } else {
            // Cleared first, or earlier blocks would be metered again. What the limiter still
            // holds after the last block is left for the caller to flush.
            m->limiter->clear_output();
            push_scaled(*m->limiter, frames, count);
            added = m->meter.add(m->limiter->output());
        }
        if (!added) m->error = std::move(added.error());
        return 1;
    } catch (...) {
        return 0;
    }
}

int64_t rewrite_block(void* context, const float* frames, int64_t count, const float** out) {
    try {
        auto* limiter = static_cast<dsp::Limiter*>(context);
        limiter->clear_output();
        if (frames) {
            push_scaled(*limiter, frames, count);
        } else {
            // Null frames mark the end of the input: silence pushes out the tail the limiter still
            // holds back.
            for (size_t i = 0; i < dsp::Limiter::kDelay; ++i) limiter->push(0.0f, 0.0f);
        }
        *out = limiter->output().data();
        // Counts frames, not floats: 2048 floats are 1024 frames. `*out` points into the limiter's
        // own buffer, which the next block clears.
        return static_cast<int64_t>(limiter->output().size() / 2);
    } catch (...) {
        return -1;
    }
}

Result<Inspection> inspect(const fs::path& path) {
    std::string p = TRY(c_string(path));
    uint8_t buf[VD_LOUDNESS_INSPECTION_SIZE] = {};
    char message[kMessageSize] = {};
    if (!vd_loudness_inspect(p.c_str(), buf, kStallLimitSeconds, message, sizeof message)) {
        return fail(message);
    }
    Inspection out;
    int32_t count = read_at<int32_t>(buf, 0);
    // Checked before the loop, as the count decides how far into `buf` it reads.
    if (count < 0 || count > VD_LOUDNESS_MAX_TRACKS) return failf("inspection gave {} tracks", count);
    int64_t dv = read_at<int64_t>(buf, 8);
    int32_t ds = read_at<int32_t>(buf, 16);
    out.duration = ds > 0 ? static_cast<double>(dv) / ds : std::numeric_limits<double>::quiet_NaN();
    for (int32_t i = 0; i < count; ++i) {
        // A 24-byte header, then 48 bytes a track: track 2 starts at 24 + 96 = 120.
        const uint8_t* rec = buf + 24 + 48 * i;
        TrackInfo t;
        t.media_type = read_at<uint32_t>(rec, 0);
        t.enabled = rec[4] != 0;
        t.samples = read_at<int64_t>(rec, 8);
        t.start_value = read_at<int64_t>(rec, 16);
        t.start_timescale = read_at<int32_t>(rec, 24);
        t.duration_value = read_at<int64_t>(rec, 32);
        t.duration_timescale = read_at<int32_t>(rec, 40);
        out.tracks.push_back(t);
    }
    return out;
}

Result<std::optional<std::unique_ptr<Metered>>> decode(const fs::path& path, std::unique_ptr<Metered> metered) {
    std::string p = TRY(c_string(path));
    char message[kMessageSize] = {};
    int rc = vd_loudness_decode(p.c_str(), decode_block, metered.get(), kStallLimitSeconds, message,
                                sizeof message);
    switch (rc) {
    case 1:
        if (metered->error) return std::unexpected(std::move(*metered->error));
        return std::optional(std::move(metered));
    case 0:
        return std::optional<std::unique_ptr<Metered>>();
    // Here -2 means the work may still be running; in `rewrite` that code is -1.
    case -2:
        keep_alive(std::move(metered));
        return fail(message);
    default:
        return fail(message);
    }
}

namespace {

struct Cancellable {
    std::unique_ptr<dsp::Limiter> limiter;
    Cancel cancel;
};

// The flag is read once a block, so a cancelled rewrite stops at its next block, not at once.
int64_t cancellable_block(void* context, const float* frames, int64_t count, const float** out) {
    auto* c = static_cast<Cancellable*>(context);
    if (c->cancel->load()) return -1;
    return rewrite_block(c->limiter.get(), frames, count, out);
}

}  // namespace

Result<std::unique_ptr<dsp::Limiter>> rewrite(const fs::path& source, const fs::path& destination,
                                              std::unique_ptr<dsp::Limiter> limiter, int bit_rate,
                                              Cancel cancel) {
    std::string src = TRY(c_string(source));
    std::string dst = TRY(c_string(destination));
    char message[kMessageSize] = {};
    if (!cancel) {
        int rc = vd_loudness_rewrite(src.c_str(), dst.c_str(), bit_rate, rewrite_block, limiter.get(),
                                     kStallLimitSeconds, message, sizeof message);
        if (rc == 1) return limiter;
        if (rc == -1) keep_alive(std::move(limiter));
        return fail(message);
    }
    // Limiter and flag share one allocation, so on -1 both outlive this call together.
    auto c = std::make_unique<Cancellable>(Cancellable{std::move(limiter), std::move(cancel)});
    int rc = vd_loudness_rewrite(src.c_str(), dst.c_str(), bit_rate, cancellable_block, c.get(),
                                 kStallLimitSeconds, message, sizeof message);
    if (rc == 1) return std::move(c->limiter);
    if (rc == -1) keep_alive(std::move(c));
    return fail(message);
}

}  // namespace virodada::loudness::native

#pragma once
// `serve`'s real-time H.264 encoder: BGRA pictures in, Annex B access
// units out (see annexb.hpp). libx264 through libavcodec, tuned for low
// latency: no frame reordering, a key frame at least every `fps` frames,
// and its own rate control.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace virodada::media {

class AnnexbEncoder {
public:
    inline static constexpr std::string_view kName = "libx264";
    using Sink = std::function<Result<void>(std::span<const uint8_t> access_unit)>;

    // Even sides of at least 2; fps at least 1.
    static Result<std::unique_ptr<AnnexbEncoder>> open(uint32_t width, uint32_t height, uint32_t fps);
    ~AnnexbEncoder();

    // Encodes one picture of the encoder's size; each finished access unit
    // goes to `sink` before this returns.
    Result<void> encode(const uint8_t* bgra, uint32_t stride, const Sink& sink);
    uint64_t frame_index() const;

    struct Impl;

private:
    explicit AnnexbEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virodada::media

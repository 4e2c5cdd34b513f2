#pragma once
// A frame-pipe frame with a copy of the given payload, for the tests.

#include <cstdint>
#include <cstring>
#include <span>

#include "libs/virodada-stream-pipe/frame.hpp"

namespace vd_pub_test {

inline virodada_stream_pipe::Frame make_frame(virodada_stream_pipe::FrameKind kind, uint64_t pts,
                                              std::span<const uint8_t> payload, bool key = false) {
    virodada_stream_pipe::Frame f;
    f.kind = kind;
    f.raw_kind = static_cast<uint8_t>(kind);
    f.flags = key ? virodada_stream_pipe::kFlagKeyframe : 0;
    f.pts = pts;
    f.payload.resize(payload.size());
    std::memcpy(f.payload.data(), payload.data(), payload.size());
    return f;
}

}  // namespace vd_pub_test

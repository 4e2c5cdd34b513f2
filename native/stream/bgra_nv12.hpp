#pragma once
// BGRA screen pictures into the stream's BT.709 video-range NV12 at the same
// size. swscale does this in plain C for packed RGB; this is a third of the
// stream's processor time at 1080p, so the common case has its own vector
// code (AVX2 where the processor has it).

#include <cstdint>

namespace virodada::media {

// Even `width` and `height`. Each 2 × 2 block's chroma is taken from the
// block's average colour (rows first, then columns, each rounded up).
void bgra_to_nv12_bt709(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                        int width, int height);

// The same without vector code, for a check of the fast path.
void bgra_to_nv12_bt709_plain(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv,
                              int uv_stride, int width, int height);

}  // namespace virodada::media

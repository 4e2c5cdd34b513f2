/*
 * Converts BGRA to NV12 two rows at a time, using BT.709 weights held as integers. The main entry
 * asks the processor once about AVX2 and then takes either the vector path or the plain one. The
 * vector path handles blocks of 32 columns and leaves the remaining columns of each row pair to
 * the plain code. Both must therefore round in the same way, or one picture would mix two slightly
 * different conversions.
 */
#include "native/stream/bgra_nv12.hpp"

#include <immintrin.h>

#include <cstddef>

namespace virodada::media {

namespace {

// BT.709 in video range, in 15-bit fixed point: Y from 16 to 235, Cb and Cr
// from 16 to 240 around 128.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLumaRange = 219.0 / 255.0, kChromaRange = 224.0 / 255.0;
constexpr int kShift = 15;
// Conversion to int cuts toward zero, so the half takes the sign of `v` to round to nearest. The
// results must fit a signed 16-bit lane for the vector multiply; the largest, kYG, is 20127.
constexpr int fixed(double v) { return int(v * (1 << kShift) + (v >= 0 ? 0.5 : -0.5)); }
constexpr int kYR = fixed(kLumaRange * kKr), kYG = fixed(kLumaRange * kKg), kYB = fixed(kLumaRange * kKb);
constexpr int kUR = fixed(kChromaRange * -kKr / (2 * (1 - kKb)));
constexpr int kUG = fixed(kChromaRange * -kKg / (2 * (1 - kKb)));
constexpr int kUB = fixed(kChromaRange * 0.5);
constexpr int kVR = fixed(kChromaRange * 0.5);
constexpr int kVG = fixed(kChromaRange * -kKg / (2 * (1 - kKr)));
constexpr int kVB = fixed(kChromaRange * -kKb / (2 * (1 - kKr)));
// Holds the offset of 16 plus one half, so the shift rounds instead of cutting. White sums to
// 28142 * 255 + 540672 = 7716882, which shifts down to 235; black leaves the bias alone and gives
// 16.
constexpr int kLumaBias = (16 << kShift) + (1 << (kShift - 1));
// The offset of 128 also keeps the sum positive when the weighted colours are negative. For grey
// the weights sum to 0 for Cb and -1 for Cr, so both come out as 128.
constexpr int kChromaBias = (128 << kShift) + (1 << (kShift - 1));

inline uint8_t luma(int b, int g, int r) { return uint8_t((kYB * b + kYG * g + kYR * r + kLumaBias) >> kShift); }
// Rounds up at one half exactly as _mm256_avg_epu8 does, which keeps the plain and vector chroma
// equal.
inline int average(int a, int b) { return (a + b + 1) >> 1; }

// Columns [x0, width) of one pair of rows.
void plain_rows(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int x0, int width) {
    // Works on whole 2 × 2 blocks, so `x0` and `width` must be even. With `x0` equal to `width`
    // nothing is done.
    for (int x = x0; x < width; x += 2) {
        const uint8_t* a = s0 + 4 * x;
        const uint8_t* b = s1 + 4 * x;
        y0[x] = luma(a[0], a[1], a[2]);
        y0[x + 1] = luma(a[4], a[5], a[6]);
        y1[x] = luma(b[0], b[1], b[2]);
        y1[x + 1] = luma(b[4], b[5], b[6]);
        int c[3];
        // The order matters because each step rounds up: with values 0 and 1 in the left column
        // and 0 and 0 in the right, the column averages are 1 and 0 and the result is 1, where a
        // single mean of the four would round to 0.
        for (int k = 0; k < 3; ++k) c[k] = average(average(a[k], b[k]), average(a[4 + k], b[4 + k]));
        // A Cb, Cr pair takes two bytes for two columns, so the luma column also serves as the
        // chroma offset.
        uv[x] = uint8_t((kUB * c[0] + kUG * c[1] + kUR * c[2] + kChromaBias) >> kShift);
        uv[x + 1] = uint8_t((kVB * c[0] + kVG * c[1] + kVR * c[2] + kChromaBias) >> kShift);
    }
}

// The target attribute allows AVX2 instructions in this function alone. Functions marked with it
// may run only after the processor check in bgra_to_nv12_bt709.
__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight BGRA pixels into their luma, as 32-bit values in order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, __m256i k) {
    const __m256i zero = _mm256_setzero_si256();
    // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 as 16-bit B, G, R, A.
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), k);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), k);
    // Each pixel arrives as two partial sums, B with G and R with the zero-weighted alpha. Adding
    // neighbours completes them, and because it works within 128-bit halves it also brings the
    // pixels back into order 0 to 7.
    __m256i sum = _mm256_hadd_epi32(lo, hi);
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kLumaBias)), kShift);
}

// Sixteen pixels of two rows into eight Cb, Cr pairs as 16-bit values, in
// the order pairs 0, 1, 4, 5 | 2, 3, 6, 7.
__attribute__((target("avx2"))) inline __m256i chroma8(const uint8_t* s0, const uint8_t* s1, __m256i ku, __m256i kv) {
    const __m256i zero = _mm256_setzero_si256();
    // The casts to float only change the type, not the bits; they give access to a shuffle that
    // picks whole 32-bit pixels from two registers.
    __m256 a0 = _mm256_castsi256_ps(_mm256_avg_epu8(load(s0), load(s1)));
    __m256 a1 = _mm256_castsi256_ps(_mm256_avg_epu8(load(s0 + 32), load(s1 + 32)));
    // Even columns go to one register and odd ones to the other, so that averaging the two joins
    // the left and right pixel of each block.
    __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)));
    __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1)));
    // Blocks 0, 1, 4, 5 | 2, 3, 6, 7.
    __m256i blocks = _mm256_avg_epu8(even, odd);
    __m256i lo = _mm256_unpacklo_epi8(blocks, zero);
    __m256i hi = _mm256_unpackhi_epi8(blocks, zero);
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    __m256i first = _mm256_hadd_epi32(_mm256_madd_epi16(lo, ku), _mm256_madd_epi16(lo, kv));
    __m256i second = _mm256_hadd_epi32(_mm256_madd_epi16(hi, ku), _mm256_madd_epi16(hi, kv));
    first = _mm256_srai_epi32(_mm256_add_epi32(first, bias), kShift);
    second = _mm256_srai_epi32(_mm256_add_epi32(second, bias), kShift);
    // Cb0 Cb1 Cr0 Cr1 Cb4 Cb5 Cr4 Cr5 | ... into Cb0 Cr0 Cb1 Cr1 ...
    const __m256i interleave =
        _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13,
                         10, 11, 14, 15);
    // Narrowing clamps nothing, since these values stay between 16 and 240.
    return _mm256_shuffle_epi8(_mm256_packs_epi32(first, second), interleave);
}

// Thirty-two BGRA pixels into their luma bytes; packing works within
// 128-bit halves, and `order` puts the 32-bit groups back in order.
__attribute__((target("avx2"))) inline __m256i luma32(const uint8_t* s, __m256i k, __m256i order) {
    __m256i a = _mm256_packs_epi32(luma8(load(s), k), luma8(load(s + 32), k));
    __m256i b = _mm256_packs_epi32(luma8(load(s + 64), k), luma8(load(s + 96), k));
    // Before the reorder the groups of four pixels lie as 0, 8, 16, 24 | 4, 12, 20, 28, counted by
    // first pixel; taking them as 0, 4, 1, 5 and so on gives 0, 4, 8, 12 onward.
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
}

__attribute__((target("avx2"))) void avx2_convert(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride,
                                                  uint8_t* uv, int uv_stride, int width, int height) {
    const __m256i ky = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m256i ku = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m256i kv = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // A width of 70 gives 64 columns here and 6 in plain_rows, so no load reaches beyond the row's
    // pixels.
    const int whole = width / 32 * 32;
    for (int j = 0; j < height; j += 2) {
        // Widened before the multiplication, so a large picture's offset does not overflow int.
        const uint8_t* s0 = bgra + ptrdiff_t(j) * bgra_stride;
        const uint8_t* s1 = s0 + bgra_stride;
        uint8_t* y0 = y + ptrdiff_t(j) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        uint8_t* c = uv + ptrdiff_t(j / 2) * uv_stride;
        for (int x = 0; x < whole; x += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(s0 + 4 * x, ky, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(s1 + 4 * x, ky, order));
            __m256i pairs = _mm256_packus_epi16(chroma8(s0 + 4 * x, s1 + 4 * x, ku, kv),
                                                chroma8(s0 + 4 * x + 64, s1 + 4 * x + 64, ku, kv));
            // Chroma needs the same reorder as luma, because here too each 4-byte group covers
            // four columns.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + x), _mm256_permutevar8x32_epi32(pairs, order));
        }
        plain_rows(s0, s1, y0, y1, c, whole, width);
    }
}

}  // namespace

void bgra_to_nv12_bt709_plain(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv,
                              int uv_stride, int width, int height) {
    // Each pass also touches row j + 1, so an odd height would run one row past the end.
    for (int j = 0; j < height; j += 2) {
        const uint8_t* s0 = bgra + ptrdiff_t(j) * bgra_stride;
        uint8_t* y0 = y + ptrdiff_t(j) * y_stride;
        plain_rows(s0, s0 + bgra_stride, y0, y0 + y_stride, uv + ptrdiff_t(j / 2) * uv_stride, 0, width);
    }
}

void bgra_to_nv12_bt709(const uint8_t* bgra, int bgra_stride, uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                        int width, int height) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) avx2_convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, height);
    else bgra_to_nv12_bt709_plain(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, height);
}

}  // namespace virodada::media

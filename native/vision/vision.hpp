#pragma once
// The camera bubble's per-frame image work on packed 8-bit RGB (3 bytes a
// pixel, rows without padding, first row at the top), on the caller's
// thread: faces and a person mask for auto-frame and background blur, and
// the brightness gain and sharpening of auto-light and detail.

#include <cstddef>
#include <cstdint>

struct VDSubjects;

// Face detection when either flag is set; the person mask when `mask` is.
VDSubjects* vd_subjects_new(bool faces, bool mask);
void vd_subjects_free(VDSubjects* subjects);

// Writes up to `face_capacity` faces of confidence 0.5 or more as x, y,
// width, height normalised to the image (origin top left), and, when the
// mask was asked for and fits `mask_capacity` bytes, the person mask (one
// byte a pixel, 255 = person) with its size. `mask_width`/`mask_height` are
// set to 0 first and stay 0 without a mask. Returns the number of faces, or
// -1 when the image or the detection failed.
int32_t vd_subjects_run(VDSubjects* subjects, const uint8_t* rgb, uint32_t width, uint32_t height, float* faces,
                        size_t face_capacity, uint8_t* mask, size_t mask_capacity, uint32_t* mask_width,
                        uint32_t* mask_height);

struct VDImageContext;

// The enhancement context with its scratch buffers, or null.
VDImageContext* vd_ci_new();
// Null is allowed.
void vd_ci_free(VDImageContext* context);

inline constexpr uint32_t kVdCiGain = 1;
inline constexpr uint32_t kVdCiDetail = 2;

// Flags: bit 0 multiplies every channel by `gain` (clamped to full scale and
// rounded down to 8-bit steps), bit 1 then sharpens (unsharp mask, radius
// 0.65, intensity 1, edges extended). Returns 0, or -1 for a missing
// context or buffer, -2 for a side outside 1..2048, -3 when the scratch
// could not grow, -8 when the image library failed. A failure leaves `out`
// unchanged.
int32_t vd_ci_enhance(VDImageContext* context, const uint8_t* in, uint8_t* out, uint32_t width, uint32_t height,
                      uint32_t flags, float gain);

// A Gaussian blur of standard deviation `sigma` with the edges extended.
// Wide blurs run on a smaller copy and are scaled back up, which looks the
// same for a blurred background at a fraction of the cost. Returns 0, -1 for
// bad arguments, -8 when the image library failed.
int32_t vd_blur(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t height, float sigma);

#pragma once
// The voice chain's flat entry points for the native recording writer and
// the microphone test. A handle is one heap-allocated `Processor`; none of
// these accepts a null handle.

#include <cstddef>

struct VDDsp;

VDDsp* vd_dsp_new(int noise_reduction, int voice_isolation, int auto_level) noexcept;
void vd_dsp_process(VDDsp* dsp, float* samples, size_t count) noexcept;
size_t vd_dsp_delay(VDDsp* dsp) noexcept;
// Back to the state right after creation, with the same switches.
void vd_dsp_reset(VDDsp* dsp) noexcept;
void vd_dsp_free(VDDsp* dsp) noexcept;

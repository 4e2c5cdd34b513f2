#include "audio/dsp.hpp"

#include <new>

#include "audio/processor.hpp"

struct VDDsp {
    virodada::audio::Processor processor;
};

// Any fault escaping here (allocation included) ends the process: these are
// noexcept, so an exception terminates rather than unwinding into the writer.
VDDsp* vd_dsp_new(int noise_reduction, int voice_isolation, int auto_level) noexcept {
    virodada::audio::VoiceSettings s{noise_reduction != 0, voice_isolation != 0, auto_level != 0};
    return new VDDsp{virodada::audio::Processor(s)};
}

void vd_dsp_process(VDDsp* dsp, float* samples, size_t count) noexcept {
    if (count == 0) return;
    dsp->processor.process({samples, count});
}

size_t vd_dsp_delay(VDDsp* dsp) noexcept { return dsp->processor.delay(); }

void vd_dsp_reset(VDDsp* dsp) noexcept {
    auto settings = dsp->processor.settings();
    dsp->processor.~Processor();
    new (&dsp->processor) virodada::audio::Processor(settings);
}

void vd_dsp_free(VDDsp* dsp) noexcept { delete dsp; }

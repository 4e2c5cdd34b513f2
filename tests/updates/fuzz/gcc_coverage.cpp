// libFuzzer no longer reads g++'s -fsanitize-coverage=trace-pc calls (and
// clang 14 cannot build std::expected), so the program counters of those
// calls are folded into libFuzzer's extra counters instead. Built without
// instrumentation and linked first, so this definition wins.
#include <cstdint>

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t vd_pc_counters[1 << 16];

void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    vd_pc_counters[(pc ^ (pc >> 16)) & 0xffff]++;
}
}

// g++ also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

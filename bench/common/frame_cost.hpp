#pragma once
// CPU per frame of a view against an empty frame of the same context (the
// peer), measured in alternating blocks so both see the same machine.

#include <time.h>

namespace vd_bench {

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct FrameCost {
    double view_ms = 0, empty_ms = 0;
};

// `view` and `empty` each run one whole frame; a few warm frames come first.
template <class View, class Empty>
FrameCost frame_cost(int frames, View&& view, Empty&& empty) {
    for (int i = 0; i < 20; ++i) view();
    const int block = 50;
    double with = 0, without = 0;
    int done = 0;
    while (done < frames) {
        double a = thread_cpu_seconds();
        for (int i = 0; i < block; ++i) view();
        double b = thread_cpu_seconds();
        for (int i = 0; i < block; ++i) empty();
        double c = thread_cpu_seconds();
        with += b - a;
        without += c - b;
        done += block;
    }
    return {with * 1000 / done, without * 1000 / done};
}

}  // namespace vd_bench

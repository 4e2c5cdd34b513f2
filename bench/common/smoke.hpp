#pragma once
// The benchmarks' short run and their refusal of an empty one. With
// VIRODADA_BENCH_SMOKE=1 (the bench-smoke tests) a benchmark runs the real
// program and its peer for a moment only: its figures mean nothing, but it
// still fails when either side measured nothing.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vd_bench {

inline bool smoke() {
    const char* v = std::getenv("VIRODADA_BENCH_SMOKE");
    return v && std::string_view(v) == "1";
}

// The usual value, or the short run's.
template <class T>
T full_or_smoke(T full, T short_run) {
    return smoke() ? short_run : full;
}

// A count given on the command line: a whole number from 1 on, or the
// program ends with a word of what it wanted. A stray word read as 0 once
// made a benchmark ask its peer for endless media.
inline int count_arg(const char* program, const char* what, const char* text) {
    const std::string_view v(text);
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < 1) {
        std::fprintf(stderr, "%s: %s must be a whole number from 1 on, not \"%s\"\n", program, what, text);
        std::exit(2);
    }
    return n;
}

// Whether `held`; when not, says on stderr that `what` is missing from the
// measurement. Every check is made, so a run lists all it lacked.
class Measured {
public:
    explicit Measured(const char* program) : program_(program) {}
    bool operator()(bool held, const char* what) {
        if (!held) {
            std::fprintf(stderr, "%s: measured nothing: %s\n", program_, what);
            ok_ = false;
        }
        return held;
    }
    bool ok() const { return ok_; }
    // The exit code: 1 when anything was missing, else `code`.
    int code(int code = 0) const { return ok_ ? code : 1; }

private:
    const char* program_;
    bool ok_ = true;
};

}  // namespace vd_bench

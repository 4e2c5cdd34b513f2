#pragma once
// Level and pitch of captured sound, to find a played tone in it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vd_test {

struct Loudest {
    size_t begin = 0, end = 0;  // sample range of the loud part
    double rms = 0;
};

// The longest run of 50 ms blocks whose level is above `threshold`.
inline Loudest loud_part(const std::vector<float>& mono, unsigned rate, double threshold) {
    size_t block = rate / 20;
    Loudest best, cur;
    bool in = false;
    double sum = 0;
    for (size_t b = 0; b + block <= mono.size(); b += block) {
        double e = 0;
        for (size_t i = b; i < b + block; ++i) e += double(mono[i]) * mono[i];
        double rms = std::sqrt(e / block);
        if (rms > threshold) {
            if (!in) {
                cur = {b, b, 0};
                sum = 0;
                in = true;
            }
            cur.end = b + block;
            sum += e;
            cur.rms = std::sqrt(sum / (cur.end - cur.begin));
            if (cur.end - cur.begin > best.end - best.begin) best = cur;
        } else {
            in = false;
        }
    }
    return best;
}

// Frequency from upward zero crossings.
inline double frequency(const std::vector<float>& mono, size_t begin, size_t end, unsigned rate) {
    size_t crossings = 0, first = 0, last = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            if (!crossings) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return double(crossings - 1) * rate / double(last - first);
}

// Frequency from the median time between upward zero crossings (placed
// between samples by interpolation), counting only periods at least a
// quarter as loud as the loudest. A seam in the sound (the faint noise of
// a gap, a few samples lost or doubled) upsets a period or two, not the
// median.
inline double pitch(const std::vector<float>& mono, size_t begin, size_t end, unsigned rate) {
    end = std::min(end, mono.size());
    float peak = 0;
    for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(mono[i]));
    std::vector<double> periods;
    double last = -1;
    float loudest = 0;  // since the last crossing
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
        loudest = std::max(loudest, std::fabs(mono[i]));
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            double at = double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]);
            if (last >= 0 && loudest >= peak / 4) periods.push_back(at - last);
            last = at;
            loudest = 0;
        }
    }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return rate / periods[periods.size() / 2];
}

// The times of the upward zero crossings of a tone in [begin, end),
// placed between samples by interpolation, counting only periods at least
// a quarter as loud as the loudest (a crossing after a silent stretch
// starts afresh).
inline std::vector<double> rising_crossings(const std::vector<float>& mono, size_t begin, size_t end) {
    end = std::min(end, mono.size());
    float peak = 0;
    for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(mono[i]));
    std::vector<double> out;
    float loudest = 0;  // since the last crossing
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
        loudest = std::max(loudest, std::fabs(mono[i]));
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            if (loudest >= peak / 4) out.push_back(double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]));
            loudest = 0;
        }
    }
    return out;
}

// Slips of a steady tone: periods (between upward zero crossings) that
// differ from the median of the 7 around them by more than half a sample,
// as a sample inserted or dropped makes one. A slip upsets one period, not
// the median.
inline size_t slips(const std::vector<float>& mono, size_t begin, size_t end) {
    auto at = rising_crossings(mono, begin, end);
    std::vector<double> periods;
    for (size_t i = 1; i < at.size(); ++i) periods.push_back(at[i] - at[i - 1]);
    size_t out = 0;
    for (size_t i = 3; i + 3 < periods.size(); ++i) {
        std::array<double, 7> around;
        std::copy(periods.begin() + long(i) - 3, periods.begin() + long(i) + 4, around.begin());
        std::nth_element(around.begin(), around.begin() + 3, around.end());
        out += std::fabs(periods[i] - around[3]) > 0.5;
    }
    return out;
}

// The mean period of a tone over its crossings in [begin, end), in samples.
inline double mean_period(const std::vector<float>& mono, size_t begin, size_t end) {
    auto at = rising_crossings(mono, begin, end);
    return at.size() < 2 ? 0 : (at.back() - at.front()) / double(at.size() - 1);
}

// The last sample louder than `floor`, or 0.
inline size_t last_loud(const std::vector<float>& mono, float floor) {
    for (size_t i = mono.size(); i-- > 0;)
        if (std::fabs(mono[i]) > floor) return i;
    return 0;
}

// The holes in a tone between its first and last loud sample: runs of at
// least 4 samples that are all nearly silent (a tone crosses zero within a
// sample), as their lengths in samples.
inline std::vector<size_t> holes(const std::vector<float>& mono, size_t begin, size_t end, float quiet = 1e-3f) {
    end = std::min(end, mono.size());
    while (begin < end && std::fabs(mono[begin]) < quiet) ++begin;
    while (end > begin && std::fabs(mono[end - 1]) < quiet) --end;
    std::vector<size_t> out;
    size_t run = 0;
    for (size_t i = begin; i < end; ++i) {
        if (std::fabs(mono[i]) < quiet) {
            ++run;
            continue;
        }
        if (run >= 4) out.push_back(run);
        run = 0;
    }
    return out;
}

// The level of [begin, begin + n) of a mono signal (RMS).
inline double level(const std::vector<float>& mono, size_t begin, size_t n) {
    double e = 0;
    for (size_t i = begin; i < begin + n && i < mono.size(); ++i) e += double(mono[i]) * mono[i];
    return n ? std::sqrt(e / double(n)) : 0.0;
}

// The loudest 50 ms of [begin, end) in 10-ms steps, in dB against `steady`.
struct Burst {
    double db = -1e9;
    size_t at = 0;
};
inline Burst loudest_50ms(const std::vector<float>& mono, size_t begin, size_t end, unsigned rate, double steady) {
    const size_t window = rate / 20;
    end = std::min(end, mono.size());
    Burst most;
    for (size_t at = begin; at + window <= end; at += rate / 100) {
        const double db = 20 * std::log10(std::max(level(mono, at, window), 1e-12) / steady);
        if (db > most.db) most = {db, at};
    }
    return most;
}

// The largest step from one sample to the next in [begin, end).
inline float largest_step(const std::vector<float>& mono, size_t begin, size_t end, size_t* where = nullptr) {
    end = std::min(end, mono.size());
    float most = 0;
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
        const float step = std::fabs(mono[i] - mono[i - 1]);
        if (step > most) {
            most = step;
            if (where) *where = i;
        }
    }
    return most;
}

}  // namespace vd_test

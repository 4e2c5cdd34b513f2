#pragma once
// A rational media time (value / timescale seconds) with the rules of the
// capture frameworks' times: an invalid time, positive and negative infinity
// and an indefinite time exist beside numeric ones, and arithmetic on a
// non-numeric time gives a non-numeric time.

#include <compare>
#include <cstdint>

namespace virodada::media {

// The longest take: a year of seconds. Its end always fits in the clock,
// and the range reads as a length, not as digits.
inline constexpr uint64_t kMaxTakeSecs = 365ull * 24 * 3600;

struct MediaTime {
    enum class Kind : uint8_t { Invalid, Numeric, PositiveInfinity, NegativeInfinity, Indefinite };

    int64_t value = 0;
    int32_t timescale = 0;
    Kind kind = Kind::Invalid;

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime make(int64_t value, int32_t timescale) {
        if (timescale <= 0) return {};
        return {value, timescale, Kind::Numeric};
    }
    static constexpr MediaTime zero() { return make(0, 1); }
    static constexpr MediaTime from_ns(int64_t ns) { return make(ns, 1'000'000'000); }
    static constexpr MediaTime positive_infinity() { return {0, 1, Kind::PositiveInfinity}; }
    static constexpr MediaTime indefinite() { return {0, 1, Kind::Indefinite}; }

    bool valid() const { return kind != Kind::Invalid; }
    bool numeric() const { return kind == Kind::Numeric; }

    double seconds() const;
    // Converted to another timescale, rounded half away from zero.
    MediaTime convert(int32_t new_timescale) const;
    // This time counted in units of 1/rate second, rounded half away from zero
    // (48 kHz sample indices, microseconds). Non-numeric times give 0.
    int64_t count(int64_t rate) const;
    int64_t microseconds() const { return count(1'000'000); }
};

MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
// Orders numeric times by value; invalid < -inf < numeric < +inf < indefinite.
std::strong_ordering compare(const MediaTime& a, const MediaTime& b);
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }
// Same instant, whatever the timescales.
inline bool same_time(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }

// Integer division rounded half away from zero, exact for any 128-bit operands.
int64_t div_round(__int128 num, __int128 den);

}  // namespace virodada::media

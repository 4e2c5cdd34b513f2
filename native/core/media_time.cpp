/*
 * Does the arithmetic, rounding and ordering of rational media times. Rescaling multiplies in 128
 * bits and rounds through div_round, so the product cannot overflow midway. Sums and differences
 * first bring both sides to a common timescale, while compare cross-multiplies and needs none.
 * Non-numeric operands leave the numeric path at the top of each operation.
 */
#include "native/core/media_time.hpp"

#include <limits>
#include <numeric>

namespace virodada::media {

int64_t div_round(__int128 num, __int128 den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    // Adding half the divisor before truncating sends halves away from zero: 5/2 gives (5+1)/2 =
    // 3, and -5/2 gives the same 3 negated.
    __int128 q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
    // A quotient beyond 64 bits is clamped to the nearest limit instead of wrapping.
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(q);
}

double MediaTime::seconds() const {
    if (!numeric()) return 0.0;
    return double(value) / double(timescale);
}

MediaTime MediaTime::convert(int32_t new_timescale) const {
    if (!numeric() || new_timescale <= 0) return *this;
    if (new_timescale == timescale) return *this;
    // Rounding can lose a remainder: 1/3 s at timescale 1000 becomes 333/1000.
    return make(div_round(__int128(value) * new_timescale, timescale), new_timescale);
}

int64_t MediaTime::count(int64_t rate) const {
    if (!numeric()) return 0;
    return div_round(__int128(value) * rate, timescale);
}

namespace {

// The timescale both operands are expressed in: their least common multiple
// when it fits, else the finer of the two (with rounding).
int32_t common_scale(int32_t a, int32_t b) {
    // Scales 600 and 48000 meet at 48000, where both convert exactly. The least common multiple of
    // two 32-bit scales cannot overflow 64 bits.
    int64_t l = std::lcm(int64_t(a), int64_t(b));
    if (l <= std::numeric_limits<int32_t>::max()) return int32_t(l);
    return a > b ? a : b;
}

MediaTime non_numeric_sum(const MediaTime& a, const MediaTime& b, bool subtract) {
    using K = MediaTime::Kind;
    // The order of the tests sets precedence: invalid beats indefinite, which beats an infinity.
    if (!a.valid() || !b.valid()) return MediaTime::invalid();
    if (a.kind == K::Indefinite || b.kind == K::Indefinite) return MediaTime::indefinite();
    K bk = b.kind;
    // Subtracting an infinity adds the opposite one, so +inf minus +inf meets the test below as
    // opposites and comes out indefinite.
    if (subtract && bk == K::PositiveInfinity) bk = K::NegativeInfinity;
    else if (subtract && bk == K::NegativeInfinity) bk = K::PositiveInfinity;
    if (a.kind != K::Numeric && bk != K::Numeric && a.kind != bk) return MediaTime::indefinite();
    MediaTime r = MediaTime::positive_infinity();
    r.kind = a.kind != K::Numeric ? a.kind : bk;
    return r;
}

}  // namespace

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    if (!a.numeric() || !b.numeric()) return non_numeric_sum(a, b, false);
    int32_t s = common_scale(a.timescale, b.timescale);
    return MediaTime::make(a.convert(s).value + b.convert(s).value, s);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
    if (!a.numeric() || !b.numeric()) return non_numeric_sum(a, b, true);
    int32_t s = common_scale(a.timescale, b.timescale);
    return MediaTime::make(a.convert(s).value - b.convert(s).value, s);
}

std::strong_ordering compare(const MediaTime& a, const MediaTime& b) {
    auto rank = [](MediaTime::Kind k) {
        switch (k) {
            case MediaTime::Kind::Invalid: return 0;
            case MediaTime::Kind::NegativeInfinity: return 1;
            case MediaTime::Kind::Numeric: return 2;
            case MediaTime::Kind::PositiveInfinity: return 3;
            case MediaTime::Kind::Indefinite: return 4;
        }
        return 0;
    };
    // Two times of the same non-numeric kind compare equal.
    if (!a.numeric() || !b.numeric()) return rank(a.kind) <=> rank(b.kind);
    // make admits only positive timescales, so cross-multiplying keeps the order: 1/3 against
    // 333/1000 compares 1000 with 999.
    return __int128(a.value) * b.timescale <=> __int128(b.value) * a.timescale;
}

}  // namespace virodada::media

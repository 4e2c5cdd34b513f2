/*
 * Reads a size limit from text and works out the capture size under it, without shared state.
 * parse_max_size() yields no value for bad text; capture_size() takes an optional limit and treats
 * none as unlimited.
 */
#include "serve/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace virodada::serve {

namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    s = trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    // The digit check rejects minus signs and inner blanks; overflow is left to from_chars, so
    // 4294967296 yields none.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

uint32_t even_at_least_two(double v) {
    double t = std::trunc(v);
    // The negated test also sends NaN to 0, and the cap keeps the cast in range.
    uint32_t n = !(t > 0) ? 0 : t >= 4294967295.0 ? 4294967295u : uint32_t(t);
    n &= ~1u;
    return n <= 2 ? 2 : n;
}

}  // namespace

std::optional<Size> parse_max_size(std::string_view text) {
    text = trim(text);
    size_t at = text.find_first_of("xX");
    if (at == std::string_view::npos) return std::nullopt;
    auto w = parse_u32(text.substr(0, at));
    auto h = parse_u32(text.substr(at + 1));
    if (!w || !h || *w < 1 || *h < 1) return std::nullopt;
    return Size{*w, *h};
}

Size capture_size(double width, double height, std::optional<Size> max_size) {
    double w = width, h = height;
    if (max_size && width > 0 && height > 0) {
        // For 1366 × 768 under 683 × 683 the factor is 0.5, giving 683 × 384, then 682 × 384 once
        // made even.
        double f = std::min({double(max_size->width) / width, double(max_size->height) / height, 1.0});
        w = f * width;
        h = f * height;
    }
    return {even_at_least_two(w), even_at_least_two(h)};
}

}  // namespace virodada::serve

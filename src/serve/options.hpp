#pragma once
// What the command line hands to `serve::run`: a listing of this
// computer's displays, or the stream of one of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace virodada::serve {

struct Size {
    uint32_t width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct ListOptions {
    bool grant = false;
};

struct StreamOptions {
    std::optional<std::string> encoder;
    std::optional<uint32_t> bitrate_kbit;
    uint64_t display = 0;
    std::optional<Size> max_size;
    uint32_t fps = 30;
    bool test_pattern = false;
};

using Options = std::variant<ListOptions, StreamOptions>;

// "WxH" (either letter case, blanks around the numbers and the letter, an
// optional "+"), both sides at least 1; none otherwise.
std::optional<Size> parse_max_size(std::string_view text);

// The capture size for a display of `width` × `height` points: scaled down
// (never up) to fit `max_size`, then each side truncated, made even and at
// least 2.
Size capture_size(double width, double height, std::optional<Size> max_size);

}  // namespace virodada::serve

#pragma once
// The screen of the test's X server, or one window of it, as ImageMagick's
// import reads it, for tests that check what a window shows.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "testing/desktop.hpp"
#include "testing/rgb.hpp"

namespace vd_test {

struct Screenshot {
    int width = 0, height = 0;
    std::string pixels;  // RGB, row by row from the top

    // The root window (the whole screen) or the window with this id; none
    // when it cannot be read.
    static std::optional<Screenshot> of(const std::string& window = "root") {
        auto out = run_tool({"import", "-window", window, "-depth", "8", "ppm:-"});
        if (!out) return std::nullopt;
        std::istringstream in(*out);
        std::string magic;
        int w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        in.get();
        if (magic != "P6" || max != 255 || w <= 0 || h <= 0) return std::nullopt;
        Screenshot s{w, h, out->substr(size_t(in.tellg()))};
        if (s.pixels.size() < size_t(w) * h * 3) return std::nullopt;
        return s;
    }

    Rgb at(int x, int y) const {
        const size_t i = (size_t(y) * width + x) * 3;
        return {uint8_t(pixels[i]), uint8_t(pixels[i + 1]), uint8_t(pixels[i + 2])};
    }

    // Pixels of text on a panel, which is much lighter than the panel behind it.
    static bool lit(const Rgb& c) { return c.r + c.g + c.b > 3 * 90; }

    // Lit pixels in the rows [top, bottom) between x0 and x1.
    int lit_in(int x0, int x1, int top, int bottom) const {
        int n = 0;
        for (int y = std::max(0, top); y < std::min(bottom, height); ++y)
            for (int x = std::max(0, x0); x < std::min(x1, width); ++x) n += lit(at(x, y));
        return n;
    }
};

}  // namespace vd_test

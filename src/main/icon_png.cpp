// Writes the application icon as a PNG file of the given side, for the
// desktop's icon theme: virodada-icon-png SIDE FILE.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/native/native.hpp"
#include "base/fsio/fsio.hpp"
#include "diag/png.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: virodada-icon-png SIDE FILE\n", stderr);
        return 2;
    }
    const int side = std::atoi(argv[1]);
    if (side < 1 || side > 1024) {
        std::fprintf(stderr, "virodada-icon-png: no icon side %s\n", argv[1]);
        return 2;
    }
    const auto icon = virodada::app::native::icon(side);
    auto png = virodada::diag::encode_png(uint32_t(icon.width), uint32_t(icon.height), icon.rgba);
    if (!png) {
        std::fprintf(stderr, "virodada-icon-png: %s\n", png.error().to_string().c_str());
        return 1;
    }
    if (auto written = virodada::transcript::fsio::write_atomic(argv[2], *png); !written) {
        std::fprintf(stderr, "virodada-icon-png: %s\n", written.error().to_string().c_str());
        return 1;
    }
    return 0;
}

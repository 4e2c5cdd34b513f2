/*
 * Centres the largest rectangle of the source's shape in the destination; a zero side gives the
 * whole destination instead, at least 1 × 1.
 */
#include <algorithm>
#include <cmath>

#include "native/writer/writer.hpp"

void vd_fit(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h) {
    if (!x || !y || !w || !h) return;
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) {
        *x = 0;
        *y = 0;
        *w = std::max<uint32_t>(dw, 1);
        *h = std::max<uint32_t>(dh, 1);
        return;
    }
    if (sw == dw && sh == dh) {
        *x = 0;
        *y = 0;
        *w = dw;
        *h = dh;
        return;
    }
    double r = double(sw) / double(sh);
    if (r > double(dw) / double(dh)) {
        // The source is wider in shape, so it takes the full width: 1920 × 1080 in 1280 × 1024
        // gives height 720 and y = 152.
        uint32_t hh = uint32_t(std::min<double>(dh, std::max(1.0, std::round(double(dw) / r))));
        *w = dw;
        *h = hh;
        *x = 0;
        *y = (dh - hh) / 2;
    } else {
        uint32_t ww = uint32_t(std::min<double>(dw, std::max(1.0, std::round(r * double(dh)))));
        *w = ww;
        *h = dh;
        *x = (dw - ww) / 2;
        *y = 0;
    }
}

#pragma once
// The two cameras the pan/tilt/zoom tests know: one with a PTZ model's USB
// ids and one without.

#include "aim/ptz.hpp"

namespace vd_test::aim {

inline const virodada::aim::Device kPtzCam{"v4l2:ptz", virodada::aim::UsbIds{0x046D, 0x0853}};
inline const virodada::aim::Device kOther{"v4l2:other", virodada::aim::UsbIds{0x046D, 0x085E}};

}  // namespace vd_test::aim

#pragma once
// A camera that exists where no webcam does: it sends real moving pictures
// through the same interface as a V4L2 device, at the asked size and rate.
// Each picture is eight vertical colour bars with a white square that moves
// one step to the right per frame; the frame number is written into the
// first pixel's blue, green and red bytes (low byte first) so tests can
// tell frames apart.

#include <memory>
#include <string>

#include "platform/capture/capture.hpp"
#include "platform/v4l2/device.hpp"

namespace virodada::testcam {

inline constexpr std::string_view kId = "test:camera";
inline constexpr std::string_view kName = "Virodada test camera";
// The camera list offers the test camera when this variable is set to 1.
inline constexpr const char* kEnableVariable = "VIRODADA_TEST_CAMERA";
// "WxH": the largest picture the test camera gives, whatever is asked, so
// tests on small machines need not encode full HD.
inline constexpr const char* kMaxSizeVariable = "VIRODADA_TEST_CAMERA_SIZE";

bool enabled();

// The bar colour (B, G, R) at column x of a picture `width` wide.
void bar_colour(uint32_t x, uint32_t width, uint8_t out[3]);

std::unique_ptr<capture::CameraSource> open(capture::CameraFormat format,
                                            capture::ClockRef clock = media::host_clock());

// The test camera as a capture device: BGRA pictures of 640x480 and
// 1280x720 at 30 or 15 frames a second (within the size limit above, which
// the read-back then shows).
std::unique_ptr<v4l2::CaptureDevice> open_device(capture::ClockRef clock = media::host_clock());

}  // namespace virodada::testcam

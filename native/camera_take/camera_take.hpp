#pragma once
// The camera take: one camera (and optionally one microphone) previewed
// from the moment it opens and fed into a recording writer once recording
// starts. Camera frames take the writer's screen road, microphone audio its
// microphone road, both without copying (they share the capture buffers).
//
// Frames, audio, preview scaling and the preview callback run on the take's
// queue "virodada.camera.take"; `vd_camera_take_size`, `vd_camera_take_record`
// and the end of `vd_camera_take_close` run synchronously on it. A frame
// that arrives while the previous one still waits for the queue is dropped,
// as a late frame. Errors are written into caller-owned buffers (512 bytes
// is enough), cut to fit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/capture/capture.hpp"
#include "platform/sound/system.hpp"

struct VDWriter;
struct VDCameraTake;

// The preview: packed BGRA rows without padding, valid during the call only.
using VDCameraPreview = void (*)(void* context, const uint8_t* bgra, int32_t width, int32_t height);

// 1 granted, 0 not yet decided, -1 denied. Linux asks no one: video is
// denied only when camera nodes exist and none may be opened by this user;
// audio is granted (the sound server refuses a client when it connects).
int32_t vd_camera_take_permission(bool audio, bool request);

// `camera_id`: the camera's unique id ("v4l2:" prefix optional) or the test
// camera's id. An empty or "default" `microphone_id` is the default input.
// Null on failure, with the reason in `error`.
VDCameraTake* vd_camera_take_open(const char* camera_id, bool with_microphone, const char* microphone_id,
                                  void* preview_context, VDCameraPreview preview, char* error, size_t error_size);

// The latest frame size (0 × 0 before the first); true while the camera
// runs and has sent a frame in the last 5 seconds (or none yet).
bool vd_camera_take_size(VDCameraTake* take, int32_t* width, int32_t* height);

// From the next frame on, samples go to `writer` (null detaches). The
// writer must stay alive until the take is closed or detached.
void vd_camera_take_record(VDCameraTake* take, VDWriter* writer);

// Stops the camera and microphone, detaches writer and preview, releases
// the take. Returns the frames delivered while a writer was attached.
uint64_t vd_camera_take_close(VDCameraTake* take);

namespace virodada::media {

inline constexpr int kPreviewMaxWidth = 540;
inline constexpr int kPreviewMaxHeight = 304;
inline constexpr int64_t kCameraStallNs = 5'000'000'000;

struct PreviewSize {
    int width = 0, height = 0;
};
// The camera picture scaled down to fit 540 × 304, never up.
PreviewSize camera_preview_size(int width, int height);

// What the flat entry point fixes, open for tests: the asked camera format
// (1920 × 1080 at 30 fps), the sound server and the clock samples are
// stamped with.
struct CameraTakeOptions {
    capture::CameraFormat format{1920, 1080, 30};
    sound::ServerRef sound = sound::system_server();
    capture::ClockRef clock = host_clock();
};

VDCameraTake* open_camera_take(const std::string& camera_id, bool with_microphone, const std::string& microphone_id,
                               void* preview_context, VDCameraPreview preview, const CameraTakeOptions& options,
                               std::string& error);

}  // namespace virodada::media

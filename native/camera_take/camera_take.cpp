/*
 * Opens a camera, and a microphone if asked, and passes their output through one serial queue to a
 * preview callback and an attachable writer. Capture handlers only wrap the data as samples and
 * post it; the queued work updates size, frame count and time of the last frame, pushes to the
 * writer, then scales the preview. Public calls reach that state by running synchronously on the
 * same queue, so it needs no lock. Opening starts the camera before the microphone, and closing
 * stops both sources before the take is deleted.
 */
#include "native/core/error_buffer.hpp"
#include "native/camera_take/camera_take.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/lines.hpp"
#include "cameras/cameras.hpp"
#include "mics/mics.hpp"
#include "native/core/ffmpeg.hpp"
#include "native/core/queue.hpp"
#include "native/writer/writer.hpp"
#include "base/sys/sys.hpp"
#include "platform/sound/microphone.hpp"
#include "platform/testcam/test_camera.hpp"

using namespace virodada;
using namespace virodada::media;

namespace {

constexpr const char* kQueueLabel = "virodada.camera.take";
constexpr const char* kCameraUnavailable = "Selected camera is unavailable.";
constexpr const char* kDeviceOpenFailed = "Could not open capture device.";
constexpr const char* kMicrophoneUnavailable = "Selected microphone is unavailable.";
constexpr const char* kStartFailed = "Could not start camera.";

// The device's own description, else the fixed text.
std::string describe(const Error& e, const char* fixed) {
    std::string text = fmt::format("{:#}", e);
    return text.empty() ? fixed : text;
}

}  // namespace

// Handlers and queued work hold a raw pointer to this object, so it may be deleted only after
// stop_sources() has returned. The atomic flag is the one field that capture handlers and the
// queue both write directly.
struct VDCameraTake {
    std::unique_ptr<capture::CameraSource> camera;
    std::unique_ptr<capture::AudioSource> microphone;
    capture::ClockRef clock;
    std::atomic<bool> videoWaiting{false};

    // Touched on the queue only.
    VDWriter* writer = nullptr;
    int32_t width = 0, height = 0;
    // Counts frames only while a writer is attached; preview-only frames leave it alone.
    uint64_t frames = 0;
    int64_t lastFrame = 0;  // host clock ns of the latest frame; 0 before the first
    bool running = false;
    bool disconnected = false;
    VDCameraPreview previewCallback = nullptr;
    void* previewContext = nullptr;
    std::vector<uint8_t> previewPixels;
    SwsPtr scaler;

    // Last member: destroyed first, so queued work never sees a dead take.
    std::unique_ptr<SerialQueue> queue;

    // Size and time are updated with or without a writer, which lets vd_camera_take_size answer
    // before recording starts. The time is when the queue handles the frame, not its capture
    // stamp, and is raised to at least 1 because 0 means no frame yet.
    void video(const SampleRef& s) {
        if (!s->image) return;
        width = s->image->width();
        height = s->image->height();
        lastFrame = std::max<int64_t>(clock->now_ns(), 1);
        if (writer) {
            ++frames;
            vd_writer_push(writer, s, kSampleScreen);
        }
        publish_preview(*s->image);
    }

    // Runs after the writer push, so a frame that can't be previewed, such as one that isn't BGRA,
    // is still recorded.
    void publish_preview(const VideoFrame& image) {
        if (!previewCallback || image.width() <= 0 || image.height() <= 0 || image.format() != PixelFormat::BGRA)
            return;
        PreviewSize p = camera_preview_size(image.width(), image.height());
        previewPixels.resize(size_t(p.width) * p.height * 4);
        // The scaler is kept between frames and replaced only when the sizes change; it can come
        // back null, and then this preview is skipped.
        cache_sws(scaler, image.width(), image.height(), AV_PIX_FMT_BGRA, p.width, p.height, AV_PIX_FMT_BGRA,
                  SWS_BILINEAR);
        if (!scaler) return;
        const uint8_t* src[4] = {image.data(), nullptr, nullptr, nullptr};
        int src_stride[4] = {image.stride(), 0, 0, 0};
        uint8_t* dst[4] = {previewPixels.data(), nullptr, nullptr, nullptr};
        int dst_stride[4] = {p.width * 4, 0, 0, 0};
        if (sws_scale(scaler.get(), src, src_stride, 0, image.height(), dst, dst_stride) <= 0) return;
        previewCallback(previewContext, previewPixels.data(), p.width, p.height);
    }

    void stop_sources() {
        // Each stop returns once its handler no longer runs.
        if (camera) camera->stop();
        if (microphone) microphone->stop();
    }
};

namespace virodada::media {

// The tighter of the two limits sets one scale for both sides: 1920 × 1080 gives min(0.28125,
// 0.2815, 1) and so 540 × 304, the height rounded from 303.75. Very flat pictures keep at least
// one pixel: 4000 × 1 becomes 540 × 1. A size of zero or less gives 0 × 0.
PreviewSize camera_preview_size(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    double scale = std::min({double(kPreviewMaxWidth) / width, double(kPreviewMaxHeight) / height, 1.0});
    return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

VDCameraTake* open_camera_take(const std::string& camera_id, bool with_microphone, const std::string& microphone_id,
                               void* preview_context, VDCameraPreview preview, const CameraTakeOptions& options,
                               std::string& error) {
    auto take = std::make_unique<VDCameraTake>();
    take->previewContext = preview_context;
    take->previewCallback = preview;
    take->clock = options.clock ? options.clock : host_clock();

    std::string id = camera_id;
    // The list is searched by full id, so a bare id gets the prefix first. That makes even an
    // empty id non-empty, which is why the check below tests camera_id itself.
    if (id != testcam::kId && !id.starts_with(cameras::kV4l2Prefix)) id = std::string(cameras::kV4l2Prefix) + id;
    auto listed = cameras::list();
    if (camera_id.empty() ||
        std::none_of(listed.begin(), listed.end(), [&](const cameras::Camera& c) { return c.id == id; })) {
        error = kCameraUnavailable;
        return nullptr;
    }
    auto camera = cameras::open(id, options.format, take->clock);
    if (!camera) {
        error = describe(camera.error(), kDeviceOpenFailed);
        return nullptr;
    }
    take->camera = std::move(*camera);
    // Must exist before either source starts, since their handlers post to it at once.
    take->queue = std::make_unique<SerialQueue>(kQueueLabel);

    if (with_microphone) {
        sound::CaptureSettings settings;
        settings.stream_name = "Virodada camera take";
        // A named microphone must be in the sound server's current inventory; a default id skips
        // the lookup and leaves settings.source untouched.
        if (!mics::is_default_id(microphone_id)) {
            auto inv = options.sound->inventory();
            if (!inv) {
                error = describe(inv.error(), kDeviceOpenFailed);
                return nullptr;
            }
            bool found = std::any_of(inv->sources.begin(), inv->sources.end(),
                                     [&](const sound::Source& s) { return s.name == microphone_id; });
            if (!found) {
                error = kMicrophoneUnavailable;
                return nullptr;
            }
            settings.source = microphone_id;
        }
        // The screen take's rule for the default input: an output's monitor is no microphone.
        auto mic = sound::open_microphone(*options.sound, settings, take->clock);
        if (!mic) {
            error = mic.error().kind() == sound::kNoMicrophone ? kMicrophoneUnavailable
                                                                : describe(mic.error(), kDeviceOpenFailed);
            return nullptr;
        }
        take->microphone = std::move(*mic);
    }

    // The handlers keep this pointer after the function returns; release() hands the caller the
    // same object, so it stays valid until close.
    VDCameraTake* t = take.get();
    auto lost = [t](const Error& e) {
        virodada::linef("virodada: camera take: {:#}", e);
        // The flag is set on the queue, where vd_camera_take_size reads it. Nothing clears it, so
        // a lost source, camera or microphone, makes that call return false for good.
        t->queue->async([t] { t->disconnected = true; });
    };
    auto started = t->camera->start(
        [t](const capture::VideoFrame& f) {
            // A frame still waiting for the queue makes this one late: drop it.
            if (t->videoWaiting.exchange(true)) return;
            auto s = capture::to_sample(f);
            t->queue->async([t, s] {
                // Cleared before the work, not after, so while one frame is being written and
                // scaled the next may already wait. At most one is waiting at a time.
                t->videoWaiting.store(false);
                t->video(s);
            });
        },
        lost);
    if (started && t->microphone) {
        started = t->microphone->start(
            [t](const capture::AudioBuffer& b) {
                auto s = capture::to_sample(b);
                // Audio has no late-drop rule: each buffer is queued. The writer is looked up when
                // the work runs, so buffers handled before recording starts are discarded.
                t->queue->async([t, s] {
                    if (t->writer) vd_writer_push(t->writer, s, kSampleMicrophone);
                });
            },
            lost);
    }
    if (!started) {
        virodada::linef("virodada: camera take: {:#}", started.error());
        // Stop first, so that no handler posts more work, then clear the callback on the queue.
        // Preview frames may already have been delivered by now, but none follow the null return.
        take->stop_sources();
        t->queue->sync([t] { t->previewCallback = nullptr; });
        error = started.error().kind() == sound::kNoMicrophone ? kMicrophoneUnavailable : kStartFailed;
        return nullptr;
    }
    t->queue->sync([t] { t->running = true; });
    return take.release();
}

}  // namespace virodada::media

int32_t vd_camera_take_permission(bool audio, bool) {
    if (audio) return 1;
    // A camera node this user may not open is what a refusal looks like here.
    std::error_code ec;
    // Only EACCES and EPERM count as a refusal. A node that fails otherwise, for example with
    // EBUSY, counts as openable, and one such node is enough for 1. With no video nodes the answer
    // is also 1, leaving the open call to report that the camera is unavailable.
    bool any = false, openable = false;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        if (!e.path().filename().string().starts_with("video")) continue;
        any = true;
        auto fd = sys::open(e.path(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd || (fd.error().os_code() != EACCES && fd.error().os_code() != EPERM)) openable = true;
    }
    return !any || openable ? 1 : -1;
}

VDCameraTake* vd_camera_take_open(const char* camera_id, bool with_microphone, const char* microphone_id,
                                  void* preview_context, VDCameraPreview preview, char* error, size_t error_size) {
    if (!camera_id) {
        ::virodada::media::write_error_text(error, error_size, kCameraUnavailable);
        return nullptr;
    }
    std::string why;
    // A null microphone id becomes the empty one, meaning the default input, and the empty braces
    // select the default format, sound server and clock.
    VDCameraTake* take = open_camera_take(camera_id, with_microphone, microphone_id ? microphone_id : "",
                                          preview_context, preview, {}, why);
    if (!take) ::virodada::media::write_error_text(error, error_size, why);
    return take;
}

bool vd_camera_take_size(VDCameraTake* take, int32_t* width, int32_t* height) {
    if (!take) return false;
    // Before the first frame no stall is reported, however long that takes. Afterwards the limit
    // is strict: with the last frame at 10 s, 14.9 s is still true and 15 s is false.
    return take->queue->sync([&] {
        if (width) *width = take->width;
        if (height) *height = take->height;
        return take->running && !take->disconnected &&
               (take->lastFrame == 0 || take->clock->now_ns() - take->lastFrame < kCameraStallNs);
    });
}

void vd_camera_take_record(VDCameraTake* take, VDWriter* writer) {
    if (!take) return;
    // The swap waits its turn on the queue, so once this returns no push to the former writer is
    // running or can start, and its owner may finish it.
    take->queue->sync([&] { take->writer = writer; });
}

uint64_t vd_camera_take_close(VDCameraTake* take) {
    if (!take) return 0;
    // The order matters: with the sources stopped nothing new is posted, the synchronous step then
    // detaches writer and callback and reads the final count, and only then is the take deleted.
    take->stop_sources();
    uint64_t frames = take->queue->sync([&] {
        take->running = false;
        take->writer = nullptr;
        take->previewCallback = nullptr;
        return take->frames;
    });
    delete take;
    return frames;
}

#pragma once
// Face detection and the person mask take longer than a camera frame, so
// they run on a thread of their own, "virodada-camera-vision", fed with
// thumbnails at most ten times a second. The effects processor samples the
// latest result once per frame and never waits for it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "bubble/frame/frame.hpp"
#include "bubble/resize/resize.hpp"
#include "diag/diag.hpp"
#include "effects/effects.hpp"

namespace virodada::bubble::vision {

using frame::Instant;
using frame::RgbImage;

// Normalised to the frame, origin top left, y downwards.
struct Face {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Face&) const = default;
};

// 255 = person, one byte a pixel.
struct Mask {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
};

inline constexpr const char* kUnavailable = "Subject processing unavailable";
inline constexpr size_t kMaxFaces = 16;
inline constexpr size_t kMaxMaskBytes = 512 * 512;

struct Found {
    std::vector<Face> faces;
    std::optional<Mask> mask;
    std::string note;
};

struct Sample {
    std::vector<Face> faces;
    std::optional<Mask> mask;
    std::string note;
    bool handed_off = false;
};

// What the processor asks once per frame; the real one is `Analysis`.
class Sampler {
public:
    virtual ~Sampler() = default;
    virtual Sample sample(const RgbImage& frame, const diag::Diag& diag) = 0;
};

// Runs the detection on one thumbnail, on the vision thread.
class Detector {
public:
    virtual ~Detector() = default;
    virtual Found run(const RgbImage& thumbnail) = 0;
};
// Made on the vision thread, since the native handle belongs to it.
using DetectorFactory = std::function<std::unique_ptr<Detector>(effects::CameraEffects)>;

// The native face and person requests.
std::unique_ptr<Detector> native_detector(effects::CameraEffects effects);

using Now = std::function<Instant()>;

// The thumbnail's size: the longer side becomes 512.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height);

class Analysis final : public Sampler {
public:
    explicit Analysis(effects::CameraEffects effects, Now now = frame::Clock::now,
                      DetectorFactory detector = native_detector);
    ~Analysis() override;
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;

    Sample sample(const RgbImage& frame, const diag::Diag& diag) override;
    bool running() const { return thread_.joinable(); }

private:
    struct Message {
        RgbImage thumbnail;
        Instant sent;
        diag::Diag diag;
    };
    struct Result {
        Instant sent;
        Found found;
    };
    struct Shared {
        std::mutex mu;
        std::optional<Result> result;
        // Set as the analysis goes: a picture still waiting is not searched,
        // since nobody will read what it finds.
        std::atomic<bool> closing{false};
    };

    Now now_;
    std::optional<Channel<Message>::Sender> sender_;
    resize::CropResizer resizer_;
    std::optional<Instant> last_sent_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

}  // namespace virodada::bubble::vision

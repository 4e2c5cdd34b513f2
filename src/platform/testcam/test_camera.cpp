#include "platform/testcam/test_camera.hpp"

#include <time.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace virodada::testcam {

bool enabled() {
    const char* v = std::getenv(kEnableVariable);
    return v && std::string_view(v) == "1";
}

void bar_colour(uint32_t x, uint32_t width, uint8_t out[3]) {
    static constexpr uint8_t kBars[8][3] = {
        {255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
        {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0},
    };
    uint32_t i = width ? std::min<uint32_t>(7, x * 8 / width) : 0;
    std::memcpy(out, kBars[i], 3);
}

namespace {

class TestCamera final : public capture::CameraSource {
public:
    TestCamera(capture::CameraFormat f, capture::ClockRef clock) : fmt_(f), clock_(std::move(clock)) {
        if (const char* cap = std::getenv(kMaxSizeVariable)) {
            unsigned w = 0, h = 0;
            if (std::sscanf(cap, "%ux%u", &w, &h) == 2 && w >= 16 && h >= 16) {
                fmt_.width = std::min<uint32_t>(fmt_.width, w & ~1u);
                fmt_.height = std::min<uint32_t>(fmt_.height, h & ~1u);
            }
        }
        if (fmt_.width < 16) fmt_.width = 16;
        if (fmt_.height < 16) fmt_.height = 16;
        if (fmt_.fps == 0) fmt_.fps = 30;
    }
    ~TestCamera() override { stop(); }

    const std::string& id() const override { return id_; }
    capture::CameraFormat format() const override { return fmt_; }

    Result<void> start(capture::VideoHandler on_frame, capture::ErrorHandler) override {
        if (running_.exchange(true)) return fail("the camera is already running");
        thread_ = spawn_named("virodada-testcam", [this, on_frame = std::move(on_frame)] { run(on_frame); });
        return {};
    }

    void stop() override {
        if (!running_.exchange(false)) return;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(const capture::VideoHandler& on_frame) {
        std::vector<uint8_t> bars(size_t(fmt_.width) * 4);
        for (uint32_t x = 0; x < fmt_.width; ++x) {
            bar_colour(x, fmt_.width, &bars[size_t(x) * 4]);
            bars[size_t(x) * 4 + 3] = 255;
        }
        const int64_t interval = 1'000'000'000 / fmt_.fps;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        uint64_t n = 0;
        uint32_t side = fmt_.height / 4;
        while (running_.load()) {
            auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(fmt_.width) * fmt_.height * 4);
            uint32_t stride = fmt_.width * 4;
            for (uint32_t y = 0; y < fmt_.height; ++y) std::memcpy(pixels->data() + size_t(y) * stride, bars.data(), stride);
            uint32_t sx = uint32_t((n * 4) % (fmt_.width - side)), sy = (fmt_.height - side) / 2;
            for (uint32_t y = sy; y < sy + side; ++y) {
                std::memset(pixels->data() + size_t(y) * stride + size_t(sx) * 4, 255, size_t(side) * 4);
            }
            uint8_t* first = pixels->data();
            first[0] = uint8_t(n);
            first[1] = uint8_t(n >> 8);
            first[2] = uint8_t(n >> 16);
            capture::VideoFrame f;
            f.width = fmt_.width;
            f.height = fmt_.height;
            f.stride = stride;
            f.data = pixels->data();
            f.storage = pixels;
            f.pts_ns = clock_->now_ns();
            on_frame(f);
            ++n;
            next.tv_nsec += interval;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                next.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    std::string id_{kId};
    capture::CameraFormat fmt_;
    capture::ClockRef clock_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class TestDevice final : public v4l2::CaptureDevice {
public:
    explicit TestDevice(capture::ClockRef clock) : clock_(std::move(clock)) {}
    ~TestDevice() override { stop(); }

    std::vector<v4l2::FormatEntry> formats() override {
        std::vector<v4l2::FormatEntry> out;
        for (auto [w, h] : {std::pair{640u, 480u}, std::pair{1280u, 720u}})
            out.push_back({w, h, v4l2::kBgra, {{{1, 30}, {1, 30}}, {{1, 15}, {1, 15}}}});
        return out;
    }

    Result<void> set_format(uint32_t width, uint32_t height, uint32_t code, v4l2::Interval interval) override {
        if (code != v4l2::kBgra) return fail("the test camera gives BGRA pictures only");
        uint32_t fps = interval.num && interval.den ? interval.den / interval.num : 30;
        // The size limit applies here, so a read-back shows what is sent.
        active_ = TestCamera({width, height, fps == 15 ? 15u : 30u}, clock_).format();
        return {};
    }

    std::optional<v4l2::ActiveFormat> active() override {
        return v4l2::ActiveFormat{active_.width, active_.height, v4l2::kBgra, {1, active_.fps}};
    }

    Result<void> start(std::function<void(const v4l2::DeviceFrame&)> on_frame,
                       std::function<void(const Error&)>) override {
        stop();
        cam_ = std::make_unique<TestCamera>(active_, clock_);
        return cam_->start(
            [on_frame = std::move(on_frame)](const capture::VideoFrame& f) {
                on_frame({f.width, f.height, f.stride, v4l2::kBgra, f.data, size_t(f.stride) * f.height});
            },
            {});
    }

    void stop() override {
        if (cam_) cam_->stop();
        cam_.reset();
    }

private:
    capture::ClockRef clock_;
    capture::CameraFormat active_{640, 480, 30};
    std::unique_ptr<TestCamera> cam_;
};

}  // namespace

std::unique_ptr<v4l2::CaptureDevice> open_device(capture::ClockRef clock) {
    return std::make_unique<TestDevice>(std::move(clock));
}

std::unique_ptr<capture::CameraSource> open(capture::CameraFormat format, capture::ClockRef clock) {
    return std::make_unique<TestCamera>(format, std::move(clock));
}

}  // namespace virodada::testcam

// The capture session over a scripted device on a clock the test moves (each
// 50 ms wait of the session moves it 50 ms and lets the device send what is
// due), over the test camera in real time, and over a real V4L2 node when
// this machine has one.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "bubble/capture/session.hpp"
#include "bubble/fake_clock.hpp"
#include "cameras/cameras.hpp"
#include "platform/testcam/test_camera.hpp"
#include "platform/v4l2/v4l2.hpp"
#include "testing/wait.hpp"

using namespace virodada;
using namespace virodada::bubble;
namespace cap = virodada::bubble::capture;
using namespace std::chrono_literals;
using modes::CameraMode;
using modes::ModeFormat;

namespace {

constexpr uint32_t kH264 = v4l2::fourcc('H', '2', '6', '4');

// What the fake camera does, with times in seconds since its own start(). The devices of a Rig
// share one Script by reference and look at it on each tick, so it must stay alive for the whole
// run.
struct Script {
    std::vector<v4l2::FormatEntry> formats;
    // What the device keeps when asked for a format; absent keeps the ask.
    std::function<std::optional<v4l2::ActiveFormat>(const v4l2::ActiveFormat& asked)> keep;
    // set_format then fails with EINVAL before keep is asked.
    bool refuse_all = false;
    // Per open: when pictures start (from start), and when they stop.
    std::vector<std::optional<double>> first_frame_s{0.0};
    // Both times count from start(), so they begin anew with each open. tick() looks at
    // enodev_after_s first: the error comes even from a device that sends no pictures.
    std::optional<double> silent_after_s;
    std::optional<double> enodev_after_s;
    uint32_t frame_code = v4l2::kBgra;
};

// Kept apart from the device because the session owns its devices and may drop one to open the
// next.
struct Log {
    int opens = 0;
    std::vector<v4l2::ActiveFormat> asked;
};

// Has no thread of its own: pictures and errors come out of tick(), which the fake sleep calls.
// The callbacks therefore run inside the session's own wait, at times that are the same in each
// run.
class FakeDevice final : public v4l2::CaptureDevice {
public:
    FakeDevice(const Script& s, Log& log, int open_index) : s_(s), log_(log), index_(open_index) {}
    std::vector<v4l2::FormatEntry> formats() override { return s_.formats; }
    Result<void> set_format(uint32_t w, uint32_t h, uint32_t code, v4l2::Interval i) override {
        // Asks are logged even when they are refused, so the order in which modes were tried can
        // be read from the log.
        log_.asked.push_back({w, h, code, i});
        if (s_.refuse_all) return std::unexpected(Error::from_errno(EINVAL, "set format"));
        v4l2::ActiveFormat asked{w, h, code, i};
        // Success does not mean the ask was kept: keep may change it, or return nullopt and leave
        // active_ as it was. The session can tell only by reading active() back.
        auto kept = s_.keep ? s_.keep(asked) : std::optional(asked);
        if (kept) active_ = *kept;
        return {};
    }
    std::optional<v4l2::ActiveFormat> active() override { return active_; }
    Result<void> start(std::function<void(const v4l2::DeviceFrame&)> f,
                       std::function<void(const Error&)> e) override {
        on_frame_ = std::move(f);
        on_error_ = std::move(e);
        started_s_ = 0;
        return {};
    }
    // An empty on_frame_ marks the device as stopped: tick() then returns at once, so neither
    // pictures nor errors come after this.
    void stop() override { on_frame_ = nullptr; }

    // Moves the device's own time on by one wait of the session.
    void tick() {
        if (!on_frame_) return;
        started_s_ += 0.05;
        // Adding 0.05 again and again gathers rounding errors. The small extra keeps a sum that
        // lands just below its mark, such as 4.9 after 98 ticks, from being counted one tick late.
        double t = started_s_ + 1e-9;
        // The last entry serves all later opens, so the list must not be empty. {nullopt} stays
        // silent on the second open too, while {nullopt, 0.2} starts sending 0.2 s into it.
        auto first = index_ < int(s_.first_frame_s.size()) ? s_.first_frame_s[index_] : s_.first_frame_s.back();
        if (s_.enodev_after_s && t >= *s_.enodev_after_s) {
            on_error_(Error::from_errno(ENODEV, "camera stopped"));
            return;
        }
        if (!first || t < *first || (s_.silent_after_s && t >= *s_.silent_after_s)) return;
        uint32_t w = active_.width, h = active_.height;
        // The buffer is filled anew on each tick and the frame only points into it, so the
        // receiver must copy what it wants to keep.
        pixels_.assign(size_t(w) * h * 4, 0);
        // Pixel (0, 0) blue 10, green 20, red 30; the last pixel of row 0 red 99.
        pixels_[0] = 10, pixels_[1] = 20, pixels_[2] = 30;
        pixels_[size_t(w - 1) * 4 + 2] = 99;
        on_frame_({w, h, w * 4, s_.frame_code, pixels_.data(), pixels_.size()});
    }

private:
    const Script& s_;
    Log& log_;
    int index_;
    // The mode in force when no set_format has succeeded; the run where all asks are refused ends
    // up with it.
    v4l2::ActiveFormat active_{640, 480, v4l2::kYuyv, {1, 30}};
    std::function<void(const v4l2::DeviceFrame&)> on_frame_;
    std::function<void(const Error&)> on_error_;
    double started_s_ = 0;
    std::vector<uint8_t> pixels_;
};

// Both ends of the interval range are 1/fps, so the format offers a single rate.
v4l2::FormatEntry entry(uint32_t w, uint32_t h, uint32_t code, uint32_t fps = 30) {
    return {w, h, code, {{{1, fps}, {1, fps}}}};
}

// Holds what a session borrows by reference, so it has to outlive the run. Tests fill in script
// and stop_after_s first, call run(), and then read the slots, facts and lines it left.
struct Rig {
    Script script;
    Log log;
    vd_bubble_test::FakeClock clock;
    feed::Slot<frame::CameraFrame> frames;
    std::atomic<bool> stop{false};
    feed::CaptureCtl control;
    // Equal to the 7 that inputs() passes as the run's own generation; a session ends when the two
    // part.
    std::atomic<frame::Generation> generation{7};
    feed::Slot<CameraMode> delivered;
    std::vector<std::string> lines;
    FakeDevice* device = nullptr;
    std::optional<double> stop_after_s;  // of fake time since the run began
    double elapsed_s = 0;
    std::vector<std::unique_ptr<FakeDevice>> devices;

    cap::Inputs inputs(uint32_t side = 432) {
        return {"v4l2:fake", frames, stop, control, generation, 7, side, delivered};
    }
    cap::OpenDevice opener() {
        return [this](const std::string& id) -> Result<std::unique_ptr<v4l2::CaptureDevice>> {
            // An unknown id fails before the count of opens goes up.
            if (id != "v4l2:fake") return failf("camera not found: {}", id);
            auto d = std::make_unique<FakeDevice>(script, log, log.opens++);
            device = d.get();
            // The session owns the device; this keeps no second owner.
            return std::unique_ptr<v4l2::CaptureDevice>(std::move(d));
        };
    }
    cap::Env env() {
        cap::Env e;
        e.now = clock.fn();
        // Drives the whole test: it moves the clock, lets the device send what is due, then sets
        // stop when its time has come. tick() adds a fixed 50 ms whatever d is, so device time and
        // clock agree only while the session waits in steps of 50 ms.
        e.sleep = [this](std::chrono::milliseconds d) {
            clock.advance(d);
            elapsed_s += std::chrono::duration<double>(d).count();
            if (device) device->tick();
            if (stop_after_s && elapsed_s >= *stop_after_s) stop = true;
        };
        e.log = [this](const std::string& l) { lines.push_back(l); };
        return e;
    }
    std::vector<nlohmann::json> facts(const std::string& key) {
        return control.with([&](feed::CtlState& st) {
            std::vector<nlohmann::json> out;
            for (auto& [k, v] : st.facts)
                if (k == key) out.push_back(v);
            return out;
        });
    }
    // Runs on the calling thread and returns when the session ends. A test whose session would not
    // end by an error has to set stop_after_s, since nothing else raises stop here.
    Result<void> run(uint32_t side = 432) {
        auto in = inputs(side);
        return cap::capture_loop(in, opener(), env());
    }
};

}  // namespace

TEST(CaptureSession, TriesModesInRankOrderAndRejectsOnesTheDeviceDoesNotKeep) {
    Rig r;
    r.script.formats = {entry(640, 480, v4l2::kYuyv), entry(1280, 720, v4l2::kMjpeg), entry(1920, 1080, v4l2::kMjpeg)};
    // The device quietly turns 1280x720 into 800x600.
    r.script.keep = [](const v4l2::ActiveFormat& a) {
        auto k = a;
        if (a.width == 1280) k.width = 800, k.height = 600;
        return std::optional(k);
    };
    r.stop_after_s = 1.0;
    ASSERT_TRUE(r.run(600));  // 640x480 is too small for it
    ASSERT_GE(r.log.asked.size(), 2u);
    EXPECT_EQ(r.log.asked[0].width, 1280u);
    EXPECT_EQ(r.log.asked[0].interval, (v4l2::Interval{1, 30}));
    EXPECT_EQ(r.log.asked[1].width, 1920u);
    // Entry 0 belongs to the try itself and entry 1 to its readback: 800x600 came back where
    // 1280x720 was asked for.
    auto rejected = r.facts("camera.format.try")[1];
    EXPECT_EQ(rejected["reason"], "readback mismatch");
    EXPECT_EQ(rejected["width"], 800);
    EXPECT_EQ(rejected["subtype"], "MJPG");
    EXPECT_EQ(rejected["wanted_subtype"], "MJPG");
    auto accepted = r.facts("camera.format.accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["via"], "activeFormat");
    EXPECT_EQ(accepted[0]["width"], 1920);
    EXPECT_EQ(accepted[0]["retained"], true);
    EXPECT_EQ(r.delivered.get(), (CameraMode{1920, 1080, 30.0f, ModeFormat::Mjpg}));
    EXPECT_EQ(r.lines.front(), "virodada: camera 1920x1080 MJPG 30.00 fps via activeFormat retained=true");
}

TEST(CaptureSession, WhenEveryModeIsRefusedTheDeviceKeepsItsOwn) {
    for (bool refuse : {true, false}) {
        Rig r;
        r.script.formats = {entry(1280, 720, v4l2::kMjpeg), entry(640, 480, v4l2::kYuyv)};
        r.script.refuse_all = refuse;
        // Without refusing, the device reads back a size it never offered.
        r.script.keep = [](const v4l2::ActiveFormat& a) {
            return std::optional(v4l2::ActiveFormat{320, 240, a.code, a.interval});
        };
        r.stop_after_s = 0.5;
        ASSERT_TRUE(r.run());
        auto accepted = r.facts("camera.format.accepted");
        ASSERT_EQ(accepted.size(), 1u) << refuse;
        EXPECT_EQ(accepted[0]["via"], "default");
        EXPECT_EQ(accepted[0]["retained"], true) << "the chosen mode is the readback itself";
        // After refusals the device still has its starting mode, 640 wide; otherwise it has the
        // 320 that keep put in place of each ask.
        EXPECT_EQ(r.delivered.get()->width, refuse ? 640u : 320u);
        // A refused mode leaves one fact, and one that reads back wrong leaves two, so the two
        // modes offered give 2 or 4.
        EXPECT_EQ(r.facts("camera.format.try").size(), refuse ? 2u : 4u);
    }
}

TEST(CaptureSession, FramesAreMirroredRgbStampedWithTheGeneration) {
    Rig r;
    r.script.formats = {entry(64, 48, v4l2::kYuyv)};
    r.stop_after_s = 0.2;
    ASSERT_TRUE(r.run(16));
    auto f = r.frames.get();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->generation, 7u);
    ASSERT_EQ(f->image.width, 64u);
    const uint8_t* row = f->image.row(0);
    // Mirroring sends source column 63 to column 0 and column 0 to 63. The bytes turn from BGRA to
    // RGB on the way, so the source pixel 10, 20, 30 is read as 30, 20, 10.
    EXPECT_EQ(row[0], 99) << "the last source pixel comes first";
    EXPECT_EQ(row[63 * 3 + 0], 30);
    EXPECT_EQ(row[63 * 3 + 1], 20);
    EXPECT_EQ(row[63 * 3 + 2], 10);
    auto last = r.control.with([](feed::CtlState& st) { return st.last_frame; });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->second, 7u);
}

TEST(CaptureSession, FirstFrameWaitAndTheOneReopen) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> first_frames;  // per open
        int opens;
        const char* error;  // null: no error
    };
    // An open is given 5 s for its first picture: 4.9 is in time, 5.05 is not. Each open waits
    // afresh, so a second device that starts at 0.2 s saves the session.
    const Case cases[] = {
        {"first frame at 4.9 s is kept", {4.9}, 1, nullptr},
        {"silent, then frames", {std::nullopt, 0.2}, 2, nullptr},
        {"first frame just after 5 s is too late, twice", {5.05}, 2,
         "camera started but sent no video frames after restarting"},
        {"never a frame", {std::nullopt}, 2, "camera started but sent no video frames after restarting"},
    };
    for (const Case& c : cases) {
        Rig r;
        r.script.formats = {entry(64, 48, v4l2::kYuyv)};  // small: hundreds of pictures are converted
        r.script.first_frame_s = c.first_frames;
        // Two waits of 5 s are over long before this, so a failing case ends by its own error and
        // not by the stop.
        r.stop_after_s = 20.0;
        auto res = r.run();
        EXPECT_EQ(r.log.opens, c.opens) << c.name;
        if (c.error) {
            ASSERT_FALSE(res) << c.name;
            EXPECT_EQ(res.error().message(), c.error);
        } else {
            EXPECT_TRUE(res) << c.name;
            EXPECT_TRUE(r.frames.get()) << c.name;
        }
        bool reopened = c.opens == 2;
        EXPECT_EQ(r.facts("camera.startup.retry").size(), reopened ? 1u : 0u) << c.name;
        EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "virodada: camera sent no frames; reopening once"),
                  reopened ? 1 : 0)
            << c.name;
    }
}

TEST(CaptureSession, AGoneDeviceEndsTheSessionWithAnErrorAndASilentOneRunsOn) {
    {
        Rig r;
        r.script.formats = {entry(64, 48, v4l2::kYuyv)};  // small: hundreds of pictures are converted
        r.script.enodev_after_s = 2.0;
        // The device goes at 2 s, so a session that missed the error would run up to this stop and
        // return success.
        r.stop_after_s = 60;
        auto res = r.run();
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().os_code(), ENODEV);
        EXPECT_EQ(r.log.opens, 1);
    }
    {
        Rig r;
        r.script.formats = {entry(64, 48, v4l2::kYuyv)};  // small: hundreds of pictures are converted
        // Pictures came during the first second, so the startup wait is over; the 19 s of silence
        // that follow must lead neither to an error nor to a reopen.
        r.script.silent_after_s = 1.0;
        r.stop_after_s = 20;
        auto res = r.run();
        EXPECT_TRUE(res) << res.error().to_string();
        EXPECT_GE(r.elapsed_s, 20.0) << "the session waits for pictures until it is stopped";
        EXPECT_EQ(r.log.opens, 1);
    }
}

TEST(CaptureSession, UnknownFormatsGiveNoFrames) {
    Rig r;
    r.script.formats = {entry(640, 480, kH264)};
    // Data arrives from the start but cannot be turned into a picture, so it does not count as a
    // first frame: the session reopens once and fails as it does with a silent camera.
    r.script.frame_code = kH264;
    r.stop_after_s = 20;
    auto res = r.run();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "camera started but sent no video frames after restarting");
    EXPECT_FALSE(r.frames.get());
    auto tries = r.facts("camera.format.try");
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(tries[0]["format"], "other");
}

TEST(CaptureSession, StopAndANewGenerationEndWithoutError) {
    for (bool by_stop : {true, false}) {
        Rig r;
        r.script.formats = {entry(64, 48, v4l2::kYuyv)};  // small: hundreds of pictures are converted
        r.script.first_frame_s = {std::nullopt};
        auto in = r.inputs();
        auto env = r.env();
        auto inner = env.sleep;
        env.sleep = [&](std::chrono::milliseconds d) {
            inner(d);
            // The comma expression makes both branches a bool, as ?: needs one common type. 8 no
            // longer equals the 7 this run was started with, which ends it just as stop does.
            if (r.elapsed_s >= 3.0) (by_stop ? r.stop = true : (r.generation = 8, true));
        };
        EXPECT_TRUE(cap::capture_loop(in, r.opener(), env));
        EXPECT_EQ(r.log.opens, 1);
        // 0.06 allows for one more wait of 0.05 s plus rounding. 3 s also lies before the 5 s
        // limit, so no reopen can have happened.
        EXPECT_NEAR(r.elapsed_s, 3.0, 0.06);
    }
}

TEST(CaptureSession, AnUnknownCameraIsNotFound) {
    Rig r;
    auto in = r.inputs();
    // The opener knows only "v4l2:fake"; its error has to come out of the session unchanged.
    in.camera_id = "v4l2:elsewhere";
    auto res = cap::capture_loop(in, r.opener(), r.env());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "camera not found: v4l2:elsewhere");
}

TEST(CaptureSession, TheTestCameraSendsNumberedFramesThroughTheSession) {
    feed::Slot<frame::CameraFrame> frames;
    std::atomic<bool> stop{false};
    feed::CaptureCtl control;
    std::atomic<frame::Generation> generation{1};
    feed::Slot<CameraMode> delivered;
    cap::Inputs in{"test", frames, stop, control, generation, 1, 216, delivered};
    // now and sleep keep their defaults, so this session runs in real time and needs a thread of
    // its own.
    cap::Env env;
    env.log = [](const std::string&) {};
    std::vector<uint32_t> numbers;
    std::thread t([&] {
        auto r = cap::capture_loop(in, [](const std::string&) -> Result<std::unique_ptr<v4l2::CaptureDevice>> { return testcam::open_device(); }, env);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    });
    auto seen = vd_test::wait_until(
        [&] {
            if (auto f = frames.take()) {
                // The number sits in the first source pixel, the last one mirrored.
                const uint8_t* p = f->image.row(0) + size_t(f->image.width - 1) * 3;
                // The test camera stores the number with its low byte in blue, which is p[2] after
                // the conversion to RGB. For 258 blue is 2 and green 1, and 2 | 1 << 8 gives 258
                // again.
                uint32_t n = p[2] | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
                // Frames can pass unseen between two polls, so the test asks for rising numbers
                // and not for consecutive ones.
                if (numbers.empty() || numbers.back() != n) numbers.push_back(n);
            }
            return numbers.size() >= 3;
        },
        10s);
    // Stop and join come before the assertion: an early return would destroy a joinable
    // std::thread, which ends the program, while the session still uses these locals.
    stop = true;
    t.join();
    ASSERT_TRUE(seen) << "the test camera's frames did not arrive";
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    EXPECT_EQ(delivered.get(), (CameraMode{640, 480, 30.0f, ModeFormat::Bgra}));
}

TEST(CaptureSession, ARealV4l2CameraDeliversFrames) {
    auto devs = v4l2::devices();
    if (devs.empty()) GTEST_SKIP() << "no V4L2 capture device under /dev on this machine";
    feed::Slot<frame::CameraFrame> frames;
    std::atomic<bool> stop{false};
    feed::CaptureCtl control;
    std::atomic<frame::Generation> generation{1};
    feed::Slot<CameraMode> delivered;
    cap::Inputs in{std::string(cameras::kV4l2Prefix) + devs[0].stable_id, frames, stop, control, generation, 1,
                       216, delivered};
    Result<void> result;
    // result is written on this thread and read only after join(), so it needs no lock.
    std::thread t([&] { result = cap::capture_loop(in, cameras::open_device); });
    bool got = vd_test::wait_until([&] { return frames.get().has_value(); }, 15s);
    stop = true;
    t.join();
    // Checked before the frame, because an error of the session explains why no frame came.
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(got) << "the camera " << devs[0].node << " sent no frame";
}

/*
 * Checks how raw camera entries become a sorted list, that the test camera appears only when an
 * environment variable is set, and what frames it delivers. In the streaming test a callback fills
 * a vector under a mutex while the test thread waits on a condition variable. The camera is then
 * stopped and the collected frames are compared with each other and with the expected picture.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cameras/cameras.hpp"
#include "platform/testcam/test_camera.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;

TEST(Cameras, SortedByNameWithUsbIdsFromTheModelId) {
    auto l = cameras::from_raw({
        {"v4l2:usb-Apple_FaceTime", "FaceTime HD Camera", ""},
        {"v4l2:usb-Logitech_BRIO", "Brio 4K", "VendorID_1133 ProductID_2142"},
        {"v4l2:platform-cam0", "", "VendorID_1133"},
        {"v4l2:b", "brio", ""},
    });
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].name, "Brio 4K");
    EXPECT_EQ(l[0].id, "v4l2:usb-Logitech_BRIO");
    // The digits are read as decimal: VendorID_1133 gives 1133, not 0x1133.
    EXPECT_EQ(l[0].usb, (std::pair<uint16_t, uint16_t>{1133, 2142}));
    EXPECT_EQ(l[1].name, "FaceTime HD Camera");
    EXPECT_FALSE(l[1].usb);
    EXPECT_EQ(l[2].name, "brio");  // bytes: lower case after upper case
    EXPECT_EQ(l[3].name, "platform-cam0");  // no name: its id without the prefix
    // A vendor without a product gives no pair at all, not a half-filled one.
    EXPECT_FALSE(l[3].usb);
}

TEST(Cameras, TestCameraIsListedOnlyWhenSwitchedOn) {
    {
        vd_test::ScopedEnv off(testcam::kEnableVariable, std::nullopt);
        for (auto& c : cameras::list()) EXPECT_NE(c.id, testcam::kId);
        EXPECT_FALSE(cameras::open(std::string(testcam::kId), {}));
    }
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    auto l = cameras::list();
    auto it = std::find_if(l.begin(), l.end(), [](auto& c) { return c.id == testcam::kId; });
    ASSERT_NE(it, l.end());
    EXPECT_EQ(it->name, testcam::kName);
}

TEST(Cameras, UnknownIdsFailClearly) {
    auto a = cameras::open("v4l2:usb-Nothing_Here", {});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "camera v4l2:usb-Nothing_Here is not connected");
    EXPECT_FALSE(cameras::open("avfoundation:xyz", {}));
}

TEST(TestCamera, SendsMovingStampedFramesAtTheAskedSize) {
    vd_test::ScopedEnv on(testcam::kEnableVariable, "1");
    auto cam = cameras::open(std::string(testcam::kId), {320, 180, 60});
    ASSERT_TRUE(cam);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<capture::VideoFrame> frames;
    ASSERT_TRUE((*cam)->start(
        [&](const capture::VideoFrame& f) {
            std::lock_guard lock(mu);
            // Keeping only five means a late callback no longer changes the vector, which the loop
            // below reads without the lock.
            if (frames.size() < 5) frames.push_back(f);
            cv.notify_all();
        },
        [](const Error&) {}));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= 5; }));
    }
    (*cam)->stop();
    EXPECT_EQ((*cam)->format().width, 320u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f.width, 320u);
        EXPECT_EQ(f.height, 180u);
        // Low byte first, so bytes 2, 1, 0 would mean frame 258. Number must equal index: none may
        // be skipped, starting from 0.
        EXPECT_EQ(f.data[0] | (f.data[1] << 8) | (f.data[2] << 16), int(i));  // frame number
        if (i) EXPECT_GT(f.pts_ns, frames[i - 1].pts_ns);
        uint8_t bar[3];
        testcam::bar_colour(300, 320, bar);
        // Four bytes per pixel put column 300 at byte 1200 of its row; the fourth byte is not
        // compared.
        const uint8_t* p = f.row(5) + 300 * 4;
        EXPECT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(bar, bar + 3));
    }
    // The white square moved between frames: the middle rows differ.
    auto middle = [](const capture::VideoFrame& f) { return std::vector<uint8_t>(f.row(90), f.row(90) + f.stride); };
    EXPECT_NE(middle(frames[0]), middle(frames[4]));
}

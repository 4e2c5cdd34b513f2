// No camera exists here: the device search is run on folders of our own and
// the picture conversions on pictures made in the test.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/v4l2/device.hpp"
#include "platform/v4l2/v4l2.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;

// Checks the camera search, the conversions of YUYV and MJPEG pictures to BGRA, and the refusal of
// nodes that cannot be used as cameras. The search and open tests build device and sysfs folders
// in a temporary directory, and the conversion tests compare single pixels with known colours.
// Each test makes its own input, so their order does not matter.
TEST(V4l2, FoldersWithoutVideoDevicesGiveNoCameras) {
    vd_test::TempDir tmp;
    EXPECT_TRUE(v4l2::devices(tmp.path(), tmp / "sys").empty());
    // The name fits and the file opens, but it is no video device, so it is left out. In the last
    // test a file that may not be opened is listed.
    vd_test::write_file(tmp / "video0", "not a device");
    EXPECT_TRUE(v4l2::devices(tmp.path(), tmp / "sys").empty());
    EXPECT_TRUE(v4l2::devices(tmp / "missing", tmp / "sys").empty());
}

TEST(V4l2, YuyvBecomesBgra) {
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    };
    // Luma runs from 16 to 235 and chroma is centred on 128, so grey 126 gives (126 - 16) * 255 /
    // 219, about 128.
    const Case cases[] = {
        {235, 128, 128, 255, 255, 255},
        {16, 128, 128, 0, 0, 0},
        {126, 128, 128, 128, 128, 128},
        {81, 90, 240, 0, 0, 255},   // red
        {145, 54, 34, 0, 255, 0},   // green
        {41, 240, 110, 255, 0, 0},  // blue
    };
    for (const Case& c : cases) {
        uint8_t src[8] = {c.y, c.u, c.y, c.v, c.y, c.u, c.y, c.v};
        // Room for four pixels though three are converted: the zeroed fourth shows a write past
        // the width.
        uint8_t dst[16] = {};
        v4l2::yuyv_to_bgra(src, 8, 3, 1, dst, 16);  // an odd width uses half a pair
        for (int px = 0; px < 3; ++px) {
            EXPECT_NEAR(dst[px * 4 + 0], c.b, 3) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            EXPECT_NEAR(dst[px * 4 + 1], c.g, 3);
            EXPECT_NEAR(dst[px * 4 + 2], c.r, 3);
            EXPECT_EQ(dst[px * 4 + 3], 255);
        }
        EXPECT_EQ(dst[12], 0);  // past the width nothing is written
    }
}

TEST(V4l2, MjpegIsDecodedAndWrongPicturesAreRefused) {
    const int w = 64, h = 32;
    std::vector<uint8_t> bgra(w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgra[(y * w + x) * 4];
            p[0] = x < w / 2 ? 255 : 0;  // blue left, red right
            p[1] = 0;
            p[2] = x < w / 2 ? 0 : 255;
            p[3] = 255;
        }
    }
    tjhandle enc = tjInitCompress();
    // With a null pointer TurboJPEG allocates the buffer itself, so it has to be released with
    // tjFree.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Full chroma resolution and high quality keep the blue and red halves from bleeding into each
    // other; the tolerance of 8 covers the remaining loss.
    ASSERT_EQ(tjCompress2(enc, bgra.data(), w, w * 4, h, TJPF_BGRA, &jpeg, &size, TJSAMP_444, 95, 0), 0);
    std::vector<uint8_t> out(w * h * 4);
    ASSERT_TRUE(v4l2::mjpeg_to_bgra(jpeg, size, w, h, out.data(), w * 4));
    EXPECT_NEAR(out[(5 * w + 5) * 4 + 0], 255, 8);
    EXPECT_NEAR(out[(5 * w + 5) * 4 + 2], 0, 8);
    EXPECT_NEAR(out[(5 * w + 60) * 4 + 2], 255, 8);
    // The caller's size must match the picture's own, and the message has to name the size found
    // in the JPEG.
    auto wrong = v4l2::mjpeg_to_bgra(jpeg, size, 32, 32, out.data(), w * 4);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("64x32"), std::string::npos);
    uint8_t junk[16] = {1, 2, 3};
    EXPECT_FALSE(v4l2::mjpeg_to_bgra(junk, sizeof junk, w, h, out.data(), w * 4));
    tjFree(jpeg);
    tjDestroy(enc);
}

TEST(V4l2, OpeningANodeThatIsNotACameraFails) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "video0", "");
    auto cam = v4l2::Camera::open("v4l2:x", (tmp / "video0").string(), {});
    EXPECT_FALSE(cam);
}

// A node this user may not open is listed with its sysfs name (metadata
// nodes left out), and opening it says "permission denied". Root opens
// anything, so the check runs in a child that gives up root first.
TEST(V4l2DeathTest, ACameraTheUserMayNotOpenIsListedAndOpeningItIsDenied) {
    // In this style the child starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, so it builds its own folders before it gives up root.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vd_test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    for (const char* n : {"video0", "video1"}) {
        vd_test::write_file(tmp / n, "");
        ::chmod((tmp / n).c_str(), 0600);
    }
    std::filesystem::create_directories(tmp / "sys" / "video0");
    std::filesystem::create_directories(tmp / "sys" / "video1");
    // The newline is there as sysfs writes it, and the listed name must come without it.
    vd_test::write_file(tmp / "sys" / "video0" / "name", "Desk Camera\n");
    vd_test::write_file(tmp / "sys" / "video0" / "index", "0\n");
    vd_test::write_file(tmp / "sys" / "video1" / "name", "Desk Camera\n");
    vd_test::write_file(tmp / "sys" / "video1" / "index", "1\n");
    ::chmod((tmp / "sys").c_str(), 0755);
    // Each exit code names the step that failed: 10 giving up root, 11 the number of cameras, 12
    // node or name, 13 an empty stable id, 14 the open or its message. The group is changed before
    // the user, because after setuid the process may no longer change it.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(10);
            auto list = v4l2::devices(tmp.path(), tmp / "sys");
            if (list.size() != 1) std::_Exit(11);
            if (list[0].node != (tmp / "video0").string() || list[0].card != "Desk Camera") std::_Exit(12);
            if (list[0].stable_id.empty()) std::_Exit(13);
            auto dev = v4l2::open_device(list[0].node);
            if (dev || dev.error().message().find("permission denied") == std::string::npos) std::_Exit(14);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

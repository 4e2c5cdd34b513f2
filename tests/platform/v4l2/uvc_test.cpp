// The tracking switch over a fake uvcvideo driver, and the sysfs reading of
// where a camera's USB device sits, on folder trees made here.
#include <gtest/gtest.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>

#include <cerrno>

#include "platform/v4l2/uvc.hpp"
#include "testing/temp_dir.hpp"

using namespace virodada;
namespace uvc = virodada::v4l2::uvc;
namespace fs = std::filesystem;

namespace {

// Answers GET_LEN with `length` and keeps every SET_CUR payload.
struct FakeDriver {
    uint16_t length = 60;
    // When not zero, each control query fails with this errno, but is still recorded in seen
    // first.
    int fail_errno = 0;
    std::vector<std::vector<uint8_t>> set;
    // Copies of the request structs only: their data pointers still lead to the caller's buffer,
    // which may be gone after the call. Payload bytes are to be read from set.
    std::vector<uvc_xu_control_query> seen;

    uvc::Ioctl ioctl() {
        return [this](int, unsigned long req, void* arg) {
            if (req != UVCIOC_CTRL_QUERY) return errno = ENOTTY, -1;
            auto* q = static_cast<uvc_xu_control_query*>(arg);
            seen.push_back(*q);
            if (fail_errno) return errno = fail_errno, -1;
            if (q->query == UVC_GET_LEN) {
                // The length goes out low byte first, as UVC sends it: 60 becomes 0x3C, 0x00. Two
                // bytes are written whatever q->size says, so the caller's buffer must hold two.
                q->data[0] = uint8_t(length);
                q->data[1] = uint8_t(length >> 8);
            } else if (q->query == UVC_SET_CUR) {
                set.emplace_back(q->data, q->data + q->size);
            }
            return 0;
        };
    }
};

}  // namespace

TEST(UvcTracking, ThePayloadHasTheSwitchAndThreeMarkers) {
    auto on = uvc::tracking_payload(true, 60);
    ASSERT_EQ(on.size(), 60u);
    std::vector<uint8_t> expected(60, 0);
    expected[0] = 1;
    // The byte pairs sit at 38/39, 42/43 and 46/47. Comparing the whole vector also requires the
    // other bytes, apart from the switch in byte 0, to be zero.
    for (size_t at : {38, 42, 46}) expected[at] = 0x1A, expected[at + 1] = 0x0E;
    EXPECT_EQ(on, expected);
    // A shorter payload keeps its markers at the same offsets, since they are counted from the
    // start; switching off changes byte 0 and leaves the markers in.
    auto off = uvc::tracking_payload(false, 56);
    EXPECT_EQ(off[0], 0);
    EXPECT_EQ(off[46], 0x1A);
    EXPECT_EQ(off[47], 0x0E);
}

TEST(UvcTracking, AsksTheLengthThenSetsTheControlOfUnit9Selector2) {
    FakeDriver d;
    ASSERT_TRUE(uvc::set_tracking(3, true, d.ioctl()));
    // Exactly two requests, in this order: the length has to be known before a payload of that
    // size can be built.
    ASSERT_EQ(d.seen.size(), 2u);
    EXPECT_EQ(d.seen[0].query, UVC_GET_LEN);
    EXPECT_EQ(d.seen[0].size, 2);
    EXPECT_EQ(d.seen[1].query, UVC_SET_CUR);
    for (auto& q : d.seen) {
        EXPECT_EQ(q.unit, 9);
        EXPECT_EQ(q.selector, 2);
    }
    ASSERT_EQ(d.set.size(), 1u);
    EXPECT_EQ(d.set[0], uvc::tracking_payload(true, 60));
}

TEST(UvcTracking, AWrongLengthOrARefusedRequestFails) {
    // Lengths on both sides of the usual 60, and an empty one. The refusal must come between the
    // two requests, so that set stays empty.
    for (uint16_t len : {uint16_t(55), uint16_t(65), uint16_t(0)}) {
        FakeDriver d;
        d.length = len;
        auto r = uvc::set_tracking(3, true, d.ioctl());
        EXPECT_FALSE(r) << len;
        EXPECT_TRUE(d.set.empty()) << "nothing is set with a length of " << len;
    }
    FakeDriver gone;
    // The very first request already fails, and the driver's errno has to reach the caller
    // unchanged.
    gone.fail_errno = ENODEV;
    auto r = uvc::set_tracking(3, false, gone.ioctl());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), ENODEV);
}

TEST(UvcSysfs, LocationsFromBusAndPortPath) {
    // The bus fills the top byte and each port takes one hex digit after it, from the left: bus 3
    // and ports 1, 4, 2 give 03 142 000.
    EXPECT_EQ(uvc::usb_location("3", "1.4.2"), 0x03142000u);
    EXPECT_EQ(uvc::usb_location("1", "2"), 0x01200000u);
    EXPECT_EQ(uvc::usb_location("1", "1.2.3.4.5.6"), 0x01123456u);
    // Refused in turn: a seventh port where six digits fit, a port too large for one digit, port
    // 0, which would look like unused space, a bus that is no number, an empty path, an empty
    // step, and a bus beyond one byte.
    for (auto [bus, path] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1.2.3.4.5.6.7"}, {"1", "16"}, {"1", "0"}, {"x", "1"}, {"1", ""}, {"1", "1..2"}, {"256", "1"}})
        EXPECT_FALSE(uvc::usb_location(bus, path)) << bus << " " << path;
}

TEST(UvcSysfs, NodesOfTheWantedDeviceAndTheOneToUse) {
    vd_test::TempDir tmp;
    // video0: the tracking webcam on bus 1 port 4; video1: another camera;
    // video2: a second tracking webcam behind a hub.
    auto usb = [&](const std::string& name, const char* vid, const char* pid, const char* bus, const char* path) {
        fs::path dev = tmp / "devices" / name;
        fs::create_directories(dev / (name + ":1.0"));
        vd_test::write_file(dev / "idVendor", std::string(vid) + "\n");
        vd_test::write_file(dev / "idProduct", std::string(pid) + "\n");
        vd_test::write_file(dev / "busnum", std::string(bus) + "\n");
        vd_test::write_file(dev / "devpath", std::string(path) + "\n");
        // The interface folder is returned, while the id files lie in its parent, so a search that
        // follows the device link has to go up one level.
        return dev / (name + ":1.0");
    };
    auto link = [&](const std::string& node, const fs::path& iface) {
        fs::create_directories(tmp / "class" / node);
        fs::create_directory_symlink(iface, tmp / "class" / node / "device");
    };
    link("video0", usb("1-4", "2e1a", "4c04", "1", "4"));
    link("video1", usb("1-5", "046d", "085e", "1", "5"));
    // Upper-case ids here against lower-case ones for video0: matching must not depend on the
    // case.
    link("video2", usb("2-1.3", "2E1A", "4C04", "2", "1.3"));
    // The metadata node of video2's camera: same device, second index.
    fs::create_directories(tmp / "class" / "video3");
    fs::create_directory_symlink(tmp / "devices" / "2-1.3" / "2-1.3:1.0", tmp / "class" / "video3" / "device");
    // Only the index tells video2 from video3, as both link to the same interface. video0 has no
    // index file and must still be listed.
    vd_test::write_file(tmp / "class" / "video2" / "index", "0\n");
    vd_test::write_file(tmp / "class" / "video3" / "index", "1\n");
    auto nodes = uvc::usb_nodes(0x2E1A, 0x4C04, tmp / "class", "/dev");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node, "/dev/video0");
    EXPECT_EQ(nodes[0].location, 0x01400000u);
    EXPECT_EQ(nodes[1].node, "/dev/video2");
    EXPECT_EQ(nodes[1].location, 0x02130000u);

    // A location picks the position of its device in the list. Location 0 means none was given,
    // which is enough only when a single device is attached.
    EXPECT_EQ(uvc::device_index({0x01400000, 0x02130000}, 0x02130000), 1u);
    EXPECT_FALSE(uvc::device_index({0x01400000, 0x02130000}, 0)) << "two attached and no location";
    EXPECT_EQ(uvc::device_index({0x01400000}, 0), 0u);
    EXPECT_FALSE(uvc::device_index({7, 7}, 7)) << "two at the same place";
    EXPECT_FALSE(uvc::device_index({}, 0));
}

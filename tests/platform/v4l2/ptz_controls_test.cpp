// Pan, tilt and zoom over a fake driver that keeps control values.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <map>

#include "platform/v4l2/ptz_controls.hpp"

using namespace virodada;
namespace ptz = virodada::v4l2::ptz;

namespace {

// Runs the pan, tilt and zoom functions against a table of control values in memory. FakeControls
// hands out an ioctl callback that answers range queries, grouped writes and grouped reads from
// ctls, so a value one call sets is what a later call reads. The callback holds a pointer to its
// FakeControls, which must stay alive and in place while the callback is used. Two switches
// disturb the reads alone, and sets keeps how the writes were grouped.
struct FakeControls {
    struct Ctl {
        int32_t min, max, def, value;
    };
    std::map<uint32_t, Ctl> ctls;
    std::vector<std::vector<uint32_t>> sets;  // the ids of each S_EXT_CTRLS
    int lag_reads = 0;                         // reads that still show the old pan
    bool refuse_reads = false;

    v4l2::uvc::Ioctl ioctl() {
        return [this](int, unsigned long req, void* arg) -> int {
            if (req == VIDIOC_QUERYCTRL) {
                auto* q = static_cast<v4l2_queryctrl*>(arg);
                auto it = ctls.find(q->id);
                // The comma expression sets errno first and then yields -1, which is how a failed
                // ioctl reports.
                if (it == ctls.end()) return errno = EINVAL, -1;
                q->minimum = it->second.min;
                q->maximum = it->second.max;
                q->default_value = it->second.def;
                return 0;
            }
            auto* cs = static_cast<v4l2_ext_controls*>(arg);
            if (req == VIDIOC_S_EXT_CTRLS) {
                std::vector<uint32_t> ids;
                for (uint32_t i = 0; i < cs->count; ++i) {
                    ids.push_back(cs->controls[i].id);
                    // Stored without a check against min and max, so a test sees exactly what was
                    // sent; an id missing from the table throws.
                    ctls.at(cs->controls[i].id).value = cs->controls[i].value;
                }
                sets.push_back(ids);
                return 0;
            }
            if (req == VIDIOC_G_EXT_CTRLS) {
                if (refuse_reads) return errno = EIO, -1;
                for (uint32_t i = 0; i < cs->count; ++i) {
                    cs->controls[i].value = ctls.at(cs->controls[i].id).value;
                    if (lag_reads > 0 && cs->controls[i].id == V4L2_CID_PAN_ABSOLUTE) cs->controls[i].value -= 1;
                }
                if (lag_reads > 0) --lag_reads;
                return 0;
            }
            return errno = ENOTTY, -1;
        };
    }
};

FakeControls ptz_camera() {
    FakeControls f;
    f.ctls[V4L2_CID_PAN_ABSOLUTE] = {-36000, 36000, 0, 3600};
    f.ctls[V4L2_CID_TILT_ABSOLUTE] = {-18000, 18000, 0, -3600};
    f.ctls[V4L2_CID_ZOOM_ABSOLUTE] = {100, 500, 100, 200};
    return f;
}

}  // namespace

TEST(PtzControls, AProbeReadsRangesPositionAndZoom) {
    auto f = ptz_camera();
    auto r = ptz::probe(3, true, f.ioctl());
    EXPECT_EQ(r.has_pantilt, 1);
    EXPECT_EQ(r.pan, 3600);
    EXPECT_EQ(r.tilt, -3600);
    EXPECT_EQ(r.pan_min, -36000);
    EXPECT_EQ(r.tilt_max, 18000);
    EXPECT_EQ(r.has_zoom, 1);
    EXPECT_EQ(r.zoom_current, 200);
    EXPECT_EQ(r.zoom_default, 100);

    auto zoom_only = ptz::probe(3, false, f.ioctl());
    EXPECT_EQ(zoom_only.has_pantilt, 0);
    EXPECT_EQ(zoom_only.has_zoom, 1);

    // A range whose ends are equal leaves nothing to move, so it counts as no control, and not as
    // one that could not be read.
    auto flat = ptz_camera();
    flat.ctls[V4L2_CID_PAN_ABSOLUTE] = {0, 0, 0, 0};
    flat.ctls[V4L2_CID_TILT_ABSOLUTE] = {0, 0, 0, 0};
    flat.ctls[V4L2_CID_ZOOM_ABSOLUTE] = {100, 100, 100, 100};
    auto none = ptz::probe(3, true, flat.ioctl());
    EXPECT_EQ(none.has_pantilt, 0);
    EXPECT_EQ(none.pantilt_unread, 0);
    EXPECT_EQ(none.has_zoom, 0);

    auto unread = ptz_camera();
    // Range queries still succeed here, which is what tells unread pan and tilt from absent ones.
    unread.refuse_reads = true;
    auto u = ptz::probe(3, true, unread.ioctl());
    EXPECT_EQ(u.has_pantilt, 0);
    EXPECT_EQ(u.pantilt_unread, 1);
}

TEST(PtzControls, PanAndTiltGoInOneRequestAndAreConfirmedOnASecondLook) {
    auto f = ptz_camera();
    ASSERT_TRUE(ptz::set_pantilt(3, 7200, 1800, f.ioctl()));
    ASSERT_EQ(f.sets.size(), 1u);
    EXPECT_EQ(f.sets[0], (std::vector<uint32_t>{V4L2_CID_PAN_ABSOLUTE, V4L2_CID_TILT_ABSOLUTE}));

    int slept = 0;
    auto sleep = [&](std::chrono::milliseconds d) { slept += int(d.count()); };
    // The table still holds 7200 and 1800, so the call must send 100 and 200 itself. The first
    // read then shows pan as 99, the second as 100.
    f.lag_reads = 1;
    EXPECT_TRUE(ptz::confirm_pantilt(3, 100, 200, f.ioctl(), sleep));
    EXPECT_EQ(slept, 200);
    // Both looks now see 299; a third would see 300 and wrongly pass.
    f.lag_reads = 2;
    EXPECT_FALSE(ptz::confirm_pantilt(3, 300, 400, f.ioctl(), sleep));

    // Zoom is limited to 0..65535, not to the camera's 100..500: 70000 arrives as 65535 and -5 as
    // 0.
    ASSERT_TRUE(ptz::set_zoom(3, 70000, f.ioctl()));
    EXPECT_EQ(f.ctls[V4L2_CID_ZOOM_ABSOLUTE].value, 65535);
    ASSERT_TRUE(ptz::set_zoom(3, -5, f.ioctl()));
    EXPECT_EQ(f.ctls[V4L2_CID_ZOOM_ABSOLUTE].value, 0);
}

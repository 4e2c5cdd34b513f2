/*
 * Checks the starting values of the state shared around the feed, the order of remembered session
 * facts, the mapping from a stored number to a steering kind, and the mirrored geometry used for
 * aiming.
 */
#include "bubble/feed/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace virodada::bubble;

TEST(FeedState, CellsStartAsTheFeedExpects) {
    feed::Cells c(true);
    EXPECT_TRUE(c.presentation_avatar.load());
    EXPECT_EQ(c.target_side.load(), 0u);
    EXPECT_EQ(c.generation.load(), 0u);
    EXPECT_FALSE(c.latest_image_slot.get());
    EXPECT_EQ(c.status_slot.get(), std::nullopt);
    auto [epoch, diag] = c.control.snapshot();
    EXPECT_EQ(epoch, 0u);
    EXPECT_FALSE(diag.on());
}

TEST(FeedState, SessionFactsAreKeptInOrderForTakesThatAttachLater) {
    feed::CaptureCtl ctl;
    ctl.remember_session_fact("camera.mode", {{"width", 1280}});
    ctl.remember_session_fact("camera.first_frame", {{"ms", 80}});
    // The callback copies the keys into a new vector, so the comparison below does not refer to
    // the state after with() has returned.
    auto keys = ctl.with([](feed::CtlState& s) {
        std::vector<std::string> k;
        for (auto& [key, _] : s.facts) k.push_back(key);
        return k;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"camera.mode", "camera.first_frame"}));
}

TEST(FeedState, SteeringValuesOtherThanOneAndTwoSteerNothing) {
    EXPECT_EQ(feed::steering_from(0), feed::Steering::None);
    EXPECT_EQ(feed::steering_from(1), feed::Steering::WebcamTracking);
    EXPECT_EQ(feed::steering_from(2), feed::Steering::PanTiltFollow);
    EXPECT_EQ(feed::steering_from(3), feed::Steering::None);
}

TEST(CameraView, TheMirrorRuleAndTheAimOffset) {
    // The subject on the bubble's left stands on the camera's right: the
    // offset says pan toward positive values.
    frame::Point seen = frame::camera_view({0.2f, 0.7f});
    // Mirroring touches x alone: 1 - 0.2 = 0.8, while y stays 0.7. The offset is measured from the
    // middle, 0.8 - 0.5 = 0.3 and 0.7 - 0.5 = 0.2, so a centred point gives exactly zero.
    EXPECT_NEAR(seen.x, 0.8f, 1e-6f);
    EXPECT_EQ(seen.y, 0.7f);
    frame::Point off = frame::aim_offset(seen);
    EXPECT_NEAR(off.x, 0.3f, 1e-6f);
    EXPECT_NEAR(off.y, 0.2f, 1e-6f);
    EXPECT_EQ(frame::aim_offset(frame::camera_view({0.5f, 0.5f})), (frame::Point{0, 0}));
}

}  // namespace

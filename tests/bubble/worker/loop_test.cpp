/*
 * These tests run the camera frame loop on a real thread and watch what it publishes, then check
 * the round bubble image and the 95th percentile on their own. A frame put in the slot is taken by
 * the worker, run through a Processor whose face analysis is scripted, and comes out as an image
 * and a subject centre in the shared cells. Since the worker runs freely, tests wait on those
 * slots instead of assuming timing, and they empty the image slot before waiting for another
 * frame.
 */
#include "bubble/worker/loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bubble/fake_clock.hpp"
#include "testing/wait.hpp"

namespace {

using namespace virodada::bubble;
using namespace virodada::bubble::worker;
using vision::Face;
using vision::Sample;

// Ignores the picture and returns a copy of the shared sample. The tests change that sample
// between frames, without a lock, so it must not be altered while a frame is being processed.
struct Fixed final : vision::Sampler {
    explicit Fixed(std::shared_ptr<Sample> s) : s(std::move(s)) {}
    Sample sample(const RgbImage&, const virodada::diag::Diag&) override { return *s; }
    std::shared_ptr<Sample> s;
};

// A feed's worker loop on a thread of its own, with a processor whose
// analysis reports `faces`.
struct Running {
    explicit Running(virodada::effects::CameraEffects effects) {
        // The side and generation are set before the thread starts, so the worker cannot see the
        // cells without them.
        cells->target_side = 64;
        cells->generation = 1;
        auto s = sample;
        auto c = cells;
        thread = std::thread([this, effects, s, c] {
            run_frame_loop(c, slot, stop, effects, [effects, s, c](virodada::diag::Diag d) {
                // An aliasing pointer: it points at the flag but shares ownership of the whole
                // Cells, so the flag lives as long as the processor holds it.
                std::shared_ptr<const std::atomic<bool>> hold(c, &c->original_hold);
                return std::make_unique<processor::Processor>(effects, std::move(d), hold, std::make_unique<Fixed>(s));
            });
        });
    }
    // The thread uses slot and stop through this, so it must be joined before the members go;
    // destroying a joinable std::thread would also end the program.
    ~Running() {
        stop = true;
        thread.join();
    }
    void put(frame::Generation g, uint32_t w = 160, uint32_t h = 120) {
        slot->set(frame::CameraFrame{RgbImage(w, h), frame::Clock::now(), g});
    }
    // Only looks at the slot without emptying it. An image left from an earlier frame satisfies it
    // at once, so take that one first.
    bool published() {
        return vd_test::wait_until([&] { return cells->latest_image_slot.get().has_value(); },
                                   std::chrono::seconds(10));
    }

    std::shared_ptr<feed::Cells> cells = std::make_shared<feed::Cells>();
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    std::shared_ptr<Sample> sample = std::make_shared<Sample>();
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(FrameLoop, TheSubjectCentreIsInTheCamerasOwnViewSoPanFollowsTheSubject) {
    Running r(virodada::effects::CameraEffects{true, false, false, false});
    // In the mirrored bubble the speaker stands on the left; in front of the
    // camera that is its right.
    r.sample->faces = {Face{0.1f, 0.3f, 0.2f, 0.3f}};
    r.put(1);
    ASSERT_TRUE(r.published());
    ASSERT_TRUE(vd_test::wait_until([&] { return r.cells->subject_centre_slot.get().has_value(); }));
    feed::SubjectCentre c = *r.cells->subject_centre_slot.get();
    EXPECT_EQ(c.generation, 1u);
    // The face's centre is 0.1 + 0.2 / 2 = 0.2 in the mirrored view, hence 1 - 0.2 = 0.8 in the
    // camera's own. Height is not mirrored: 0.3 + 0.3 / 2 = 0.45.
    EXPECT_NEAR(c.centre.x, 0.8f, 1e-6f);
    EXPECT_NEAR(c.centre.y, 0.45f, 1e-6f);
    frame::Point offset = frame::aim_offset(c.centre);
    EXPECT_GT(offset.x, 0.0f) << "pan turns toward the subject, not away from it";
    EXPECT_LT(offset.y, 0.0f) << "the subject is above the centre";
}

TEST(FrameLoop, FramesOfAnOlderGenerationAreDroppedAndTheAvatarStopsPublishing) {
    Running r(virodada::effects::CameraEffects{true, true, false, false});
    r.sample->faces = {Face{0.4f, 0.3f, 0.2f, 0.3f}};
    r.put(0);
    // Generation 0 is older than the cells' 1. An empty slot shows that the worker took the frame,
    // so the next put does not hide it.
    ASSERT_TRUE(vd_test::wait_until([&] { return !r.slot->get().has_value(); }));
    r.put(1, 90, 70);
    ASSERT_TRUE(r.published());
    // Taking the image leaves the slot empty, so the last check can tell that the avatar's frame
    // added none.
    auto image = *r.cells->latest_image_slot.take();
    EXPECT_EQ(image->width, 64u) << "the side the view asked for";
    ASSERT_TRUE(r.cells->subject_centre_slot.get().has_value());

    r.cells->presentation_avatar = true;
    r.put(1);
    // The centre was present a moment ago, so its disappearance proves that the loop has acted on
    // the new flag.
    ASSERT_TRUE(vd_test::wait_until([&] { return !r.cells->subject_centre_slot.get().has_value(); }));
    EXPECT_FALSE(r.cells->latest_image_slot.get().has_value());
}

TEST(FrameLoop, SteeringThatStartsForgetsTheTrackedFaceAndUnknownValuesSteerNothing) {
    Running r(virodada::effects::CameraEffects{true, false, false, false});
    r.sample->faces = {Face{0.4f, 0.3f, 0.2f, 0.3f}};
    r.put(1);
    ASSERT_TRUE(r.published());
    ASSERT_TRUE(r.cells->subject_centre_slot.get().has_value());
    // The face leaves the analysis; the processor still holds it for a while.
    r.sample->faces.clear();
    // Empties the image slot first, so that the wait ends on the new frame's image and not on the
    // old one.
    auto frame_done = [&] {
        r.cells->latest_image_slot.take();
        r.put(1);
        return r.published();
    };
    r.cells->steering_mode = 3;
    ASSERT_TRUE(frame_done());
    EXPECT_TRUE(r.cells->subject_centre_slot.get().has_value()) << "3 counts as no steering";
    // The sample has no faces by now, so a centre could come only from the face still held, and
    // that is dropped when mode 2 begins.
    r.cells->steering_mode = 2;
    ASSERT_TRUE(frame_done());
    EXPECT_FALSE(r.cells->subject_centre_slot.get().has_value()) << "following starts from a clean slate";
}

TEST(FrameLoop, WithoutAutoFrameNoSubjectIsPublished) {
    Running r(virodada::effects::CameraEffects{false, true, false, false});
    r.sample->faces = {Face{0.4f, 0.3f, 0.2f, 0.3f}};
    r.put(1);
    ASSERT_TRUE(r.published());
    // The sampler does report a face; the first effects flag, false here, is what keeps the centre
    // unpublished.
    EXPECT_FALSE(r.cells->subject_centre_slot.get().has_value());
}

TEST(CircleImage, TheInscribedCircleOfTheShorterSideAntiAliased) {
    RgbImage two(2, 2);
    std::fill(two.data.begin(), two.data.end(), 255);
    feed::BubbleImage c = circle_image(two);
    // The circle has radius 1 around (1, 1), and each pixel centre is 0.707 away. An edge one
    // pixel wide gives 1 + 0.5 - 0.707 = 0.793 of 255, which is 202.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.rgba[i * 4 + 3], 202) << i;
    EXPECT_EQ(c.rgba[0], 202) << "premultiplied";

    RgbImage wide(10, 4);
    std::fill(wide.data.begin(), wide.data.end(), 100);
    feed::BubbleImage w = circle_image(wide);
    auto alpha = [&](uint32_t x, uint32_t y) { return w.rgba[(y * 10 + x) * 4 + 3]; };
    // The radius is 2 around (5, 2). This pixel's centre is about 4.5 away, while the one at (5,
    // 2) is 0.7 away and fully opaque.
    EXPECT_EQ(alpha(0, 2), 0) << "outside the height's circle";
    EXPECT_EQ(alpha(5, 2), 255);
    EXPECT_EQ(w.rgba[(2 * 10 + 5) * 4], 100);
    EXPECT_EQ(w.rgba[0], 0) << "transparent black";
}

// The rank is 0.95 × n rounded up, counted from 1 in ascending order: 19 of 20, and 60.8 becomes
// 61 of 64. The twenty values are given in descending order, so the function has to order them
// itself. No values give no result.
TEST(P95, PicksTheCeilingRank) {
    EXPECT_FALSE(p95_ms({}));
    EXPECT_EQ(p95_ms({7}), 7.0f);
    EXPECT_EQ(p95_ms({9, 3}), 9.0f);
    std::vector<float> twenty, sixty_four;
    for (int i = 20; i >= 1; --i) twenty.push_back(float(i));
    for (int i = 1; i <= 64; ++i) sixty_four.push_back(float(i));
    EXPECT_EQ(p95_ms(twenty), 19.0f);
    EXPECT_EQ(p95_ms(sixty_four), 61.0f);
}

}  // namespace

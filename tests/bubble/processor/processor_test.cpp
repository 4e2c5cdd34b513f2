/*
 * Drives the processor with a scripted sampler and a hand-moved clock, so rules about seconds are
 * tested without sleeping. A test sets the faces and mask the sampler will return, then steps: the
 * clock moves, a flat grey frame is stamped with the new time, and the processor turns it into a
 * square of the requested side. Framing, gain, blur weight and notes carry over from frame to
 * frame, so the number and length of the steps before a check matter as much as its inputs.
 */
#include "bubble/processor/processor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "bubble/fake_clock.hpp"

namespace {

using namespace virodada::bubble;
using namespace virodada::bubble::processor;
using namespace std::chrono_literals;
using vd_bubble_test::FakeClock;
using vision::Mask;
using vision::Sample;

// Hands the processor whatever the test put in `next`, and can make each
// call take time on the fake clock.
struct Scripted final : vision::Sampler {
    Scripted(std::shared_ptr<Sample> next, FakeClock clock, std::shared_ptr<std::chrono::nanoseconds> cost)
        : next(std::move(next)), clock(std::move(clock)), cost(std::move(cost)) {}
    Sample sample(const RgbImage&, const virodada::diag::Diag&) override {
        // Moving the clock inside the call makes the cost look like time spent within process(),
        // which is what the budget tests rely on.
        clock.advance(*cost);
        return *next;
    }
    std::shared_ptr<Sample> next;
    FakeClock clock;
    std::shared_ptr<std::chrono::nanoseconds> cost;
};

// The test and the processor share the sample, cost, hold flag and clock through shared pointers,
// so a change made here takes effect on the next step. Those members have initialisers and are
// ready before the constructor body builds the processor from them.
struct Rig {
    explicit Rig(CameraEffects effects) {
        proc = std::make_unique<Processor>(effects, virodada::diag::Diag{}, hold,
                                           std::make_unique<Scripted>(next, clock, cost), clock.fn());
    }
    // One frame `dt` seconds after the previous one.
    Output step(double dt, uint32_t side = 216, uint8_t grey = 110) {
        // The clock moves before the frame is stamped, so the frame is brand new when process()
        // receives it.
        clock.advance_s(dt);
        RgbImage im(w, h);
        std::fill(im.data.begin(), im.data.end(), grey);
        return proc->process(frame::CameraFrame{std::move(im), clock.now(), 0}, side);
    }
    // The list stays in force for all later steps until it is replaced; an empty list means nobody
    // is seen.
    void faces(std::vector<Face> f) { next->faces = std::move(f); }

    uint32_t w = 640, h = 480;
    FakeClock clock;
    std::shared_ptr<Sample> next = std::make_shared<Sample>();
    std::shared_ptr<std::chrono::nanoseconds> cost = std::make_shared<std::chrono::nanoseconds>(0);
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Processor> proc;
};

// The flags are, in order, auto frame, auto light, detail and background blur.
constexpr CameraEffects kFrameOnly{true, false, false, false};

// A face whose framing centre (a third of a face below its middle) is (cx, cy).
Face face_at(float cx, float cy, float h = 0.3f) { return {cx - 0.075f, cy - 0.85f * h, 0.15f, h}; }

TEST(AutoFrame, SmallMovesAreIgnoredAndLargeOnesTakeHalfASecondOfHolding) {
    Rig r(kFrameOnly);
    r.faces({face_at(0.55f, 0.5f)});
    for (int i = 0; i < 10; ++i) r.step(0.1);
    EXPECT_EQ(r.proc->framing().target_center, (Point{0.5f, 0.5f})) << "0.05 × 640 / 480 is within the dead zone";

    // Within reach of the tracked face, so still the same person.
    r.faces({face_at(0.68f, 0.5f)});
    // The first frame at the new place just marks the move as pending. Three more leave the target
    // alone, and the fifth moves it.
    r.step(0.1);
    EXPECT_TRUE(r.proc->framing().move_pending);
    for (int i = 0; i < 3; ++i) r.step(0.1);
    EXPECT_EQ(r.proc->framing().target_center.x, 0.5f) << "0.4 s of holding is not enough";
    r.step(0.1);
    EXPECT_NEAR(r.proc->framing().target_center.x, 0.68f, 1e-6f);
}

TEST(AutoFrame, AJitteringFaceRestartsTheDwell) {
    Rig r(kFrameOnly);
    for (int i = 0; i < 8; ++i) {
        // Both places are far enough from 0.5 to ask for a move, and 0.8 s passes in total, yet
        // the target stays because the face does not hold still.
        r.faces({face_at(i % 2 ? 0.75f : 0.85f, 0.5f)});
        r.step(0.1);
    }
    EXPECT_EQ(r.proc->framing().target_center.x, 0.5f) << "0.1 of the side between frames is more than the hold zone";
}

TEST(AutoFrame, TheCropEasesBackToTheCentreAtFullSizeFourSecondsAfterTheLastFace) {
    Rig r(kFrameOnly);
    r.faces({face_at(0.8f, 0.5f, 0.2f)});
    // Eight seconds let the eased crop come close to its target; the small face makes that target
    // a zoomed-in one.
    for (int i = 0; i < 80; ++i) r.step(0.1);
    ASSERT_GT(r.proc->framing().crop_center.x, 0.7f);
    ASSERT_LT(r.proc->framing().crop_size, 0.9f);
    r.faces({});
    // Forty steps end exactly 4.0 s after the last face, which still counts as held. The next
    // step, at 4.1 s, lets go.
    for (int i = 0; i < 40; ++i) r.step(0.1);
    EXPECT_GT(r.proc->framing().target_center.x, 0.7f) << "held for 4 s";
    EXPECT_TRUE(r.proc->tracked_face());
    float before = r.proc->framing().crop_center.x;
    r.step(0.1);
    EXPECT_EQ(r.proc->framing().target_center, (Point{0.5f, 0.5f}));
    EXPECT_EQ(r.proc->framing().target_size, 1.0f);
    EXPECT_FALSE(r.proc->tracked_face());
    EXPECT_NEAR(before - r.proc->framing().crop_center.x, 0.012f, 1e-4f) << "at most 0.12 a second";
}

TEST(AutoFrame, ASecondPersonDoesNotStealTheFraming) {
    Rig r(kFrameOnly);
    Face speaker = face_at(0.8f, 0.5f);
    r.faces({speaker});
    r.step(0.1);
    // The newcomer is first in the list and nearer the middle, so choosing by order or by position
    // would switch to it.
    r.faces({face_at(0.5f, 0.45f), speaker});
    for (int i = 0; i < 10; ++i) r.step(0.1);
    EXPECT_EQ(*r.proc->tracked_face(), speaker);
    EXPECT_NEAR(r.proc->framing().target_center.x, 0.8f, 1e-6f);

    // With the camera steering itself every face is a candidate again.
    r.proc->set_steering(feed::Steering::PanTiltFollow);
    r.step(0.1);
    EXPECT_NE(*r.proc->tracked_face(), speaker);
}

TEST(AutoFrame, SteeringNeverZoomsInAndWebcamTrackingCentresAtOnce) {
    Rig r(kFrameOnly);
    r.proc->set_steering(feed::Steering::WebcamTracking);
    // A face this small would normally call for a tight crop, so a size of 1 shows that steering
    // overrides the zoom.
    r.faces({face_at(0.8f, 0.5f, 0.1f)});
    for (int i = 0; i < 20; ++i) r.step(0.1);
    EXPECT_EQ(r.proc->framing().target_size, 1.0f);
    EXPECT_EQ(r.proc->framing().crop_size, 1.0f);
    EXPECT_NEAR(r.proc->framing().target_center.x, 0.8f, 1e-6f);
    r.faces({});
    // One step after the face is gone the target is back in the middle, without the 4 s hold that
    // applies when nothing steers.
    r.step(0.1);
    EXPECT_EQ(r.proc->framing().target_center, (Point{0.5f, 0.5f}));
}

TEST(AutoFrame, ASideLargerThanTheFrameUsesTheWholeShorterSide) {
    Rig r(kFrameOnly);
    r.faces({face_at(0.5f, 0.5f, 0.05f)});
    Output out;
    // The whole shorter side is 480 pixels, already fewer than the 600 asked for, so zooming in on
    // the tiny face would enlarge the picture even more.
    for (int i = 0; i < 20; ++i) out = r.step(0.1, 600);
    EXPECT_EQ(r.proc->framing().target_size, 1.0f) << "min_size is 1";
    EXPECT_EQ(out.image.width, 600u);
    EXPECT_EQ(out.image.height, 600u);
    EXPECT_TRUE(r.step(0.1, 0).image.empty()) << "no side asked for yet";
}

TEST(AutoLight, GainTargetsAndTimeConstant) {
    Rig dark(CameraEffects{false, true, false, false});
    dark.step(0.2, 64, 35);
    // The gain closes part of the distance to its target of 1.5 on each step: 1 - exp(-0.2 / 0.6)
    // is about 0.283, and 0.283 of 0.5 gives a gain near 1.142.
    EXPECT_NEAR(dark.proc->gain(), 1.0f + (1 - std::exp(-0.2f / 0.6f)) * 0.5f, 1e-5f);
    for (int i = 0; i < 40; ++i) dark.step(0.2, 64, 35);
    EXPECT_NEAR(dark.proc->gain(), 1.5f, 1e-3f);
    Output lit = dark.step(0.2, 64, 35);
    EXPECT_EQ(lit.image.data[0], uint8_t(std::trunc(35 * dark.proc->gain())));

    Rig bright(CameraEffects{false, true, false, false});
    for (int i = 0; i < 40; ++i) bright.step(0.2, 64, 200);
    EXPECT_NEAR(bright.proc->gain(), 0.85f, 1e-3f);
    // Longer gaps count as 0.2 s.
    Rig gap(CameraEffects{false, true, false, false});
    // A 5 s gap gives the same 1.142 as a 0.2 s one, so a stalled camera does not make the
    // brightness jump.
    gap.step(5.0, 64, 35);
    EXPECT_NEAR(gap.proc->gain(), 1.0f + (1 - std::exp(-0.2f / 0.6f)) * 0.5f, 1e-5f);
}

TEST(Detail, SharpensThroughTheEnhancementAndFallsBackAboveItsLimit) {
    Rig r(CameraEffects{false, true, true, false});
    Output o = r.step(0.1, 64, 35);
    EXPECT_EQ(r.proc->core_image(), CoreImageState::Ready);
    EXPECT_EQ(o.note, "");
    // Sharpening has no edges to work on in a flat grey frame, so the first byte shows the gain
    // alone: 35 × 1.077 is about 37.7 and is cut to 37.
    EXPECT_EQ(o.image.data[0], uint8_t(std::floor(35 * r.proc->gain()))) << "gain applied inside the enhancement";

    // The frame grows together with the side, so the large output is a real crop and not an
    // enlargement. After 0.2 s in total the gain is near 1.142, and 35 × 1.142, about 39.96, is
    // cut to 39 where rounding would give 40.
    r.w = r.h = 2100;
    Output big = r.step(0.1, 2100, 35);
    EXPECT_EQ(big.note, kNoEnhanceNote);
    EXPECT_EQ(big.image.data[0], uint8_t(std::trunc(35 * r.proc->gain()))) << "the CPU path applies the gain too";
    EXPECT_EQ(r.proc->core_image(), CoreImageState::Ready) << "a too-large side is no failure of the context";
}

// A uniform mask: 255 marks person and 0 background.
Mask mask_of(uint8_t v) { return Mask{8, 8, std::vector<uint8_t>(64, v)}; }

TEST(BackgroundBlur, AnEmptyMaskWithoutFacesIsIgnored) {
    Rig r(CameraEffects{false, false, false, true});
    // 31 out of 255 everywhere counts as showing nobody, and with no face to vouch for the mask
    // the blur does not start.
    r.next->mask = mask_of(31);
    for (int i = 0; i < 5; ++i) {
        Output o = r.step(0.1);
        EXPECT_EQ(o.note, kNoBlurNote);
    }
    EXPECT_EQ(r.proc->blur_weight(), 0.0f);
}

TEST(BackgroundBlur, FadesInWithAPersonFadesOutAfterOneSecondAndStopsAtTwo) {
    Rig r(CameraEffects{false, false, false, true});
    r.next->mask = mask_of(0);
    r.faces({face_at(0.5f, 0.5f)});
    r.step(0.1);
    // The weight needs 0.3 s for its full range, so a 0.1 s frame adds a third and three frames
    // reach 1.
    EXPECT_NEAR(r.proc->blur_weight(), 0.1f / 0.3f, 1e-5f) << "an empty mask counts while a face is fresh";
    r.step(0.1);
    r.step(0.1);
    EXPECT_NEAR(r.proc->blur_weight(), 1.0f, 1e-5f);

    // From here the sampler delivers no mask, so the processor goes on with the last one while it
    // ages.
    r.next->mask.reset();
    r.faces({});
    r.step(0.9);  // 0.2 s: 0.2 of dt counts, mask 0.9 s old, weight stays
    EXPECT_NEAR(r.proc->blur_weight(), 1.0f, 1e-5f);
    // Past one second the weight falls at the same pace it rose: 0.15 / 0.3 takes away half, and
    // the next 0.15 s the other half.
    Output o = r.step(0.15);  // 1.05 s old
    EXPECT_NEAR(r.proc->blur_weight(), 0.5f, 1e-5f);
    EXPECT_EQ(o.note, kNoBlurNote);
    r.step(0.15);
    EXPECT_NEAR(r.proc->blur_weight(), 0.0f, 1e-5f);
    r.step(0.8);  // 2 s old: dropped
    EXPECT_EQ(r.proc->blur_weight(), 0.0f);
    r.next->mask = mask_of(31);
    r.step(0.1);
    EXPECT_EQ(r.proc->blur_weight(), 0.0f) << "the dropped mask is gone, and the new one shows nobody";
}

TEST(BackgroundBlur, BlursTheBackgroundAndKeepsThePerson) {
    Rig r(CameraEffects{false, false, false, true});
    // Left half person, right half background.
    Mask half{8, 8, std::vector<uint8_t>(64, 0)};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) half.data[y * 8 + x] = 255;
    r.next->mask = half;
    // No face is set: the person in the mask is enough, and 0.4 s exceeds the 0.3 s fade.
    for (int i = 0; i < 4; ++i) r.step(0.1);
    ASSERT_EQ(r.proc->blur_weight(), 1.0f);
    r.w = r.h = 64;
    // This frame is built by hand and bypasses step(), so the clock has to be moved here too.
    r.clock.advance_s(0.1);
    RgbImage stripes(64, 64);
    // Stripes two pixels wide alternate between black and white, so a blur pulls them towards one
    // grey while a sharp copy keeps the full range of 255.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            for (int k = 0; k < 3; ++k) stripes.row(y)[x * 3 + k] = (x / 2) % 2 ? 255 : 0;
    Output o = r.proc->process(frame::CameraFrame{stripes, r.clock.now(), 0}, 64);
    // Eight pixels hold two full pairs of stripes. The windows 4 to 11 and 52 to 59 lie well away
    // from the mask's edge at x = 32, where person and background mix.
    auto spread = [&](uint32_t x0) {
        int lo = 255, hi = 0;
        for (uint32_t x = x0; x < x0 + 8; ++x) {
            lo = std::min<int>(lo, o.image.row(32)[x * 3]);
            hi = std::max<int>(hi, o.image.row(32)[x * 3]);
        }
        return hi - lo;
    };
    EXPECT_EQ(spread(4), 255) << "the person keeps every stripe";
    EXPECT_LT(spread(52), 40) << "the background is blurred flat";
}

TEST(Budget, SlowFramesRaiseTheNoteAfterEightAndFastOnesClearItAfterEight) {
    Rig r(CameraEffects{false, true, false, false});
    *r.cost = 40ms;
    // Seven slow frames in a row leave the note empty and the eighth sets it; clearing it takes
    // the same count of fast ones.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.step(0.1).note, "");
    EXPECT_FALSE(r.proc->over_budget());
    EXPECT_EQ(r.step(0.1).note, kSlowNote);
    EXPECT_TRUE(r.proc->over_budget());
    *r.cost = 1ms;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.step(0.1).note, kSlowNote);
    EXPECT_EQ(r.step(0.1).note, "");
    EXPECT_FALSE(r.proc->over_budget());

    *r.cost = 40ms;
    for (int i = 0; i < 7; ++i) r.step(0.1);
    r.step(0.1);
    ASSERT_TRUE(r.proc->over_budget());
    // One fast frame restarts the count of slow ones.
    *r.cost = 1ms;
    r.step(0.1);
    *r.cost = 40ms;
    // The lone fast frame is far from the eight needed to clear the note, and the slow ones after
    // it keep the state as it was.
    for (int i = 0; i < 7; ++i) r.step(0.1);
    EXPECT_TRUE(r.proc->over_budget()) << "still over: 7 fast frames never came";
}

TEST(Budget, HoldingTheOriginalSkipsTheEffectsAndIsNotCounted) {
    Rig r(CameraEffects{true, true, true, true});
    r.next->mask = mask_of(255);
    // The processor was given this same flag, so storing it here switches the effects off from the
    // next frame on.
    r.hold->store(true);
    *r.cost = 40ms;
    Output o;
    // Twelve slow frames are more than the eight that would raise the note if they were counted.
    for (int i = 0; i < 12; ++i) o = r.step(0.1, 64, 35);
    EXPECT_FALSE(r.proc->over_budget());
    EXPECT_EQ(r.proc->gain(), 1.0f);
    EXPECT_EQ(r.proc->blur_weight(), 0.0f);
    // The byte equals the input grey; auto light would have raised it above 35.
    EXPECT_EQ(o.image.data[100], 35) << "the picture is only cropped";
}

TEST(Facts, TakeStartFactsAndBypass) {
    EXPECT_FALSE(take_start_setting_facts(false, CameraEffects{}, std::nullopt));
    auto facts = take_start_setting_facts(true, CameraEffects{true, false, true, false}, std::nullopt);
    ASSERT_TRUE(facts);
    // The JSON library sorts object keys by name, so the text does not follow the order of the
    // effect flags.
    EXPECT_EQ(facts->first.dump(), R"({"auto_frame":true,"auto_light":false,"background_blur":false,"detail":true})");
    // With no bypass fact passed in, the result holds the one for "not over budget" instead of
    // leaving it out.
    EXPECT_EQ(facts->second, bypass_fact_from_flag(false));
    auto over = take_start_setting_facts(true, CameraEffects{}, bypass_fact_from_flag(true));
    EXPECT_EQ(over->second["over_budget"], true);
    EXPECT_EQ(over->second["reason"], "");
}

}  // namespace

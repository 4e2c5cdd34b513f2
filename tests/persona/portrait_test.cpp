// Face windows and portrait motion: dlib's landmarks on a real photograph,
// and the window, pose and keypoint arithmetic on hand-made values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "persona/fixtures.hpp"
#include "persona/portrait/crop.hpp"
#include "persona/portrait/portrait.hpp"
#include "persona/render/media.hpp"

namespace {

namespace portrait = virodada::persona::portrait;
namespace crop = virodada::persona::portrait::crop;
using virodada::persona::RgbImage;
using virodada::Result;

// Handed to Reader::next as its callback. It returns success on each call, so it gives the reader
// no error to pass on.
Result<void> go() { return {}; }

// Decodes the first sample of the test photograph. The picture is returned by value, because the
// reader and the sample that holds it end with this function.
RgbImage photo() {
    auto reader = virodada::persona::render::media::Reader::open(vd_persona_test::portrait_photo(), 0, false);
    auto sample = reader->next(go);
    return *(*sample)->image();
}

// Two pictures side by side on one canvas.
RgbImage side_by_side(const RgbImage& a) {
    // Both halves take the same source row. Pixels are packed three bytes each, so for a 512-pixel
    // picture each copy moves 1536 bytes and the second one starts at x = 512 of a row 1024 pixels
    // wide.
    RgbImage out(a.width * 2, a.height);
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t half = 0; half < 2; ++half) std::copy_n(a.at(0, y), a.width * 3, out.at(half * a.width, y));
    return out;
}

TEST(PersonaFaceCrop, FindsTheOneFaceOfAPhotograph) {
    RgbImage img = photo();
    ASSERT_EQ(img.width, 512u);
    // The bounds below are wide on purpose: they pin where the face lies and how large it is
    // without tying the test to exact landmark positions.
    auto face = crop::FaceCrop::detect(img);
    ASSERT_TRUE(face) << face.error().to_string();
    // The astronaut's face lies left of the middle, in the upper half,
    // looking at the camera: an upright window of about half the picture.
    EXPECT_GT(face->centre[0], 150);
    EXPECT_LT(face->centre[0], 300);
    EXPECT_LT(face->centre[1], 220);
    EXPECT_GT(face->size, 150);
    EXPECT_LT(face->size, 450);
    // The second pair of axes is the window's vertical direction. Image y grows downwards, so an
    // upright face gives roughly (0, 1).
    EXPECT_NEAR(face->axes[2], 0, 0.3);
    EXPECT_NEAR(face->axes[3], 1, 0.1);
    // However large the detected window is, extract resamples it to 256 by 256, the size the
    // preprocess test feeds in.
    RgbImage window = face->extract(img);
    EXPECT_EQ(window.width, 256u);
    EXPECT_EQ(window.height, 256u);
    // Its own face is found again in the window.
    EXPECT_TRUE(crop::FaceCrop::detect(window));
}

TEST(PersonaFaceCrop, RefusesPicturesWithoutExactlyOneFace) {
    // No face and two faces share one message, so a caller cannot tell the two apart by the text.
    const std::string one_face = "Persona requires exactly one clearly visible face in every driving frame";
    RgbImage grey(400, 300);
    std::fill(grey.data.begin(), grey.data.end(), 128);
    struct Case {
        const char* name;
        RgbImage image;
        std::string error;
    } cases[] = {
        {"no face", grey, one_face},
        {"two faces", side_by_side(photo()), one_face},
        {"too wide", RgbImage(8193, 2), "Unsupported persona image dimensions"},
        {"empty", RgbImage(), "Unsupported persona image dimensions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = crop::FaceCrop::detect(c.image);
        // ASSERT leaves the test at once, which keeps error() from being called on a success. The
        // cases after a failing one are then not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(PersonaFaceCrop, WindowFollowsTheEyeToMouthDirection) {
    // A face turned a quarter: eyes on the right, mouth on the left.
    float points[] = {100, 80, 100, 120, 60, 100, 130, 100};
    // Two x, y pairs: the eyes at (100, 100), then the mouth at (60, 100). Their difference (-40,
    // 0), scaled to length one, is the vertical axis (-1, 0), and the horizontal axis is that
    // turned by a quarter, (0, 1).
    float anchors[] = {100, 100, 60, 100};
    auto c = crop::from_landmarks(points, 4, anchors);
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->axes[2], -1, 1e-6);  // vertical axis: towards the mouth
    EXPECT_NEAR(c->axes[3], 0, 1e-6);
    EXPECT_NEAR(c->axes[0], 0, 1e-6);
    EXPECT_NEAR(c->axes[1], 1, 1e-6);
    // The points span 70 along x (60 to 130) and 40 along y (80 to 120). The larger span sets the
    // size: 70 × 2.3 = 161.
    EXPECT_NEAR(c->size, 70 * 2.3f, 1e-3);
    // Moved an eighth of the window towards the eyes.
    EXPECT_NEAR(c->centre[0], 95 + 70 * 2.3f / 8, 1e-3);

    // Three points are enough to pass the count check, so this reaches the size check: the larger
    // span is 4, which gives a window of only about 9 pixels.
    float tiny[] = {10, 10, 12, 10, 11, 14};
    float tiny_anchors[] = {11, 10, 11, 14};
    EXPECT_EQ(crop::from_landmarks(tiny, 3, tiny_anchors).error().message(), "Face is too small or crop is invalid");
    // Eyes and mouth on one spot leave no direction to build the axes from.
    float same[] = {10, 10, 10, 10};
    EXPECT_EQ(crop::from_landmarks(points, 4, same).error().message(), "Degenerate face landmarks");
    EXPECT_EQ(crop::from_landmarks(points, 2, anchors).error().message(), "Invalid face landmarks");
    // A NaN is reported as invalid rather than degenerate, so finiteness has to be tested before
    // the eye-to-mouth distance.
    float nan_anchor[] = {100, NAN, 60, 100};
    EXPECT_EQ(crop::from_landmarks(points, 4, nan_anchor).error().message(), "Invalid face landmarks");
}

// Both limits are exclusive. For a previous window of 100 the centre must move less than 50, and
// the new size must stay above half and below double, so 51 and 199 follow but 50 and 200 do not.
TEST(PersonaFaceCrop, FollowsOnlySmallMovesAndSizeChanges) {
    crop::FaceCrop prev;
    prev.centre[0] = 100;
    prev.centre[1] = 100;
    prev.size = 100;
    struct Case {
        float dx, size;
        bool follows;
    } cases[] = {{49.9f, 100, true}, {50, 100, false}, {0, 199, true}, {0, 200, false}, {0, 50, false}, {0, 51, true}};
    for (auto c : cases) {
        // Starting from a copy keeps the axes and the other coordinate equal, so only the shift in
        // x and the size decide the result.
        crop::FaceCrop next = prev;
        next.centre[0] += c.dx;
        next.size = c.size;
        EXPECT_EQ(next.follows(prev), c.follows) << c.dx << " " << c.size;
    }
}

// Builds a complete set of network outputs, with the same logit in each bin of all three angles.
// The number of kp values is taken from its shape, so a wrong shape is still consistent in itself
// and fails for the shape alone.
portrait::Outputs motion_outputs(float logit, std::vector<int64_t> kp_shape = {1, 63}) {
    portrait::Outputs o;
    for (const char* n : {"pitch", "yaw", "roll"}) o[n] = {{1, 66}, std::vector<float>(66, logit)};
    o["t"] = {{1, 3}, {0.1f, -0.2f, 0.3f}};
    o["exp"] = {{1, 63}, std::vector<float>(63, 0.01f)};
    o["scale"] = {{1, 1}, {1.5f}};
    o["kp"] = {kp_shape, std::vector<float>(size_t(kp_shape[1]), 0.2f)};
    return o;
}

// The byte rounding is std::round held to 0..255 for every value, halves
// and the float just below a half included.
TEST(PersonaPixels, RoundingToABytesMatchesTheLibrarysRounding) {
    auto expected = [](float v) { return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f)); };
    // A step of 1/64 is exact in a float, so the sweep lands precisely on each half and whole
    // number without drifting.
    for (float v = -2.0f; v < 258.0f; v += 1.0f / 64)
        ASSERT_EQ(virodada::persona::round_to_byte(v), expected(v)) << v;
    // The float just below 0.5 catches the shortcut of adding 0.5 and truncating: that sum rounds
    // up to 1.0 and gives 1, where std::round gives 0.
    for (float v : {0.5f, 1.5f, 254.5f, 255.5f, std::nextafter(0.5f, 0.0f), std::nextafter(254.5f, 0.0f),
                    std::nextafter(0.5f, 1.0f), 1e-30f, -0.5f, -1e30f, 1e30f, 255.0f})
        EXPECT_EQ(virodada::persona::round_to_byte(v), expected(v)) << v;
    // NaN is checked apart from the table because it passes through round and clamp, and
    // converting it to a byte in expected() would be undefined.
    EXPECT_EQ(virodada::persona::round_to_byte(std::nanf("")), 0);
    EXPECT_EQ(virodada::persona::round_to_byte(INFINITY), 255);
}

TEST(PersonaMotion, PoseKeypointsAndTheirErrors) {
    auto flat = motion_outputs(3.0f);
    // Zero angles must give the identity matrix. The nine values form a 3 by 3 matrix, so indices
    // 0, 4 and 8 are the ones on the diagonal.
    auto m = portrait::read_motion(flat);
    ASSERT_TRUE(m) << m.error().to_string();
    // Equal logits: the middle bin, (65 / 2) × 3 − 97.5 = 0°.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m->rotation[i], i % 4 == 0 ? 1.f : 0.f, 1e-5) << i;

    // With the reference equal to the current motion the portrait keeps
    // its own keypoints.
    portrait::Motion source = *m;
    // The source gets its own rotation and one changed keypoint, and the current motion another
    // rotation and scale. If anything of the current pose leaked into the result, it would no
    // longer match the source.
    source.rotation = portrait::rotation(10, -20, 5);
    source.kp[4] = 0.7f;
    auto current = *m;
    current.rotation = portrait::rotation(-3, 12, 30);
    current.scale = 0.8f;
    // The second argument is the initial motion and the third the current one. Passing the same
    // motion twice means no change since the start.
    auto rel = portrait::Motion::relative(source, current, current);
    ASSERT_TRUE(rel);
    auto own = portrait::transform(source.kp, source.rotation, source.exp, source.t, source.scale);
    for (size_t i = 0; i < own.size(); ++i) EXPECT_NEAR((*rel)[i], own[i], 1e-5) << i;

    // The change of scale is taken relative to the initial motion, so a zero there is refused
    // instead of spreading infinities into the keypoints.
    auto zero = current;
    zero.scale = 0;
    EXPECT_EQ(portrait::Motion::relative(source, zero, current).error().message(), "zero initial portrait scale");

    auto wrong = motion_outputs(0, {1, 64});
    EXPECT_EQ(portrait::read_motion(wrong).error().message(), "unexpected portrait output shape for kp: [1, 64]");
    auto bad = motion_outputs(NAN);
    EXPECT_EQ(portrait::read_motion(bad).error().message(), "invalid portrait pose logits");
    // With nothing in the map, pitch is the output named in the error.
    portrait::Outputs none;
    EXPECT_EQ(portrait::read_motion(none).error().message(), "portrait output pitch missing");
}

TEST(PersonaMotion, PreprocessLaysOutPlanes) {
    // Green is never written and is expected to read 0, so the test relies on a new image starting
    // out black.
    RgbImage img(256, 256);
    for (size_t i = 0; i < img.data.size(); i += 3) {
        img.data[i] = 255;
        img.data[i + 2] = 51;
    }
    auto t = portrait::preprocess(img);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->shape, (std::vector<int64_t>{1, 3, 256, 256}));
    // The interleaved bytes become three whole planes of 65536 values, red, green, blue. Index 10
    // is the same pixel in each, and bytes are divided by 255: 51 becomes 0.2.
    size_t plane = 256 * 256;
    EXPECT_FLOAT_EQ(t->values[10], 1.0f);
    EXPECT_FLOAT_EQ(t->values[plane + 10], 0.0f);
    EXPECT_FLOAT_EQ(t->values[2 * plane + 10], 0.2f);
    EXPECT_EQ(portrait::preprocess(RgbImage()).error().message(), "empty portrait crop");
}

}  // namespace

/*
 * Runs the face detector, the landmark finder, the person mask and the image enhancer on real
 * photos and small synthetic pictures and checks what they return. Most detector tests go through
 * one helper that supplies the buffers and collects count, boxes and mask in one value. A detector
 * handle remembers the face and mask of earlier calls, so the order of pictures given to one
 * handle matters, and a test that needs a fresh search makes its own handle. Expected positions
 * are mostly ranges or tolerances, while the enhancer's gain is checked to the exact byte.
 */
#include "native/vision/vision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "native/landmarks/landmarks.hpp"
#include "camera_photos/photos.hpp"

namespace {

using vd_camera_test::photo;
using vd_camera_test::Rgb;

// Owning the C handle through a deleter matters here because a failed ASSERT returns from the test
// at once, and the handle still has to be released on that path.
struct SubjectsFree {
    void operator()(VDSubjects* s) const { vd_subjects_free(s); }
};
using Subjects = std::unique_ptr<VDSubjects, SubjectsFree>;
struct ContextFree {
    void operator()(VDImageContext* c) const { vd_ci_free(c); }
};
using Context = std::unique_ptr<VDImageContext, ContextFree>;

// Result of one detector call. Each face takes four floats: left, top, width and height, as
// fractions of the picture measured from its top left corner. The mask has one byte per pixel, row
// after row without padding, and its size is independent of the picture's.
struct Found {
    int32_t count = 0;
    std::vector<float> faces;
    std::vector<uint8_t> mask;
    uint32_t mask_width = 0, mask_height = 0;
};

// Capacity counts faces, not floats, hence the four floats for each. The buffers are new and
// zeroed on every call, so nothing in a result can be left over from an earlier one; whatever
// persists between calls lives in the handle.
Found run(VDSubjects* s, const Rgb& image, size_t capacity = 16) {
    Found f;
    f.faces.resize(4 * capacity);
    f.mask.resize(512 * 512);
    // 99 is a marker: a later check for width 0 then proves that the call wrote the zero itself.
    f.mask_width = f.mask_height = 99;
    f.count = vd_subjects_run(s, image.data.data(), image.width, image.height, f.faces.data(), capacity, f.mask.data(),
                              f.mask.size(), &f.mask_width, &f.mask_height);
    return f;
}

// Takes a position as fractions of the picture, so face boxes can be used directly whatever size
// the mask has. The clamp keeps the far edge in range: on a mask 256 wide, 1.0 gives 256, which
// becomes column 255. Fractions must not be negative, since they are converted to unsigned.
uint8_t mask_at(const Found& f, float nx, float ny) {
    uint32_t x = std::min(uint32_t(nx * f.mask_width), f.mask_width - 1);
    uint32_t y = std::min(uint32_t(ny * f.mask_height), f.mask_height - 1);
    return f.mask[size_t(y) * f.mask_width + x];
}

TEST(Faces, TheAstronautsFaceIsFoundWithItsLandmarksInsideTheBox) {
    auto a = photo("astronaut");
    ASSERT_TRUE(a) << "python3-skimage's astronaut.png is needed";
    // The first flag asks for faces, the second for the person mask.
    Subjects s(vd_subjects_new(true, false));
    Found f = run(s.get(), *a);
    ASSERT_EQ(f.count, 1);
    float x = f.faces[0], y = f.faces[1], w = f.faces[2], h = f.faces[3];
    // Her face lies in the upper middle of the picture.
    EXPECT_GT(x, 0.25f);
    EXPECT_LT(x + w, 0.65f);
    EXPECT_LT(y, 0.3f);
    EXPECT_GT(w, 0.1f);
    EXPECT_EQ(f.mask_width, 0u) << "no mask was asked for";

    // Room for 256 points as x, y pairs; the call is given the capacity in points, not floats.
    std::array<float, 512> points{};
    std::array<float, 4> anchors{};
    int32_t n = vd_persona_landmarks(a->data.data(), a->width, a->height, points.data(), 256, anchors.data());
    ASSERT_EQ(n, 68);
    // The eyes, the mouth and every point sit inside the box, widened a little
    // for the jaw line.
    auto inside = [&](float px, float py) {
        // The box is in fractions while the landmarks are in pixels, so the box is scaled by the
        // picture's size before the two are compared. The allowance is a tenth of the width at
        // each side, but 15% of the height below against 5% above.
        return px >= (x - 0.1f * w) * a->width && px <= (x + 1.1f * w) * a->width &&
               py >= (y - 0.05f * h) * a->height && py <= (y + 1.15f * h) * a->height;
    };
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(inside(points[2 * i], points[2 * i + 1]))
            << "point " << i << " at " << points[2 * i] << ", " << points[2 * i + 1] << " box " << x * a->width << ", "
            << y * a->height << " " << w * a->width << " × " << h * a->height;
    EXPECT_LT(anchors[1], anchors[3]) << "the eyes lie above the mouth";
}

TEST(Faces, TwoFacesAreBothReportedUpToTheCapacityAndGiveNoLandmarks) {
    auto a = photo("astronaut", "scale=360:360");
    ASSERT_TRUE(a);
    Rgb two = vd_camera_test::side_by_side(*a, vd_camera_test::mirrored(*a));
    Subjects s(vd_subjects_new(true, false));
    Found f = run(s.get(), two);
    ASSERT_EQ(f.count, 2);
    // Centres of the two faces: the second face's record starts at index 4, so its left edge is at
    // 4 and its width at 6. The check after this accepts the faces in either order.
    float c0 = f.faces[0] + f.faces[2] / 2, c1 = f.faces[4] + f.faces[6] / 2;
    EXPECT_TRUE((c0 < 0.5f) != (c1 < 0.5f)) << "one face on each side";
    EXPECT_EQ(run(s.get(), two, 1).count, 1) << "capacity caps the faces written";

    std::array<float, 512> points{};
    std::array<float, 4> anchors{};
    EXPECT_EQ(vd_persona_landmarks(two.data.data(), two.width, two.height, points.data(), 256, anchors.data()), 0);
}

// Looking near the box of an earlier frame's face finds the same face with
// the same landmarks give or take a pixel or two; a box where no face is now
// falls back to the whole picture; a box that is not a number is refused.
TEST(Faces, LookingNearAnEarlierFaceFindsItOrSearchesTheWholePicture) {
    auto a = photo("astronaut");
    ASSERT_TRUE(a);
    struct Landmarks {
        int32_t n = 0;
        std::array<float, 512> points{};
        std::array<float, 4> anchors{}, box{};
    };
    // Unlike the detector's boxes, the box passed in and the one handed back are in pixels. A null
    // box means that the whole picture is searched.
    auto find = [&](const Rgb& image, const float* near) {
        Landmarks l;
        l.n = vd_persona_landmarks_near(image.data.data(), image.width, image.height, near, l.points.data(), 256,
                                        l.anchors.data(), l.box.data());
        return l;
    };
    Landmarks whole = find(*a, nullptr);
    ASSERT_EQ(whole.n, 68);
    float side = whole.box[2];
    ASSERT_GT(side, 80);

    const float far_corner[4] = {440, 440, 60, 60};
    // A quarter of a face to the right, a fifth up and a tenth larger: a plausible box for a face
    // that has moved since the last picture.
    const float moved[4] = {whole.box[0] + side / 4, whole.box[1] - side / 5, side * 1.1f, side * 1.1f};
    // The cast gives all three list entries the type const float*; without it the first would be a
    // plain float* and the list's type could not be deduced.
    for (const float* near : {static_cast<const float*>(whole.box.data()), moved, far_corner}) {
        Landmarks l = find(*a, near);
        ASSERT_EQ(l.n, 68) << "near " << near[0] << ", " << near[1];
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(l.box[i], whole.box[i], side * 0.15f) << "box " << i;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(l.anchors[i], whole.anchors[i], side * 0.05f) << "anchor " << i;
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float not_a_box[4] = {nan, 0, 10, 10};
    EXPECT_EQ(find(*a, not_a_box).n, -1);
    // Every number here is finite, so the box is not refused as the one above is, yet its bottom
    // edge, 3e38 + 3e38, is beyond the largest float of about 3.4e38.
    const float huge[4] = {-3e38f, 3e38f, 3e38f, 3e38f};
    EXPECT_EQ(find(*a, huge).n, 68) << "a box far outside still leaves the whole picture";

    // Two faces side by side: the whole picture has no single face, while
    // around one of them that face alone is found.
    auto small = photo("astronaut", "scale=360:360");
    ASSERT_TRUE(small);
    Rgb two = vd_camera_test::side_by_side(*small, vd_camera_test::mirrored(*small));
    Landmarks left = find(*small, nullptr);
    ASSERT_EQ(left.n, 68);
    EXPECT_EQ(find(two, nullptr).n, 0);
    // The small picture forms the left half of the wide one, starting at column 0, so its pixel
    // box is valid there unchanged.
    Landmarks near_left = find(two, left.box.data());
    ASSERT_EQ(near_left.n, 68);
    EXPECT_LT(near_left.box[0] + near_left.box[2], 360) << "the face on the left";
}

TEST(Faces, PicturesWithoutAFaceGiveNone) {
    Subjects s(vd_subjects_new(true, false));
    for (const char* name : {"coffee", "chelsea", "rocket.jpg", "motorcycle_left"}) {
        auto p = photo(name);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(run(s.get(), *p).count, 0) << name;
    }
}

// The astronaut scaled so that her face is `face_px` tall, and where the
// middle of her face lies across the scaled picture.
struct Astronaut {
    Rgb picture;
    // In pixels of the scaled picture, not a fraction.
    float face_x = 0;
};

// Measures the face with the detector itself at full size, then scales the picture by the ratio of
// wanted to measured height. If a 512 pixel picture held a face 128 pixels tall, asking for 40
// would give a side of 512 × 40 / 128 = 160. Both sides are set from the width, so the source has
// to be square. Empty when a photo is missing or the full picture does not show exactly one face.
std::optional<Astronaut> astronaut_with_a_face_of(float face_px) {
    auto full = photo("astronaut");
    if (!full) return std::nullopt;
    Subjects s(vd_subjects_new(true, false));
    Found at_full = run(s.get(), *full);
    if (at_full.count != 1) return std::nullopt;
    const float full_face_px = at_full.faces[3] * float(full->height);
    const uint32_t side = uint32_t(std::lround(float(full->width) * face_px / full_face_px));
    auto small = photo("astronaut", "scale=" + std::to_string(side) + ":" + std::to_string(side));
    if (!small) return std::nullopt;
    return Astronaut{std::move(*small), (at_full.faces[0] + at_full.faces[2] / 2) * float(side)};
}

// A webcam's picture reaches the detector as a 512 × 288 thumbnail, where a
// person seated a metre away shows a face about 40 pixels tall.
TEST(Faces, FacesOfWebcamSizeAreFoundInTheThumbnail) {
    for (float wanted : {36.0f, 40.0f, 48.0f}) {
        SCOPED_TRACE(testing::Message() << "a face " << wanted << " px tall");
        auto small = astronaut_with_a_face_of(wanted);
        ASSERT_TRUE(small);
        // Centres the pasted picture on column 300. The arithmetic is unsigned, so the picture may
        // be at most 600 wide.
        const uint32_t x = 300 - small->picture.width / 2;
        Rgb thumb = vd_camera_test::pasted(small->picture, 512, 288, x, 0, 90);
        // A handle of its own, so the whole thumbnail is searched.
        Subjects s(vd_subjects_new(true, false));
        Found f = run(s.get(), thumb);
        ASSERT_EQ(f.count, 1);
        float h = f.faces[3] * 288, cx = (f.faces[0] + f.faces[2] / 2) * 512;
        // The tolerance grows with the face: 12 pixels for a face of 40.
        EXPECT_NEAR(h, wanted, 0.3f * wanted);
        EXPECT_NEAR(cx, float(x) + small->face_x, 0.3f * wanted);
    }
}

// Between whole searches a face is looked for only around where it was: it
// is found there as it moves, found again elsewhere when it jumps, and a
// second person who comes into view is found within about a second.
TEST(Faces, AFollowedFaceIsFoundWhereItMovesAndNewcomersAreStillFound) {
    const float wanted = 40;
    auto astronaut = astronaut_with_a_face_of(wanted);
    ASSERT_TRUE(astronaut);
    const Rgb& small = astronaut->picture;
    // One handle serves the whole test, because following depends on what it saw in the previous
    // picture.
    Subjects s(vd_subjects_new(true, false));

    // Half a face to the right each time, then across the picture at once.
    for (uint32_t x : {40u, 60u, 80u, 100u, 120u, 140u, 160u, 180u, 200u, 220u, 240u, 260u, 20u}) {
        SCOPED_TRACE(testing::Message() << "picture at " << x);
        Found f = run(s.get(), vd_camera_test::pasted(small, 512, 288, x, 0, 90));
        ASSERT_EQ(f.count, 1);
        EXPECT_NEAR(f.faces[3] * 288, wanted, 0.3f * wanted);
        EXPECT_NEAR((f.faces[0] + f.faces[2] / 2) * 512, float(x) + astronaut->face_x, 0.3f * wanted);
    }

    const Rgb wall{256, 288, std::vector<uint8_t>(size_t(256) * 288 * 3, 90)};
    const Rgb left = vd_camera_test::pasted(small, 256, 288, 8, 0, 90);
    // Shows the left face alone first, so the handle is already following it when the second
    // person appears.
    ASSERT_EQ(run(s.get(), vd_camera_test::side_by_side(left, wall)).count, 1);
    const Rgb right = vd_camera_test::pasted(vd_camera_test::mirrored(small), 256, 288, 8, 0, 90);
    const Rgb two = vd_camera_test::side_by_side(left, right);
    // Ends as the number of the call that first reported both faces, or as 13 if none of the
    // twelve did.
    int runs = 1;
    for (; runs <= 12 && run(s.get(), two).count != 2; ++runs) {
    }
    EXPECT_LE(runs, 10) << "the newcomer is found at the next whole search";
}

TEST(Faces, TheConfidenceCurvePassesHalfAtTheCut) {
    // Only the midpoint is exact; the ends are bounds, so the curve's steepness may change within
    // them.
    EXPECT_FLOAT_EQ(vd_face_confidence(0.5), 0.5f);
    EXPECT_GT(vd_face_confidence(1.0), 0.9f);
    EXPECT_LT(vd_face_confidence(0.0), 0.1f);
}

TEST(PersonMask, MaskAsksForFacesTooAndCoversThePersonNotTheBackground) {
    auto a = photo("astronaut", "scale=360:360");
    ASSERT_TRUE(a);
    // The astronaut on the right of a plain wall.
    Rgb frame = vd_camera_test::pasted(*a, 640, 360, 280, 0, 200);
    // Only the mask is requested, yet the count and boxes are still expected.
    Subjects s(vd_subjects_new(false, true));
    Found f = run(s.get(), frame);
    ASSERT_EQ(f.count, 1);
    ASSERT_GT(f.mask_width, 0u);
    ASSERT_LE(f.mask_width * f.mask_height, 256u * 256u);
    EXPECT_EQ(mask_at(f, f.faces[0] + f.faces[2] / 2, f.faces[1] + f.faces[3] / 2), 255) << "the face";
    EXPECT_EQ(mask_at(f, 0.1f, 0.5f), 0) << "the wall";

    auto coffee = photo("coffee");
    ASSERT_TRUE(coffee);
    Found none = run(s.get(), *coffee);
    EXPECT_EQ(none.count, 0);
    ASSERT_GT(none.mask_width, 0u);
    // A picture without a person still gets a mask with a size, filled with zeros. The handle has
    // just seen the astronaut, so this also shows that her mask is not carried over to an
    // unrelated picture.
    for (size_t i = 0; i < size_t(none.mask_width) * none.mask_height; ++i) ASSERT_EQ(none.mask[i], 0);

    // Only the stated mask capacity shrinks to 100 bytes; the buffer behind it keeps its full
    // size. The faces must still be reported, and the marker 7 shows that the width is really
    // reset.
    Found small = f;
    small.mask_width = 7;
    EXPECT_EQ(vd_subjects_run(s.get(), frame.data.data(), frame.width, frame.height, small.faces.data(), 16,
                              small.mask.data(), 100, &small.mask_width, &small.mask_height),
              1);
    EXPECT_EQ(small.mask_width, 0u) << "a mask that does not fit is not delivered";
}

// Someone who looks down or away for a moment is still there: the mask
// follows them from the last one for about a second, then gives up.
TEST(PersonMask, APersonWhoseFaceIsNotSeenIsFollowedForAWhileThenDropped) {
    auto a = photo("astronaut", "scale=288:288");
    ASSERT_TRUE(a);
    const uint32_t W = 512, H = 288;
    Rgb frame = vd_camera_test::pasted(*a, W, H, 220, 0, 200);
    Subjects s(vd_subjects_new(false, true));
    Found seen = run(s.get(), frame);
    ASSERT_EQ(seen.count, 1);
    const float fx = seen.faces[0], fy = seen.faces[1], fw = seen.faces[2], fh = seen.faces[3];
    // Her suit, below the chin.
    const float body_x = fx + fw / 2, body_y = std::min(fy + 1.6f * fh, 0.95f);
    ASSERT_EQ(mask_at(seen, body_x, body_y), 255);

    // The face covered with the wall's grey: no face, the body still there.
    Rgb covered = frame;
    // Turns the face box into pixel bounds, with right and bottom exclusive.
    const uint32_t l = uint32_t(fx * W), t = uint32_t(fy * H), r = uint32_t((fx + fw) * W), b = uint32_t((fy + fh) * H);
    for (uint32_t y = t; y < b; ++y)
        for (uint32_t x = l; x < r; ++x)
            for (int k = 0; k < 3; ++k) covered.data[(size_t(y) * W + x) * 3 + k] = 200;
    // Has to be the same handle as before: with no face in this picture, the earlier mask is all
    // there is to follow from.
    Found followed = run(s.get(), covered);
    ASSERT_EQ(followed.count, 0);
    ASSERT_EQ(followed.mask_width, seen.mask_width);
    EXPECT_EQ(mask_at(followed, body_x, body_y), 255) << "the body is followed";
    EXPECT_EQ(mask_at(followed, 0.1f, 0.5f), 0) << "the wall";

    // Counts the covered pictures after the first one. Giving up shows as a mask that still has a
    // size but is all zeros; if that never happens the loop ends at 20 and the check below fails.
    int runs = 1;
    for (; runs < 20; ++runs) {
        Found f = run(s.get(), covered);
        ASSERT_GT(f.mask_width, 0u);
        if (std::all_of(f.mask.begin(), f.mask.begin() + size_t(f.mask_width) * f.mask_height,
                        [](uint8_t v) { return v == 0; }))
            break;
    }
    EXPECT_LT(runs, 20) << "the mask is dropped once the face has been gone for a while";

    // A face seen again starts a new mask.
    Found again = run(s.get(), frame);
    ASSERT_EQ(again.count, 1);
    EXPECT_EQ(mask_at(again, body_x, body_y), 255);
}

TEST(PersonMask, BadArgumentsFail) {
    Subjects s(vd_subjects_new(true, true));
    // Twelve bytes are exactly 2 × 2 pixels of three channels, matching the size passed in.
    std::vector<uint8_t> px(12);
    float faces[4];
    EXPECT_EQ(vd_subjects_run(s.get(), nullptr, 2, 2, faces, 1, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vd_subjects_run(s.get(), px.data(), 0, 2, faces, 1, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(vd_subjects_run(nullptr, px.data(), 2, 2, faces, 1, nullptr, 0, nullptr, nullptr), -1);
}

// Because 37 is odd, the values go through all 256 bytes before repeating. They wrap early, so
// neighbours differ widely: byte 6 is 222 and byte 7 is 259 − 256 = 3.
std::vector<uint8_t> ramp(uint32_t w, uint32_t h) {
    std::vector<uint8_t> v(size_t(w) * h * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t((i * 37) % 256);
    return v;
}

TEST(Enhance, FlagsZeroIsTheIdentityAndGainIsClampedAndRoundedDown) {
    Context c(vd_ci_new());
    ASSERT_TRUE(c);
    auto in = ramp(5, 3);
    std::vector<uint8_t> out(in.size(), 7);
    // The gain of 3 must have no effect while its flag is not set, and the fill of 7 makes an
    // output that was never written differ from the input.
    ASSERT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), 5, 3, 0, 3.0f), 0);
    EXPECT_EQ(out, in);

    ASSERT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), 5, 3, kVdCiGain, 1.5f), 0);
    // Fractions are cut, not rounded: 37 becomes 55.5 and then 55, while 185 becomes 277 and is
    // held at 255.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], std::min(int(in[i] * 1.5f), 255)) << i;
    ASSERT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), 5, 3, kVdCiGain, 1.0f), 0);
    EXPECT_EQ(out, in) << "a gain of 1 keeps every 8-bit step";
    std::vector<uint8_t> bright{200, 100, 255};
    std::vector<uint8_t> b(3);
    ASSERT_EQ(vd_ci_enhance(c.get(), bright.data(), b.data(), 1, 1, kVdCiGain, 1.5f), 0);
    EXPECT_EQ(b, (std::vector<uint8_t>{255, 150, 255}));
    // The gain is a 32-bit float: 1.4f is a little below 1.4, so 100 ends one step lower.
    ASSERT_EQ(vd_ci_enhance(c.get(), bright.data(), b.data(), 1, 1, kVdCiGain, 1.4f), 0);
    // This also fixes the precision of the product. 100 × 1.4f is about 139.9999976, which would
    // round to 140 if stored as a 32-bit float, so the product has to be cut to an integer before
    // any such rounding.
    EXPECT_EQ(b, (std::vector<uint8_t>{255, 139, 255}));
}

TEST(Enhance, DetailSharpensAnEdgeAndLeavesFlatAreasAlone) {
    Context c(vd_ci_new());
    const uint32_t w = 8, h = 4;
    std::vector<uint8_t> in(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) in[(y * w + x) * 3 + k] = x < 4 ? 100 : 150;
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), w, h, kVdCiDetail, 1.0f), 0);
    // Reads the first channel in row 1, which has real rows above and below it.
    auto at = [&](uint32_t x) { return out[(1 * w + x) * 3]; };
    EXPECT_EQ(at(0), 100) << "flat, and the edge of the picture is extended, not dark";
    EXPECT_EQ(at(7), 150);
    EXPECT_LT(at(3), 100) << "undershoot before the step";
    EXPECT_GT(at(4), 150) << "overshoot after it";
}

TEST(Enhance, RefusesBadSizesAndLeavesTheOutputAlone) {
    Context c(vd_ci_new());
    // Both buffers really hold 2049 pixels, so the refusal concerns the size itself. The fill of 9
    // reveals any write made before a call is refused: −2 stands for a bad size, −1 for a null
    // argument.
    std::vector<uint8_t> in(2049 * 3, 1), out(2049 * 3, 9);
    EXPECT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), 2049, 1, kVdCiDetail, 1.0f), -2);
    EXPECT_EQ(vd_ci_enhance(c.get(), in.data(), out.data(), 1, 0, kVdCiDetail, 1.0f), -2);
    EXPECT_EQ(vd_ci_enhance(nullptr, in.data(), out.data(), 1, 1, 0, 1.0f), -1);
    EXPECT_EQ(vd_ci_enhance(c.get(), nullptr, out.data(), 1, 1, 0, 1.0f), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(2049 * 3, 9));
    vd_ci_free(nullptr);
}

}  // namespace

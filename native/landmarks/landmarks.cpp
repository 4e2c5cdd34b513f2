#include "native/landmarks/landmarks.hpp"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr const char* kModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
// The 68-point layout's regions.
constexpr int kLeftEye = 36, kRightEye = 42, kEyeLength = 6;
constexpr int kOuterLips = 48, kOuterLipsLength = 12;
constexpr float kMinConfidence = 0.5f;
// A face seen shortly before is looked for in its box grown by this much of
// its side on every side, at the scale where the box is this many pixels
// wide: the detector's smallest window is 80, so the face may shrink by a
// fifth and still be found there; anything else searches the whole picture.
constexpr double kNearMargin = 0.75;
constexpr double kNearFaceSide = 100;

// The detector's score is a margin, not a probability. It is mapped through
// a logistic curve centred between what real faces and the best non-face
// windows scored, measured with the detector at threshold -1 on the Debian
// photographs (python3-skimage's data): the astronaut's face scores 1.53
// (1.18 mirrored, 1.00 at 70 % size, 1.55 darkened by a quarter), while the
// strongest non-face windows score -0.06 to 0.00 (the astronaut's suit),
// -0.42 (a motorcycle), -0.46 (the cameraman's turned head) and -0.6 or less
// in the other pictures (coffee, a cat, a rocket, grass). Centre 0.5 keeps
// the persona's old cut of a raw score of 0.5; the width of 0.2 puts real
// faces above 0.9 and those windows below 0.1. In grey, and with the
// pictures enlarged by 1.75 as the camera's thumbnails are, the scores stay
// on either side of the centre: the astronaut 1.51 (1.22 enlarged), the
// strongest non-face windows 0.06 or less.
constexpr double kScoreCentre = 0.5;
constexpr double kScoreWidth = 0.2;

// Decoding the detector from dlib's built-in text is costly, so it is done
// once; it keeps scratch state (its image pyramid), so each thread copies it
// on its first call and keeps the copy for the thread's life.
dlib::frontal_face_detector& detector() {
    static const dlib::frontal_face_detector built = dlib::get_frontal_face_detector();
    thread_local dlib::frontal_face_detector d = built;
    return d;
}

// Loaded once: the predictor's file is about 100 MB.
const dlib::shape_predictor* predictor() {
    static std::once_flag once;
    static std::unique_ptr<dlib::shape_predictor> loaded;
    std::call_once(once, [] {
        try {
            auto p = std::make_unique<dlib::shape_predictor>();
            dlib::deserialize(vd_landmark_model_path()) >> *p;
            loaded = std::move(p);
        } catch (...) {
            loaded.reset();
        }
    });
    return loaded.get();
}

void to_dlib(const uint8_t* rgb, uint32_t width, uint32_t height, dlib::array2d<dlib::rgb_pixel>& image) {
    image.set_size(long(height), long(width));
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgb + size_t(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x) image[y][x] = dlib::rgb_pixel(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    }
}

void to_dlib(const uint8_t* gray, uint32_t width, uint32_t height, dlib::array2d<unsigned char>& image) {
    image.set_size(long(height), long(width));
    for (uint32_t y = 0; y < height; ++y) std::copy_n(gray + size_t(y) * width, width, &image[y][0]);
}

// Faces of at least `min_confidence`, strongest first.
template <class Pixel>
std::vector<dlib::rect_detection> detect(const dlib::array2d<Pixel>& image, float min_confidence) {
    std::vector<dlib::rect_detection> found;
    // The score at which the confidence reaches the minimum.
    double c = std::clamp(double(min_confidence), 1e-6, 1 - 1e-6);
    detector()(image, found, kScoreCentre + kScoreWidth * std::log(c / (1 - c)));
    return found;
}

// Faces of at least `min_confidence` in the area around the box `near` (x,
// y, width, height in pixels), searched at the scale where that box is
// kNearFaceSide pixels wide; the boxes are in the image's pixels.
std::vector<dlib::rect_detection> detect_near(const dlib::array2d<dlib::rgb_pixel>& image, const float* near,
                                              float min_confidence) {
    double side = std::max(double(near[2]), double(near[3]));
    if (!(side >= 1)) return {};
    double margin = side * kNearMargin;
    // Clamped before the conversion, so any finite box is safe.
    auto within = [](double v, long limit) { return long(std::clamp(v, 0.0, double(limit))); };
    long left = within(std::floor(near[0] - margin), image.nc());
    long top = within(std::floor(near[1] - margin), image.nr());
    long right = within(std::ceil(double(near[0]) + near[2] + margin), image.nc());
    long bottom = within(std::ceil(double(near[1]) + near[3] + margin), image.nr());
    if (right - left < 1 || bottom - top < 1) return {};
    double scale = std::min(1.0, kNearFaceSide / side);
    dlib::array2d<dlib::rgb_pixel> area(std::max(1L, long(std::lround((bottom - top) * scale))),
                                        std::max(1L, long(std::lround((right - left) * scale))));
    auto window = dlib::sub_image(image, dlib::rectangle(left, top, right - 1, bottom - 1));
    dlib::resize_image(window, area);
    double sx = double(right - left) / double(area.nc()), sy = double(bottom - top) / double(area.nr());
    std::vector<dlib::rect_detection> found = detect(area, min_confidence);
    for (auto& f : found)
        f.rect = dlib::rectangle(left + std::lround(f.rect.left() * sx), top + std::lround(f.rect.top() * sy),
                                 left + std::lround((f.rect.right() + 1) * sx) - 1,
                                 top + std::lround((f.rect.bottom() + 1) * sy) - 1);
    return found;
}

}  // namespace

const char* vd_landmark_model_path() { return kModel; }

float vd_face_confidence(double score) { return float(1.0 / (1.0 + std::exp(-(score - kScoreCentre) / kScoreWidth))); }

namespace {

template <class Pixel>
int32_t faces_find(const uint8_t* pixels, uint32_t width, uint32_t height, float* boxes, float* confidences,
                   size_t capacity, float min_confidence) {
    if (!pixels || (capacity && (!boxes || !confidences)) || width == 0 || height == 0 || width > kMaxSide ||
        height > kMaxSide)
        return -1;
    try {
        dlib::array2d<Pixel> image;
        to_dlib(pixels, width, height, image);
        size_t n = 0;
        for (const auto& f : detect(image, min_confidence)) {
            if (n == capacity) break;
            float conf = vd_face_confidence(f.detection_confidence);
            if (conf < min_confidence) continue;
            // Windows may reach past the picture's edge; the box is clipped to it.
            double l = std::clamp(double(f.rect.left()), 0.0, double(width));
            double t = std::clamp(double(f.rect.top()), 0.0, double(height));
            double r = std::clamp(double(f.rect.right() + 1), 0.0, double(width));
            double b = std::clamp(double(f.rect.bottom() + 1), 0.0, double(height));
            if (r <= l || b <= t) continue;
            boxes[4 * n] = float(l / width);
            boxes[4 * n + 1] = float(t / height);
            boxes[4 * n + 2] = float((r - l) / width);
            boxes[4 * n + 3] = float((b - t) / height);
            confidences[n] = conf;
            ++n;
        }
        return int32_t(n);
    } catch (...) {
        return -1;
    }
}

}  // namespace

int32_t vd_faces_find(const uint8_t* rgb, uint32_t width, uint32_t height, float* boxes, float* confidences,
                      size_t capacity, float min_confidence) {
    return faces_find<dlib::rgb_pixel>(rgb, width, height, boxes, confidences, capacity, min_confidence);
}

int32_t vd_faces_find_gray(const uint8_t* gray, uint32_t width, uint32_t height, float* boxes, float* confidences,
                           size_t capacity, float min_confidence) {
    return faces_find<unsigned char>(gray, width, height, boxes, confidences, capacity, min_confidence);
}

void vd_landmark_mean(const float* points, size_t count, float* x, float* y) {
    double sx = 0, sy = 0;
    for (size_t i = 0; i < count; ++i) {
        sx += points[2 * i];
        sy += points[2 * i + 1];
    }
    *x = count ? float(sx / double(count)) : 0.0f;
    *y = count ? float(sy / double(count)) : 0.0f;
}

int32_t vd_persona_landmarks(const uint8_t* rgb, uint32_t width, uint32_t height, float* points, size_t capacity,
                             float* anchors) {
    return vd_persona_landmarks_near(rgb, width, height, nullptr, points, capacity, anchors, nullptr);
}

int32_t vd_persona_landmarks_near(const uint8_t* rgb, uint32_t width, uint32_t height, const float* near,
                                  float* points, size_t capacity, float* anchors, float* box) {
    if (!rgb || !points || !anchors || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return -1;
    if (near && !(std::isfinite(near[0]) && std::isfinite(near[1]) && std::isfinite(near[2]) && std::isfinite(near[3])))
        return -1;
    const dlib::shape_predictor* p = predictor();
    if (!p) return -1;
    try {
        dlib::array2d<dlib::rgb_pixel> image;
        to_dlib(rgb, width, height, image);
        std::vector<dlib::rect_detection> found;
        if (near) found = detect_near(image, near, kMinConfidence);
        if (found.size() != 1) found = detect(image, kMinConfidence);
        if (found.size() != 1) return 0;
        if (box) {
            box[0] = float(found[0].rect.left());
            box[1] = float(found[0].rect.top());
            box[2] = float(found[0].rect.width());
            box[3] = float(found[0].rect.height());
        }
        dlib::full_object_detection shape = (*p)(image, found[0].rect);
        size_t n = shape.num_parts();
        if (n != 68 || n > capacity) return 0;
        for (size_t i = 0; i < n; ++i) {
            points[2 * i] = float(shape.part(i).x());
            points[2 * i + 1] = float(shape.part(i).y());
        }
        float lx, ly, rx, ry, mx, my;
        vd_landmark_mean(points + 2 * kLeftEye, kEyeLength, &lx, &ly);
        vd_landmark_mean(points + 2 * kRightEye, kEyeLength, &rx, &ry);
        vd_landmark_mean(points + 2 * kOuterLips, kOuterLipsLength, &mx, &my);
        anchors[0] = (lx + rx) / 2;
        anchors[1] = (ly + ry) / 2;
        anchors[2] = mx;
        anchors[3] = my;
        return int32_t(n);
    } catch (...) {
        return -1;
    }
}

#include "native/landmarks/landmarks.hpp"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <memory>
#include <mutex>

namespace {

constexpr uint32_t kMaxSide = 8192;
constexpr const char* kModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
// The 68-point layout's regions.
constexpr int kLeftEye = 36, kRightEye = 42, kEyeLength = 6;
constexpr int kOuterLips = 48, kOuterLipsLength = 12;
// The detector's score a face needs to count as clearly visible. Its own
// threshold of 0 lets through patterns of clothing that hover around it
// from frame to frame; real faces score above 1.
constexpr double kMinConfidence = 0.5;

struct Models {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
};

// Loaded once: the predictor's file is about 100 MB.
const Models* models() {
    static std::once_flag once;
    static std::unique_ptr<Models> loaded;
    std::call_once(once, [] {
        try {
            auto m = std::make_unique<Models>();
            dlib::deserialize(vd_landmark_model_path()) >> m->predictor;
            loaded = std::move(m);
        } catch (...) {
            loaded.reset();
        }
    });
    return loaded.get();
}

}  // namespace

const char* vd_landmark_model_path() { return kModel; }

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
    if (!rgb || !points || !anchors || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return -1;
    const Models* m = models();
    if (!m) return -1;
    try {
        dlib::array2d<dlib::rgb_pixel> image{long(height), long(width)};
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = rgb + size_t(y) * width * 3;
            for (uint32_t x = 0; x < width; ++x)
                image[y][x] = dlib::rgb_pixel(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        }
        std::vector<dlib::rect_detection> found;
        // The detector object keeps scratch state, so each call uses a copy.
        dlib::frontal_face_detector detector = m->detector;
        detector(image, found, kMinConfidence);
        if (found.size() != 1) return 0;
        dlib::full_object_detection shape = m->predictor(image, found[0].rect);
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

#include "native/vision/vision.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "native/landmarks/landmarks.hpp"

namespace {

constexpr float kMinConfidence = 0.5f;
// Faces asked of the detector per call; more than any camera picture holds.
constexpr size_t kMaxFaces = 64;
// The face detector's window finds faces from about 56 pixels up; a person a
// metre from a webcam shows a face about 40 pixels tall in the analysis
// thumbnail, so the thumbnail is enlarged by this much first (faces from
// about 32 pixels up). It is searched in grey, which costs a quarter less.
constexpr double kFaceUpscale = 1.75;
constexpr uint32_t kUpscaleUpTo = 1024;
// Searching the whole enlarged thumbnail is most of an analysis. Where the
// faces were a moment ago, each is looked for only in its box grown by this
// much of its side on every side, scaled so the face is about this many
// pixels tall (the detector finds faces from about 56 up, so the face may
// shrink by two fifths, or grow to fill the area, and still be found).
// A face lost there, or every this many analyses (about a second), the whole
// thumbnail is searched again, so someone who comes into view is found too.
constexpr double kNearMargin = 0.75;
constexpr double kNearFaceSide = 100;
constexpr int kNearRunsBetweenWhole = 9;
// grabCut's cost grows with the pixel count; the mask is soft at the edges
// anyway once projected into the bubble.
constexpr int kMaskSide = 192;
constexpr int kFirstIterations = 2;
constexpr int kFollowIterations = 1;
// Analyses in a row without a face (about half a second) for which the
// person is still followed from the last mask: someone who looks down or
// away is still there.
constexpr int kFollowWithoutFace = 5;
constexpr uint32_t kMaxEnhanceSide = 2048;
constexpr double kDetailSigma = 0.65;

// Every call runs on its caller's thread: OpenCV's own worker pool would
// compete with the encoder for the cores a take needs.
void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { cv::setNumThreads(1); });
}

struct Box {
    float x, y, w, h;
};

cv::Size mask_size(uint32_t width, uint32_t height) {
    double scale = std::min(1.0, double(kMaskSide) / std::max(width, height));
    return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

// Faces of the grey picture, strongest first, normalised to it.
bool search(const cv::Mat& grey, std::vector<Box>& found) {
    float boxes[4 * kMaxFaces];
    float confidences[kMaxFaces];
    int32_t n = vd_faces_find_gray(grey.data, uint32_t(grey.cols), uint32_t(grey.rows), boxes, confidences, kMaxFaces,
                                   kMinConfidence);
    if (n < 0) return false;
    for (int32_t i = 0; i < n; ++i)
        found.push_back({boxes[4 * i], boxes[4 * i + 1], boxes[4 * i + 2], boxes[4 * i + 3]});
    return true;
}

int32_t whole_search(const cv::Mat& grey, std::vector<Box>& found) {
    // Larger pictures than thumbnails show their faces large enough as they are.
    const uint32_t longer = uint32_t(std::max(grey.cols, grey.rows));
    if (longer > kUpscaleUpTo) return search(grey, found) ? int32_t(found.size()) : -1;
    cv::Mat large;
    const cv::Size enlarged(int(std::lround(grey.cols * kFaceUpscale)), int(std::lround(grey.rows * kFaceUpscale)));
    cv::resize(grey, large, enlarged, 0, 0, cv::INTER_LINEAR);
    // Boxes come back normalised, so the enlargement does not show in them.
    return search(large, found) ? int32_t(found.size()) : -1;
}

double overlap(const Box& a, const Box& b) {
    double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    if (w <= 0 || h <= 0) return 0;
    double both = w * h;
    return both / (double(a.w) * a.h + double(b.w) * b.h - both);
}

// Each of the earlier faces looked for around its box alone; false when one
// of them is not there (or the area is too small to look in).
bool near_search(const cv::Mat& grey, const std::vector<Box>& earlier, std::vector<Box>& found) {
    const double W = grey.cols, H = grey.rows;
    for (const Box& e : earlier) {
        const double side = std::max(double(e.w) * W, double(e.h) * H);
        if (!(side >= 1)) return false;
        const double margin = side * kNearMargin;
        const int l = std::clamp(int(std::floor(e.x * W - margin)), 0, grey.cols);
        const int t = std::clamp(int(std::floor(e.y * H - margin)), 0, grey.rows);
        const int r = std::clamp(int(std::ceil((e.x + e.w) * W + margin)), 0, grey.cols);
        const int b = std::clamp(int(std::ceil((e.y + e.h) * H + margin)), 0, grey.rows);
        if (r - l < 2 || b - t < 2) return false;
        const double scale = kNearFaceSide / side;
        cv::Mat area;
        const cv::Size scaled(std::max(1, int(std::lround((r - l) * scale))),
                              std::max(1, int(std::lround((b - t) * scale))));
        const int filter = scale > 1 ? cv::INTER_LINEAR : cv::INTER_AREA;
        cv::resize(grey(cv::Rect(l, t, r - l, b - t)), area, scaled, 0, 0, filter);
        std::vector<Box> here;
        if (!search(area, here) || here.empty()) return false;
        const Box& f = here.front();
        const Box back{float((l + f.x * (r - l)) / W), float((t + f.y * (b - t)) / H), float(f.w * (r - l) / W),
                       float(f.h * (b - t) / H)};
        // Two earlier boxes of one face (it was found twice) give it once.
        if (std::none_of(found.begin(), found.end(), [&](const Box& o) { return overlap(o, back) > 0.5; }))
            found.push_back(back);
    }
    return true;
}

}  // namespace

struct VDSubjects {
    bool faces = false;
    bool mask = false;
    // What the last mask left for the next one: grabCut's labels at the
    // working size and its colour models, so a person is followed from where
    // they were instead of found afresh each time.
    cv::Mat labels;
    cv::Mat background_model, foreground_model;
    int without_face = 0;
    // The faces the last analysis found, and how many analyses in a row have
    // looked only around earlier faces.
    std::vector<Box> earlier;
    int near_runs = 0;
    // The thumbnail in grey; its buffer is reused.
    cv::Mat grey;
};

namespace {

int32_t find_faces(VDSubjects& s, const uint8_t* rgb, uint32_t width, uint32_t height, std::vector<Box>& found) {
    cv::Mat image(int(height), int(width), CV_8UC3, const_cast<uint8_t*>(rgb));
    cv::cvtColor(image, s.grey, cv::COLOR_RGB2GRAY);
    if (!s.earlier.empty() && s.near_runs < kNearRunsBetweenWhole) {
        if (near_search(s.grey, s.earlier, found)) {
            ++s.near_runs;
            s.earlier = found;
            return int32_t(found.size());
        }
        found.clear();
    }
    s.near_runs = 0;
    s.earlier.clear();
    int32_t n = whole_search(s.grey, found);
    if (n > 0) s.earlier = found;
    return n;
}

// The person as grabCut's seed: the face itself is surely the person; a
// column three faces wide from just above the head down to the bottom edge,
// and wherever the person was in the last mask, probably are; the rest
// probably is not. Empty without a face or a recent mask to start from.
cv::Mat person_mask(VDSubjects& s, const cv::Mat& rgb, const std::vector<Box>& faces) {
    const cv::Size size = mask_size(uint32_t(rgb.cols), uint32_t(rgb.rows));
    const bool follow = !s.labels.empty() && s.labels.size() == size && s.without_face < kFollowWithoutFace;
    if (faces.empty() && !follow) {
        s.labels.release();
        return cv::Mat::zeros(size, CV_8UC1);
    }
    cv::Mat small;
    if (size != rgb.size()) {
        cv::resize(rgb, small, size, 0, 0, cv::INTER_AREA);
    } else {
        small = rgb.isContinuous() ? rgb : rgb.clone();
    }
    const int w = size.width, h = size.height;
    cv::Mat seed(h, w, CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
    // GC_FGD (1) and GC_PR_FGD (3) have the low bit set.
    if (follow) seed.setTo(cv::GC_PR_FGD, s.labels & 1);
    auto fill = [&](double x0, double y0, double x1, double y1, uint8_t v) {
        int l = std::clamp(int(std::floor(x0 * w)), 0, w), r = std::clamp(int(std::ceil(x1 * w)), 0, w);
        int t = std::clamp(int(std::floor(y0 * h)), 0, h), b = std::clamp(int(std::ceil(y1 * h)), 0, h);
        if (r > l && b > t) seed(cv::Rect(l, t, r - l, b - t)).setTo(v);
    };
    for (const Box& f : faces) fill(f.x - f.w, f.y - 0.4 * f.h, f.x + 2 * f.w, 1.0, cv::GC_PR_FGD);
    for (const Box& f : faces) fill(f.x + 0.2 * f.w, f.y + 0.2 * f.h, f.x + 0.8 * f.w, f.y + 0.8 * f.h, cv::GC_FGD);

    const int person = cv::countNonZero(seed & 1);
    if (person == 0) {
        s.labels.release();
        return cv::Mat::zeros(size, CV_8UC1);
    }
    if (person < w * h && w >= 2 && h >= 2) {
        // grabCut models colour; the channel order does not matter to it.
        // With the last models it skips their k-means start and needs one
        // round, since the seed is close already.
        const bool models = follow && !s.background_model.empty() && !s.foreground_model.empty();
        if (!models) {
            s.background_model.release();
            s.foreground_model.release();
        }
        cv::grabCut(small, seed, cv::Rect(), s.background_model, s.foreground_model,
                    models ? kFollowIterations : kFirstIterations, models ? cv::GC_EVAL : cv::GC_INIT_WITH_MASK);
    }
    s.labels = seed;
    return (seed & 1) * 255;
}

}  // namespace

VDSubjects* vd_subjects_new(bool faces, bool mask) {
    single_threaded();
    auto* s = new (std::nothrow) VDSubjects;
    if (!s) return nullptr;
    s->faces = faces || mask;
    s->mask = mask;
    return s;
}

void vd_subjects_free(VDSubjects* subjects) { delete subjects; }

int32_t vd_subjects_run(VDSubjects* subjects, const uint8_t* rgb, uint32_t width, uint32_t height, float* faces,
                        size_t face_capacity, uint8_t* mask, size_t mask_capacity, uint32_t* mask_width,
                        uint32_t* mask_height) {
    if (mask_width) *mask_width = 0;
    if (mask_height) *mask_height = 0;
    if (!subjects || !rgb || width == 0 || height == 0 || (face_capacity && !faces)) return -1;
    if (!subjects->faces) return 0;
    std::vector<Box> found;
    try {
        if (find_faces(*subjects, rgb, width, height, found) < 0) return -1;
    } catch (...) {
        return -1;
    }
    size_t written = std::min(found.size(), face_capacity);
    for (size_t i = 0; i < written; ++i) {
        faces[4 * i] = found[i].x;
        faces[4 * i + 1] = found[i].y;
        faces[4 * i + 2] = found[i].w;
        faces[4 * i + 3] = found[i].h;
    }
    if (subjects->mask && mask && mask_width && mask_height) {
        try {
            cv::Mat image(int(height), int(width), CV_8UC3, const_cast<uint8_t*>(rgb));
            cv::Mat m = person_mask(*subjects, image, found);
            subjects->without_face = found.empty() ? subjects->without_face + 1 : 0;
            size_t bytes = size_t(m.cols) * size_t(m.rows);
            if (bytes <= mask_capacity && m.isContinuous()) {
                std::memcpy(mask, m.data, bytes);
                *mask_width = uint32_t(m.cols);
                *mask_height = uint32_t(m.rows);
            }
        } catch (...) {
            subjects->labels.release();
            return -1;
        }
    }
    return int32_t(written);
}

struct VDImageContext {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
};

VDImageContext* vd_ci_new() {
    single_threaded();
    return new (std::nothrow) VDImageContext;
}

void vd_ci_free(VDImageContext* context) { delete context; }

int32_t vd_ci_enhance(VDImageContext* context, const uint8_t* in, uint8_t* out, uint32_t width, uint32_t height,
                      uint32_t flags, float gain) {
    if (!context || !in || !out) return -1;
    if (width < 1 || width > kMaxEnhanceSide || height < 1 || height > kMaxEnhanceSide) return -2;
    const size_t bytes = size_t(width) * height * 3;
    try {
        // Both grow together, or neither does.
        if (context->a.size() < bytes || context->b.size() < bytes) {
            std::vector<uint8_t> a(bytes), b(bytes);
            context->a.swap(a);
            context->b.swap(b);
        }
    } catch (const std::bad_alloc&) {
        return -3;
    }
    try {
        const int w = int(width), h = int(height);
        cv::Mat src(h, w, CV_8UC3, const_cast<uint8_t*>(in));
        cv::Mat a(h, w, CV_8UC3, context->a.data());
        cv::Mat b(h, w, CV_8UC3, context->b.data());
        cv::Mat current = src;
        if (flags & kVdCiGain) {
            // floor(clamp(v/255 · gain, 0, 1) · 255): the product rounded
            // down to 8-bit steps, full scale at most.
            cv::Mat lut(1, 256, CV_8UC1);
            for (int v = 0; v < 256; ++v) {
                double g = std::floor(double(v) * double(gain) + 1e-9);
                lut.at<uint8_t>(v) = uint8_t(std::isfinite(g) ? std::clamp(g, 0.0, 255.0) : (gain > 0 ? 255 : 0));
            }
            cv::LUT(src, lut, a);
            current = a;
        }
        if (flags & kVdCiDetail) {
            cv::GaussianBlur(current, b, cv::Size(0, 0), kDetailSigma, kDetailSigma, cv::BORDER_REPLICATE);
            // v + (v − blur), rounded and saturated.
            cv::addWeighted(current, 2.0, b, -1.0, 0.0, a);
            current = a;
        }
        std::memcpy(out, current.data, bytes);
        return 0;
    } catch (...) {
        return -8;
    }
}

int32_t vd_blur(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t height, float sigma) {
    if (!in || !out || width == 0 || height == 0 || !(sigma > 0) || width > 1u << 15 || height > 1u << 15) return -1;
    single_threaded();
    try {
        const int w = int(width), h = int(height);
        cv::Mat src(h, w, CV_8UC3, const_cast<uint8_t*>(in));
        cv::Mat dst(h, w, CV_8UC3, out);
        // Past a sigma of about 2.5 pixels the picture holds no detail the
        // blur would keep, so it is blurred at 1/k of the size.
        int k = std::clamp(int(sigma / 2.5f), 1, 8);
        if (k == 1 || w / k < 4 || h / k < 4) {
            cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
            return 0;
        }
        cv::Mat small, blurred;
        cv::resize(src, small, cv::Size(w / k, h / k), 0, 0, cv::INTER_AREA);
        cv::GaussianBlur(small, blurred, cv::Size(0, 0), sigma / k, sigma / k, cv::BORDER_REPLICATE);
        cv::resize(blurred, dst, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        return 0;
    } catch (...) {
        return -8;
    }
}

/*
 * Animates a still portrait by running four models over face pictures. Loading verifies the model
 * files and opens one session for each, in a fixed order that the rest indexes by. The portrait
 * goes through the motion and appearance models once to make a source; each frame then reads the
 * driving face's motion, takes it relative to a reference motion, and passes the resulting
 * keypoints through warping and then the generator. Values are checked to be finite between
 * models, and the checkpoint is polled between steps so that work can stop early. Making a frame
 * changes the object's spare tensors, so frames on one object must not overlap.
 */
#include "persona/portrait/portrait.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace virodada::persona::portrait {

namespace rt = virodada_persona_native::runtime;

namespace {

// Indexes into the sessions and the spare outputs, so the values must follow the order of
// kModelFiles.
enum Model { kAppearance = 0, kMotion = 1, kWarping = 2, kGenerator = 3 };

// Checked in fixed blocks without an early exit, so the compiler turns the
// loop into vector instructions: the warping model alone reads two million
// values a frame.
bool finite(const std::vector<float>& v) {
    constexpr size_t kBlock = 16;
    constexpr uint32_t kExponent = 0x7f800000u;  // all ones: infinite or not a number
    const float* p = v.data();
    size_t n = v.size(), i = 0;
    uint32_t bad = 0;
    for (; i + kBlock <= n; i += kBlock) {
        // Copying the bits into integers reads them without breaking the aliasing rules. A float
        // is infinite or not a number exactly when all its exponent bits are set.
        uint32_t w[kBlock];
        std::memcpy(w, p + i, sizeof(w));
        for (size_t j = 0; j < kBlock; ++j) bad |= uint32_t((w[j] & kExponent) == kExponent);
    }
    // The last values, fewer than 16. An empty vector counts as finite.
    for (; i < n; ++i) bad |= uint32_t((std::bit_cast<uint32_t>(p[i]) & kExponent) == kExponent);
    return bad == 0;
}

// Turns the scores of the pose bins into degrees as a softmax average of the bin index, 3 degrees
// a bin. Equal scores over 66 bins average to bin 32.5, which gives 0; a sharp peak at bin 33
// gives about 1.5. The vector must not be empty, which read_motion ensures by checking the shape
// first.
float angle(const std::vector<float>& logits) {
    float m = *std::max_element(logits.begin(), logits.end());
    double sum = 0, weighted = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // With the maximum subtracted no exponential exceeds 1, so none overflows, and the largest
        // score contributes 1, so the sum is never zero.
        double e = std::exp(double(logits[i]) - m);
        sum += e;
        weighted += double(i) * e;
    }
    return float(weighted / sum * 3.0 - 97.5);
}

std::array<float, 9> multiply(const std::array<float, 9>& a, const std::array<float, 9>& b) {
    std::array<float, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return r;
}

std::array<float, 9> transposed(const std::array<float, 9>& a) {
    std::array<float, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[j * 3 + i];
    return r;
}

}  // namespace

Result<std::vector<rt::Verified>> pack::load(const fs::path& folder, const Checkpoint& checkpoint) {
    std::vector<rt::Verified> files;
    // The result keeps the order of kModelFiles, which Portrait::load carries over to its
    // sessions.
    for (const char* name : kModelFiles) files.push_back(TRY(rt::verify(folder / name, rt::pinned(name), checkpoint, true)));
    TRY(rt::initialize(folder, checkpoint));
    return files;
}

std::array<float, 9> rotation(float pitch, float yaw, float roll) {
    constexpr float kRad = 0.017453292f;
    float p = pitch * kRad, y = yaw * kRad, r = roll * kRad;
    float sp = std::sin(p), cp = std::cos(p), sy = std::sin(y), cy = std::cos(y), sr = std::sin(r), cr = std::cos(r);
    // For row vectors this applies pitch first, then yaw, then roll. Three zero angles give the
    // identity.
    return {cy * cr,
            cy * sr,
            -sy,
            sp * sy * cr - cp * sr,
            sp * sy * sr + cp * cr,
            sp * cy,
            cp * sy * cr + sp * sr,
            cp * sy * sr - sp * cr,
            cp * cy};
}

// Rotates each keypoint as a row vector, adds its expression offset, scales, then shifts. Both
// `kp` and `exp` must hold at least 63 values, as they are read without a check.
std::vector<float> transform(const std::vector<float>& kp, const std::array<float, 9>& rot,
                             const std::vector<float>& exp, const std::array<float, 3>& t, float scale) {
    std::vector<float> x(kKeypoints * 3);
    for (size_t i = 0; i < kKeypoints; ++i)
        for (size_t j = 0; j < 3; ++j) {
            float sum = 0;
            for (size_t k = 0; k < 3; ++k) sum += kp[i * 3 + k] * rot[k * 3 + j];
            // The shift applies to x and y; the third value of `t` is left out.
            x[i * 3 + j] = scale * (sum + exp[i * 3 + j]) + (j < 2 ? t[j] : 0.0f);
        }
    return x;
}

// Here `s` is the portrait, `a` the reference and `d` the current driving motion. What changed
// from `a` to `d` is put on top of `s`, so when the two are equal the changes cancel and the
// portrait keeps its own pose.
Result<std::vector<float>> Motion::relative(const Motion& s, const Motion& a, const Motion& d) {
    // The scale is divided by below.
    if (std::fabs(a.scale) < 0.000001f) return fail("zero initial portrait scale");
    // The transpose of a rotation is its inverse, so the first product is the turn made since the
    // reference; the portrait's own rotation follows it.
    auto rot = multiply(multiply(d.rotation, transposed(a.rotation)), s.rotation);
    size_t n = std::min({s.exp.size(), d.exp.size(), a.exp.size()});
    // Starts at zero and always has 63 values, so `transform` stays within bounds even when an
    // input vector is shorter.
    std::vector<float> exp(kKeypoints * 3, 0.0f);
    for (size_t i = 0; i < n && i < exp.size(); ++i) exp[i] = s.exp[i] + d.exp[i] - a.exp[i];
    std::array<float, 3> t{};
    for (int j = 0; j < 3; ++j) t[j] = s.t[j] + d.t[j] - a.t[j];
    // Scale changes by ratio, not by difference: a reference of 2, a current scale of 3 and a
    // portrait scale of 1.2 give 1.8.
    float scale = s.scale * d.scale / a.scale;
    return transform(s.kp, rot, exp, t, scale);
}

Result<Tensor> preprocess(const RgbImage& image) {
    if (image.width == 0 || image.height == 0) return fail("empty portrait crop");
    RgbImage resized = resize_triangle(image, kInputSide, kInputSide);
    Tensor t{{1, 3, kInputSide, kInputSide}, std::vector<float>(size_t(3) * kInputSide * kInputSide)};
    size_t plane = size_t(kInputSide) * kInputSide;
    // Splits interleaved bytes into planes: the green value of pixel 0 moves from index 1 to
    // 65536.
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c) t.values[c * plane + i] = float(resized.data[i * 3 + c]) / 255.0f;
    return t;
}

// Moves the tensor out of the map, so a name can be taken once; it is gone even when its shape
// turns out wrong.
Result<Tensor> take(Outputs& outputs, const std::string& name, const std::vector<int64_t>& shape) {
    auto it = outputs.find(name);
    if (it == outputs.end()) return failf("portrait output {} missing", name);
    Tensor t = std::move(it->second);
    outputs.erase(it);
    if (t.shape != shape) return failf("unexpected portrait output shape for {}: [{}]", name, fmt::join(t.shape, ", "));
    return t;
}

Result<Motion> read_motion(Outputs& outputs) {
    float angles[3];
    const char* names[3] = {"pitch", "yaw", "roll"};
    for (int i = 0; i < 3; ++i) {
        Tensor t = TRY(take(outputs, names[i], {1, int64_t(kPoseBins)}));
        // Checked before `angle`, whose average would turn a single bad score into a bad angle.
        if (!finite(t.values)) return fail("invalid portrait pose logits");
        angles[i] = angle(t.values);
    }
    Tensor t = TRY(take(outputs, "t", {1, 3}));
    Tensor exp = TRY(take(outputs, "exp", {1, 63}));
    Tensor scale = TRY(take(outputs, "scale", {1, 1}));
    Tensor kp = TRY(take(outputs, "kp", {1, 63}));
    Motion m;
    m.kp = std::move(kp.values);
    m.exp = std::move(exp.values);
    m.rotation = rotation(angles[0], angles[1], angles[2]);
    m.t = {t.values[0], t.values[1], t.values[2]};
    m.scale = scale.values[0];
    return m;
}

namespace {

// `run` once its inputs are known to be finite; the outputs are written into
// `reuse` where they fit (see `Session::run`).
Result<Outputs> run_finite(rt::Session& session, const std::vector<const Tensor*>& inputs,
                           const Checkpoint& checkpoint, std::vector<Tensor> reuse = {}) {
    // Inputs are matched to the model's names by position, so a caller's order matters and the
    // count must agree.
    const auto& names = session.input_names();
    if (names.size() != inputs.size())
        return failf("the portrait model takes {} inputs, not {}", names.size(), inputs.size());
    std::vector<rt::Input> named;
    for (size_t i = 0; i < inputs.size(); ++i) named.push_back({names[i], inputs[i]->shape, inputs[i]->values, {}});
    auto outputs = TRY(rt::cancellable(checkpoint, [&](virodada_persona_native::ort::OrtRunOptions* o) {
        return session.run(named, o, std::move(reuse));
    }));
    Outputs map;
    for (auto& o : outputs) {
        // Since a run fails on a nonfinite output, `frame` can hand one model's output to the next
        // without scanning it again.
        if (!finite(o.tensor.values)) return failf("portrait inference produced nonfinite {}", o.name);
        map.emplace(o.name, std::move(o.tensor));
    }
    return map;
}

}  // namespace

// For inputs not yet known to be finite; `frame` calls run_finite directly to avoid scanning large
// tensors twice.
Result<Outputs> run(rt::Session& session, const std::vector<const Tensor*>& inputs, const Checkpoint& checkpoint) {
    TRY(checkpoint());
    for (const Tensor* t : inputs)
        if (!finite(t->values)) return fail("invalid nonfinite portrait input");
    return run_finite(session, inputs, checkpoint);
}

Result<Portrait> Portrait::load(const fs::path& folder, const Checkpoint& checkpoint) {
    auto files = TRY(pack::load(folder, checkpoint));
    Portrait p;
    rt::SessionOptions options;
    options.intra_threads = 2;
    options.inter_threads = 1;
    options.memory_pattern = false;
    for (auto& f : files) {
        // Polled before each model, so loading can stop between two of them.
        TRY(checkpoint());
        auto s = rt::Session::create(f.bytes, options);
        if (!s) return std::unexpected(std::move(s).error().add_context(fmt::format("load portrait graph {}", f.path.string())));
        p.sessions_.push_back(std::move(*s));
    }
    return p;
}

Result<Source> Portrait::source(const RgbImage& face, const Checkpoint& checkpoint) {
    Tensor input = TRY(preprocess(face));
    auto motion_out = TRY(run(sessions_[kMotion], {&input}, checkpoint));
    Motion motion = TRY(read_motion(motion_out));
    auto appearance = TRY(run(sessions_[kAppearance], {&input}, checkpoint));
    Tensor feature = TRY(take(appearance, "feature_3d", {1, 32, 16, 64, 64}));
    // The portrait's keypoints in its own pose, with no driving motion. Each frame gives them to
    // the warping model beside the driving ones.
    auto keypoints = transform(motion.kp, motion.rotation, motion.exp, motion.t, motion.scale);
    // The flag may be true because `run` has already checked the feature map, about two million
    // values.
    return Source{std::move(feature), std::move(motion), std::move(keypoints), true};
}

Result<RgbImage> Portrait::frame(const Source& source, std::optional<Motion>& reference, const RgbImage& face,
                                 const Checkpoint& checkpoint) {
    Tensor input = TRY(preprocess(face));
    auto motion_out = TRY(run(sessions_[kMotion], {&input}, checkpoint));
    Motion current = TRY(read_motion(motion_out));
    // The first driving face becomes the neutral pose, so its frame shows the portrait's own pose.
    // Later calls must pass the same `reference`, or movement would be measured from another
    // start. It stays set even if a later step of this call fails.
    if (!reference) reference = current;
    auto driving = TRY(Motion::relative(source.motion, *reference, current));
    std::vector<int64_t> kp_shape{1, int64_t(kKeypoints), 3};
    Tensor driving_kp{kp_shape, std::move(driving)}, source_kp{kp_shape, source.keypoints};
    // The feature map is the largest input of all and the same every frame:
    // checked once, where the appearance model made it.
    TRY(checkpoint());
    // A source built elsewhere leaves the flag false and has its feature map scanned on every
    // frame.
    if ((!source.feature_finite && !finite(source.feature.values)) || !finite(driving_kp.values) ||
        !finite(source_kp.values))
        return fail("invalid nonfinite portrait input");
    // Moving the spare tensors out empties their slot. If this frame fails, the slot stays empty
    // and the next run starts without tensors to reuse.
    auto warped = TRY(run_finite(sessions_[kWarping], {&source.feature, &driving_kp, &source_kp}, checkpoint,
                                 std::move(spare_[kWarping])));
    Tensor out = TRY(take(warped, "out", {1, 256, 64, 64}));
    // An output of a run is finite, or the run failed.
    TRY(checkpoint());
    auto generated = TRY(run_finite(sessions_[kGenerator], {&out}, checkpoint, std::move(spare_[kGenerator])));
    Tensor image = TRY(take(generated, "image", {1, 3, kOutputSide, kOutputSide}));
    RgbImage frame(kOutputSide, kOutputSide);
    const size_t plane = size_t(kOutputSide) * kOutputSide;
    // A row of each plane into bytes, then the three interleaved.
    uint8_t row[3][kOutputSide];
    for (size_t y = 0; y < kOutputSide; ++y) {
        for (size_t c = 0; c < 3; ++c)
            unit_to_bytes(image.values.data() + c * plane + y * kOutputSide, row[c], kOutputSide);
        uint8_t* to = frame.at(0, uint32_t(y));
        for (size_t x = 0; x < kOutputSide; ++x) {
            to[x * 3] = row[0][x];
            to[x * 3 + 1] = row[1][x];
            to[x * 3 + 2] = row[2][x];
        }
    }
    // The next frame's runs write into these two, where a fresh output would
    // be allocated and copied each time.
    if (sessions_[kWarping].output_names().size() == 1) spare_[kWarping] = {std::move(out)};
    // Moved after the pixels have been copied into `frame`.
    if (sessions_[kGenerator].output_names().size() == 1) spare_[kGenerator] = {std::move(image)};
    TRY(checkpoint());
    return frame;
}

}  // namespace virodada::persona::portrait

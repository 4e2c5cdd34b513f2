#pragma once
// Portrait animation: a still portrait takes on the head pose and the
// expression of a recorded face, through a portrait pack's four models
// (appearance features, motion, warping, generator) run by the persona
// model runtime.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/virodada-persona-native/runtime.hpp"
#include "persona/image/image.hpp"

namespace virodada::persona::portrait {

namespace fs = std::filesystem;
using Checkpoint = virodada_persona_native::Checkpoint;
using virodada_persona_native::runtime::Tensor;
using Outputs = std::map<std::string, Tensor>;

inline constexpr uint32_t kInputSide = 256;
inline constexpr uint32_t kOutputSide = 512;
inline constexpr size_t kKeypoints = 21;
inline constexpr size_t kPoseBins = 66;

// In the order the models are loaded.
inline constexpr std::array<const char*, 4> kModelFiles = {
    "appearance_feature_extractor.onnx", "motion_extractor.onnx", "warping_module.gridsample5d.onnx",
    "spade_generator.onnx"};

namespace pack {
// Each model verified against its pin, then the pack's runtime loaded.
// The models come back as the bytes that were hashed.
Result<std::vector<virodada_persona_native::runtime::Verified>> load(const fs::path& folder,
                                                                      const Checkpoint& checkpoint);
}  // namespace pack

struct Motion {
    std::vector<float> kp;      // 63: 21 keypoints × 3
    std::vector<float> exp;     // 63
    std::array<float, 9> rotation{};  // row-major, used on row vectors
    std::array<float, 3> t{};
    float scale = 0;

    // The driving keypoints: `current` relative to `reference`, applied to
    // the portrait's own motion `source`.
    static Result<std::vector<float>> relative(const Motion& source, const Motion& reference, const Motion& current);
};

// The rotation from pitch, yaw and roll in degrees.
std::array<float, 9> rotation(float pitch, float yaw, float roll);
// The 63 transformed keypoints of a motion.
std::vector<float> transform(const std::vector<float>& kp, const std::array<float, 9>& rotation,
                             const std::vector<float>& exp, const std::array<float, 3>& t, float scale);

// [1, 3, 256, 256], planes R, G, B in 0…1.
Result<Tensor> preprocess(const RgbImage& image);
Result<Tensor> take(Outputs& outputs, const std::string& name, const std::vector<int64_t>& shape);
Result<Motion> read_motion(Outputs& outputs);
// Runs a session with inputs in the model's input order.
Result<Outputs> run(virodada_persona_native::runtime::Session& session, const std::vector<const Tensor*>& inputs,
                    const Checkpoint& checkpoint);

struct Source {
    Tensor feature;
    Motion motion;
    std::vector<float> keypoints;
    // Set by `Portrait::source`, whose model run checked the feature map.
    bool feature_finite = false;
};

class Portrait {
public:
    static Result<Portrait> load(const fs::path& folder, const Checkpoint& checkpoint);
    Result<Source> source(const RgbImage& face, const Checkpoint& checkpoint);
    // A 512 × 512 frame; fills `reference` when it is empty.
    Result<RgbImage> frame(const Source& source, std::optional<Motion>& reference, const RgbImage& face,
                           const Checkpoint& checkpoint);

private:
    std::vector<virodada_persona_native::runtime::Session> sessions_;  // in kModelFiles order
    // By session: the last frame's outputs, reused by the next one.
    std::array<std::vector<Tensor>, kModelFiles.size()> spare_;
};

}  // namespace virodada::persona::portrait

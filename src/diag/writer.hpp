#pragma once
// The diagnostics writer thread: keeps a take's facts in memory, saves each
// sampled image at once as a PNG, and hands back what it collected so the
// report "diag.json" can be written when the take ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/channel.hpp"

namespace virodada::diag {

namespace fs = std::filesystem;

// An 8-bit RGBA image, rows top to bottom without padding.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

struct FactMsg {
    std::string key;
    nlohmann::json value;
};
struct ImageMsg {
    std::string stage;
    Image image;
};
struct FinishMsg {};
using Message = std::variant<FactMsg, ImageMsg, FinishMsg>;

inline constexpr size_t kQueueCapacity = 64;

}  // namespace virodada::diag

namespace virodada::diag::writer {

inline constexpr std::string_view kSchema = "virodada.diag/v1";
inline constexpr uint32_t kSampleCap = 20'000;
inline constexpr uint32_t kImagesPerStage = 3;
inline constexpr size_t kSlugChars = 80;
// Facts recorded for every camera frame; only the first kSampleCap are kept.
inline constexpr std::string_view kSampledKeys[] = {"camera.age", "camera.profile.capture", "camera.profile.processing"};

struct Fact {
    std::string key;
    nlohmann::json value;
};

struct Facts {
    std::vector<Fact> list;
    std::map<std::string, uint32_t, std::less<>> kept;
    std::map<std::string, uint64_t, std::less<>> discarded;

    void push(std::string key, nlohmann::json value);
};

struct FrameRec {
    std::string stage;
    uint32_t index = 0;
    std::string path;  // relative to the take folder
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Collected {
    std::vector<Fact> facts;
    std::vector<FrameRec> frames;
    std::map<std::string, uint64_t> truncated;  // only keys with discarded facts
};

// The process-wide counter for temporary and alternative report names.
uint64_t next_temp_counter();

Collected writer_loop(const fs::path& take_dir, Channel<Message>::Receiver& rx);

void push_frame(const fs::path& take_dir, const fs::path& frames_dir, std::map<std::string, uint32_t, std::less<>>& counts,
                std::vector<FrameRec>& frames, std::string_view stage, const Image& image);

std::string stage_slug(std::string_view stage);

// Writes the report into the take folder as "diag.json", or as
// "diag-<pid>-<n>.json" when that name is taken; never replaces a file.
Result<fs::path> write_report(const fs::path& take_dir, Collected collected, uint64_t dropped,
                              std::optional<std::string> outcome);

}  // namespace virodada::diag::writer

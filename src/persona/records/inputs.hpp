#pragma once
// What a persona render needs to know of an editable take, kept as
// `persona-input.json` beside the recording: the recording's identity, the
// encoded size and duration, the audio layout, the bubble timeline, what
// drives the portrait and the clean screen track.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "transcript/identity/identity.hpp"

namespace virodada::persona::inputs {

namespace fs = std::filesystem;

inline constexpr const char* kInputFile = "persona-input.json";
inline constexpr std::string_view kInputSchema = "virodada.persona-input/v1";
inline constexpr size_t kInputLimit = 16 * 1024 * 1024;
// Records of a take's bubble timeline, as the writer caps them (8 MiB).
inline constexpr size_t kMaxRegions = 209'715;

struct PixelRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// [start_us, end_us) on the recording timeline.
struct BubbleSpan {
    uint64_t start_us = 0;
    uint64_t end_us = 0;
    std::optional<PixelRect> region;
    bool operator==(const BubbleSpan&) const = default;
};

struct AudioLayout {
    struct Silent {
        bool operator==(const Silent&) const = default;
    };
    struct Microphone {
        uint32_t track = 0;
        bool operator==(const Microphone&) const = default;
    };
    struct System {
        uint32_t track = 0;
        bool operator==(const System&) const = default;
    };
    struct Mixed {
        uint32_t track = 0;
        bool operator==(const Mixed&) const = default;
    };
    struct Separate {
        uint32_t microphone_track = 0;
        uint32_t system_track = 0;
        bool operator==(const Separate&) const = default;
    };
    std::variant<Silent, Microphone, System, Mixed, Separate> value;

    // The audio track whose voice a render replaces.
    Result<uint32_t> replacement_voice_track() const;
    bool operator==(const AudioLayout&) const = default;
};

enum class DrivingInput { CompositedBubble };

// One bubble-region record of the writer: time on the recording timeline,
// then x, y, width, height in encoded pixels (all zero: no bubble).
struct RegionRecord {
    int64_t time_us = 0, x = 0, y = 0, width = 0, height = 0;
};

struct TakeInputs {
    std::string schema{kInputSchema};
    transcript::identity::RecordingIdentity recording;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t duration_us = 0;
    AudioLayout audio;
    std::vector<BubbleSpan> bubble;
    DrivingInput driving = DrivingInput::CompositedBubble;
    uint32_t clean_video_track = 1;

    static Result<TakeInputs> from_encoded(const fs::path& video, uint32_t width, uint32_t height,
                                           uint64_t duration_us, const std::vector<RegionRecord>& records);
    Result<void> validate() const;
    // Writes the input file, never replacing one; gives its path.
    Result<fs::path> save() const;
    static Result<TakeInputs> load(const fs::path& video);

    bool operator==(const TakeInputs&) const = default;
};

// The pretty JSON form (two-space indent) and its reader.
// A recording identity as every persona record writes it: `sha256`,
// `size_bytes`, `path`.
nlohmann::ordered_json identity_json(const transcript::identity::RecordingIdentity& id);
Result<transcript::identity::RecordingIdentity> identity_from_json(const nlohmann::json& v);

Result<std::string> to_json(const TakeInputs& inputs);
Result<TakeInputs> from_json(std::string_view text);

}  // namespace virodada::persona::inputs

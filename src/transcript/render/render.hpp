#pragma once
// The transcript files beside a recording: JSON lines (the authoritative
// one: a meta line, one line per segment, a summary), plain text with
// minute:second stamps, and WebVTT subtitles.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fsio/fsio.hpp"
#include "transcript/identity/identity.hpp"
#include "transcript/protocol/protocol.hpp"
#include "transcript/render/model.hpp"

namespace virodada::transcript::render {

namespace fs = std::filesystem;

inline constexpr std::string_view kSchema = "virodada.transcript/v1";

struct SidecarMeta {
    std::string schema{kSchema};
    std::string job;
    std::string attempt;
    identity::RecordingIdentity source;
    std::string protocol;
    std::string provider;
    std::string model_id;
    std::string model_revision;
    std::optional<protocol::Provenance> provenance;
    std::string timing = "utterance";
    bool operator==(const SidecarMeta&) const = default;
};

Result<void> render_jsonl(fsio::BufWriter& out, const SidecarMeta& meta, const model::Transcript& t);
Result<std::pair<SidecarMeta, model::Transcript>> read_jsonl(const fs::path& path);
std::string to_text(const model::Transcript& t, bool stamps);
std::string to_vtt(const model::Transcript& t);

}  // namespace virodada::transcript::render

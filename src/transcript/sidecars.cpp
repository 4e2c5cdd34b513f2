/*
 * Derives the four sidecar paths of one revision from the video's path; the text file is placed by
 * recordings::transcript_artifact_path, the others are joined to the transcript folder directly.
 */
#include "transcript/sidecars.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "recordings/library.hpp"
#include "recordings/names.hpp"

namespace virodada::transcript::manifest {

SidecarPaths SidecarPaths::for_revision(const fs::path& video, uint32_t revision) {
    const fs::path dir = recordings::transcript_dir(video);
    const std::string stem = replace_invalid_utf8(video.stem().native());
    // With stem "talk", revisions 0 and 1 both give "talk", revision 3 gives "talk.r3".
    const std::string base = revision <= 1 ? stem : fmt::format("{}.r{}", stem, revision);
    return SidecarPaths{
        .jsonl = dir / (base + ".transcript.jsonl"),
        .txt = recordings::transcript_artifact_path(dir, base + ".txt"),
        .vtt = dir / (base + ".vtt"),
        .manifest = dir / (base + ".transcript-job.json"),
    };
}

}  // namespace virodada::transcript::manifest

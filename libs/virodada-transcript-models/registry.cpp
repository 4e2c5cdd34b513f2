/*
 * Derives sizes and revision names from a registry's pins, checks that its digests are well
 * formed, and builds the production registry from the compiled constants. The byte sums feed disk
 * space and extraction limits, so a changed pin carries through to them without further edits.
 */
#include "libs/virodada-transcript-models/store.hpp"

#include "libs/virodada-transcript-models/pinned.hpp"

namespace virodada_transcript_models {

using virodada::fail;
using virodada::failf;

namespace {
// Free space a staging needs beyond the files it holds.
constexpr uint64_t kStagingMargin = 64 * kMiB;
// Room beyond the members in the decompressed archive (tar headers, padding).
constexpr uint64_t kExtractSlack = 1 * kMiB;
}  // namespace

// Includes the voice-activity model, the last entry of files. The production pins add up to
// 661834367 bytes.
uint64_t Registry::installed_bytes() const {
    uint64_t sum = 0;
    for (const auto& f : files) sum += f.length;
    return sum;
}

uint64_t Registry::download_bytes() const { return archive.length + vad().length; }

// Archive, unpacked files and fetched voice model are summed as if all were on disk at once, so
// the voice model counts twice. In production: 482468385 + 661834367 + 643854 + 67108864 =
// 1212055470 bytes.
uint64_t Registry::required_space() const {
    return archive.length + installed_bytes() + vad().length + kStagingMargin;
}

uint64_t Registry::existing_required_space() const { return installed_bytes() + kStagingMargin; }

// The test recording counts here because it passes through decompression even though it is not
// kept.
uint64_t Registry::extract_cap() const { return installed_bytes() + test_recording.length + kExtractSlack; }

Result<void> check_registry(const Registry& reg) {
    // Must come first in use: vad() and transducer() have undefined behaviour on an empty list.
    if (reg.files.empty()) return fail("registry names no model files");
    for (const auto& f : reg.files) {
        if (!valid_sha256(f.sha256)) return failf("registry pin for {} has no valid SHA-256 digest", f.name);
    }
    if (!valid_sha256(reg.archive.sha256)) {
        return failf("registry pin for {} has no valid SHA-256 digest", reg.archive.name);
    }
    // An absent digest is allowed for the recording alone; one that is present must be well
    // formed.
    if (reg.test_recording.sha256 && !valid_sha256(*reg.test_recording.sha256)) {
        return failf("registry pin for {} has no valid SHA-256 digest", reg.test_recording.name);
    }
    return {};
}

std::string Registry::model_revision() const { return "sha256:" + archive.sha256; }
std::string Registry::vad_revision() const { return "sha256:" + vad().sha256; }

// The production pins are refused at build time when one is left blank.
static_assert(valid_sha256(pinned::kArchiveSha256) && valid_sha256(pinned::kVadSha256) &&
              valid_sha256(pinned::kEncoderSha256) && valid_sha256(pinned::kDecoderSha256) &&
              valid_sha256(pinned::kJoinerSha256) && valid_sha256(pinned::kTokensSha256));

const Registry& production_registry() {
    // Built on the first call, with thread-safe initialisation, and shared by reference
    // afterwards.
    static const Registry reg = [] {
        using namespace pinned;
        Registry r;
        // The voice model must stay last, because vad() takes the back entry and transducer()
        // takes all the others.
        r.files = {
            {"encoder.int8.onnx", kEncoderBytes, kEncoderSha256},
            {"decoder.int8.onnx", kDecoderBytes, kDecoderSha256},
            {"joiner.int8.onnx", kJoinerBytes, kJoinerSha256},
            {"tokens.txt", kTokensBytes, kTokensSha256},
            {"silero_vad.onnx", kVadBytes, kVadSha256},
        };
        r.archive = {kArchiveName, kArchiveBytes, kArchiveSha256};
        r.archive_url = kArchiveUrl;
        r.archive_root = kArchiveRoot;
        r.test_recording = {"test_wavs/0.wav", kTestRecordingBytes, std::nullopt};
        r.vad_url = kVadUrl;
        return r;
    }();
    return reg;
}

}  // namespace virodada_transcript_models

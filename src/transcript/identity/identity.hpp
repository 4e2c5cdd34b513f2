#pragma once
// The identity of a media file: its canonical path, size and SHA-256, so
// that work on a recording can check it still has the file it started with;
// and the names of a recording's transcript job and of each of its runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace virodada::transcript::identity {

namespace fs = std::filesystem;

struct RecordingIdentity {
    std::string sha256;  // 64 lower-case hexadecimal digits
    uint64_t size_bytes = 0;
    fs::path path;       // canonical

    // Hashes the whole file (1 MiB reads).
    static Result<RecordingIdentity> of(const fs::path& path);
    // Fails with "source changed: …" when the file's size or digest differ.
    static Result<void> verify_unchanged(const RecordingIdentity& id);

    bool operator==(const RecordingIdentity&) const = default;
};

// Lower-case hexadecimal SHA-256 of a byte string.
std::string sha256_hex(std::string_view bytes);

// Not empty, no NUL, '/' or '\', and not "." or "..": one file-name
// component, safe to join to a transcript folder.
bool stem_is_safe(std::string_view text);
// The stem of a job id "<stem>-<12 hex digits>", or none.
std::optional<std::string> stem_of(std::string_view job);

// "<stem>-<first 12 digits of the digest>".
std::string job_id(std::string_view stem, const RecordingIdentity& source);
// "<job>-a<n>".
std::string attempt_id(std::string_view job, uint32_t number);
// The number after the last "-a", or none.
std::optional<uint32_t> attempt_number(std::string_view attempt);

// The helper accepts run ids of 1 to 128 bytes without control characters.
inline constexpr size_t kRunIdLimit = 128;
// The id one run is known by outside the manifest (the request's job id and
// the work files' names): the attempt id itself when the helper accepts it,
// else one with the stem cut short and control characters replaced, so a
// long file name still gets a transcript.
std::string run_id(std::string_view attempt);

// At most `n` bytes of `text`, cut back to a whole UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t n);

}  // namespace virodada::transcript::identity

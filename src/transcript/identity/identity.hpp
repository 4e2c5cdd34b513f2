#pragma once
// The identity of a media file: its canonical path, size and SHA-256, so
// that work on a recording can check it still has the file it started with.

#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace virodada::transcript::identity

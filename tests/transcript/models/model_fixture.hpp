#pragma once
// Test support for the speech model store: a small model of made-up files
// with its own registry, its release archive built with libarchive, served by
// the tests' HTTPS server (testing/https_server.hpp).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/virodada-transcript-models/store.hpp"
#include "testing/https_server.hpp"
#include "transcript/models/test_registry.hpp"

namespace vd_test::models {

namespace fs = std::filesystem;

// Deterministic bytes; `compressible` repeats a short pattern.
std::string make_bytes(size_t n, uint32_t seed, bool compressible = false);

struct ArchiveEntry {
    enum Kind { File, Dir, Symlink, Hardlink } kind = File;
    std::string path;
    std::string data;    // File
    std::string target;  // Symlink, Hardlink
};
void write_tar_bz2(const fs::path& out, const std::vector<ArchiveEntry>& entries);

// A model of made-up files and the registry that pins them.
struct TestModel {
    explicit TestModel(size_t encoder_bytes = 200000, bool compressible = false);
    std::map<std::string, std::string> files;  // registry name -> content
    std::string test_wav;
    m::Registry registry;

    // The archive's regular entries, with its two folders (paths ending "/").
    std::vector<ArchiveEntry> archive_entries() const;
    // Writes the archive and silero_vad.onnx into `folder`; returns the archive
    // bytes and pins them in the registry.
    std::string make_offline(const fs::path& folder);
    void write_unpacked(const fs::path& folder, bool with_vad) const;
    void set_urls(const std::string& base);
};

using vd_test::HttpsServer;
using vd_test::TestCert;

// A store's state as the tests compare it before and after a failure.
std::string snapshot(const fs::path& root);

}  // namespace vd_test::models

#pragma once
// Test support for the speech model store: a small model of made-up files
// with its own registry, its release archive built with libarchive, and an
// HTTPS server on 127.0.0.1 with a certificate made at test time.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/virodada-transcript-models/store.hpp"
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

// A self-signed certificate for 127.0.0.1 made with the openssl tool.
struct TestCert {
    fs::path cert;
    fs::path key;
    static const TestCert& get();
};

class HttpsServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        bool send_length = true;
        std::optional<std::string> length_header;  // replaces the true length
        std::optional<size_t> cut_after;           // close after this many body bytes
        std::string location;                      // for redirects
    };

    HttpsServer();
    ~HttpsServer();
    void route(const std::string& path, Route r);
    std::string base() const;  // "https://127.0.0.1:PORT"
    int port() const { return port_; }
    int requests(const std::string& path);

private:
    void serve();
    void handle(int fd);

    void* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

// A store's state as the tests compare it before and after a failure.
std::string snapshot(const fs::path& root);

}  // namespace vd_test::models

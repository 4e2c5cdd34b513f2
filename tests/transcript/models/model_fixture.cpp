#include "transcript/models/model_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test::models {

std::string make_bytes(size_t n, uint32_t seed, bool compressible) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        if (compressible) {
            s[i] = char('a' + (i + seed) % 23);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s[i] = char(x);
        }
    }
    return s;
}

void write_tar_bz2(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
    for (const auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_perm(en, 0644);
        switch (e.kind) {
        case ArchiveEntry::File:
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_size(en, la_int64_t(e.data.size()));
            break;
        case ArchiveEntry::Dir:
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, 0755);
            break;
        case ArchiveEntry::Symlink:
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.target.c_str());
            break;
        case ArchiveEntry::Hardlink:
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.target.c_str());
            break;
        }
        if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TestModel::TestModel(size_t encoder_bytes, bool compressible) {
    const std::pair<const char*, size_t> sizes[] = {
        {"encoder.int8.onnx", encoder_bytes}, {"decoder.int8.onnx", 70001}, {"joiner.int8.onnx", 5003},
        {"tokens.txt", 937}, {"silero_vad.onnx", 6439},
    };
    uint32_t seed = 1;
    for (auto [name, n] : sizes) {
        files[name] = make_bytes(n, seed++, compressible);
        registry.files.push_back({name, n, sha256_hex(files[name])});
    }
    test_wav = make_bytes(2379, 99);
    registry.archive_root = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
    registry.test_recording = {"test_wavs/0.wav", test_wav.size(), sha256_hex(test_wav)};
    registry.archive.name = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2";
    set_urls("https://127.0.0.1:1");
}

void TestModel::set_urls(const std::string& base) {
    registry.archive_url = base + "/archive";
    registry.vad_url = base + "/vad";
}

std::vector<ArchiveEntry> TestModel::archive_entries() const {
    const std::string root = registry.archive_root;
    std::vector<ArchiveEntry> e;
    e.push_back({ArchiveEntry::Dir, root + "/", "", ""});
    for (const auto& f : registry.transducer()) e.push_back({ArchiveEntry::File, root + "/" + f.name, files.at(f.name), ""});
    e.push_back({ArchiveEntry::Dir, root + "/test_wavs/", "", ""});
    e.push_back({ArchiveEntry::File, root + "/test_wavs/0.wav", test_wav, ""});
    return e;
}

std::string TestModel::make_offline(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path archive = folder / registry.archive.name;
    write_tar_bz2(archive, archive_entries());
    std::string bytes = read_file(archive);
    registry.archive.length = bytes.size();
    registry.archive.sha256 = sha256_hex(bytes);
    write_file(folder / "silero_vad.onnx", files.at("silero_vad.onnx"));
    return bytes;
}

void TestModel::write_unpacked(const fs::path& folder, bool with_vad) const {
    fs::create_directories(folder);
    for (const auto& f : registry.transducer()) write_file(folder / f.name, files.at(f.name));
    if (with_vad) write_file(folder / "silero_vad.onnx", files.at("silero_vad.onnx"));
}

const TestCert& TestCert::get() {
    static TestCert* cert = [] {
        static TempDir dir;
        auto* c = new TestCert{dir / "cert.pem", dir / "key.pem"};
        auto made = virodada::sys::run_to_completion(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c->key.string(),
             "-out", c->cert.string()},
            {.out = virodada::sys::Stdio::inherit(), .err = virodada::sys::Stdio::null()});
        if (!made || !made->status.success()) throw std::runtime_error("openssl req failed");
        return c;
    }();
    return *cert;
}

HttpsServer::HttpsServer() {
    // A client that gives up mid-body must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    const TestCert& cert = TestCert::get();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test certificate");
    }
    ctx_ = ctx;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
}

int HttpsServer::requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
    }
}

void HttpsServer::handle(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
    }
    std::string path;
    if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Route r;
    bool found = false;
    {
        std::lock_guard lock(mu_);
        hits_[path]++;
        if (auto it = routes_.find(path); it != routes_.end()) {
            r = it->second;
            found = true;
        }
    }
    if (!found) r = Route{404, "not found"};
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status < 300 ? " OK" : r.status < 400 ? " Found" : " Not Found") + "\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    if (r.length_header) {
        head += "Content-Length: " + *r.length_header + "\r\n";
    } else if (r.send_length) {
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    std::string out = head + r.body.substr(0, r.cut_after.value_or(r.body.size()));
    size_t off = 0;
    while (off < out.size()) {
        int n = SSL_write(ssl, out.data() + off, int(std::min<size_t>(out.size() - off, 1 << 16)));
        if (n <= 0) break;
        off += size_t(n);
    }
    // Without a length the end of the body is the end of the connection.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

std::string snapshot(const fs::path& root) {
    std::string s;
    std::error_code ec;
    if (!fs::exists(root, ec)) return "(none)";
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_regular_file() && rel != ".store.lock") {
            rel += " " + sha256_hex(read_file(it->path())).substr(0, 12);
        }
        names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) s += n + "\n";
    return s;
}

}  // namespace vd_test::models

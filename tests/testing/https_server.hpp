#pragma once
// An HTTPS server on 127.0.0.1 for tests of the program's downloads, with a
// self-signed certificate made at test time. One connection at a time; each
// path answers as its route says, also slowly, cut short or not at all.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vd_test {

// A self-signed certificate for 127.0.0.1 made with the openssl tool.
struct TestCert {
    std::filesystem::path cert;
    std::filesystem::path key;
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
        // Holds the connection open, silent, once this many body bytes are
        // out, until the client gives up; 0 holds it before the headers.
        std::optional<size_t> stall_after;
        // The body in pieces of `pace_bytes`, with `pace_pause` between them.
        size_t pace_bytes = 0;
        std::chrono::milliseconds pace_pause{0};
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

}  // namespace vd_test

/*
 * Answers HTTPS requests on a loopback port from one background thread, so a test can set routes,
 * point a client at base() and ask how often a path was fetched. The constructor loads the
 * certificate, binds the socket and then starts the thread, which takes connections one after
 * another: a stalled or paced answer holds up the clients behind it. Routes and hit counts are
 * shared with the test's thread under one mutex, and the stop flag ends both the accept loop and a
 * stalled answer.
 */
#include "testing/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/sys/child.hpp"
#include "testing/temp_dir.hpp"

namespace vd_test {

// Made on the first call and reused by later servers in the process; the folder is static so that
// it outlives this call.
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
    // The port stays 0, so the kernel picks a free one and servers can run side by side;
    // getsockname() below reads it back.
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
    // An idle serve() sees the flag within about 50 ms. The socket and the context may go only
    // after the join, as the thread uses both.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
}

// Requests for paths without a route count too; a path never asked for gives 0.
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
    // Takes what stands between the first two spaces: "GET /a HTTP/1.1" gives "/a". A query string
    // stays in the path, so the route's key must hold it too.
    if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Route r;
    bool found = false;
    {
        // The route is copied, so a test can replace it while this answer is still going out.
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
        // The length of the whole body, also when less is sent below, so the client can tell that
        // bytes are missing.
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    auto send = [&](std::string_view out) {
        size_t off = 0;
        while (off < out.size()) {
            int n = SSL_write(ssl, out.data() + off, int(std::min<size_t>(out.size() - off, 1 << 16)));
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    };
    std::string body = r.body.substr(0, r.cut_after.value_or(r.body.size()));
    if (r.stall_after) body.resize(std::min(body.size(), *r.stall_after));
    bool sent = (r.stall_after == size_t(0)) || send(head);
    // Without pacing the step is the whole body. Ten bytes with pace_bytes 4 go out as 4, 4 and 2,
    // with two pauses.
    size_t step = r.pace_bytes ? r.pace_bytes : std::max<size_t>(body.size(), 1);
    for (size_t off = 0; sent && off < body.size(); off += step) {
        if (off > 0) std::this_thread::sleep_for(r.pace_pause);
        sent = send(std::string_view(body).substr(off, step));
    }
    if (r.stall_after) {
        // Silent until the client hangs up (or the server is stopped).
        for (int waited = 0; !stop_ && waited < 600; ++waited) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char c;
                // Peeking notices a closed connection without taking bytes away from the TLS
                // layer.
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;
                if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
            }
        }
    }
    // Without a length the end of the body is the end of the connection.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace vd_test

/*
 * Plays the server side of RTMP connections on its own thread, so a test can drive a real
 * publisher against prepared answers. The constructor opens a listening port and target() gives
 * its URL; an accepted socket becomes a Conn, on which that connection's script waits for commands
 * and replies. Raw reads and the chunk decoder share one receive buffer, so bytes left over by the
 * handshake reach the decoder. up_to_publish supplies the usual opening and leaves the answer to
 * publish to the test.
 */
#pragma once
// A scripted RTMP ingest on a loopback socket for the session and supervisor
// tests: each script speaks real RTMP through our chunk codec and answers
// the way a given server would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/virodada-publisher/rtmp/session.hpp"
#include "libs/virodada-publisher/rtmp/wire.hpp"

namespace vd_pub_test {

namespace rtmp = virodada_publisher::rtmp;
namespace session = rtmp::session;
namespace url = rtmp::url;
namespace wire = rtmp::wire;
using Bytes = std::vector<uint8_t>;
using wire::Amf;

class ScriptedIngest {
public:
    struct Conn {
        int fd;
        wire::ChunkDecoder dec;
        wire::ChunkEncoder enc;
        Bytes in;
        uint64_t acked = 0;

        // Serves from `in` first and reads the socket while that is too short; surplus bytes stay
        // for the next call or for next(). At end of stream or on a read error it returns false
        // and leaves `out` untouched.
        bool read_exact(Bytes& out, size_t n) {
            while (in.size() < n) {
                uint8_t buf[4096];
                ssize_t r = ::read(fd, buf, sizeof buf);
                if (r <= 0) return false;
                in.insert(in.end(), buf, buf + r);
            }
            out.assign(in.begin(), in.begin() + static_cast<long>(n));
            in.erase(in.begin(), in.begin() + static_cast<long>(n));
            return true;
        }
        bool handshake() {
            Bytes c0c1, c2;
            if (!read_exact(c0c1, 1537)) return false;
            Bytes s(3073, 0x5a);
            s[0] = 3;
            // The reply is 1 version byte and two blocks of 1536. The second block starts at 1 +
            // 1536 = 1537 and echoes the publisher's block, copied without its version byte.
            std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1537);
            send(s);
            return read_exact(c2, 1536);
        }
        void send(const Bytes& b) { (void)!::write(fd, b.data(), b.size()); }
        void command(const std::string& name, double txn, const Amf& obj, std::vector<Amf> args, uint32_t sid = 0) {
            Bytes body;
            wire::encode_amf0(Amf::str(name), body);
            wire::encode_amf0(Amf::num(txn), body);
            wire::encode_amf0(obj, body);
            for (const auto& a : args) wire::encode_amf0(a, body);
            Bytes out;
            enc.write(out, 3, 0, wire::kAmf0Command, sid, body);
            send(out);
        }
        // The next command from the publisher; control messages are applied.
        std::optional<wire::Command> next() {
            for (;;) {
                wire::Message m;
                size_t used = 0;
                std::string error;
                auto st = dec.next(in, used, m, error);
                // Done before the status is looked at: even on NeedMore the decoder may have
                // consumed bytes, and they must not be offered to it twice.
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                if (st == wire::ChunkDecoder::Status::Error) return std::nullopt;
                if (st == wire::ChunkDecoder::Status::NeedMore) {
                    uint8_t buf[4096];
                    ssize_t r = ::read(fd, buf, sizeof buf);
                    if (r <= 0) return std::nullopt;
                    in.insert(in.end(), buf, buf + r);
                    continue;
                }
                // The payload is not read, so this fits a publisher that announces 4096.
                if (m.type == wire::kSetChunkSize) dec.set_chunk_size(4096);
                if (m.type == wire::kAcknowledgement) acked = m.payload[0] << 24 | m.payload[1] << 16 | m.payload[2] << 8 | m.payload[3];
                if (m.type != wire::kAmf0Command) continue;
                auto sm = wire::interpret(m, dec);
                if (sm && *sm && (*sm)->kind == wire::ServerMessage::Kind::Command) return (*sm)->command;
            }
        }
        // Drops commands with other names on the way and gives nullopt once the connection ends.
        // While the connection stays open without that command, it blocks.
        std::optional<wire::Command> expect(const std::string& name) {
            for (;;) {
                auto c = next();
                if (!c || c->name == name) return c;
            }
        }
    };

    using Script = std::function<void(Conn&)>;

    explicit ScriptedIngest(Script script) : ScriptedIngest(std::vector<Script>{std::move(script)}) {}
    // One script per connection, in the order the connections come.
    explicit ScriptedIngest(std::vector<Script> scripts) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname reads it back for
        // target().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                int fd = ::accept(lfd_, nullptr, nullptr);
                if (fd < 0) return;
                Conn c{fd};
                script(c);
                ::shutdown(fd, SHUT_WR);
                // Let the publisher read what was sent before the socket closes.
                char buf[4096];
                // Closing with unread input would reset the TCP connection and could lose the last
                // reply. The loop runs until the publisher closes its side, so the next script
                // starts after that.
                while (::read(fd, buf, sizeof buf) > 0) {
                }
                ::close(fd);
            }
        });
    }
    ~ScriptedIngest() {
        ::shutdown(lfd_, SHUT_RDWR);
        // Waits for a running script and its final read loop, so a session held by the test must
        // be gone by then or about to end. Closing the listener comes after, when the thread can
        // no longer accept on it.
        thread_.join();
        ::close(lfd_);
    }
    session::Target target() const {
        return {*url::IngestUrl::parse("rtmp://127.0.0.1:" + std::to_string(port_) + "/live"), nullptr};
    }

private:
    int lfd_;
    uint16_t port_;
    std::thread thread_;
};

inline Amf status(const char* level, const char* code, const char* desc = nullptr) {
    std::vector<wire::AmfProperty> o{{"level", Amf::str(level)}, {"code", Amf::str(code)}};
    if (desc) o.push_back({"description", Amf::str(desc)});
    return Amf::obj(o);
}

// A well-behaved ingest up to createStream, then `publish_reply`.
inline std::function<void(ScriptedIngest::Conn&)> up_to_publish(std::function<void(ScriptedIngest::Conn&)> publish_reply,
                                                           Amf stream_id = Amf::num(1), Amf id_object = Amf::null()) {
    return [=](ScriptedIngest::Conn& c) {
        if (!c.handshake()) return;
        auto connect = c.expect("connect");
        if (!connect) return;
        EXPECT_EQ(connect->command_object.get("app")->string, "live");
        EXPECT_EQ(connect->command_object.get("type")->string, "nonprivate");
        c.command("_result", 1, Amf::null(), {status("status", "NetConnection.Connect.Success")});
        auto create = c.expect("createStream");
        if (!create) return;
        // Stray replies and commands first: they are dropped.
        c.command("_result", 2, Amf::null(), {});
        c.command("onBWDone", 0, Amf::null(), {});
        // The 4 is fixed, not copied from `create`, so the publisher has to number createStream 4.
        // The stream id can be placed in the argument or in the command object.
        c.command("_result", 4, id_object, {stream_id});
        if (c.expect("publish")) publish_reply(c);
    };
}

}  // namespace vd_pub_test

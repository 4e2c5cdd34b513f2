// The publishing session against a scripted ingest on a loopback socket: the
// script speaks real RTMP through our chunk codec, and answers each command
// the way a given server would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "libs/virodada-publisher/rtmp/session.hpp"

namespace virodada_publisher::rtmp {
namespace {

using namespace std::chrono_literals;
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
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                if (st == wire::ChunkDecoder::Status::Error) return std::nullopt;
                if (st == wire::ChunkDecoder::Status::NeedMore) {
                    uint8_t buf[4096];
                    ssize_t r = ::read(fd, buf, sizeof buf);
                    if (r <= 0) return std::nullopt;
                    in.insert(in.end(), buf, buf + r);
                    continue;
                }
                if (m.type == wire::kSetChunkSize) dec.set_chunk_size(4096);
                if (m.type == wire::kAcknowledgement) acked = m.payload[0] << 24 | m.payload[1] << 16 | m.payload[2] << 8 | m.payload[3];
                if (m.type != wire::kAmf0Command) continue;
                auto sm = wire::interpret(m, dec);
                if (sm && *sm && (*sm)->kind == wire::ServerMessage::Kind::Command) return (*sm)->command;
            }
        }
        std::optional<wire::Command> expect(const std::string& name) {
            for (;;) {
                auto c = next();
                if (!c || c->name == name) return c;
            }
        }
    };

    explicit ScriptedIngest(std::function<void(Conn&)> script) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            Conn c{fd};
            script(c);
            ::shutdown(fd, SHUT_WR);
            // Let the publisher read what was sent before the socket closes.
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        });
    }
    ~ScriptedIngest() {
        ::shutdown(lfd_, SHUT_RDWR);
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

Amf status(const char* level, const char* code, const char* desc = nullptr) {
    std::vector<wire::AmfProperty> o{{"level", Amf::str(level)}, {"code", Amf::str(code)}};
    if (desc) o.push_back({"description", Amf::str(desc)});
    return Amf::obj(o);
}

// A well-behaved ingest up to createStream, then `publish_reply`.
std::function<void(ScriptedIngest::Conn&)> up_to_publish(std::function<void(ScriptedIngest::Conn&)> publish_reply,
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
        c.command("_result", 4, id_object, {stream_id});
        if (c.expect("publish")) publish_reply(c);
    };
}

session::SResult<session::Session> establish(ScriptedIngest& ingest) {
    return session::Session::establish(ingest.target(), "the-key", transport::Clock::now() + 5s);
}

TEST(Session, RefusalsAreRejectionsOrFailures) {
    struct Case {
        std::function<void(ScriptedIngest::Conn&)> script;
        bool rejection;
        std::string text;
    } cases[] = {
        {[](ScriptedIngest::Conn& c) {
             c.handshake();
             c.expect("connect");
             c.command("_error", 1, Amf::null(), {status("error", "NetConnection.Connect.Rejected", "bad app")});
         },
         true, "connect: NetConnection.Connect.Rejected (bad app)"},
        {up_to_publish([](ScriptedIngest::Conn& c) {
             c.command("onStatus", 0, Amf::null(), {status("error", "NetStream.Publish.BadName")}, 1);
         }),
         true, "publish: NetStream.Publish.BadName"},
        {up_to_publish([](ScriptedIngest::Conn& c) { c.command("_error", 5, Amf::null(), {}); }), false,
         "publish: no reason given"},
        {up_to_publish([](ScriptedIngest::Conn& c) {
             c.command("onStatus", 0, Amf::null(), {status("error", "NetStream.Publish.Failed", "busy")}, 1);
         }),
         false, "publish: NetStream.Publish.Failed (busy)"},
        {up_to_publish([](ScriptedIngest::Conn&) {}, Amf::num(0)), false, "createStream returned no stream id"},
        {up_to_publish([](ScriptedIngest::Conn&) {}, Amf::str("1")), false, "createStream returned no stream id"},
        {[](ScriptedIngest::Conn& c) {
             Bytes junk;
             c.read_exact(junk, 1537);
             c.send(Bytes{'H', 'T', 'T', 'P', '/', '1'});
         },
         false, "ingest did not answer with an RTMP handshake"},
        {[](ScriptedIngest::Conn& c) {
             Bytes junk;
             c.read_exact(junk, 1537);
             c.send(Bytes(3073, 6));
         },
         false, "ingest did not answer with an RTMP handshake"},
    };
    for (const auto& c : cases) {
        ScriptedIngest ingest(c.script);
        auto s = establish(ingest);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().is_rejection(), c.rejection) << c.text;
        EXPECT_EQ(c.rejection ? s.error().rejection : s.error().text(), c.text);
    }
}

TEST(Session, PublishesAndIsLostOnAnErrorStatus) {
    ScriptedIngest ingest(up_to_publish(
        [](ScriptedIngest::Conn& c) {
            c.command("onStatus", 0, Amf::null(), {status("status", "NetStream.Publish.Start")}, 1);
            // Window size, bandwidth and a ping are answered; a harmless status is dropped.
            Bytes out;
            c.enc.write(out, 2, 0, wire::kWindowAckSize, 0, Bytes{0, 0, 0, 8});
            c.enc.write(out, 2, 0, wire::kSetPeerBandwidth, 0, Bytes{0, 0x4c, 0x4b, 0x40, 2});
            c.enc.write(out, 2, 0, wire::kUserControl, 0, Bytes{0, 6, 0, 0, 0, 42});
            c.send(out);
            c.command("onStatus", 0, Amf::null(), {status("status", "NetStream.Play.Whatever")}, 1);
            c.command("onStatus", 0, Amf::null(), {status("error", "NetStream.Publish.Idle", "stop")}, 1);
            // Stay connected until the publisher lets go.
            Bytes rest;
            c.read_exact(rest, 1 << 24);
        },
        Amf::null(), Amf::num(1.0)));
    auto s = establish(ingest);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->stream_id(), 1u);
    std::string lost;
    for (int i = 0; i < 500 && lost.empty(); ++i) {
        auto n = s->pump();
        if (!n) lost = n.error().text();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(lost, "ingest: NetStream.Publish.Idle (stop)");
}

TEST(Session, RejectionWords) {
    for (const char* code : {"NetStream.Publish.BadName", "X.Denied", "Rejected", "Y.Unauthorized", "BadAuth", "Forbidden"}) {
        EXPECT_TRUE(session::rejection_code(code)) << code;
    }
    EXPECT_FALSE(session::rejection_code("NetStream.Publish.badname"));
    EXPECT_FALSE(session::rejection_code("NetStream.Publish.Failed"));
    Amf only_desc = Amf::obj({{"description", Amf::str("d")}});
    EXPECT_EQ(session::describe(&only_desc), "d");
    EXPECT_EQ(session::describe(nullptr), "no reason given");
    Amf num = Amf::num(3);
    EXPECT_EQ(session::describe(&num), "no reason given");
}

}  // namespace
}  // namespace virodada_publisher::rtmp

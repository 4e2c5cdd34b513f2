// The publishing session against a scripted ingest on a loopback socket: the
// script speaks real RTMP through our chunk codec, and answers each command
// the way a given server would.

#include <gtest/gtest.h>

#include <thread>

#include "libs/virodada-publisher/rtmp/session.hpp"
#include "scripted_ingest.hpp"

namespace virodada_publisher::rtmp {
namespace {

using namespace std::chrono_literals;
using vd_pub_test::Bytes;
using vd_pub_test::ScriptedIngest;
using vd_pub_test::status;
using vd_pub_test::up_to_publish;
using wire::Amf;

// Runs the whole opening on the test's thread, while the ingest answers from its own. The 5 s
// limit turns a missing reply into an error instead of a hang.
session::SResult<session::Session> establish(ScriptedIngest& ingest) {
    return session::Session::establish(ingest.target(), "the-key", transport::Clock::now() + 5s);
}

TEST(Session, RefusalsAreRejectionsOrFailures) {
    struct Case {
        std::function<void(ScriptedIngest::Conn&)> script;
        // True when the ingest turned the stream down for a reason such as a bad name, false when
        // the attempt merely failed.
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
             // Same command and level as the BadName row, but the code holds no rejection word, so
             // this counts as a failure.
             c.command("onStatus", 0, Amf::null(), {status("error", "NetStream.Publish.Failed", "busy")}, 1);
         }),
         false, "publish: NetStream.Publish.Failed (busy)"},
        {up_to_publish([](ScriptedIngest::Conn&) {}, Amf::num(0)), false, "createStream returned no stream id"},
        {up_to_publish([](ScriptedIngest::Conn&) {}, Amf::str("1")), false, "createStream returned no stream id"},
        {[](ScriptedIngest::Conn& c) {
             Bytes junk;
             c.read_exact(junk, 1537);
             // Seven bytes instead of 3073, then the script returns and the sending side is shut.
             // The session has to give its verdict without a full reply.
             c.send(Bytes{'H', 'T', 'T', 'P', '/', '1'});
         },
         false, "ingest did not answer with an RTMP handshake"},
        {[](ScriptedIngest::Conn& c) {
             Bytes junk;
             c.read_exact(junk, 1537);
             // The length is right this time, but the first byte is 6 where the version 3 belongs.
             c.send(Bytes(3073, 6));
         },
         false, "ingest did not answer with an RTMP handshake"},
    };
    for (const auto& c : cases) {
        ScriptedIngest ingest(c.script);
        auto s = establish(ingest);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().is_rejection(), c.rejection) << c.text;
        // A rejection keeps its message in a field of its own; for other errors text() gives it.
        EXPECT_EQ(c.rejection ? s.error().rejection : s.error().text(), c.text);
    }
}

TEST(Session, PublishesAndIsLostOnAnErrorStatus) {
    ScriptedIngest ingest(up_to_publish(
        [](ScriptedIngest::Conn& c) {
            c.command("onStatus", 0, Amf::null(), {status("status", "NetStream.Publish.Start")}, 1);
            // Window size, bandwidth and a ping are answered; a harmless status is dropped.
            Bytes out;
            // The window is 8 bytes, so the messages that follow already exceed it and an
            // acknowledgement falls due. The last message here is a ping request carrying 42. The
            // script does not check the replies; read_exact below just takes them in.
            c.enc.write(out, 2, 0, wire::kWindowAckSize, 0, Bytes{0, 0, 0, 8});
            c.enc.write(out, 2, 0, wire::kSetPeerBandwidth, 0, Bytes{0, 0x4c, 0x4b, 0x40, 2});
            c.enc.write(out, 2, 0, wire::kUserControl, 0, Bytes{0, 6, 0, 0, 0, 42});
            c.send(out);
            c.command("onStatus", 0, Amf::null(), {status("status", "NetStream.Play.Whatever")}, 1);
            c.command("onStatus", 0, Amf::null(), {status("error", "NetStream.Publish.Idle", "stop")}, 1);
            // Stay connected until the publisher lets go.
            Bytes rest;
            // 16 MiB is far more than this session sends, so the call returns when the connection
            // ends, not when the count is reached.
            c.read_exact(rest, 1 << 24);
        },
        Amf::null(), Amf::num(1.0)));
    auto s = establish(ingest);
    ASSERT_TRUE(s) << s.error().text();
    // This script sends null as the argument and the id 1 as the command object, so the session
    // must have found it there.
    EXPECT_EQ(s->stream_id(), 1u);
    std::string lost;
    // The error status arrives some time after establish returns, so pump is called until it
    // reports the loss. The sleeps add up to 2.5 s at most, after which `lost` is still empty and
    // the comparison below fails.
    for (int i = 0; i < 500 && lost.empty(); ++i) {
        auto n = s->pump();
        if (!n) lost = n.error().text();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(lost, "ingest: NetStream.Publish.Idle (stop)");
}

TEST(Session, RejectionWords) {
    // The word may stand alone or end a dotted code, and what comes before the dot does not
    // matter.
    for (const char* code : {"NetStream.Publish.BadName", "X.Denied", "Rejected", "Y.Unauthorized", "BadAuth", "Forbidden"}) {
        EXPECT_TRUE(session::rejection_code(code)) << code;
    }
    // The match is case-sensitive.
    EXPECT_FALSE(session::rejection_code("NetStream.Publish.badname"));
    EXPECT_FALSE(session::rejection_code("NetStream.Publish.Failed"));
    Amf only_desc = Amf::obj({{"description", Amf::str("d")}});
    // With no code to put first, the description stands alone, without brackets.
    EXPECT_EQ(session::describe(&only_desc), "d");
    EXPECT_EQ(session::describe(nullptr), "no reason given");
    // A value that is not an object is described like a missing one.
    Amf num = Amf::num(3);
    EXPECT_EQ(session::describe(&num), "no reason given");
}

}  // namespace
}  // namespace virodada_publisher::rtmp

// The packet layer and the checks of the pairing messages, on real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/sys/sys.hpp"
#include "libs/virodada-pairing/protocol.hpp"
#include "testing/wait.hpp"

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

namespace vp = virodada_pairing;
using virodada::sys::Fd;

using namespace std::chrono_literals;

namespace {

struct Pair {
    Fd a, b;
};

// What is written to one end is read from the other, and each Fd owns its end, so resetting one
// shows the other an end of stream.
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Fd(fds[0]), Fd(fds[1])};
}

// Writes the bytes without adding a packet header, so a test can send a wrong or unfinished one.
void send_raw(int fd, std::vector<uint8_t> bytes) { ASSERT_TRUE(virodada::sys::write_all(fd, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()))); }

}  // namespace

// A packet is a two-byte length, high byte first, and then the body. Lengths of zero or above the
// limit are refused. A stream that ends inside the header or the body is truncated, and one that
// ends before the first byte is a plain end of stream.
TEST(PairingPackets, ReaderAcceptsOnlyLengthsWithinTheLimit) {
    struct Case {
        std::vector<uint8_t> bytes;  // what arrives before the writer closes
        size_t limit;
        std::string error;  // empty: the body is read
    };
    std::vector<uint8_t> at_limit = {0x00, 33};
    at_limit.resize(2 + 33, 7);
    const Case cases[] = {
        {at_limit, 33, ""},
        {{0x00, 34}, 33, "invalid packet size"},
        {{0x00, 0x00, 1, 2}, 33, "invalid packet size"},
        {{0x00}, 33, "truncated packet"},
        {{0x00, 4, 1, 2}, 33, "truncated packet"},
        {{}, 33, "end of stream"},
        {{0xf0, 0x00}, 61440, ""},  // announced in full below
    };
    for (const auto& c : cases) {
        auto [w, r] = socket_pair();
        auto bytes = c.bytes;
        // The table holds only this case's header, 0xf0 * 256 + 0 = 61440, and the body is filled
        // in here.
        if (bytes.size() == 2 && bytes[0] == 0xf0) bytes.resize(2 + 61440, 1);
        // Writing from a second thread lets a body larger than the socket's buffer go out while
        // the test reads. Closing the end afterwards turns a missing byte into an end of stream
        // instead of a wait.
        std::thread writer([&, bytes] {
            send_raw(w.get(), bytes);
            w.reset();
        });
        auto got = vp::read_packet(r.get(), c.limit);
        // Joined before the checks, since a failed ASSERT returns from the test and destroying a
        // thread that is still joinable ends the program.
        writer.join();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->size(), bytes.size() - 2);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            EXPECT_EQ(vp::is_end_of_stream(got.error()), c.error == "end of stream");
        }
    }
}

// 61440 bytes pass and 61441 are refused before even a header is written, so the reader finds the
// end of the stream straight after the first packet.
TEST(PairingPackets, WriterRefusesBodiesAboveTheLargestPacket) {
    auto [w, r] = socket_pair();
    std::thread reader([&] {
        auto first = vp::read_packet(r.get(), 61440);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), 61440u);
        // Nothing of the refused body followed.
        auto next = vp::read_packet(r.get(), 61440);
        ASSERT_FALSE(next);
        EXPECT_TRUE(vp::is_end_of_stream(next.error()));
    });
    std::vector<uint8_t> body(61440, 3);
    EXPECT_TRUE(vp::write_packet(w.get(), body));
    body.push_back(3);
    auto refused = vp::write_packet(w.get(), body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "packet too large");
    // The reader's second read waits until this end closes, so the join has to come after it.
    w.reset();
    reader.join();
}

// The version is checked ahead of the rest: a case with major 2 and an empty name gets the update
// text, not the name error. Discovery identities are 32 hex digits in either case.
TEST(PairingIntroduction, ValidationOrderAndLimits) {
    vp::Introduction good;
    good.key[0] = 1;
    good.name = "studio";
    good.discovery_id = std::string(32, 'a');
    good.major = 1;
    // Changes a copy of the valid introduction, so a refusal can only come from the members a case
    // touches.
    auto with = [&](auto change) {
        vp::Introduction i = good;
        change(i);
        return i;
    };
    std::string two_byte = "\xc3\xa9";  // é
    std::string name64, name128;
    // 64 two-byte characters make 128 bytes and are accepted; 128 of them make 256 bytes and are
    // refused.
    for (int i = 0; i < 64; ++i) name64 += two_byte;
    for (int i = 0; i < 128; ++i) name128 += two_byte;
    const std::pair<vp::Introduction, std::string> cases[] = {
        {good, ""},
        {with([](auto& i) { i.major = 2; i.name = ""; i.key = {}; }), "Update Virodada on both computers, then pair again."},
        {with([&](auto& i) { i.name = name64; }), ""},
        {with([&](auto& i) { i.name = name128; }), "invalid computer name"},
        {with([](auto& i) { i.name = "a\tb"; }), "invalid computer name"},
        {with([](auto& i) { i.name = "a\xc2\x85"; }), "invalid computer name"},
        {with([](auto& i) { i.name = ""; }), "invalid computer name"},
        {with([](auto& i) { i.discovery_id = std::string(32, 'F'); }), ""},
        {with([](auto& i) { i.discovery_id = std::string(31, 'a'); }), "invalid discovery identity"},
        {with([](auto& i) { i.discovery_id = std::string(31, 'a') + "g"; }), "invalid discovery identity"},
        {with([](auto& i) { i.key = {}; }), "invalid device key"},
    };
    for (const auto& [intro, error] : cases) {
        auto r = vp::validate(intro);
        if (error.empty()) {
            EXPECT_TRUE(r) << intro.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << intro.name;
            EXPECT_EQ(r.error().message(), error);
        }
    }
}

// Decoding checks the shape only: the discovery identity "b" is read here although validate would
// refuse it. The unknown member "extra" is skipped on reading and so is absent from what is
// written back.
TEST(PairingIntroduction, ReaderNamesTheMissingMemberAndWantsThirtyTwoBytes) {
    std::string key32 = "[" + std::string("1") ;
    for (int i = 1; i < 32; ++i) key32 += ",1";
    key32 += "]";
    auto ok = vp::decode_introduction(R"({"key":)" + key32 + R"(,"name":"a","discovery_id":"b","major":1,"extra":true})");
    ASSERT_TRUE(ok.value) << ok.error;
    auto written = vp::encode_introduction(*ok.value);
    EXPECT_EQ(*written.value, R"({"key":)" + key32 + R"(,"name":"a","discovery_id":"b","major":1})");
    auto missing = vp::decode_introduction(R"({"key":)" + key32 + R"(,"name":"a","major":1})");
    EXPECT_NE(missing.error.find("discovery_id"), std::string::npos) << missing.error;
    auto short_key = vp::decode_introduction(R"({"key":[1,2],"name":"a","discovery_id":"b","major":1})");
    EXPECT_FALSE(short_key.value);
}

// Many draws give codes with leading zeros a chance to turn up; one printed without its zeros
// would fail the length check.
TEST(PairingInvitation, CodesAreSixDigitsAndLive) {
    for (int i = 0; i < 200; ++i) {
        auto inv = vp::Invitation::create();
        ASSERT_EQ(inv.code.size(), 6u);
        for (char c : inv.code) ASSERT_TRUE(c >= '0' && c <= '9') << inv.code;
        EXPECT_TRUE(inv.valid());
    }
}

// Nothing is ever sent from the other end, so a server that read before checking the deadline
// would not report the expired code.
TEST(PairingExchange, RemoteRefusesAnExpiredCodeBeforeAnything) {
    auto [a, b] = socket_pair();
    vp::Invitation inv{"000001", std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    auto r = vp::pair_server(b.get(), inv, {}, {}, [](const vp::Introduction&) -> virodada::Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing code expired");
}

namespace {

// Both ends of a finished handshake, each on its own socket pair so a test
// can stand between them.
struct Transport {
    // The initiator writes into the first pair and the responder reads from the second. Nothing
    // crosses between them until a test takes a body with captured and hands one to deliver.
    Pair to_responder = socket_pair();
    Pair from_wire = socket_pair();
    std::optional<vp::protocol::Connection> initiator, responder;

    // The handshake runs in memory, one message each way, and each must be read before the next is
    // written. Both sides need the same prologue, and the initiator must know the responder's
    // public key beforehand. The connections then take over the a ends, leaving the b ends to the
    // test.
    Transport() {
        vp::KeyPair a = vp::generate_keypair();
        vp::KeyPair b = vp::generate_keypair();
        auto prologue = vp::bytes_of(vp::kTransportPrologue);
        auto hi = vp::NoiseHandshake::initiator(prologue, a, b.public_key);
        auto hr = vp::NoiseHandshake::responder(prologue, b);
        auto m1 = hi.write_message({});
        EXPECT_TRUE(hr.read_message(*m1));
        auto m2 = hr.write_message({});
        EXPECT_TRUE(hi.read_message(*m2));
        initiator = std::move(*vp::protocol::make_connection(std::move(to_responder.a), hi));
        responder = std::move(*vp::protocol::make_connection(std::move(from_wire.a), hr));
    }
    // What the initiator sent, as it crossed the wire.
    std::vector<uint8_t> captured() { return *vp::read_packet(to_responder.b.get(), 61440); }
    // Frames the body afresh, so the packet layer accepts it and only the decryption can refuse
    // it.
    void deliver(const std::vector<uint8_t>& body) { ASSERT_TRUE(vp::write_packet(from_wire.b.get(), body)); }
};

}  // namespace

TEST(PairedTransport, ReplayedTamperedAndReorderedMessagesFail) {
    enum class Attack { None, Replay, Tamper, Reorder };
    struct Case {
        Attack attack;
        bool first_ok, second_ok;
    };
    // A failed message does not move the counter on, so the one that
    // really comes next still opens after it.
    const Case cases[] = {
        {Attack::None, true, true},
        {Attack::Replay, true, false},
        {Attack::Tamper, false, true},
        {Attack::Reorder, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.attack));
        Transport t;
        ASSERT_TRUE(t.initiator->sender.send(3, vp::bytes_of("one")));
        ASSERT_TRUE(t.initiator->sender.send(3, vp::bytes_of("two")));
        auto one = t.captured();
        auto two = t.captured();
        std::vector<uint8_t> first = one, second = two;
        if (c.attack == Attack::Replay) second = one;
        // The comma keeps both assignments under the if: a damaged copy of "one" goes first and
        // the intact one follows.
        if (c.attack == Attack::Tamper) first[5] ^= 1, second = one;
        if (c.attack == Attack::Reorder) std::swap(first, second);
        t.deliver(first);
        t.deliver(second);
        auto r1 = t.responder->receiver.receive();
        auto r2 = t.responder->receiver.receive();
        EXPECT_EQ(r1.has_value(), c.first_ok);
        EXPECT_EQ(r2.has_value(), c.second_ok);
        auto text = [](const vp::protocol::Message& m) { return std::string(m.payload.begin(), m.payload.end()); };
        if (r1) EXPECT_EQ(text(*r1), "one");
        if (r2) EXPECT_EQ(text(*r2), c.attack == Attack::None ? "two" : "one");
    }
}

// The initiator sends nothing, so only the shutdown can end the receive.
TEST(PairedTransport, ShutdownEndsABlockedReceive) {
    Transport t;
    std::atomic<pid_t> receiving{0};
    std::atomic<bool> returned{false};
    std::optional<virodada::Result<vp::protocol::Message>> r;
    std::thread receiver([&] {
        // The kernel's thread id, which names this thread's folder under /proc.
        receiving = static_cast<pid_t>(::syscall(SYS_gettid));
        r = t.responder->receiver.receive();
        returned = true;
    });
    // Shut down only once the receive waits in the kernel for data.
    bool blocked = vd_test::wait_until([&] {
        pid_t tid = receiving.load();
        if (tid == 0) return false;
        // The file starts with the number of the system call a blocked thread waits in. For a
        // running thread it holds a word instead, so reading a number fails and the wait goes on.
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        return (in >> number) && number == SYS_recvfrom;
    }, 10s);
    // EXPECT rather than ASSERT, so the test still goes on to shut down and join the thread.
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(returned.load());
    t.responder->receiver.shutdown();
    receiver.join();
    // The join makes r safe to read here. The first check is that the receive returned at all, the
    // second that it returned an error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

/*
 * Checks the RTMP layers from the inside out: AMF0 values, chunk framing, the meaning of server
 * messages, the encoding of FLV tags, and the handshake. Most tests send encoder output back
 * through the matching decoder; hand-written bytes cover forms and errors that the round trips do
 * not reach. Chunk size is state held by each encoder and decoder, so both ends must agree on it
 * before larger messages can be read.
 */
#include <gtest/gtest.h>

#include "libs/virodada-publisher/rtmp/amf.hpp"
#include "libs/virodada-publisher/rtmp/chunk.hpp"
#include "libs/virodada-publisher/rtmp/handshake.hpp"
#include "libs/virodada-publisher/rtmp/wire.hpp"

namespace virodada_publisher::rtmp {
namespace {

using Bytes = std::vector<uint8_t>;
using wire::Amf;

TEST(Amf0, ValuesRoundTripAndForeignMarkersDecode) {
    Amf obj = Amf::obj({{"code", Amf::str("NetStream.Publish.Start")},
                        {"level", Amf::str("status")},
                        {"n", Amf::num(-2.5)},
                        {"b", Amf::boolean_value(true)},
                        {"inner", Amf::obj({{"x", Amf::null()}})}});
    Bytes buf;
    // The four values share one buffer with no separators, so the decoder has to find where each
    // one ends.
    for (const Amf& v : {Amf::str("onStatus"), Amf::num(0), Amf::null(), obj}) wire::encode_amf0(v, buf);
    std::vector<Amf> out;
    std::string error;
    ASSERT_TRUE(wire::decode_amf0_all(buf, out, error)) << error;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].string, "onStatus");
    EXPECT_EQ(out[3].get("code")->string, "NetStream.Publish.Start");
    EXPECT_EQ(out[3].get("n")->number, -2.5);
    EXPECT_TRUE(out[3].get("b")->boolean);
    EXPECT_TRUE(out[3].get("inner")->is_object());

    struct Case {
        // The ECMA array announces 9 entries but holds one, so its end marker decides the length.
        // The strict array that claims 0xffffffff elements has none behind it and must fail as
        // truncated.
        Bytes in;
        Amf::Type type;
        // Empty means the bytes must decode to exactly one value. Otherwise this is the whole
        // error text, and type is not compared.
        std::string error;
    } cases[] = {
        {{0x06}, Amf::Type::Null, ""},                                               // undefined
        {{0x08, 0, 0, 0, 9, 0, 1, 'a', 0x05, 0, 0, 0x09}, Amf::Type::Object, ""},   // ECMA array, wrong count
        {{0x0a, 0, 0, 0, 2, 0x05, 0x05}, Amf::Type::Other, ""},                      // strict array
        {{0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Amf::Type::Other, ""},                // date
        {{0x0c, 0, 0, 0, 1, 'x'}, Amf::Type::Other, ""},                             // long string
        {{0x10, 0, 1, 'C', 0, 1, 'k', 0x05, 0, 0, 0x09}, Amf::Type::Other, ""},      // typed object
        {{0x02, 0, 5, 'a'}, Amf::Type::Other, "truncated AMF0 value"},
        {{0x0a, 0xff, 0xff, 0xff, 0xff}, Amf::Type::Other, "truncated AMF0 value"},
        {{0x11, 0x01}, Amf::Type::Other, "AMF3 values inside AMF0 are not supported"},
        {{0x0e}, Amf::Type::Other, "unknown AMF0 marker 14"},
        {{0x09}, Amf::Type::Other, "unexpected AMF0 object end"},
    };
    for (const auto& c : cases) {
        std::vector<Amf> v;
        std::string e;
        bool ok = wire::decode_amf0_all(c.in, v, e);
        EXPECT_EQ(ok, c.error.empty()) << e;
        if (ok) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].type, c.type);
        } else {
            EXPECT_EQ(e, c.error);
        }
    }
    // Deep nesting is refused rather than recursed into.
    Bytes deep;
    // Each round opens an object whose key k holds the next object, and none is closed. The depth
    // limit must therefore trip before the decoder reaches the end and reports truncation.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x03, 0, 1, 'k'});
    std::vector<Amf> v;
    EXPECT_FALSE(wire::decode_amf0_all(deep, v, error));
    EXPECT_EQ(error, "AMF0 nesting too deep");
}

TEST(ChunkStream, MessagesSurviveChunkingAtAnySizeAndTimestamp) {
    // The 5000-byte payload takes 5000 chunks at size 1, 40 at size 128 and 2 at size 4096.
    for (uint32_t size : {1u, 128u, 4096u}) {
        // The chunk header has 24 bits for the time, and 0xffffff there announces an extended
        // timestamp field. That makes 0xffffff the smallest time needing the extra field, and
        // 0x12345678 one that cannot fit without it.
        for (uint32_t ts : {0u, 1000u, 0xffffffu, 0x12345678u}) {
            wire::ChunkEncoder enc;
            enc.set_chunk_size(size);
            Bytes payload(5000);
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
            Bytes out;
            // After the buffer come the chunk stream, timestamp, message type, message stream and
            // payload.
            enc.write(out, 6, ts, 9, 1, payload);
            enc.write(out, 320, ts + 1, 8, 1, Bytes{1, 2, 3});  // three-byte basic header
            // A message without payload must still come out as a message.
            enc.write(out, 3, 0, 20, 0, Bytes{});
            wire::ChunkDecoder dec;
            // No Set Chunk Size message is written here, so the decoder has to be given the
            // encoder's size before the first byte.
            ASSERT_TRUE(dec.set_chunk_size(size));
            // Feed byte by byte to exercise "need more" everywhere.
            Bytes in;
            std::vector<wire::Message> got;
            size_t fed = 0;
            while (fed < out.size()) {
                in.push_back(out[fed++]);
                for (;;) {
                    wire::Message m;
                    size_t used = 0;
                    std::string error;
                    auto st = dec.next(in, used, m, error);
                    // Consumed bytes are dropped before the status is examined, so they are not
                    // offered again even when the decoder wants more.
                    in.erase(in.begin(), in.begin() + static_cast<long>(used));
                    ASSERT_NE(st, wire::ChunkDecoder::Status::Error) << error;
                    if (st == wire::ChunkDecoder::Status::NeedMore) break;
                    got.push_back(std::move(m));
                }
            }
            ASSERT_EQ(got.size(), 3u) << size << " " << ts;
            EXPECT_EQ(got[0].payload, payload);
            EXPECT_EQ(got[0].timestamp, ts);
            EXPECT_EQ(got[0].type, 9);
            EXPECT_EQ(got[0].stream_id, 1u);
            EXPECT_EQ(got[1].chunk_stream, 320u);
            EXPECT_EQ(got[1].timestamp, ts + 1);
            EXPECT_TRUE(got[2].payload.empty());
        }
    }
}

TEST(ChunkStream, ContinuationWithoutAStartIsAnError) {
    wire::ChunkDecoder dec;
    wire::Message m;
    size_t used;
    std::string error;
    // The top two bits of 0xc5 mark a continuation chunk and the low six give chunk stream 5. A
    // new decoder has no earlier header to take the length and type from.
    Bytes in{0xc5, 1, 2};
    EXPECT_EQ(dec.next(in, used, m, error), wire::ChunkDecoder::Status::Error);
    EXPECT_EQ(error, "chunk stream 5 continues a message it never started");
}

// Fills in just the type and payload; the other fields keep their defaults.
wire::Message msg(uint8_t type, Bytes payload) {
    wire::Message m;
    m.type = type;
    m.payload = std::move(payload);
    return m;
}

TEST(Wire, ControlMessagesAndCommandsAreUnderstood) {
    wire::ChunkDecoder chunks;
    // The top bit is ignored: 0x80001000 gives 4096. interpret applies the size to the decoder
    // passed in, which is why the next check reads it from chunks.
    ASSERT_TRUE(wire::interpret(msg(wire::kSetChunkSize, {0x80, 0x00, 0x10, 0x00}), chunks));
    EXPECT_EQ(chunks.chunk_size(), 4096u);
    auto refused = wire::interpret(msg(wire::kSetChunkSize, {0, 0, 0, 0}), chunks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ingest set chunk size 0");

    auto win = wire::interpret(msg(wire::kWindowAckSize, {0x00, 0x4c, 0x4b, 0x40}), chunks);
    // One dereference opens the result, the second reaches the message in it.
    EXPECT_EQ((*win)->kind, wire::ServerMessage::Kind::WindowAckSize);
    EXPECT_EQ((*win)->value, 5'000'000u);
    // The first two bytes are event type 6, a ping request, and the other four are its value:
    // 0x0102 is 258.
    auto ping = wire::interpret(msg(wire::kUserControl, {0, 6, 0, 0, 1, 2}), chunks);
    EXPECT_EQ((*ping)->kind, wire::ServerMessage::Kind::PingRequest);
    EXPECT_EQ((*ping)->value, 258u);

    Bytes body{0};  // AMF3 command: a leading zero, then AMF0
    wire::encode_amf0(Amf::str("_result"), body);
    wire::encode_amf0(Amf::num(4), body);
    wire::encode_amf0(Amf::null(), body);
    wire::encode_amf0(Amf::num(1), body);
    auto cmd = wire::interpret(msg(wire::kAmf3Command, body), chunks);
    ASSERT_TRUE(cmd);
    ASSERT_EQ((*cmd)->kind, wire::ServerMessage::Kind::Command);
    EXPECT_EQ((*cmd)->command.name, "_result");
    EXPECT_EQ((*cmd)->command.transaction, 4);
    // The null after the transaction number is the command object and is not counted as an
    // argument, which leaves the number 1 alone.
    ASSERT_EQ((*cmd)->command.args.size(), 1u);
    EXPECT_EQ((*cmd)->command.args[0].number, 1);
}

TEST(Wire, TagsBecomeMessagesOnTheirChunkStreams) {
    wire::Encoder enc;
    // This writes a Set Chunk Size message into the output, the first of the three messages
    // counted below.
    enc.set_chunk_size();
    flv::FlvTag video{{1, 2, 3}, 40, true, false, flv::kTagVideo};
    flv::FlvTag audio{{9}, 41, false, true, flv::kTagAudio};
    ASSERT_TRUE(enc.tag(video, 1));
    ASSERT_TRUE(enc.tag(audio, 1));
    // The script data announces a 9-byte string and then stops. The refused tag must add no
    // message to the output.
    flv::FlvTag bad{{0x02, 0, 9}, 0, false, false, flv::kTagScript};
    auto r = enc.tag(bad, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "metadata AMF: truncated AMF0 value");

    wire::Decoder dec;
    dec.feed(enc.out());
    // The decoder applies the Set Chunk Size to itself and yields the rest.
    std::vector<wire::Message> seen;
    wire::ChunkDecoder raw;
    Bytes in = enc.out();
    for (;;) {
        wire::Message m;
        size_t used = 0;
        std::string e;
        auto st = raw.next(in, used, m, e);
        in.erase(in.begin(), in.begin() + static_cast<long>(used));
        if (st != wire::ChunkDecoder::Status::Message) break;
        // A bare ChunkDecoder hands this message over without acting on it, so the test sets the
        // size before reading the next chunk.
        if (m.type == wire::kSetChunkSize) raw.set_chunk_size(4096);
        seen.push_back(m);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].chunk_stream, wire::kCsVideo);
    // The encoder puts the FLV video header before the data: 0x17 is an AVC keyframe, 1 means NAL
    // units, and three zero bytes give the composition time.
    EXPECT_EQ(seen[1].payload, (Bytes{0x17, 1, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(seen[1].timestamp, 40u);
    EXPECT_EQ(seen[2].chunk_stream, wire::kCsAudio);
    // 0xaf announces AAC and the 0 after it a sequence header.
    EXPECT_EQ(seen[2].payload, (Bytes{0xaf, 0, 9}));
}

TEST(Handshake, C0C1AndTheAnswer) {
    Bytes c = handshake::c0c1_with_seed(1);
    // One version byte plus the 1536 bytes of C1.
    ASSERT_EQ(c.size(), 1537u);
    EXPECT_EQ(c[0], 3);
    // C1 opens with a four-byte time and four zero bytes; the seed must not affect them.
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(c[i], 0);
    EXPECT_NE(handshake::c0c1_with_seed(1), handshake::c0c1_with_seed(3));

    // S0, S1 and S2 take 1 + 1536 + 1536 = 3073 bytes; the five extra stand for data that arrived
    // in the same read. S2 stays zero, so the answer cannot depend on it echoing C1.
    Bytes s(3073 + 5, 0);
    s[0] = 3;
    // Counting bytes make a copy that starts at the wrong offset differ from the expected C2.
    for (size_t i = 1; i <= 1536; ++i) s[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 5; ++i) s[3073 + i] = static_cast<uint8_t>(0xa0 + i);
    auto a = handshake::answer(s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->c2, Bytes(s.begin() + 1, s.begin() + 1537));
    // Bytes past the handshake must be handed back, since they already belong to the chunk stream.
    EXPECT_EQ(a->leftover, (Bytes{0xa0, 0xa1, 0xa2, 0xa3, 0xa4}));
    // Only the version byte changes, so it alone causes the refusal.
    s[0] = 6;
    EXPECT_EQ(handshake::answer(s).error(), "ingest did not answer with an RTMP handshake");
}

}  // namespace
}  // namespace virodada_publisher::rtmp

// The primitives against independent implementations: RFC 5869's HKDF
// vector, python-spake2 on either side of SPAKE2, and dissononce on either
// side of the Noise IK handshake and its transport.
#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/virodada-pairing/constants.hpp"
#include "libs/virodada-pairing/crypto/crypto.hpp"
#include "libs/virodada-pairing/crypto/noise.hpp"
#include "libs/virodada-pairing/crypto/spake2.hpp"
#include "libs/virodada-pairing/document.hpp"
#include "peer_process.hpp"

namespace vp = virodada_pairing;
using vd_test::HexPeer;

namespace {

// Makes an owned copy of a view, so that a test can change bytes without touching the object the
// view came from.
std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(PairingCrypto, HkdfMatchesTheRfcVector) {
    std::vector<uint8_t> ikm(22, 0x0b);
    std::vector<uint8_t> salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8_t> info = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
    // The size of the output buffer sets how much is derived. SHA-256 yields 32 bytes a round, so
    // 42 needs a second round of which 10 bytes are used, and the chaining between rounds is
    // covered too.
    std::vector<uint8_t> okm(42);
    ASSERT_TRUE(vp::hkdf_sha256(salt, ikm, info, okm));
    EXPECT_EQ(vp::hex_lower(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The last two rows use different codes. SPAKE2 does not notice that by itself: both sides finish
// without error but hold different keys, so callers must confirm the key before relying on it.
TEST(PairingCrypto, Spake2AgreesWithPythonOnBothSides) {
    struct Case {
        vp::Spake2::Side ours;
        std::string our_code;
        std::string their_code;
    };
    const Case cases[] = {
        {vp::Spake2::Side::A, "004217", "004217"},
        {vp::Spake2::Side::B, "004217", "004217"},
        {vp::Spake2::Side::A, "004217", "004218"},
        {vp::Spake2::Side::B, "999999", "000000"},
    };
    for (const auto& c : cases) {
        bool ours_a = c.ours == vp::Spake2::Side::A;
        SCOPED_TRACE(std::string(ours_a ? "A " : "B ") + c.our_code + "/" + c.their_code);
        // Python plays the opposite side, yet the two identities are passed in the same order
        // whichever side is ours. They are bound into the key by role, so swapping them on one end
        // would make the keys differ.
        HexPeer py("spake2_peer.py", {ours_a ? "B" : "A", c.their_code, std::string(vp::kHostIdentity),
                                      std::string(vp::kRemoteIdentity)});
        auto theirs = py.bytes();
        // Stops the test on a wrong size, since the next line reads the first byte. That byte
        // names the sender's side: 0x41 is the letter A and 0x42 the letter B.
        ASSERT_EQ(theirs.size(), vp::kSpake2MessageSize);
        EXPECT_EQ(theirs[0], ours_a ? 0x42 : 0x41);
        auto s = vp::Spake2::start(c.ours, vp::bytes_of(c.our_code), vp::bytes_of(vp::kHostIdentity),
                                   vp::bytes_of(vp::kRemoteIdentity));
        ASSERT_TRUE(s);
        // Sent before the key is read, because Python needs our message to work out its own.
        py.send(s->message());
        auto key = s->finish(theirs);
        ASSERT_TRUE(key) << key.error().message();
        auto python_key = py.line();
        // One comparison serves both kinds of row: keys must match when the codes do, and must
        // differ when they do not.
        EXPECT_EQ(vp::hex_lower(key->view()) == python_key, c.our_code == c.their_code) << python_key;
    }
}

// A message is 33 bytes, a side byte followed by a 32-byte curve point. We are side A, so only
// messages starting with 0x42 can come from the other side, and the cases below carry that byte
// where the point is what should be refused.
TEST(PairingCrypto, Spake2RefusesForeignMessages) {
    auto s = vp::Spake2::start(vp::Spake2::Side::A, vp::bytes_of("123456"), vp::bytes_of(vp::kHostIdentity),
                               vp::bytes_of(vp::kRemoteIdentity));
    ASSERT_TRUE(s);
    auto own = vec(s->message());
    auto reflected = own;
    reflected[0] = 0x42;  // our own point dressed as the other side's
    // Left unchanged, so it still carries our own side byte.
    auto same_side = own;
    std::vector<uint8_t> identity(33, 0);  // the neutral element: y = 1
    identity[0] = 0x42;
    identity[1] = 1;
    // A point of order 8, and our point moved off the prime-order subgroup by it.
    auto small = HexPeer::from_hex("4226e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
    std::vector<uint8_t> mixed(33);
    mixed[0] = 0x42;
    // The offset of 1 skips the side byte. The sum is a valid curve point, so a check that only
    // asks whether the point lies on the curve would let it through.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data() + 1, own.data() + 1, small.data() + 1), 0);
    std::vector<uint8_t> not_on_curve(33, 0xff);
    not_on_curve[0] = 0x42;
    // The last byte is the highest of a little-endian number and also holds the sign bit. With
    // 0x7f the sign is clear and the coordinate is 2^255 - 1, above the field prime 2^255 - 19.
    not_on_curve[32] = 0x7f;
    // The last case is one byte too short, although it starts with the right side byte.
    const std::vector<uint8_t> cases[] = {reflected, same_side, identity, small, mixed, not_on_curve, std::vector<uint8_t>(32, 0x42)};
    for (const auto& m : cases) EXPECT_FALSE(s->finish(m)) << vp::hex_lower(m);
}

TEST(PairingCrypto, NoiseIkInteroperatesWithDissononceBothWays) {
    for (bool we_initiate : {true, false}) {
        SCOPED_TRACE(we_initiate ? "we initiate" : "we respond");
        vp::KeyPair ours = vp::generate_keypair();
        vp::KeyPair theirs = vp::generate_keypair();
        std::vector<std::string> args = {we_initiate ? "responder" : "initiator", vp::hex_lower(theirs.secret.view()),
                                         std::string(vp::kTransportPrologue)};
        // In the IK pattern the initiator must know the responder's static key beforehand. When
        // Python initiates it is given ours; when it responds it learns ours from the first
        // message.
        if (!we_initiate) args.push_back(vp::hex_lower(ours.public_key));
        HexPeer py("noise_peer.py", args);
        // Python's first line is the public key it derived from the secret. It has to be read
        // before the handshake bytes, which arrive on the same stream.
        ASSERT_EQ(py.line(), vp::hex_lower(theirs.public_key));

        auto prologue = vp::bytes_of(vp::kTransportPrologue);
        vp::NoiseHandshake hs = we_initiate ? vp::NoiseHandshake::initiator(prologue, ours, theirs.public_key)
                                            : vp::NoiseHandshake::responder(prologue, ours);
        if (we_initiate) {
            auto m1 = hs.write_message({});
            ASSERT_TRUE(m1);
            // An ephemeral key of 32 bytes, the encrypted static key of 32 with a 16-byte tag, and
            // the 16-byte tag of the empty payload make 96.
            EXPECT_EQ(m1->size(), 96u);
            py.send(*m1);
            auto m2 = py.bytes();
            // The answer holds an ephemeral key of 32 bytes and the 16-byte tag of an empty
            // payload, so 48.
            EXPECT_EQ(m2.size(), 48u);
            auto payload = hs.read_message(m2);
            ASSERT_TRUE(payload) << payload.error().message();
            EXPECT_TRUE(payload->empty());
        } else {
            auto m1 = py.bytes();
            EXPECT_EQ(m1.size(), 96u);
            auto payload = hs.read_message(m1);
            ASSERT_TRUE(payload) << payload.error().message();
            // Checked after read_message, because the initiator's static key arrives encrypted
            // inside the first message.
            ASSERT_TRUE(hs.remote_static());
            EXPECT_EQ(*hs.remote_static(), theirs.public_key);
            auto m2 = hs.write_message({});
            ASSERT_TRUE(m2);
            EXPECT_EQ(m2->size(), 48u);
            py.send(*m2);
        }
        // Splitting comes after both messages, when the two sides share the final chaining key. It
        // gives one key for each direction, so both can start at nonce 0 without reusing a key and
        // nonce pair.
        auto keys = hs.split();
        ASSERT_TRUE(keys);
        // Python speaks first in either role, so its message is opened before ours is sealed.
        auto from_python = vp::aead_open(keys->receive, 0, {}, py.bytes());
        ASSERT_TRUE(from_python);
        EXPECT_EQ(std::string(from_python->begin(), from_python->end()), "from python");
        auto to_python = vp::aead_seal(keys->send, 0, {}, vp::bytes_of("from c++"));
        ASSERT_TRUE(to_python);
        py.send(*to_python);
        EXPECT_EQ(py.line(), vp::hex_lower(vp::bytes_of("from c++")));
    }
}

TEST(PairingCrypto, NoiseResponderRefusesAnotherPrologue) {
    vp::KeyPair a = vp::generate_keypair();
    vp::KeyPair b = vp::generate_keypair();
    // The key for b is the right one, so the prologue is the only difference. Writing still
    // succeeds because the initiator cannot know of the mismatch. The prologue goes into the
    // handshake hash that the tags authenticate, so it shows when the responder tries to decrypt.
    auto init = vp::NoiseHandshake::initiator(vp::bytes_of("virodada-paired-v002"), a, b.public_key);
    auto resp = vp::NoiseHandshake::responder(vp::bytes_of(vp::kTransportPrologue), b);
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    EXPECT_FALSE(resp.read_message(*m1));
}

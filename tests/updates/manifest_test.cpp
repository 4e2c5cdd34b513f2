/*
 * Exercises the update manifest library from signed envelope to downloaded artifact. The fixture's
 * tests build a release record with shared helpers, sign it, and run it through the fixture's
 * verify with the key list and a chosen installed build, then compare the verdict or the error
 * message. Because that list is read at call time, a test can replace it first. The remaining
 * tests call key parsing, URL checks, version parsing and artifact verification directly, without
 * an envelope.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libs/virodada-update-manifest/manifest.hpp"
#include "updates/signer.hpp"

namespace vd_test::updates {
namespace {

using nlohmann::ordered_json;
using um::Channel;

// Used both in the records and as the installation's expected host, so the host rule passes unless
// a row changes a URL.
const std::string kFeedHost = "updates.test";

// The architecture is read out of the default record, so the platform rule passes on whatever
// machine runs the tests. The system version 2.36 sits just below the 2.37 that one row demands.
um::Installation installation(uint64_t build = 57) {
    return {"linux", std::string(release_json(kFeedHost)["arch"]), "2.36", kFeedHost, build, Channel::Stable};
}

// Gives the whole error chain, as in "read update artifact: disk gone", while message() gives the
// outermost part alone. Use this where the cause matters.
std::string text(const virodada::Error& e) { return e.to_string(true); }

// GoogleTest constructs a new fixture for every test, so a test that replaces the keys doesn't
// affect the others.
class Manifest : public ::testing::Test {
public:
    // Must stay declared before keys, whose initializer calls it. Members are initialized in
    // declaration order.
    Signer signer;
    std::vector<um::TrustedKey> keys{signer.trusted("release-1")};

    // The build argument is the installed one, not the one in the document. The default record
    // carries build 57, so 56 makes it an upgrade and 58 makes it a downgrade.
    virodada::Result<um::ManifestVerdict> verify(const std::string& doc, uint64_t build = 57) {
        return um::verify_manifest(doc, keys, installation(build));
    }
};

TEST_F(Manifest, AcceptsTheSameBuildAsCurrentAndAHigherOneAsNewer) {
    auto current = verify(signed_feed(signer, "release-1", release_json(kFeedHost)));
    ASSERT_TRUE(current) << text(current.error());
    EXPECT_EQ(current->kind, um::ManifestVerdict::Current);
    EXPECT_EQ(current->release.version, "1.4.0");

    auto newer = verify(signed_feed(signer, "release-1", release_json(kFeedHost)), 56);
    ASSERT_TRUE(newer) << text(newer.error());
    EXPECT_EQ(newer->kind, um::ManifestVerdict::Newer);

    // A higher version text does not make up for a lower build.
    auto r = release_json(kFeedHost);
    r["version"] = "9.0.0";
    // The URL has to follow the changed version, because a path that lacks the version and build
    // is refused with a different message and the build comparison would not be what fails.
    r["artifact_url"] = "https://" + kFeedHost + "/r/virodada-9.0.0-b57-linux.tar.gz";
    auto older = verify(signed_feed(signer, "release-1", r), 58);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message(), "update build is older than installed");
}

TEST_F(Manifest, AcceptsADocumentSignedByAnIndependentSigner) {
    std::string payload = release_json(kFeedHost).dump();
    // The helper receives the payload as finished text, and installed build 50 is below the
    // record's 57, hence the Newer verdict.
    auto v = verify(signed_feed_by_nacl(signer, "release-1", payload), 50);
    ASSERT_TRUE(v) << text(v.error());
    EXPECT_EQ(v->kind, um::ManifestVerdict::Newer);
}

// Each row changes a valid document before it is verified.
TEST_F(Manifest, RefusesEachBrokenRuleWithItsOwnMessage) {
    using Edit = std::function<std::string(Manifest&)>;
    // Changes the record before signing it, so the signature is valid for the altered content and
    // the refusal has to come from the rule that the row breaks.
    auto record = [](std::function<void(ordered_json&)> change) {
        return Edit([change](Manifest& m) {
            auto r = release_json(kFeedHost);
            change(r);
            return signed_feed(m.signer, "release-1", r);
        });
    };
    // Signs the given text exactly as it stands. The repeated member row needs this because an
    // ordered_json object holds one value per key: it cuts the closing brace off a good payload
    // and appends a second "os" by hand.
    auto raw_payload = [](std::string payload) {
        return Edit([payload](Manifest& m) {
            return envelope("release-1", payload, m.signer.sign(um::signed_bytes("release-1", payload)));
        });
    };
    // Ignores the fixture and returns fixed text. This suits rows that fail before a signature is
    // verified, so their signature can be empty.
    auto doc_as = [](std::string doc) { return Edit([doc](Manifest&) { return doc; }); };
    std::string good_payload = release_json(kFeedHost).dump();
    struct Case {
        const char* name;
        Edit edit;
        std::string message;  // the outermost message
    };
    // Some rows also pin the order of the checks. The empty key id row has a bad payload too, yet
    // expects the key id message, and the rows with bad Base64 have an empty signature, yet expect
    // the payload message.
    const Case cases[] = {
        {"not JSON", doc_as("{"), "invalid update manifest"},
        {"trailing data", Edit([](Manifest& m) { return signed_feed(m.signer, "release-1", release_json(kFeedHost)) + "x"; }),
         "invalid update manifest"},
        {"unknown envelope member",
         doc_as(R"({"key_id":"release-1","payload":"","signature":"","extra":""})"), "invalid update manifest"},
        {"repeated envelope member",
         doc_as(R"({"key_id":"release-1","key_id":"release-1","payload":"","signature":""})"), "invalid update manifest"},
        {"empty key id", doc_as(R"({"key_id":"","payload":"@","signature":""})"), "invalid update key id"},
        {"key id with _", doc_as(R"({"key_id":"release_1","payload":"@","signature":""})"), "invalid update key id"},
        {"key id of 65", doc_as(R"({"key_id":")" + std::string(65, 'k') + R"(","payload":"@","signature":""})"),
         "invalid update key id"},
        {"payload not Base64", doc_as(R"({"key_id":"release-1","payload":"@@@@","signature":""})"),
         "invalid update payload encoding"},
        {"payload without padding", doc_as(R"({"key_id":"release-1","payload":"QQ","signature":""})"),
         "invalid update payload encoding"},
        {"payload with stray bits", doc_as(R"({"key_id":"release-1","payload":"QR==","signature":""})"),
         "invalid update payload encoding"},
        {"payload too large",
         doc_as(R"({"key_id":"release-1","payload":")" + base64(std::string(32769, 'x')) + R"(","signature":""})"),
         "update payload is too large"},
        {"short signature", doc_as(R"({"key_id":"release-1","payload":"","signature":"AAAA"})"),
         "invalid update signature"},
        {"unknown key", Edit([](Manifest& m) { return signed_feed(m.signer, "release-2", release_json(kFeedHost)); }),
         "update signing key is not trusted for this channel"},
        {"wrong key", Edit([](Manifest&) { return signed_feed(Signer(), "release-1", release_json(kFeedHost)); }),
         "update signature is not trusted"},
        {"payload changed after signing", Edit([good_payload](Manifest& m) {
             std::string changed = good_payload;
             // Overwrites one digit in place, turning the first "1.4.0" into "2.4.0". The length
             // and the JSON syntax stay intact, so the signature is what no longer fits. The
             // payload must contain that text, since the result of find is not checked.
             changed[changed.find("1.4.0")] = '2';
             return envelope("release-1", changed, m.signer.sign(um::signed_bytes("release-1", good_payload)));
         }),
         "update signature is not trusted"},
        {"signed under another key id", Edit([good_payload](Manifest& m) {
             // Key and payload are both right, but the signed bytes name release-2 while the
             // envelope says release-1. The refusal shows that the key id is covered by the
             // signature.
             return envelope("release-1", good_payload, m.signer.sign(um::signed_bytes("release-2", good_payload)));
         }),
         "update signature is not trusted"},
        {"signed under another domain tag", Edit([good_payload](Manifest& m) {
             std::string bytes = um::signed_bytes("release-1", good_payload);
             // Flips one bit at the very start of the signed bytes. The envelope itself still
             // carries the correct key id and payload.
             bytes[0] ^= 1;
             return envelope("release-1", good_payload, m.signer.sign(bytes));
         }),
         "update signature is not trusted"},
        {"unknown record member", record([](ordered_json& r) { r["extra"] = 1; }), "invalid signed update payload"},
        {"no notes_url", record([](ordered_json& r) { r.erase("notes_url"); }), "invalid signed update payload"},
        {"repeated record member",
         raw_payload(good_payload.substr(0, good_payload.size() - 1) + R"(,"os":"linux"})"),
         "invalid signed update payload"},
        {"build as a string", record([](ordered_json& r) { r["build"] = "57"; }), "invalid signed update payload"},
        {"negative size", record([](ordered_json& r) { r["artifact_size"] = -1; }), "invalid signed update payload"},
        {"unknown channel", record([](ordered_json& r) { r["channel"] = "beta"; }), "invalid signed update payload"},
        {"schema 2", record([](ordered_json& r) { r["schema"] = 2; }), "invalid update identity"},
        {"another product", record([](ordered_json& r) { r["product"] = "other"; }), "invalid update identity"},
        {"build 0", record([](ordered_json& r) { r["build"] = 0; }), "invalid update identity"},
        {"version 1.4", record([](ordered_json& r) { r["version"] = "1.4"; }), "invalid numeric version"},
        {"version 1.4.0.1", record([](ordered_json& r) { r["version"] = "1.4.0.1"; }), "invalid numeric version"},
        {"version 1..0", record([](ordered_json& r) { r["version"] = "1..0"; }), "invalid numeric version"},
        {"empty os", record([](ordered_json& r) { r["os"] = ""; }), "missing update platform or artifact"},
        {"size 0", record([](ordered_json& r) { r["artifact_size"] = 0; }), "missing update platform or artifact"},
        {"minimum_os 15", record([](ordered_json& r) { r["minimum_os"] = "15"; }), "invalid operating system version"},
        {"minimum_os 15.1.2.3", record([](ordered_json& r) { r["minimum_os"] = "15.1.2.3"; }),
         "invalid operating system version"},
        {"upper-case digest", record([](ordered_json& r) {
             std::string d = r["artifact_sha256"];
             // Changes letters only, so the row relies on the default digest containing at least
             // one of a to f.
             for (auto& c : d) c = char(std::toupper(c));
             r["artifact_sha256"] = d;
         }),
         "invalid artifact digest"},
        {"short digest", record([](ordered_json& r) { r["artifact_sha256"] = std::string(62, 'a'); }),
         "invalid artifact digest"},
        {"odd digest", record([](ordered_json& r) { r["artifact_sha256"] = std::string(63, 'a'); }),
         "invalid artifact digest"},
        {"artifact path without version",
         record([](ordered_json& r) { r["artifact_url"] = "https://" + kFeedHost + "/x/app.tar.gz"; }),
         "update artifact URL must include its version and build"},
        {"artifact path with a longer build",
         record([](ordered_json& r) { r["artifact_url"] = "https://" + kFeedHost + "/x/app-1.4.0-b571.tar.gz"; }),
         "update artifact URL must include its version and build"},
        {"notes on another host",
         record([](ordered_json& r) { r["notes_url"] = "https://elsewhere.test/releases/1.4.0"; }),
         "release URL is not an immutable HTTPS path on the expected host"},
        {"artifact on another host",
         record([](ordered_json& r) {
             // Keeps 1.4.0 and b57 in the path so that the version and build rule still passes.
             // The notes move to the same foreign host, so the two URLs agree with each other and
             // differ just from the host the installation expects.
             r["artifact_url"] = "https://elsewhere.test/x/app-1.4.0-b57-linux.tar.gz";
             r["notes_url"] = "https://elsewhere.test/notes";
         }),
         "release URL is not an immutable HTTPS path on the expected host"},
        {"another channel", record([](ordered_json& r) { r["channel"] = "test"; }),
         "update is for another channel or platform"},
        {"another os", record([](ordered_json& r) { r["os"] = "macos"; }), "update is for another channel or platform"},
        {"another arch", record([](ordered_json& r) { r["arch"] = "riscv64"; }),
         "update is for another channel or platform"},
        {"newer system needed", record([](ordered_json& r) { r["minimum_os"] = "2.37"; }),
         "update requires a newer operating system"},
    };
    for (const auto& c : cases) {
        // Installed build 50 is below the record's 57, so a row is not refused as a downgrade by
        // accident.
        auto v = verify(c.edit(*this), 50);
        // Stops the test at the first document that is wrongly accepted, as there is no error to
        // read then. A wrong message below is reported and the loop goes on.
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().message(), c.message) << c.name << ": " << text(v.error());
    }
}

TEST_F(Manifest, RefusesAnOversizedDocumentBeforeReadingIt) {
    // Padded with white space after the object, which alone is allowed.
    std::string doc = signed_feed(signer, "release-1", release_json(kFeedHost));
    // Fills the document up to exactly the limit, which is still accepted. The subtraction is
    // unsigned, so the signed document must not be longer than the limit.
    std::string exact = doc + std::string(um::kMaxDocumentBytes - doc.size(), ' ');
    EXPECT_TRUE(verify(exact));
    // One more space is harmless to the parser, so the size is the one thing left to refuse.
    auto v = verify(exact + " ");
    ASSERT_FALSE(v);
    // Compares the full chain, which shows that no parser error lies beneath this message.
    EXPECT_EQ(text(v.error()), "signed update manifest is too large");
}

TEST_F(Manifest, KeysOfTheTestChannelDoNotSignStableReleases) {
    // Same key and same id as in the fixture, filed under the other channel. The installation is
    // on Stable, so the channel alone causes the refusal.
    keys = {signer.trusted("release-1", Channel::Test)};
    auto v = verify(signed_feed(signer, "release-1", release_json(kFeedHost)));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "update signing key is not trusted for this channel");
}

// Forgeries that an Ed25519 verifier without the strict checks accepts.
TEST_F(Manifest, RefusesSmallOrderKeysAndNonCanonicalS) {
    std::string payload = release_json(kFeedHost).dump();

    // With the identity point as the key, R = identity and S = 0 satisfy the
    // verification equation for every message.
    um::TrustedKey weak{"weak", {}, Channel::Stable};
    // Ed25519 encodes a point by its y coordinate, lowest byte first, so 01 followed by zeros is y
    // = 1, the identity. The key is filled in directly because from_hex refuses this value.
    weak.key[0] = 1;
    // A signature is 32 bytes of R followed by 32 bytes of S. Setting byte 0 to 1 makes R the
    // identity, and S stays zero.
    std::string forged(64, '\0');
    forged[0] = 1;
    keys = {weak};
    auto v = verify(envelope("weak", payload, forged), 50);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "update signature is not trusted");

    // S + L verifies the same equation as S.
    static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0x10};
    // Puts the real key back, since the list still holds the identity key from the first half.
    keys = {signer.trusted("release-1")};
    std::string sig = signer.sign(um::signed_bytes("release-1", payload));
    // Confirms that the unmodified signature is accepted, so the refusal further down can only be
    // due to the changed S.
    ASSERT_TRUE(verify(envelope("release-1", payload, sig), 50));
    // Adds kOrder to S byte by byte, lowest byte first. For example, 0xff + 0xed gives 0x1ec: 0xec
    // is stored and 1 is carried on.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Without the cast, a signed char of 0x80 or above would be negative and spoil the sum.
        unsigned sum = uint8_t(sig[32 + i]) + kOrder[i] + carry;
        sig[32 + i] = char(sum & 0xff);
        carry = sum >> 8;
    }
    // A canonical S is below L, and L is below 2^253, so the sum is below 2^254 and fits in 32
    // bytes. A carry here would mean that S had wrapped to some other value.
    ASSERT_EQ(carry, 0u);
    v = verify(envelope("release-1", payload, sig), 50);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "update signature is not trusted");
}

TEST(ManifestParts, TrustedKeyFromHex) {
    Signer s;
    std::string hex = s.public_hex();
    std::string upper = hex;
    for (auto& c : upper) c = char(std::toupper(c));
    // Makes 64 hex digits, or 32 bytes: the right length and valid hex, so that the point itself
    // is what gets refused.
    std::string identity = "01" + std::string(62, '0');
    struct Case {
        std::string id, hex, message;  // empty message: accepted
    };
    // Bad hex and wrong length are told apart: dropping one digit leaves an odd count and gives
    // the hex message, while appending "00" is valid hex for 33 bytes and gives the length
    // message.
    const Case cases[] = {
        {"release-1", hex, ""},
        {"release-1", upper, ""},
        {"", hex, "invalid update key id"},
        {"a b", hex, "invalid update key id"},
        {"release-1", hex.substr(1), "invalid update public key hex"},
        {"release-1", "zz" + hex.substr(2), "invalid update public key hex"},
        {"release-1", hex + "00", "invalid update public key length"},
        {"release-1", identity, "invalid update public key"},
        // y = 2 is on no point of the curve.
        {"release-1", "02" + std::string(62, '0'), "invalid update public key"},
    };
    for (const auto& c : cases) {
        auto k = um::TrustedKey::from_hex(c.id, c.hex, Channel::Stable);
        if (c.message.empty()) {
            ASSERT_TRUE(k) << c.hex << ": " << text(k.error());
            // Holds for both accepted rows, so upper-case and lower-case hex decode to the same
            // key bytes.
            EXPECT_EQ(k->key, s.pk);
        } else {
            ASSERT_FALSE(k) << c.id << " " << c.hex;
            EXPECT_EQ(k.error().message(), c.message) << c.hex;
        }
    }
}

TEST(ManifestParts, HttpsUrls) {
    struct Case {
        const char* url;
        const char* host;       // expected host, or null for none
        const char* canonical;  // null: refused
    };
    // Accepted URLs come back normalized: the host in lower case, the default port 443 dropped and
    // dot segments resolved, so /r/../a becomes /a. A bare "?" is refused just like a full query.
    const Case cases[] = {
        {"https://updates.test/r/a.tar.gz", "updates.test", "https://updates.test/r/a.tar.gz"},
        {"https://UPDATES.Test/r/a.tar.gz", "updates.test", "https://updates.test/r/a.tar.gz"},
        {"https://updates.test:443/r/a", "updates.test", "https://updates.test/r/a"},
        {"https://updates.test/r/../a", nullptr, "https://updates.test/a"},
        {"https://updates.test:8443/r/a", nullptr, nullptr},
        {"http://updates.test/r/a", nullptr, nullptr},
        {"https://updates.test/", nullptr, nullptr},
        {"https://updates.test", nullptr, nullptr},
        {"https://updates.test/r/a?x=1", nullptr, nullptr},
        {"https://updates.test/r/a?", nullptr, nullptr},
        {"https://updates.test/r/a#top", nullptr, nullptr},
        {"https://user@updates.test/r/a", nullptr, nullptr},
        {"https://user:pw@updates.test/r/a", nullptr, nullptr},
        {"https://updates.test/r/a", "other.test", nullptr},
        {"https://updates.test.evil/r/a", "updates.test", nullptr},
    };
    for (const auto& c : cases) {
        // A null host has to become nullopt, because building a string_view from a null pointer is
        // undefined.
        auto u = um::https_url(c.url, c.host ? std::optional<std::string_view>(c.host) : std::nullopt);
        if (c.canonical) {
            ASSERT_TRUE(u) << c.url << ": " << text(u.error());
            EXPECT_EQ(u->text, c.canonical);
        } else {
            ASSERT_FALSE(u) << c.url;
            EXPECT_EQ(u.error().message(), "release URL is not an immutable HTTPS path on the expected host") << c.url;
        }
    }
    // Text that cannot be parsed as a URL has its own message, apart from URLs that parse but
    // break a rule.
    auto bad = um::https_url("not a url", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid release URL");
}

TEST(ManifestParts, VersionNumbers) {
    // The second argument is the number of parts required. Leading zeros carry no meaning, so 004
    // reads as 4.
    EXPECT_EQ(*um::dotted_version("01.004.000", 3), (std::vector<uint64_t>{1, 4, 0}));
    // The largest 64-bit value is accepted, and one more is refused below instead of wrapping
    // round to 0.
    EXPECT_EQ(*um::dotted_version("18446744073709551615.0.0", 3)->begin(), UINT64_MAX);
    auto big = um::dotted_version("18446744073709551616.0.0", 3);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "invalid numeric version");
    // The chain keeps the underlying cause beneath the general message.
    EXPECT_EQ(big.error().chain().size(), 2u);
    EXPECT_FALSE(um::dotted_version("1.-4.0", 3));
    EXPECT_FALSE(um::dotted_version("1.4.0 ", 3));

    // A missing third part is filled with 0, so versions of two and three parts can be compared.
    EXPECT_EQ(*um::os_version("15.2"), (std::array<uint64_t, 3>{15, 2, 0}));
    EXPECT_EQ(*um::os_version("26.0.1"), (std::array<uint64_t, 3>{26, 0, 1}));
    // Arrays compare element by element from the front: 26 against 15 decides it, and the 7 is
    // never reached.
    EXPECT_GE(*um::os_version("26.0.1"), *um::os_version("15.7"));
    // Both sides become {15, 0, 0}, so a system that reports the extra zero still meets the
    // minimum.
    EXPECT_GE(*um::os_version("15.0.0"), *um::os_version("15.0"));
    EXPECT_EQ(um::os_version("15").error().message(), "invalid operating system version");
}

TEST(ManifestParts, VerifyArtifactStreamsAgainstSizeAndDigest) {
    std::string data(200000, '\0');
    // The i * 7 part alone would repeat every 256 bytes. Adding i / 251 shifts the pattern along
    // the data: byte 0 is 0, while byte 256 is 1793, which is 1 modulo 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    um::Release r;
    r.artifact_size = data.size();
    r.artifact_sha256 = sha256_hex(data);
    // Each call makes a fresh reader that starts at the first byte. The position is held through a
    // shared pointer because a lambda that isn't mutable cannot change a counter captured by
    // value, and copies of the reader then advance together.
    auto reader = [](std::string bytes) {
        auto pos = std::make_shared<size_t>(0);
        return um::ByteReader([bytes, pos](std::span<std::byte> out) -> virodada::Result<size_t> {
            // Hands out as much as fits, then 0 once the data is used up, which marks the end.
            // With room for 150000 bytes, the calls return 150000, 50000 and 0.
            size_t n = std::min(out.size(), bytes.size() - *pos);
            std::memcpy(out.data(), bytes.data() + *pos, n);
            *pos += n;
            return n;
        });
    };
    EXPECT_TRUE(um::verify_artifact(reader(data), r));
    struct Case {
        std::string bytes;
        std::string message;
    };
    std::string flipped = data;
    // Keeps the size at 200000, so the digest is what catches this change.
    flipped[100] ^= 1;
    // Extra data has its own message, while a missing last byte and a changed byte share one.
    const Case cases[] = {
        {data + "x", "update artifact exceeds signed size"},
        {data.substr(0, data.size() - 1), "update artifact does not match the signed manifest"},
        {flipped, "update artifact does not match the signed manifest"},
    };
    for (const auto& c : cases) {
        auto v = um::verify_artifact(reader(c.bytes), r);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), c.message);
    }
    // A failing reader must not pass for the end of the data. Its error is kept as the cause, with
    // the failed step named in front.
    auto broken = um::verify_artifact([](std::span<std::byte>) -> virodada::Result<size_t> {
        return virodada::fail("disk gone");
    }, r);
    ASSERT_FALSE(broken);
    EXPECT_EQ(text(broken.error()), "read update artifact: disk gone");
}

}  // namespace
}  // namespace vd_test::updates

// The paired-computers store on disk: creation, strict reading, merging of
// records, and several processes changing one file at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/virodada-pairing/store.hpp"
#include "testing/temp_dir.hpp"

namespace vp = virodada_pairing;
namespace fs = std::filesystem;

namespace {

// Fills all 32 key bytes with `id`, so two peers built with the same id carry the same key and
// merge into one record, while different ids stay apart. peer(2, ...) has a key of 32 bytes of
// value 2 and the name "peer2". The discovery id is the same for all of them, so only the key
// tells them apart.
vp::Peer peer(uint8_t id, bool may, bool can, std::string address = "10.0.0.1:45839") {
    vp::Peer p;
    p.key.fill(id);
    p.name = "peer" + std::to_string(id);
    p.address = std::move(address);
    p.discovery_id = std::string(32, 'a');
    p.may_record = may;
    p.can_record = can;
    return p;
}

// Builds a JSON array of `n` ones, so key_json(3) gives "[1,1,1]". Asking for 31 or 33 yields an
// array that is well formed and wrong only in its length.
std::string key_json(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",1" : "1");
    return s + "]";
}

// Runs `body` in `n` child processes at once and waits for all of them.
template <class F>
void in_processes(int n, F body) {
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        // An ASSERT here returns from this helper only; the calling test is marked as failed but
        // carries on.
        ASSERT_GE(pid, 0);
        // The child must leave through _exit: returning would run the rest of the test a second
        // time and destroy locals, such as the temporary folder, that the parent and the other
        // children still use. A failed expectation in a child would stay in its own memory, so the
        // exit status carries the result.
        if (pid == 0) _exit(body(i) ? 0 : 1);
        kids.push_back(pid);
    }
    // Waiting starts only once all children are running. A wait inside the first loop would run
    // them one after another, and nothing would compete for the file.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace

TEST(PairingStore, CreatesAPrivateFileAndReadsTheSameIdentityBack) {
    vd_test::TempDir dir;
    // Nothing has made "sub", so opening the store has to create the folder as well as the file.
    fs::path file = dir / "sub" / "paired-computers.json";
    auto s = vp::Store::open(file);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(vd_test::file_mode(file), 0600u);
    const auto& d = s->data();
    EXPECT_EQ(d.discovery_id.size(), 32u);
    EXPECT_EQ(d.discovery_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(d.peers.empty());
    EXPECT_FALSE(d.sharing);
    // The second open must read the stored keys, not make new ones; equal public and secret keys
    // show that.
    auto again = vp::Store::open(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data().public_key, d.public_key);
    EXPECT_TRUE(again->data().secret == d.secret);
    std::string text = vd_test::read_file(file);
    // Pins the written form: no spaces, "secret" first, "peers" and "sharing" last.
    EXPECT_TRUE(text.starts_with("{\"secret\":[")) << text;
    EXPECT_TRUE(text.ends_with("\"peers\":[],\"sharing\":false}")) << text;
}

TEST(PairingStore, MalformedFilesAreRefusedAndLeftAlone) {
    // Both heads leave their object open, so that each case adds its own ending and closes it.
    // `peer_head` lacks "may_record", which a record needs; "can_record" may be absent, as the
    // second case shows.
    std::string head = R"({"secret":)" + key_json(32) + R"(,"public":)" + key_json(32) + R"(,"discovery_id":"x")";
    std::string peer_head = R"({"key":)" + key_json(32) + R"(,"name":"n","address":"a","discovery_id":"d")";
    // The readable cases show that "sharing" may be missing and that an unknown field is passed
    // over. Refused are text after the object, missing "peers", keys of 31 or 33 numbers, a peer
    // without "may_record", a number too big for a byte, an empty file, and an array at the top.
    const std::pair<std::string, bool> cases[] = {
        {head + R"(,"peers":[]})", true},
        {head + R"(,"peers":[)" + peer_head + R"(,"may_record":true}],"sharing":true,"other":1})", true},
        {head + R"(,"peers":[]} x)", false},
        {head + "}", false},
        {R"({"secret":)" + key_json(31) + R"(,"public":)" + key_json(32) + R"(,"discovery_id":"x","peers":[]})", false},
        {R"({"secret":)" + key_json(32) + R"(,"public":)" + key_json(33) + R"(,"discovery_id":"x","peers":[]})", false},
        {head + R"(,"peers":[)" + peer_head + "}]}", false},
        {head + R"(,"peers":[{"key":[256],"name":"n"}]})", false},
        {"", false},
        {"[]", false},
    };
    for (const auto& [text, readable] : cases) {
        SCOPED_TRACE(text);
        vd_test::TempDir dir;
        fs::path file = dir / "paired-computers.json";
        vd_test::write_file(file, text);
        auto s = vp::Store::open(file);
        EXPECT_EQ(s.has_value(), readable);
        if (!s) {
            EXPECT_EQ(s.error().message(), "read paired computers");
            // A refused file keeps its bytes: opening must not put a new identity in its place.
            EXPECT_EQ(vd_test::read_file(file), text);
        }
    }
}

// The merged record holds each permission that either side had. In these cases the stored address
// survives only where the stored record can record and the added one cannot; otherwise the added
// address replaces it.
TEST(PairingStore, AddingMergesRecordsOfTheSameKey) {
    struct Case {
        vp::Peer stored, added;
        bool may, can;
        std::string address;
    };
    const Case cases[] = {
        // A listener's record for a computer whose code we typed.
        {peer(1, false, true, "A"), peer(1, true, false, "B"), true, true, "A"},
        // Our record for a computer that paired to our code.
        {peer(1, true, false, "A"), peer(1, false, true, "B"), true, true, "B"},
        // The listener's record again: nothing gained, the new address kept.
        {peer(1, true, false, "A"), peer(1, true, false, "B"), true, false, "B"},
    };
    for (const auto& c : cases) {
        vd_test::TempDir dir;
        auto s = vp::Store::open(dir / "p.json");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->add(c.stored));
        // A second peer goes in between, so the order shows: the keys 1, 2 become 2, 1 after the
        // merge, with the merged record at the back and still two in all.
        ASSERT_TRUE(s->add(peer(2, true, true)));
        ASSERT_TRUE(s->add(c.added));
        ASSERT_EQ(s->data().peers.size(), 2u);
        const vp::Peer& last = s->data().peers.back();
        EXPECT_EQ(last.key, c.added.key);
        EXPECT_EQ(last.may_record, c.may);
        EXPECT_EQ(last.can_record, c.can);
        EXPECT_EQ(last.address, c.address);
    }
}

TEST(PairingStore, RefusesItsOwnKeyAndNeverOverwritesABrokenFile) {
    vd_test::TempDir dir;
    fs::path file = dir / "p.json";
    auto s = vp::Store::open(file);
    ASSERT_TRUE(s);
    vp::Peer self = peer(1, true, false);
    // The key alone makes this the computer itself; name and address are ordinary.
    self.key = s->data().public_key;
    auto r = s->add(self);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot pair this computer with itself");

    // The file breaks while `s` still holds good data. The add has to read the file again and fail
    // there, leaving both the file and the list in memory as they were.
    vd_test::write_file(file, "{broken");
    auto add = s->add(peer(3, true, false));
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().message(), "read paired computers");
    EXPECT_EQ(vd_test::read_file(file), "{broken");
    EXPECT_TRUE(s->data().peers.empty());
}

TEST(PairingStore, AllowedWantsAPeerThatMayRecord) {
    vd_test::TempDir dir;
    auto s = vp::Store::open(dir / "p.json");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->add(peer(1, true, false)));
    ASSERT_TRUE(s->add(peer(2, false, true)));
    vp::Key k1;
    k1.fill(1);
    vp::Key k2;
    k2.fill(2);
    EXPECT_TRUE(s->allowed(k1));
    EXPECT_FALSE(s->allowed(k2));
    // The first 31 bytes of an allowed key are not enough: the length has to match too.
    EXPECT_FALSE(s->allowed(std::span<const uint8_t>(k1).first(31)));
    EXPECT_EQ(peer(0, true, true).identity().substr(0, 6), "000000");
    // Bytes 0, 1, 2 must give "000102": two digits for each byte, in order, with leading zeros
    // kept.
    vp::Peer counting;
    for (int i = 0; i < 32; ++i) counting.key[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(counting.identity().starts_with("000102"));
}

TEST(PairingStore, SettingTheSameSharingValueWritesNothing) {
    vd_test::TempDir dir;
    fs::path file = dir / "p.json";
    auto s = vp::Store::open(file);
    ASSERT_TRUE(s);
    auto before = fs::last_write_time(file);
    auto inode = fs::status(file).type();
    (void)inode;
    // A new store starts with sharing off, so this call changes nothing and the file's time must
    // stay. The later call with true does reach the disk, as a fresh open shows.
    ASSERT_TRUE(s->set_sharing(false));
    EXPECT_EQ(fs::last_write_time(file), before);
    ASSERT_TRUE(s->set_sharing(true));
    auto again = vp::Store::open(file);
    EXPECT_TRUE(again->data().sharing);
}

TEST(PairingStore, ProcessesCreatingTheStoreAtOnceShareOneIdentity) {
    vd_test::TempDir dir;
    fs::path file = dir / "p.json";
    fs::path out = dir / "keys";
    fs::create_directory(out);
    // None of the six finds a file at the start, so they race to create it, and the losers must
    // take the winner's keys. Each leaves its public key in a file of its own, since the parent
    // cannot see a child's memory.
    in_processes(6, [&](int i) {
        auto s = vp::Store::open(file);
        if (!s) return false;
        vd_test::write_file(out / std::to_string(i), vp::hex_lower(s->data().public_key));
        return true;
    });
    auto s = vp::Store::open(file);
    ASSERT_TRUE(s);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vd_test::read_file(out / std::to_string(i)), vp::hex_lower(s->data().public_key));
}

TEST(PairingStore, ProcessesChangingTheStoreAtOnceKeepEveryChange) {
    vd_test::TempDir dir;
    fs::path file = dir / "p.json";
    auto s = vp::Store::open(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->add(peer(200, true, false)));
    constexpr int kProcesses = 4, kEach = 10;
    in_processes(kProcesses, [&](int i) {
        auto mine = vp::Store::open(file);
        if (!mine) return false;
        for (int j = 0; j < kEach; ++j) {
            // The ids do not overlap: process 0 adds 1 to 10 and process 3 adds 31 to 40, all
            // clear of 200. A change lost to another process therefore shows as a missing record,
            // not as a merge.
            if (!mine->add(peer(static_cast<uint8_t>(1 + i * kEach + j), true, false))) return false;
        }
        return true;
    });
    // The stale copy here still removes only what it names.
    ASSERT_TRUE(s->remove(peer(200, true, false).key));
    // `s` last saw peer 200 alone. Finding 40 records here means the removal first took in what
    // the children wrote: 41 on disk, less the one removed.
    EXPECT_EQ(s->data().peers.size(), size_t{kProcesses * kEach});
    auto fresh = vp::Store::open(file);
    EXPECT_EQ(fresh->data().peers.size(), size_t{kProcesses * kEach});
}

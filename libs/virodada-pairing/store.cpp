#include "libs/virodada-pairing/store.hpp"

#include <sys/file.h>

#include "base/fsio/fsio.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "libs/virodada-pairing/crypto/crypto.hpp"

namespace virodada_pairing {

namespace fs = std::filesystem;
namespace sys = virodada::sys;
namespace fsio = virodada::transcript::fsio;
using virodada::fail;

namespace {

constexpr size_t kMaxFile = 4 * 1024 * 1024;
constexpr std::string_view kReadContext = "read paired computers";
constexpr std::string_view kSaveContext = "save paired computers";

std::optional<Store::Stamp> stamp_of(const fs::path& path) {
    auto st = sys::stat(path);
    if (!st) return std::nullopt;
    return Store::Stamp{st->st_dev, st->st_ino, st->st_size, st->st_mtim};
}

Result<Data> parse(const std::string& text) {
    auto d = decode_data(text);
    if (!d.value) return fail(d.error);
    return std::move(*d.value);
}

Result<Data> read_document(const fs::path& path) {
    std::string text = TRY(sys::read_small_file(path, kMaxFile));
    auto d = parse(text);
    wipe(text.data(), text.size());
    return d;
}

Result<std::string> serialise(const Data& d) {
    auto text = encode_data(d);
    if (!text.value) return fail(text.error);
    return std::move(*text.value);
}

Result<void> make_folder(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) return fail("pairing store has no directory");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return virodada::fail_errno(ec.value());
    return {};
}

// The lock that makes reload, change and replace one step between processes.
class WriteLock {
public:
    static Result<WriteLock> take(const fs::path& store) {
        fs::path p = store;
        p += ".lock";
        WriteLock l;
        l.fd_ = TRY_CTX(sys::open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0600), "open {}", p.string());
        TRY_CTX(sys::flock(l.fd_.get(), LOCK_EX), "lock {}", p.string());
        return l;
    }

private:
    sys::Fd fd_;  // closing the descriptor releases the lock
};

}  // namespace

std::string random_id() {
    std::array<uint8_t, 16> b{};
    random_bytes(b);
    return hex_lower(b);
}

Result<Store> Store::open(const fs::path& path) {
    Store s;
    s.path_ = path;
    auto seen = stamp_of(path);
    auto doc = read_document(path);
    if (!doc && doc.error().is_not_found()) {
        Data fresh;
        KeyPair kp = generate_keypair();
        fresh.secret = kp.secret;
        fresh.public_key = kp.public_key;
        fresh.discovery_id = random_id();
        TRY_CTX(make_folder(path), "{}", kSaveContext);
        std::string text = TRY_CTX(serialise(fresh), "{}", kSaveContext);
        // Published only if nobody else did first: two processes that both
        // found no file must end up with the one identity that is on disk.
        auto published = fsio::write_new_atomic(path, text);
        wipe(text.data(), text.size());
        if (published) {
            s.data_ = std::move(fresh);
            s.stamp_ = stamp_of(path);
            return s;
        }
        if (!published.error().is_already_exists()) {
            return std::unexpected(std::move(published.error()).add_context(std::string(kSaveContext)));
        }
        seen = stamp_of(path);
        doc = read_document(path);
    }
    if (!doc) {
        if (doc.error().os_code() != 0) {
            return std::unexpected(std::move(doc.error()).add_context("open paired computers"));
        }
        return std::unexpected(std::move(doc.error()).add_context(std::string(kReadContext)));
    }
    s.data_ = std::move(*doc);
    s.stamp_ = seen;
    return s;
}

Result<bool> Store::reload() {
    auto now = stamp_of(path_);
    if (!now && !stamp_) return false;
    if (now && stamp_ && *now == *stamp_) return false;
    // The stamp is the one seen before reading: if the file is replaced
    // while it is read, the next reload sees a new stamp and reads again.
    Data d = TRY_CTX(read_document(path_), "{}", kReadContext);
    data_ = std::move(d);
    stamp_ = now;
    return true;
}

// Under the write lock the file is always read again, whatever its stamp says:
// a change made on a stale copy would drop what another process added, and
// the file is small.
Result<void> Store::reload_for_write() {
    auto now = stamp_of(path_);
    if (!now) return {};
    Data d = TRY_CTX(read_document(path_), "{}", kReadContext);
    data_ = std::move(d);
    stamp_ = now;
    return {};
}

Result<void> Store::persist(const Data& next) {
    TRY(make_folder(path_));
    std::string text = TRY_CTX(serialise(next), "{}", kSaveContext);
    auto written = fsio::write_atomic(path_, text);
    wipe(text.data(), text.size());
    if (!written) return std::unexpected(std::move(written.error()).add_context(std::string(kSaveContext)));
    stamp_ = stamp_of(path_);
    return {};
}

template <class Change>
Result<void> Store::change(Change&& modify) {
    auto lock = TRY_CTX(WriteLock::take(path_), "{}", kSaveContext);
    TRY(reload_for_write());
    Data next = data_;
    if (!modify(next)) return {};
    TRY(persist(next));
    data_ = std::move(next);
    return {};
}

Result<void> Store::add(Peer peer) {
    if (peer.key == data_.public_key) return fail("Cannot pair this computer with itself");
    return change([&](Data& d) {
        for (const Peer& old : d.peers) {
            if (old.key != peer.key) continue;
            if (peer.may_record && !peer.can_record) {
                // A listener's record of a computer that paired to our code.
                peer.can_record = old.can_record || !old.may_record;
                if (!(old.may_record && !old.can_record)) peer.address = old.address;
            } else {
                // Our record of a computer whose code we typed.
                peer.can_record = true;
                peer.may_record = peer.may_record || old.may_record;
            }
            break;
        }
        std::erase_if(d.peers, [&](const Peer& p) { return p.key == peer.key; });
        d.peers.push_back(peer);
        return true;
    });
}

Result<void> Store::remove(const Key& key) {
    return change([&](Data& d) {
        std::erase_if(d.peers, [&](const Peer& p) { return p.key == key; });
        return true;
    });
}

Result<void> Store::set_sharing(bool sharing) {
    return change([&](Data& d) {
        if (d.sharing == sharing) return false;
        d.sharing = sharing;
        return true;
    });
}

bool Store::allowed(std::span<const uint8_t> key) const {
    if (key.size() != 32) return false;
    for (const Peer& p : data_.peers) {
        if (p.may_record && std::equal(key.begin(), key.end(), p.key.begin())) return true;
    }
    return false;
}

}  // namespace virodada_pairing

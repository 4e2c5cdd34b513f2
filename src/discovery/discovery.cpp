/*
 * Announces this computer through an avahi responder and turns the records other computers
 * announce into a list of peers with ranked addresses. `browse` opens an event channel, `poll`
 * drains it into a map keyed by full name, and the list is rebuilt from that map on each call
 * against the interfaces as they are at that moment. A record becomes a peer only through
 * `nearby_from`, which checks id, name and port and has the addresses filtered. `find` repeats
 * this path until one id shows up or its time is spent.
 */
#include "discovery/discovery.hpp"

#include <algorithm>
#include <bit>
#include <thread>

#include "base/big_endian.hpp"
#include "base/utf8.hpp"

namespace virodada::discovery {

namespace {

constexpr std::chrono::milliseconds kFindPollInterval{50};

uint32_t value_of(const avahi::Ipv4& a) {
    return uint32_t(read_big_endian(a.data(), 4));
}

std::string text_of(uint32_t v, uint16_t port) {
    return fmt::format("{}.{}.{}.{}:{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, port);
}

bool is_loopback(uint32_t v) { return (v >> 24) == 127; }

bool is_private(uint32_t v) {
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The pointer leads into the record and lives no longer than it. Null means the key is absent, an
// empty optional that it came without a value; the first of duplicate keys wins.
const std::optional<std::string>* txt_value(const avahi::Record& r, std::string_view key) {
    for (const auto& [k, v] : r.txt) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A name without control characters (C0, DEL and C1) and within the size
// limit; a name that is not UTF-8 counts as none.
std::optional<std::string> acceptable_name(const std::optional<std::string>* value) {
    // An empty string means "no name" and keeps the record; nullopt makes `nearby_from` drop the
    // whole record.
    if (!value || !*value) return std::string();
    const std::string& text = **value;
    if (text.size() > kMaxNameBytes) return std::nullopt;
    for (size_t at = 0; at < text.size();) {
        auto d = utf8::decode_at(text, at);
        if (!d) return std::string();
        if (d->code_point <= 0x1f || (d->code_point >= 0x7f && d->code_point <= 0x9f)) return std::nullopt;
        at += d->length;
    }
    return text;
}

}  // namespace

Result<Discovery> Discovery::create() {
    auto responder = TRY(avahi::start());
    return Discovery(std::move(responder));
}

Discovery::Discovery(std::unique_ptr<avahi::Responder> responder, InterfaceLister interfaces)
    : responder_(std::move(responder)), interfaces_(std::move(interfaces)) {}

Discovery::~Discovery() {
    // Moving an optional leaves the source engaged, so `published_` cannot tell a moved-from
    // object; the null `responder_` does, and `unpublish` would call through it.
    if (!responder_) return;
    unpublish();
    responder_.reset();
}

Discovery& Discovery::operator=(Discovery&& o) noexcept {
    if (this != &o) {
        // The old advertisement has to be withdrawn through the old responder, before both it and
        // the published name are overwritten.
        if (responder_) unpublish();
        responder_ = std::move(o.responder_);
        interfaces_ = std::move(o.interfaces_);
        published_ = std::move(o.published_);
        browsing_ = std::move(o.browsing_);
        resolved_ = std::move(o.resolved_);
    }
    return *this;
}

Result<void> Discovery::advertise(const std::string& id, const std::optional<std::string>& name, uint16_t port) {
    // `published_` holds a single name and is overwritten below, so the earlier registration must
    // go while its name is still known.
    unpublish();
    avahi::Service service{.type = std::string(kServiceType), .instance = id, .port = port, .txt = {{"id", id}}};
    if (name) service.txt.emplace_back("name", *name);
    // Named before registering, so a later withdrawal reaches a half-made
    // registration too.
    published_ = avahi::full_name(service);
    return responder_->register_service(service);
}

void Discovery::unpublish() {
    if (!published_) return;
    std::string name = std::move(*published_);
    published_.reset();
    responder_->unregister(name);
}

Result<void> Discovery::browse() {
    // A second call keeps the running channel. When browsing fails, `browsing_` stays empty and
    // the call can be repeated.
    if (browsing_) return {};
    browsing_ = TRY(responder_->browse(std::string(kServiceType)));
    return {};
}

void Discovery::stop_browse() {
    if (browsing_) {
        browsing_.reset();
        responder_->stop_browse(std::string(kServiceType));
    }
    // Cleared even when no browse is running, so a later `poll` shows no peers from an ended one.
    resolved_.clear();
}

std::vector<Nearby> Discovery::poll() {
    if (browsing_) {
        for (;;) {
            auto got = browsing_->try_recv();
            if (got.status != RecvStatus::Got) break;
            avahi::Event& e = *got.value;
            if (e.kind == avahi::Event::Kind::Resolved) {
                // A repeated resolve replaces the record, so a changed port or address needs no
                // removal first. The key is read before the move, which happens inside the
                // assignment.
                resolved_[e.record.full_name] = std::move(e.record);
            } else if (e.kind == avahi::Event::Kind::Removed) {
                resolved_.erase(e.full_name);
            }
        }
    }
    // The events are already in the map, so a failed listing empties the result of this call only
    // and loses no record.
    auto listed = interfaces_();
    if (!listed) return {};
    const auto local = local_interfaces(*listed);
    std::vector<Nearby> out;
    for (const auto& [_, record] : resolved_) {
        if (auto n = nearby_from(record, local)) out.push_back(std::move(*n));
    }
    return out;
}

std::vector<LocalInterface> local_interfaces(const std::vector<avahi::Interface>& listed) {
    std::vector<LocalInterface> out;
    for (const auto& i : listed) {
        // Loopback and stopped interfaces stay in the list, marked unusable: `ordered_addresses`
        // still needs them to recognise this computer's own addresses.
        out.push_back({.usable = i.running && !is_loopback(value_of(i.ip)), .ip = i.ip, .netmask = i.netmask});
    }
    return out;
}

std::vector<std::string> ordered_addresses(const std::vector<avahi::Ipv4>& addresses,
                                           const std::vector<LocalInterface>& local, uint16_t port) {
    struct Candidate {
        uint32_t value;
        int prefix;  // -1: no usable interface matches
    };
    std::vector<Candidate> kept;
    for (const auto& a : addresses) {
        const uint32_t v = value_of(a);
        const uint32_t first = v >> 24;
        if (first == 127 || v == 0 || v == 0xffffffffu || (first >= 224 && first <= 239)) continue;
        bool own = false;
        int prefix = -1;
        for (const auto& l : local) {
            const uint32_t ip = value_of(l.ip), mask = value_of(l.netmask);
            const uint32_t host_part = ~mask;
            if (v == ip || (host_part > 1 && v == (ip | host_part))) own = true;
            // XOR leaves the differing bits and the mask keeps those of the network, so zero means
            // the same subnet. A /24 match scores 24, and the longest match wins.
            if (l.usable && ((v ^ ip) & mask) == 0) prefix = std::max(prefix, std::countl_one(mask));
        }
        if (!own) kept.push_back({v, prefix});
    }
    // Unmatched addresses carry prefix -1 and sort last. Equal values have equal prefixes, so
    // duplicates end up side by side, which the loop below relies on to skip them.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        if (a.prefix != b.prefix) return a.prefix > b.prefix;
        if (is_private(a.value) != is_private(b.value)) return is_private(a.value);
        return a.value < b.value;
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 && kept[i].value == kept[i - 1].value) continue;
        out.push_back(text_of(kept[i].value, port));
    }
    return out;
}

std::optional<Nearby> nearby_from(const avahi::Record& record, const std::vector<LocalInterface>& local) {
    const auto* id = txt_value(record, "id");
    if (!id || !*id || (*id)->size() != 32 || !std::all_of((*id)->begin(), (*id)->end(), is_hex)) {
        return std::nullopt;
    }
    auto name = acceptable_name(txt_value(record, "name"));
    if (!name) return std::nullopt;
    if (record.port == 0) return std::nullopt;
    auto addresses = ordered_addresses(record.addresses, local, record.port);
    // `front` below needs at least one address, and `Nearby` promises one.
    if (addresses.empty()) return std::nullopt;
    // Initialisers run in the order written, so `front` is copied before the vector is moved away.
    Nearby n{.id = **id, .name = std::move(*name), .address = addresses.front(), .addresses = std::move(addresses)};
    return n;
}

std::vector<std::string> local_addresses(uint16_t port, const InterfaceLister& interfaces) {
    auto listed = interfaces();
    if (!listed) return {};
    std::vector<std::string> out;
    for (const auto& i : *listed) {
        const uint32_t v = value_of(i.ip);
        if (i.running && !is_loopback(v)) out.push_back(text_of(v, port));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::vector<std::string>> find(const std::string& discovery_id, std::chrono::milliseconds budget) {
    auto d = Discovery::create();
    if (!d || !d->browse()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        // Polling comes before the deadline check, so even a zero budget gets one look. The id is
        // compared as text, so the case of its hex digits matters.
        for (auto& n : d->poll()) {
            if (n.id == discovery_id) return std::move(n.addresses);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kFindPollInterval);
    }
}

}  // namespace virodada::discovery

/*
 * Keeps the pairing state in step with the store, the listener and nearby discovery. Each tick
 * reloads a changed store, collects finished outgoing and incoming pairings, and then derives
 * whether to listen and what to advertise, so an action such as stop_sharing just changes the
 * state and leaves the rest to the next tick. An outgoing pairing runs on a detached thread and
 * comes back through a one-slot channel. The store is shared with the listener, so the panel takes
 * its mutex to read or change peers and sharing. A panel without hooks does nothing in tick.
 */
#include "app/pairing/panel.hpp"

#include <thread>

#include "libs/virodada-pairing/connect.hpp"
#include "paired/channel.hpp"
#include "paired/paired.hpp"

namespace virodada::app::pairing {

namespace {

// The real listener: the pairing service and its bound port.
class ServiceListener final : public Listener {
public:
    explicit ServiceListener(std::unique_ptr<vp::Service> s) : s_(std::move(s)) {}
    std::optional<std::string> share() override { return s_->share(); }
    void close_pairing() override { s_->close_pairing(); }
    std::optional<std::chrono::steady_clock::duration> remaining() const override { return s_->remaining(); }
    bool pairing_in_progress() const override { return s_->pairing_in_progress(); }
    std::optional<vp::PairingOutcome> take_pairing_result() override { return s_->take_pairing_result(); }
    Result<void> remove(const vp::Key& key) override { return s_->remove(key); }
    void stop_streams() override { s_->stop_streams(); }
    uint16_t port() const override { return s_->port(); }

private:
    std::unique_ptr<vp::Service> s_;
};

// Each names only what is in view when it is said: the add section's
// address field, which it opens, or nothing on this computer.
std::string browse_unavailable(const Error& e) {
    return fmt::format("Nearby discovery is unavailable: {}. Enter the other computer's address and code above.",
                       e.message());
}

std::string advertise_unavailable(const Error& e) {
    return fmt::format("Nearby discovery is unavailable: {}. The other computer can still pair with this one by "
                       "its address.",
                       e.message());
}

// Strips both ends only; a text of nothing but whitespace gives an empty string, and spaces inside
// stay.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Hooks Hooks::production() {
    Hooks h;
    h.open_store = [] { return paired::store(); };
    h.listen = [](std::shared_ptr<vp::SharedStore> store, std::string name) -> Result<std::unique_ptr<Listener>> {
        auto s = TRY(vp::Service::start(std::move(store), std::move(name), paired::handle));
        return std::unique_ptr<Listener>(std::make_unique<ServiceListener>(std::move(s)));
    };
    h.pair = [](const std::vector<std::string>& a, const std::string& c, const vp::Introduction& i) {
        return paired::pair_at_addresses(a, c, i);
    };
    h.discovery = [] { return discovery::Discovery::create(); };
    h.computer_name = [] { return paired::computer_name(); };
    h.local_addresses = [](uint16_t port) { return discovery::local_addresses(port); };
    return h;
}

PairingPanel PairingPanel::initialized(Hooks hooks) {
    PairingPanel p;
    // The hooks come first, since a set open_store is also what tells tick that the panel is live.
    // If the store fails to open, store stays null, sharing and peers then report nothing, and the
    // tick below starts no listener.
    p.hooks_ = std::move(hooks);
    if (auto s = p.hooks_.open_store()) {
        p.store = std::make_shared<vp::SharedStore>();
        p.store->store = std::move(*s);
    } else {
        p.message = fmt::format("Could not open paired computers: {:#}", s.error());
    }
    p.tick();
    return p;
}

std::optional<uint16_t> PairingPanel::port() const {
    if (!service_) return std::nullopt;
    return service_->port();
}

bool PairingPanel::sharing() const {
    if (!store) return false;
    std::lock_guard lock(store->mu);
    return store->store.data().sharing;
}

// Returns a copy, so callers can loop over it, and call functions that lock the store, without
// holding the mutex.
std::vector<vp::Peer> PairingPanel::peers() const {
    if (!store) return {};
    std::lock_guard lock(store->mu);
    return store->store.data().peers;
}

std::vector<config::Machine> PairingPanel::machines() const {
    std::vector<config::Machine> out;
    for (const auto& p : peers()) {
        if (virodada_pairing::recordable(p)) out.push_back(paired::machine_of(p));
    }
    return out;
}

void PairingPanel::tick() {
    if (!hooks_.open_store) return;  // inert
    if (store) {
        if (!store_changes_) store_changes_.emplace(store->store.path());
        if (store_changes_->may_have_changed()) {
            std::lock_guard lock(store->mu);
            // An unreadable file is tried again next frame, as before.
            if (!store->store.reload()) store_changes_->look_again();
        }
    }
    // Outcomes are taken before the code's expiry is checked: a successful pairing has by then
    // cleared the code, so it is not also reported as expired.
    take_outgoing();
    take_incoming();
    if (code && service_ && !service_->remaining() && !service_->pairing_in_progress()) {
        renew_code("That code expired.");
    }
    // The listener goes first because the advertisement takes its port from it.
    keep_listener();
    keep_advertisement();
    // Closing the add section only clears adding; the search itself ends here.
    if (!adding && discovery) discovery->stop_browse();
}

void PairingPanel::take_outgoing() {
    if (!pending) return;
    auto got = pending->try_recv();
    if (got.status == RecvStatus::Empty) return;
    // The result is already held in got, so the receiver can be dropped before it is read.
    pending.reset();
    if (got.status == RecvStatus::Disconnected) {
        message = "Pairing stopped. Please try again.";
        return;
    }
    PairResult& r = *got.value;
    if (!r) {
        // The firewall text is used only if the field still holds the selected computer's address;
        // for an address typed by hand a refusal says less, and the plain error is shown.
        if (selected && trimmed(address_text) == selected->address &&
            r.error().find(virodada_pairing::kNothingListens) != std::string::npos) {
            // The address was advertised as "host:port" a moment ago, so a
            // refusal there is a firewall that rejects, or Virodada gone since.
            const std::string& address = selected->address;
            const std::string port = address.substr(address.rfind(':') + 1);
            message = fmt::format(
                "{0} was seen on this network but refused the connection. Most likely its firewall is blocking "
                "Virodada; it may also have quit Virodada since. On {0}, allow incoming TCP connections on port {1} "
                "in its firewall and keep Virodada open, then try again. The pairing code has not been checked.",
                selected->name, port);
        } else {
            message = r.error();
        }
        return;
    }
    Result<void> added;
    if (store) {
        std::lock_guard lock(store->mu);
        added = store->store.add(*r);
    } else {
        added = fail("Pairing storage is unavailable");
    }
    // The pairing itself has succeeded by now, so the other computer may already list this one,
    // hence the request to remove it there.
    if (!added) {
        message = fmt::format("Could not save pairing: {:#}. Remove this computer there and pair again.", added.error());
        return;
    }
    message = fmt::format("{} is paired. You can now choose its screen when recording.", r->name);
    adding = false;
    code_text.clear();
}

void PairingPanel::take_incoming() {
    if (!service_) return;
    auto outcome = service_->take_pairing_result();
    if (!outcome) {
        if (service_->pairing_in_progress()) message = "Pairing…";
        return;
    }
    if (!outcome->success) {
        // Stops at 255, as one more step would wrap the 8-bit count to 0 and hand out new codes
        // again.
        if (failures < 255) ++failures;
        if (!code) {
            message = outcome->text;
        } else if (failures <= 2) {
            // Counted from the reset in share, failures 1 and 2 each bring a new code, and the
            // third withdraws pairing until the user shares again.
            renew_code("Pairing did not finish.");
        } else {
            service_->close_pairing();
            code.reset();
            message = "Several attempts failed. Choose Pair another computer when you are ready for a new code.";
        }
        return;
    }
    service_->close_pairing();
    code.reset();
    message = fmt::format("{} is paired. It can find this computer whenever Virodada is open here.", outcome->text);
}

// Listens while sharing is on or some peer may record. When neither holds, an open code or a
// pairing under way still keeps the listener, since dropping it would cut that short. A failed
// start leaves service_ null, so the next tick tries again.
void PairingPanel::keep_listener() {
    bool wanted = sharing();
    for (const auto& p : peers()) wanted = wanted || p.may_record;
    if (wanted && !service_) {
        if (auto r = start_listener(); !r) message = fmt::format("Could not listen for paired computers: {:#}", r.error());
    } else if (!wanted && service_ && !code && !service_->pairing_in_progress()) {
        service_.reset();
    }
}

void PairingPanel::keep_advertisement() {
    // Three cases: sharing or an open code publishes name and port, peers that may record get the
    // port without a name, otherwise nothing is published.
    std::optional<std::pair<std::string, uint16_t>> wanted;
    if (service_) {
        const bool on = sharing();
        bool for_peers = false;
        for (const auto& p : peers()) for_peers = for_peers || p.may_record;
        if (on || code) {
            wanted = std::pair{hooks_.computer_name(), service_->port()};
        } else if (for_peers) {
            // Findable by identity for its paired computers, but hidden from
            // other computers' add lists, which skip nameless entries.
            wanted = std::pair{std::string(), service_->port()};
        }
    }
    if (wanted == advertised) return;
    // Recorded before the attempt, so a failed advertisement is reported once and not repeated
    // each frame; the next try comes when the wanted name or port changes.
    advertised = wanted;
    if (!wanted) {
        if (discovery) discovery->unpublish();
        return;
    }
    std::string id;
    if (store) {
        std::lock_guard lock(store->mu);
        id = store->store.data().discovery_id;
    }
    Result<void> r = ensure_discovery();
    if (r) {
        r = discovery->advertise(id, wanted->first.empty() ? std::nullopt : std::optional(wanted->first),
                                 wanted->second);
    }
    if (!r) message = advertise_unavailable(r.error());
}

// If the service gives no code, the old code and message stay as they are.
void PairingPanel::renew_code(std::string_view prefix) {
    if (!service_) return;
    if (auto c = service_->share()) {
        code = *c;
        message = fmt::format("{} Use the new code shown here.", prefix);
    }
}

Result<void> PairingPanel::start_listener() {
    if (service_) return {};
    if (!store) return fail("Pairing storage is unavailable");
    service_ = TRY(hooks_.listen(store, hooks_.computer_name()));
    return {};
}

void PairingPanel::share() {
    if (!hooks_.open_store) return;
    if (service_ && service_->pairing_in_progress()) return;
    // The listener starts before sharing is stored, so a failure to listen does not turn the
    // stored setting on.
    if (auto r = start_listener(); !r) {
        message = fmt::format("Could not share: {:#}", r.error());
        return;
    }
    if (store) {
        Result<void> r;
        {
            // The inner scope frees the mutex before tick, which locks it again.
            std::lock_guard lock(store->mu);
            r = store->store.set_sharing(true);
        }
        if (!r) {
            message = fmt::format("Could not remember sharing: {:#}", r.error());
            return;
        }
    }
    if (service_) {
        if (auto c = service_->share()) {
            code = *c;
            failures = 0;
        }
    }
    // Cleared before tick, so that what tick reports is kept.
    message.clear();
    tick();
}

void PairingPanel::begin_pair() {
    if (!store) return;
    vp::Introduction own;
    {
        std::lock_guard lock(store->mu);
        own = vp::new_introduction(store->store.data(), hooks_.computer_name());
    }
    const std::string typed = trimmed(address_text);
    std::vector<std::string> addresses{typed};
    // A computer picked from the nearby list is tried at all its listed addresses; once the field
    // is edited, only the typed text is used.
    if (selected && typed == selected->address) addresses = selected->addresses;
    auto digits = paired::typed_code(code_text);
    if (!digits) {
        message = "Enter the six-digit code shown on the other computer.";
        return;
    }
    // One slot is enough for the single result, so the thread can deliver it without waiting for a
    // frame.
    auto [tx, rx] = Channel<PairResult>::make(1);
    pending = std::move(rx);
    message.clear();
    // The thread gets its own copies and not this, so the panel may be moved or destroyed while it
    // runs.
    std::thread([pair = hooks_.pair, addresses = std::move(addresses), c = *digits, own, tx = std::move(tx)] {
        (void)tx.try_send(pair(addresses, c, own));
    }).detach();
}

void PairingPanel::close_pairing() {
    if (service_) service_->close_pairing();
    code.reset();
}

void PairingPanel::reset_form() { adding = false; }

void PairingPanel::open_add_section() {
    adding = true;
    Result<void> r = ensure_discovery();
    if (r) r = discovery->browse();
    // False after a failure as well, which shows the address field instead.
    browsing = r.has_value();
    if (!r) message = browse_unavailable(r.error());
}

Result<void> PairingPanel::ensure_discovery() {
    if (!discovery) discovery = TRY(hooks_.discovery());
    return {};
}

// A pairing already started goes on: pending is left alone, and take_outgoing still reports its
// result.
void PairingPanel::close_add_section() {
    adding = false;
    address_text.clear();
    code_text.clear();
    message.clear();
    selected.reset();
}

void PairingPanel::remove_peer(const vp::Peer& peer) {
    Result<void> r;
    if (service_) {
        // With a listener the removal goes through the service; the store is changed directly only
        // when nothing listens.
        r = service_->remove(peer.key);
    } else if (store) {
        std::lock_guard lock(store->mu);
        r = store->store.remove(peer.key);
    }
    if (!r) message = fmt::format("Could not remove computer: {:#}", r.error());
}

// The listener is not dropped here: the next tick does that only if no peer may record, and then
// updates the advertisement.
void PairingPanel::stop_sharing() {
    if (service_) {
        service_->close_pairing();
        service_->stop_streams();
    }
    if (store) {
        Result<void> r;
        {
            std::lock_guard lock(store->mu);
            r = store->store.set_sharing(false);
        }
        if (!r) message = fmt::format("Could not stop sharing: {:#}", r.error());
    }
    code.reset();
}

}  // namespace virodada::app::pairing

/*
 * Announces services and browses for them through Avahi's client library. The responder owns one
 * event loop thread, one client, the entry groups it has published and the running browses. On the
 * loop's thread a browse event opens a resolver for that instance and interface, and each
 * resolution is merged into the instance's record and sent on the browse's channel. Callers'
 * threads take the loop's lock before they touch the shared maps or Avahi objects, while the
 * handlers already run under it.
 */
#include "platform/avahi/avahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/lines.hpp"

namespace virodada::avahi {

std::string full_name(const Service& service) { return service.instance + "." + service.type; }

namespace {

// Avahi calls the browse and resolve handlers from its C code: nothing may
// leave them.
constexpr char kAvahi[] = "the network browse";

// "_virodada._tcp.local." → ("_virodada._tcp", "local"): Avahi takes the
// type and the domain apart, both without the final dot.
std::pair<std::string, std::string> split_type(std::string type) {
    while (!type.empty() && type.back() == '.') type.pop_back();
    // For "_virodada._tcp.local" the dots are at 9 and 14, so the type is the first 14 characters
    // and the domain starts at 15. With fewer than two dots there is no domain, and "local" is
    // assumed.
    size_t first = type.find('.');
    size_t second = first == std::string::npos ? first : type.find('.', first + 1);
    if (second == std::string::npos) return {type, "local"};
    return {type.substr(0, second), type.substr(second + 1)};
}

std::unexpected<Error> avahi_failure(std::string_view doing, int code) {
    return failf("{}: {}", doing, avahi_strerror(code));
}

// The key and value are Avahi's own allocations and go back through avahi_free. The value is
// copied by its size, so zero bytes inside it survive, and a null value (no "=") stays distinct
// from an empty one.
std::vector<std::pair<std::string, std::optional<std::string>>> txt_of(AvahiStringList* list) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
        std::optional<std::string> v;
        if (value) v = std::string(value, size);
        out.emplace_back(key ? key : "", std::move(v));
        avahi_free(key);
        avahi_free(value);
    }
    // Avahi keeps the list newest first; the advertisement's order is the
    // reverse.
    std::reverse(out.begin(), out.end());
    return out;
}

// Declared ahead because a browse points back to its responder; Browse::on_browse is defined after
// the class, where it can call client().
class AvahiResponder;

// One running browse: what each interface resolved for each instance, so
// that an instance seen on two interfaces is one record with both addresses.
struct Browse {
    // Not owned: the responder holds this browse in its map and so outlives it.
    AvahiResponder* owner = nullptr;
    std::string type;
    AvahiServiceBrowser* browser = nullptr;
    // One resolver per instance and interface for as long as the instance is
    // listed, so that a changed port, address or TXT record is seen again.
    using Where = std::tuple<std::string, AvahiIfIndex, AvahiProtocol>;
    std::map<Where, AvahiServiceResolver*> resolvers;
    Channel<Event>::Sender events;
    // Host, port and TXT are shared, so the latest resolution from any interface wins; addresses
    // are kept apart by interface. An entry in `by_interface` without an address means listed
    // there, but not resolved to an IPv4 address.
    struct Seen {
        Record record;
        std::map<std::pair<AvahiIfIndex, AvahiProtocol>, std::optional<Ipv4>> by_interface;
    };
    std::map<std::string, Seen> seen;

    // Needs the loop locked or stopped, and the client still alive: the resolvers and the browser
    // carry this object as their user data, and freeing the client would free them too.
    ~Browse() {
        for (auto& [_, r] : resolvers) avahi_service_resolver_free(r);
        if (browser) avahi_service_browser_free(browser);
    }

    // The final dot gives the "<instance>.<type>.<domain>." form that records and events use, so
    // the key doubles as the published name.
    static std::string key_of(const char* name, const char* type, const char* domain) {
        return fmt::format("{}.{}.{}.", name, type, domain);
    }

    void publish_merged(const std::string& key) {
        auto& s = seen[key];
        if (s.record.full_name.empty()) return;  // nothing resolved yet
        Record r = s.record;
        r.addresses.clear();
        for (const auto& [_, a] : s.by_interface) {
            if (a && std::find(r.addresses.begin(), r.addresses.end(), *a) == r.addresses.end()) {
                r.addresses.push_back(*a);
            }
        }
        events.try_send(Event{.kind = Event::Kind::Resolved, .record = std::move(r), .full_name = key});
    }

    // A resolver that has found its instance stays open, so this can run again for the same place,
    // and each run publishes the whole merged record.
    static void on_resolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                            AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                            const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                            AvahiLookupResultFlags, void* user) {
        auto* self = static_cast<Browse*>(user);
        if (event != AVAHI_RESOLVER_FOUND) {
            // A failed resolver reports nothing more; the instance stays listed
            // with what was resolved before.
            std::erase_if(self->resolvers, [r](const auto& e) { return e.second == r; });
            // Its map entry is gone by now, so neither a later removal nor the destructor frees it
            // a second time.
            avahi_service_resolver_free(r);
            return;
        }
        if (name && type && domain) {
            const std::string key = key_of(name, type, domain);
            auto it = self->seen.find(key);
            // A resolution that arrives after its removal is stale.
            if (it != self->seen.end() && it->second.by_interface.contains({iface, proto})) {
                Record& rec = it->second.record;
                rec.full_name = key;
                rec.host_name = host ? host : "";
                rec.port = port;
                rec.txt = txt_of(txt);
                std::optional<Ipv4> v4;
                if (address && address->proto == AVAHI_PROTO_INET) {
                    Ipv4 a{};
                    std::memcpy(a.data(), &address->data.ipv4.address, 4);
                    v4 = a;
                }
                it->second.by_interface[{iface, proto}] = v4;
                self->publish_merged(key);
            }
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* user);
};

// Entry groups are raw Avahi objects freed by hand, while browses free their own in their
// destructor; both must go before the client.
class AvahiResponder final : public Responder {
public:
    // No lock is needed here, as the loop starts only after the client exists. An early return
    // destroys the half-built object, whose destructor checks what was made. With no flags given,
    // a daemon that isn't running makes the client fail at once.
    static Result<std::unique_ptr<Responder>> create() {
        auto self = std::unique_ptr<AvahiResponder>(new AvahiResponder);
        self->poll_ = avahi_threaded_poll_new();
        if (!self->poll_) return fail("could not start the mDNS event loop");
        int error = 0;
        self->client_ = avahi_client_new(avahi_threaded_poll_get(self->poll_), AvahiClientFlags(0), nullptr,
                                         nullptr, &error);
        if (!self->client_) return avahi_failure("could not reach the Avahi daemon", error);
        if (int e = avahi_threaded_poll_start(self->poll_); e < 0) return avahi_failure("could not start mDNS", e);
        self->running_ = true;
        return std::unique_ptr<Responder>(std::move(self));
    }

    // The order matters: stopping the loop first means no handler can run while the browses go, so
    // no lock is taken. Groups and browses precede the client, which frees whatever is still
    // attached to it, and the loop goes last because the client uses it.
    ~AvahiResponder() override {
        if (running_) avahi_threaded_poll_stop(poll_);
        browses_.clear();
        for (auto& [_, g] : groups_) avahi_entry_group_free(g);
        groups_.clear();
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    // Registering the same full name again replaces the earlier announcement. The old one is
    // withdrawn first, so a failure leaves that name unannounced.
    Result<void> register_service(const Service& service) override {
        Locked lock(poll_);
        const std::string name = full_name(service);
        drop_group(name);
        AvahiEntryGroup* group = avahi_entry_group_new(client_, nullptr, nullptr);
        if (!group) return avahi_failure("could not create an mDNS entry", avahi_client_errno(client_));
        AvahiStringList* txt = nullptr;
        for (const auto& [k, v] : service.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
        auto [type, domain] = split_type(service.type);
        // The daemon's own host name: its address records are the ones it
        // announces for this computer's interfaces already.
        int e = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     AvahiPublishFlags(0), service.instance.c_str(), type.c_str(),
                                                     domain.c_str(), nullptr, service.port, txt);
        avahi_string_list_free(txt);
        // Nothing is announced before the commit. A failed add skips it and keeps its own code for
        // the message; the group is not in the map yet, so it is freed here.
        if (e >= 0) e = avahi_entry_group_commit(group);
        if (e < 0) {
            avahi_entry_group_free(group);
            return avahi_failure("could not announce this computer", e);
        }
        groups_[name] = group;
        return {};
    }

    void unregister(const std::string& name) override {
        Locked lock(poll_);
        drop_group(name);
    }

    // A second browse of the same type ends the first one and its stream. The map is keyed by the
    // text as given, so `stop_browse` needs the same spelling, final dot included.
    Result<Events> browse(const std::string& full_type) override {
        Locked lock(poll_);
        browses_.erase(full_type);
        auto [sender, receiver] = Channel<Event>::make();
        auto b = std::make_unique<Browse>();
        b->owner = this;
        b->type = full_type;
        b->events = std::move(sender);
        auto [type, domain] = split_type(full_type);
        // Avahi keeps this raw pointer; moving the unique_ptr into the map leaves the object where
        // it is, and the held lock keeps handlers out until it is stored.
        b->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                               domain.c_str(), AvahiLookupFlags(0), Shielded<kAvahi, Browse::on_browse>::call,
                                               b.get());
        if (!b->browser) return avahi_failure("could not browse the network", avahi_client_errno(client_));
        browses_[full_type] = std::move(b);
        return std::move(receiver);
    }

    void stop_browse(const std::string& type) override {
        Locked lock(poll_);
        browses_.erase(type);
    }

    AvahiClient* client() const { return client_; }

private:
    AvahiResponder() = default;

    // Calls from other threads hold the event loop's lock, as Avahi asks.
    struct Locked {
        // For callers' threads only: a handler must not take it, since the loop holds the lock
        // while it runs handlers.
        explicit Locked(AvahiThreadedPoll* p) : p(p) { avahi_threaded_poll_lock(p); }
        ~Locked() { avahi_threaded_poll_unlock(p); }
        AvahiThreadedPoll* p;
    };

    // The caller holds the lock. Freeing the group withdraws its service; an unknown name is
    // ignored.
    void drop_group(const std::string& name) {
        auto it = groups_.find(name);
        if (it == groups_.end()) return;
        avahi_entry_group_free(it->second);
        groups_.erase(it);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Set once the loop's thread has started, so that the destructor stops only a loop that runs.
    bool running_ = false;
    std::map<std::string, AvahiEntryGroup*> groups_;
    std::map<std::string, std::unique_ptr<Browse>> browses_;
};

void Browse::on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                       void* user) {
    auto* self = static_cast<Browse*>(user);
    // Events about the browse as a whole, such as the end of the first listing, carry no name.
    if (!name || !type || !domain) return;
    const std::string key = key_of(name, type, domain);
    if (event == AVAHI_BROWSER_NEW) {
        // Marks the interface as listed, which on_resolved requires. A repeated event keeps the
        // address already there and, below, the resolver already open.
        self->seen[key].by_interface.try_emplace({iface, proto});
        if (self->resolvers.contains({key, iface, proto})) return;
        AvahiServiceResolver* r =
            avahi_service_resolver_new(self->owner->client(), iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                       AvahiLookupFlags(0), Shielded<kAvahi, Browse::on_resolved>::call, self);
        if (r) self->resolvers.emplace(Where{key, iface, proto}, r);
    } else if (event == AVAHI_BROWSER_REMOVE) {
        if (auto r = self->resolvers.find({key, iface, proto}); r != self->resolvers.end()) {
            avahi_service_resolver_free(r->second);
            self->resolvers.erase(r);
        }
        auto it = self->seen.find(key);
        if (it == self->seen.end()) return;
        it->second.by_interface.erase({iface, proto});
        // With an instance on interfaces 2 and 3, losing 2 publishes the record again with the
        // addresses of 3, and losing 3 sends Removed, even if nothing was ever resolved.
        if (it->second.by_interface.empty()) {
            self->seen.erase(it);
            self->events.try_send(Event{.kind = Event::Kind::Removed, .record = {}, .full_name = key});
        } else {
            self->publish_merged(key);
        }
    }
}

}  // namespace

Result<std::unique_ptr<Responder>> start() { return AvahiResponder::create(); }

}  // namespace virodada::avahi

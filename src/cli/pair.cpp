/*
 * Carries out the terminal's pairing commands. add_pair_command only records the chosen subcommand
 * and its values in PairOptions during the parse; cli_pair later reads them and runs the matching
 * function. Sharing starts a listener, shows a code and polls until a computer pairs, attempts run
 * out or the wait ends, while the other side connects with that code and stores the peer it gets
 * back. Every function returns its failure as a Result, including failed writes to standard
 * output.
 */
#include "cli/pair.hpp"

#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/lines.hpp"
#include "discovery/discovery.hpp"
#include "instance/instance.hpp"
#include "libs/virodada-pairing/constants.hpp"
#include "libs/virodada-pairing/service.hpp"
#include "paired/paired.hpp"
#include "paths/paths.hpp"
#include "portal/portal.hpp"

namespace virodada::cli {

namespace {

using Clock = std::chrono::steady_clock;
using virodada_pairing::Service;
using virodada_pairing::SharedStore;

// The pause between two looks at the pairing result or the discovery events; a deadline can be
// overrun by about this much.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kMaxFailures = 3;

// Splits the code for reading, "123456" into "123 456". The code must have at least three
// characters, or substr throws.
std::string spaced(const std::string& code) { return code.substr(0, 3) + " " + code.substr(3); }

// `now + seconds`, or the latest representable instant when that is further.
Clock::time_point deadline_after(uint64_t seconds) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // Compared as whole seconds before adding, because adding a huge --wait to the clock would
    // overflow. The latest instant then works as no deadline at all.
    if (seconds >= uint64_t(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

// One shell word: unchanged when it is plainly safe, else in single quotes.
std::string shell_word(const std::string& text) {
    // An empty text is not plain, so it becomes '' and still counts as one argument.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789-_.,:/@+=") == std::string::npos;
    if (plain) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote can't be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

Result<void> print(const std::string& text) {
    std::cout << text;
    // A stream that has failed stays failed, so a write error that shows up late is still caught
    // by the next print or flush.
    if (!std::cout) return fail("could not write to standard output");
    return {};
}

Result<void> flush() {
    std::cout.flush();
    if (!std::cout) return fail("could not write to standard output");
    return {};
}

Result<void> set_sharing(SharedStore& shared, bool on) {
    // The listener's service works on the same store, so the change is made under its mutex.
    std::lock_guard lock(shared.mu);
    return shared.store.set_sharing(on);
}

Result<void> share(const PairOptions& o) {
    if (auto refusal = portal::share_refusal()) return fail(std::string(*refusal));
    // The window application takes this same lock. Holding it until the function returns keeps the
    // two from sharing side by side.
    auto lock = TRY(instance::take(paths::config_dir()));
    if (!lock) return fail("Virodada is open on this computer; pair from Advanced settings > Machines there");
    const std::string name = paired::computer_name();
    auto shared = std::make_shared<SharedStore>();
    shared->store = TRY(paired::store());
    const uint16_t asked = o.port.value_or(virodada_pairing::kDefaultPort);
    // This command only pairs. A computer that connects to record is answered with this error, as
    // no recording engine runs here.
    auto refuse = [](virodada_pairing::protocol::Connection, virodada_pairing::Peer,
                     virodada_pairing::StopFlag) -> Result<void> {
        return fail("open Virodada on this computer to record it");
    };
    std::unique_ptr<Service> service = TRY(Service::start_on(shared, name, refuse, asked));
    const uint16_t port = service->port();
    // The listener falls back to a free port. Without --port the usual one is
    // expected, so another program on it is reported; a port that was asked
    // for is only a wish, and the port in use is printed below.
    if (!o.port && port != asked) {
        service.reset();
        return failf("port {} is in use by another program; pass --port to share on a different one", asked);
    }

    std::string discovery_id;
    // The switch stays on when the command ends, however it ends.
    if (auto r = set_sharing(*shared, true); !r) return r;
    {
        // Copied out under the mutex, as the running service shares the store.
        std::lock_guard guard(shared->mu);
        discovery_id = shared->store.data().discovery_id;
    }

    std::optional<discovery::Discovery> nearby;
    // Being found nearby is optional: if discovery can't start or advertise, pairing by address
    // still works, so neither ends the command.
    if (auto d = discovery::Discovery::create()) {
        nearby = std::move(*d);
        if (auto r = nearby->advertise(discovery_id, name, port); !r) {
            linef("virodada: not advertised nearby: {:#}", r.error());
        }
    }
    // The advertisement goes before the listener, and both before the lock.
    struct Teardown {
        std::optional<discovery::Discovery>& nearby;
        std::unique_ptr<Service>& service;
        ~Teardown() {
            nearby.reset();
            service.reset();
        }
    } teardown{nearby, service};

    auto code = service->share();
    if (!code) return fail("a pairing is already in progress");
    TRY(print(fmt::format("This computer: {}\nCode: {}\nPort: {}\n", printable(name), spaced(*code), port)));
    for (const auto& a : discovery::local_addresses(port)) TRY(print(fmt::format("Address: {}\n", a)));
    // The code stands here without the space, so the command can be copied as it is.
    TRY(print(fmt::format(
        "On the other computer: virodada pair with <address> {}, or Settings > Machines > Add a computer.\n", *code)));
    // Output to a pipe or file is buffered; without this a reader might not see the code until the
    // wait is over.
    TRY(flush());

    const auto deadline = deadline_after(o.share_wait);
    int failures = 0;
    // Each round looks at the result first, then renews the code, then checks the deadline. A
    // pairing that finished during the last pause therefore still counts, and even a wait of 0
    // gets one look.
    for (;;) {
        if (auto outcome = service->take_pairing_result()) {
            if (outcome->success) {
                TRY(print(fmt::format("{} is paired. Sharing stays on; open Virodada here to be recorded.\n",
                                      printable(outcome->text))));
                return flush();
            }
            TRY(print(printable(outcome->text) + "\n"));
            TRY(flush());
            // The third failed attempt ends the command, so codes can't be tried for as long as
            // the wait lasts.
            if (++failures >= kMaxFailures) return fail("several attempts failed; run the command again for a new code");
        }
        // Renews a code that has run out, but not while a computer is in the middle of pairing
        // with it.
        if (!service->remaining() && !service->pairing_in_progress()) {
            if (auto renewed = service->share()) {
                TRY(print(fmt::format("New code: {}\n", spaced(*renewed))));
                TRY(flush());
            }
        }
        if (Clock::now() >= deadline) return failf("no computer paired within {} s", o.share_wait);
        std::this_thread::sleep_for(kPollInterval);
    }
}

Result<void> pair_with(const PairOptions& o) {
    auto code = paired::typed_code(o.code);
    // The typed code is checked before the store is opened or the other computer contacted.
    if (!code) return fail("enter the six-digit code shown on the other computer");
    auto store = TRY(paired::store());
    const auto own = paired::introduction(store.data());
    // The peer is stored only after the exchange succeeds, so a failed attempt leaves the list
    // unchanged.
    auto peer = paired::pair_at_addresses({o.address}, *code, own);
    if (!peer) return fail(peer.error());
    TRY(store.add(*peer));
    TRY(print(fmt::format("{} is paired at {}. Choose its display when starting a take in Virodada.\n",
                          printable(peer->name), printable(peer->address))));
    // The name is quoted as a shell word because this line is meant to be pasted; a name with a
    // space would otherwise split into two arguments.
    return print(fmt::format("Headless: virodada record --secs 30 --remote {} --remote-from 0 --remote-until 30\n",
                             printable(shell_word(peer->name))));
}

Result<void> list() {
    auto store = TRY(paired::store());
    TRY(print(fmt::format("sharing: {}\n", store.data().sharing ? "on" : "off")));
    for (const auto& p : store.data().peers) {
        TRY(print(fmt::format("{}\t{}\t{}\t{}\n", printable(p.name), printable(p.identity()), printable(p.address),
                              paired::kind_text(p))));
    }
    return {};
}

Result<void> list_nearby(const PairOptions& o) {
    auto d = TRY(discovery::Discovery::create());
    TRY(d.browse());
    std::map<std::string, discovery::Nearby> found;
    const auto deadline = deadline_after(o.nearby_wait);
    while (Clock::now() < deadline) {
        // Keyed by id, so a computer reported again replaces its earlier entry and is listed once,
        // with its latest name and addresses. The map also makes the output order follow the ids.
        for (auto& n : d.poll()) found[n.id] = std::move(n);
        std::this_thread::sleep_for(kPollInterval);
    }
    if (found.empty()) return print("no computer is sharing on this network\n");
    for (const auto& [id, n] : found) {
        TRY(print(fmt::format("{}\t{}\t{}\n", n.name.empty() ? "(paired computers only)" : printable(n.name),
                              printable(id), printable(fmt::format("{}", fmt::join(n.addresses, " "))))));
    }
    return {};
}

// Accepts a name or an identity and removes the first match only. When two peers share a name, the
// identity picks out the right one.
Result<void> remove(const PairOptions& o) {
    auto store = TRY(paired::store());
    for (const auto& p : store.data().peers) {
        if (p.name == o.computer || p.identity() == o.computer) {
            // Copied because p refers into the list that the removal is about to change.
            const auto key = p.key;
            TRY(store.remove(key));
            return print(fmt::format("{} removed\n", printable(o.computer)));
        }
    }
    return failf("{} is not paired", o.computer);
}

}  // namespace

CLI::App* add_pair_command(CLI::App& app, PairOptions& o) {
    // The caller leaves it out of the root's help once its subcommands are
    // added: a subcommand takes its parent's group, and an empty one would
    // hide them from pair's own help too.
    auto* pair = app.add_subcommand("pair", "Pair computers from a terminal; Settings > Machines does the same");
    pair->require_subcommand(1);
    using Sub = PairOptions::Sub;
    // Builds callbacks that write into the caller's options by reference, so o has to outlive the
    // parse. Each gets its own copy of sub, since picks has returned by the time it runs.
    auto picks = [&o](Sub sub) { return [&o, sub] { o.sub = sub; }; };

    auto* share = pair->add_subcommand("share", "Turn sharing on, show a pairing code and wait for one computer to pair");
    share->add_option("--wait", o.share_wait, "Give up after this many seconds")
        ->type_name("WAIT")
        ->default_val(std::to_string(o.share_wait))
        ->capture_default_str();
    // Stays unset when not given, which share tells apart from naming the usual port: only an
    // unset port makes a busy one an error.
    share->add_option("--port", o.port, "Listen on this port instead of the usual one")->type_name("PORT");
    share->callback(picks(Sub::Share));

    auto* with = pair->add_subcommand("with", "Pair with a computer that is showing a code");
    with->add_option("ADDRESS", o.address)->required()->type_name("ADDRESS");
    with->add_option("CODE", o.code)->required()->type_name("CODE");
    with->callback(picks(Sub::With));

    pair->add_subcommand("list", "Show the paired computers")->callback(picks(Sub::List));

    auto* nearby = pair->add_subcommand("nearby", "Show computers that are sharing on this network right now");
    nearby->add_option("--wait", o.nearby_wait, "Listen for this many seconds")
        ->type_name("WAIT")
        ->default_val(std::to_string(o.nearby_wait))
        ->capture_default_str();
    nearby->callback(picks(Sub::Nearby));

    auto* remove = pair->add_subcommand("remove", "Forget a paired computer by name or identity");
    remove->add_option("COMPUTER", o.computer)->required()->type_name("COMPUTER");
    remove->callback(picks(Sub::Remove));
    return pair;
}

Result<void> cli_pair(const PairOptions& o) {
    switch (o.sub) {
        case PairOptions::Sub::Share: return share(o);
        case PairOptions::Sub::With: return pair_with(o);
        case PairOptions::Sub::List: return list();
        case PairOptions::Sub::Nearby: return list_nearby(o);
        case PairOptions::Sub::Remove: return remove(o);
    }
    // Each case returns, so this is reached only by a value outside the enumeration.
    return {};
}

}  // namespace virodada::cli

#pragma once
// The pairing panel of the Machines page: the paired computers, sharing this
// screen with a code, and adding a computer found nearby or typed by
// address. It owns the application's listener and its nearby discovery;
// `tick` runs every frame and turns the outcomes of pairings in both
// directions into one status message. Interface thread only, except the
// outgoing pairing, which runs on a short-lived thread of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/sys/folder_watch.hpp"
#include "config/config.hpp"
#include "discovery/discovery.hpp"
#include "libs/virodada-pairing/service.hpp"
#include "libs/virodada-pairing/store.hpp"

namespace virodada::app::pairing {

namespace vp = virodada_pairing;

// The listener as the panel drives it.
class Listener {
public:
    virtual ~Listener() = default;
    virtual std::optional<std::string> share() = 0;
    virtual void close_pairing() = 0;
    virtual std::optional<std::chrono::steady_clock::duration> remaining() const = 0;
    virtual bool pairing_in_progress() const = 0;
    virtual std::optional<vp::PairingOutcome> take_pairing_result() = 0;
    virtual Result<void> remove(const vp::Key& key) = 0;
    virtual void stop_streams() = 0;
    virtual uint16_t port() const = 0;
};

// A new peer, or a text for the user.
using PairResult = std::expected<vp::Peer, std::string>;

// What the panel reaches outside itself; tests put fakes in.
struct Hooks {
    std::function<Result<vp::Store>()> open_store;
    std::function<Result<std::unique_ptr<Listener>>(std::shared_ptr<vp::SharedStore>, std::string name)> listen;
    std::function<PairResult(const std::vector<std::string>&, const std::string&, const vp::Introduction&)> pair;
    std::function<Result<discovery::Discovery>()> discovery;
    std::function<std::string()> computer_name;
    std::function<std::vector<std::string>(uint16_t)> local_addresses;

    // The store in the settings folder, the listener on the usual port, the
    // network's responder.
    static Hooks production();
};

class PairingPanel {
public:
    static constexpr bool available() { return true; }

    // Inert: no store, nothing started, until `initialized` replaces it.
    PairingPanel() = default;
    static PairingPanel initialized(Hooks hooks = Hooks::production());
    PairingPanel(PairingPanel&&) = default;
    PairingPanel& operator=(PairingPanel&&) = default;

    void tick();
    // Draws the panel and runs what the user pressed; true when the user
    // asked to share while screen capture was not allowed. `cannot_share`,
    // when this screen can never be shared here, is said in place of the
    // invitation to share it.
    bool ui(bool screen_capture_allowed, std::optional<std::string_view> cannot_share = std::nullopt);
    void share();
    void renew_code(std::string_view prefix);
    Result<void> start_listener();
    bool sharing() const;
    std::vector<vp::Peer> peers() const;
    // Paired computers this one can record, as machine entries.
    std::vector<config::Machine> machines() const;
    void begin_pair();

    // What the host does when the settings window closes: the open code is
    // withdrawn and the add section closes.
    void close_pairing();
    void reset_form();

    bool listening() const { return service_ != nullptr; }
    std::optional<uint16_t> port() const;
    Listener* listener() { return service_.get(); }

    std::optional<Channel<PairResult>::Receiver> pending;
    std::string address_text;
    std::string code_text;
    std::string message;
    std::optional<std::string> check_request;
    std::optional<std::pair<std::string, uint16_t>> advertised;
    std::optional<std::string> code;
    std::optional<discovery::Nearby> selected;
    std::optional<discovery::Discovery> discovery;
    std::map<std::string, std::string> statuses;
    std::shared_ptr<vp::SharedStore> store;
    bool adding = false;
    // The add section finds computers nearby; without, it shows the address field.
    bool browsing = false;
    bool share_requested = false;
    uint8_t failures = 0;

private:
    void take_outgoing();
    void take_incoming();
    void keep_listener();
    void keep_advertisement();
    // Created on first need and kept.
    Result<void> ensure_discovery();
    void open_add_section();
    void close_add_section();
    void remove_peer(const vp::Peer& peer);
    void stop_sharing();

    Hooks hooks_;
    std::unique_ptr<Listener> service_;
    // The store is reloaded every frame; its file is looked at after a change.
    std::optional<sys::FileChanges> store_changes_;
};

}  // namespace virodada::app::pairing

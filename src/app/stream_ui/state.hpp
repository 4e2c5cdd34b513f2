#pragma once
// The Stream settings page's state between frames: the stream key being
// edited (committed to the key store on request, an empty key deleting the
// item), the server URL buffer, the page's one warning and the connection
// test running on its own thread. The take's live stream status lives here
// too, written and shown by the frame.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "secrets/redacted.hpp"
#include "secrets/store.hpp"
#include "session/engine.hpp"
#include "stream/probe.hpp"
#include "stream/settings.hpp"

namespace virodada::app::stream_ui {

inline constexpr std::chrono::milliseconds kTestLimit{5000};

struct KeyField {
    secrets::RedactedText saved;  // as last loaded from or saved to the store
    secrets::RedactedText edit;   // the field's content
    bool reveal = false;
};

class StreamUi {
public:
    static constexpr bool available() { return true; }

    StreamUi() = default;
    StreamUi(StreamUi&&) = default;
    StreamUi& operator=(StreamUi&&) = default;
    // A running test is told to stop; its thread ends by itself.
    ~StreamUi();

    // The running take's stream status; the page leaves it alone.
    std::optional<session::StreamStatus> live;

    std::optional<Channel<stream::probe::Probe>::Receiver> test_rx;
    std::shared_ptr<std::atomic<bool>> test_cancel;
    std::optional<stream::probe::Probe> test_result;
    std::optional<KeyField> key_state;
    std::optional<std::string> server_edit;
    // The page's warning at its end: settings that could not be saved.
    std::optional<std::string> page_message;
    // What became of the key, said at its field: a key the store could not
    // keep or give, in words a user can act on, with the store's own words
    // behind Details.
    std::optional<std::string> key_message;
    std::optional<std::string> key_store_details;
    bool show_details = false;
    // A key the store did not keep left the field: the toolkit's copies of
    // it are wiped before the field is drawn again.
    bool forget_typed = false;
    // Made on first use; tests put their own here.
    std::unique_ptr<secrets::SecretStore> secret_store;

    // The key edit state, loaded from the store the first time.
    KeyField& key_field();
    // Saves a changed (trimmed) key. One the store does not keep leaves the
    // field, which shows again what the store holds, and is said there.
    void commit_key();
    // Back to the closed state: the key committed and forgotten, a running
    // test told to stop and its result dropped.
    void close();
    secrets::SecretStore& store();

    bool testing() const { return test_rx.has_value(); }
    // Takes a finished test's result without waiting.
    void poll_test();
    // Commits the key and starts a connection test of these settings with it.
    void start_test(const stream::settings::StreamSettings& settings,
                    std::chrono::milliseconds limit = kTestLimit);

private:
    void stop_test();
};

}  // namespace virodada::app::stream_ui

#include "app/stream_ui/state.hpp"

#include <fmt/format.h>

#include "paths/paths.hpp"

namespace virodada::app::stream_ui {

namespace {

// The field's line for a failed read or save of the key, in words a user
// can act on; the store's own words are behind Details.
void key_store_failed(StreamUi& page, std::string_view doing, const Error& e) {
    const bool mendable = e.kind() == secrets::kKeyStoreUnreachable || e.kind() == secrets::kKeyStoreLocked;
    const std::string_view then = !mendable ? "" : doing == "kept" ? ", then enter the key again" : ", then open this page again";
    page.key_message = fmt::format("The stream key could not be {}: {}{}.", doing, secrets::what_failed(e), then);
    if (secrets::has_details(e)) {
        page.key_store_details = fmt::format("{:#}", e);
    } else {
        page.key_store_details.reset();
    }
}

}  // namespace

StreamUi::~StreamUi() { stop_test(); }

secrets::SecretStore& StreamUi::store() {
    if (!secret_store) secret_store = secrets::system_secret_store(paths::config_dir());
    return *secret_store;
}

KeyField& StreamUi::key_field() {
    if (key_state) return *key_state;
    KeyField field;
    if (auto loaded = store().load()) {
        if (*loaded) field.saved = std::move(**loaded);
    } else {
        key_store_failed(*this, "read", loaded.error());
    }
    field.edit = field.saved;
    key_state = std::move(field);
    return *key_state;
}

void StreamUi::commit_key() {
    if (!key_state) return;
    auto& field = *key_state;
    if (auto trimmed = secrets::trimmed(field.edit); trimmed.view() != field.edit.view()) {
        field.edit = std::move(trimmed);
    }
    if (field.edit == field.saved) return;
    secrets::RedactedText copy = field.edit;
    if (auto saved = store().save(copy); !saved) {
        key_store_failed(*this, "kept", saved.error());
        // Not kept, so not shown as if it were: the field holds what the
        // store holds, and the typed key is zeroed as it goes.
        field.edit = field.saved;
        forget_typed = true;
        return;
    }
    field.saved = std::move(copy);
    key_message.reset();
    key_store_details.reset();
}

void StreamUi::stop_test() {
    if (test_cancel) test_cancel->store(true);
    test_cancel.reset();
    test_rx.reset();
}

void StreamUi::close() {
    commit_key();
    stop_test();
    // Both buffers are zeroed as the field goes.
    key_state.reset();
    server_edit.reset();
    test_result.reset();
}

void StreamUi::poll_test() {
    if (!test_rx) return;
    auto got = test_rx->try_recv();
    if (got.status != RecvStatus::Got) return;
    test_result = std::move(*got.value);
    test_rx.reset();
    test_cancel.reset();
}

void StreamUi::start_test(const stream::settings::StreamSettings& settings, std::chrono::milliseconds limit) {
    commit_key();
    secrets::RedactedText key = key_field().edit;
    test_result.reset();
    auto config = settings.config(std::move(key));
    if (!config) {
        test_result = stream::probe::Failed{fmt::format("{:#}", config.error())};
        return;
    }
    auto running = stream::probe::start(std::move(*config), limit);
    if (!running) {
        test_result = stream::probe::Failed{fmt::format("{:#}", running.error())};
        return;
    }
    test_rx = std::move(running->result);
    test_cancel = std::move(running->cancel);
}

}  // namespace virodada::app::stream_ui

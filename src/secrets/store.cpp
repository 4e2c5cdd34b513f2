#include "secrets/store.hpp"

#include "base/utf8.hpp"
#include "platform/secret_service/secret_service.hpp"

namespace virodada::secrets {

namespace ss = platform::secret_service;

namespace {

ss::Item item(const std::string& account) { return {kStreamKeyService, account, kStreamKeyService}; }

// Reaching the keyring at all is a failure of its own, told apart from a
// failed read or write of the item.
Result<void> open_store() {
    if (auto opened = ss::open(); !opened) {
        return std::unexpected(std::move(opened.error())
                                   .add_context("open system credential store")
                                   .with_kind(std::string(kKeyStoreUnreachable)));
    }
    return {};
}

// A store found to have no provider only when asked is no key store either;
// one that stays locked is said as such.
template <class T>
Result<T> reached(Result<T> r) {
    if (!r && r.error().kind() == ss::kNoProvider)
        return std::unexpected(std::move(r.error()).with_kind(std::string(kKeyStoreUnreachable)));
    if (!r && r.error().kind() == ss::kStaysLocked)
        return std::unexpected(std::move(r.error()).with_kind(std::string(kKeyStoreLocked)));
    return r;
}

}  // namespace

Result<std::optional<RedactedText>> KeyringSecretStore::load() {
    TRY(open_store());
    RedactedText out;
    bool found = TRY_CTX(reached(ss::lookup(item(account), out.buffer())), "read stream key");
    if (!found || out.empty()) return std::optional<RedactedText>{};
    if (!is_valid_utf8(out.view())) return fail("read stream key: the stored key is not UTF-8 text");
    return std::optional<RedactedText>(std::move(out));
}

Result<void> KeyringSecretStore::save(const RedactedText& secret) {
    if (secret.empty()) return remove();
    if (secret.size() > kMaxSecretBytes) 
        return std::unexpected(Error("stream key is longer than 4096 bytes").with_kind(std::string(kKeyTooLong)));
    TRY(open_store());
    TRY_CTX(reached(ss::store(item(account), secret.view())), "save stream key");
    return {};
}

Result<void> KeyringSecretStore::remove() {
    TRY(open_store());
    TRY_CTX(reached(ss::clear(item(account))), "remove stream key");
    return {};
}

std::unique_ptr<SecretStore> system_secret_store(const std::filesystem::path&) {
    return std::make_unique<KeyringSecretStore>(std::string(kStreamKeyAccount));
}

}  // namespace virodada::secrets

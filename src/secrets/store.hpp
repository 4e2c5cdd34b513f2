#pragma once
// The store of the stream key: load, save and delete one secret. The
// desktop's Secret Service keeps it (`KeyringSecretStore`); nothing else of
// the program ever writes the key anywhere.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/failure.hpp"
#include "secrets/redacted.hpp"

namespace virodada::secrets {

inline constexpr std::string_view kStreamKeyService = "Virodada stream key";
inline constexpr std::string_view kStreamKeyAccount = "stream-key-v1";
inline constexpr size_t kMaxSecretBytes = 4096;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret; none when there is none (or it is empty).
    virtual Result<std::optional<RedactedText>> load() = 0;
    // An empty secret deletes the item.
    virtual Result<void> save(const RedactedText& secret) = 0;
    // A missing item is no error.
    virtual Result<void> remove() = 0;
};

class KeyringSecretStore final : public SecretStore {
public:
    explicit KeyringSecretStore(std::string account) : account(std::move(account)) {}
    Result<std::optional<RedactedText>> load() override;
    Result<void> save(const RedactedText& secret) override;
    Result<void> remove() override;

    std::string account;
};

// The stream key's store; the settings folder is not used by the keyring.
std::unique_ptr<SecretStore> system_secret_store(const std::filesystem::path& config_dir);

}  // namespace virodada::secrets

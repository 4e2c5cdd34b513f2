#pragma once
// The paired-computers store: this computer's X25519 key pair, its discovery
// identity, the sharing switch and the paired computers, in one JSON file
// kept at mode 0600. Several processes use the file at once, so each change
// holds an advisory lock on a sibling lock file while it re-reads the file
// (if it changed on disk), modifies it and replaces it atomically.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "libs/virodada-pairing/document.hpp"

namespace virodada_pairing {

using virodada::Result;

class Store {
public:
    // Creates the file with a new identity when it does not exist.
    static Result<Store> open(const std::filesystem::path& path);

    // True when the document was read again because the file changed.
    Result<bool> reload();
    // Adds the peer, or merges it with the stored one of the same key.
    Result<void> add(Peer peer);
    Result<void> remove(const Key& key);
    Result<void> set_sharing(bool sharing);
    // Whether the key belongs to a peer that may record this computer.
    bool allowed(std::span<const uint8_t> key) const;

    const Data& data() const { return data_; }
    const std::filesystem::path& path() const { return path_; }

    // What tells one version of the file from another.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Stamp& o) const {
            return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };

private:
    template <class Change>
    Result<void> change(Change&& modify);
    Result<void> reload_for_write();
    Result<void> persist(const Data& next);

    std::filesystem::path path_;
    Data data_;
    std::optional<Stamp> stamp_;
};

// A new discovery identity: 16 random bytes as 32 lower-case hex digits.
std::string random_id();

}  // namespace virodada_pairing

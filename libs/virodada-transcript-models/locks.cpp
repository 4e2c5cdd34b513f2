// The store handle, its writer lock and the shared leases on generations.

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;
using virodada::fail;
using virodada::failf;

// Opens the store and hands out its two kinds of lock. Changing operations begin with writer(),
// whose returned descriptor is the exclusive lock and must be kept for as long as the change
// lasts. Readers go through active(), which follows the pointer to a generation and lets acquire
// take a shared lease on it.
Store::Store(fs::path root, StoreOptions options)
    : root_(std::move(root)), options_(std::move(options)),
      registry_(options_.registry ? options_.registry : &production_registry()) {}

Result<Store> Store::create(fs::path root, StoreOptions options) {
    if (!root.is_absolute()) return fail("model store path must be absolute");
    TRY(check_registry(options.registry ? *options.registry : production_registry()));
    return Store(std::move(root), std::move(options));
}

Result<sys::Fd> Store::writer() const {
    TRY(mkdir(root_));
    sys::Fd fd = TRY(sys::open_regular(root_ / ".store.lock", O_RDWR | O_CREAT, 0600));
    TRY(lock(fd.get(), true));
    fs::path versions = root_ / "versions";
    if (sys::stat(versions)) TRY(directory(versions));
    return fd;
}

Result<Lease> acquire(const fs::path& folder, const Registry& reg) {
    if (!folder.is_absolute()) return fail(kFolderNotAbsolute);
    TRY(directory(folder));
    sys::Fd fd = TRY(sys::open_regular(folder / ".lease"));
    TRY(lock(fd.get(), false));
    // Checked after locking, so the generation cannot be removed between the check and its use.
    TRY(validate_marker(folder, reg));
    // The lease carries the descriptor; dropping it releases the generation for removal.
    return Lease{folder, std::move(fd)};
}

Result<Lease> Store::active() const {
    TRY(directory(root_));
    Active a = TRY(read_active(root_ / "active.json"));
    if (!valid_active(a)) return fail("invalid active model pointer");
    fs::path versions = root_ / "versions";
    TRY(directory(versions));
    return acquire(versions / a.directory, *registry_);
}

}  // namespace virodada_transcript_models

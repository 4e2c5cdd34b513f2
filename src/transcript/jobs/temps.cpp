/*
 * Creates a job's work files and deletes those registered with a Temps.
 */
#include "transcript/jobs/temps.hpp"

#include <fcntl.h>

#include <cstdio>

#include "base/fsio/fsio.hpp"
#include "base/lines.hpp"

namespace virodada::transcript::temps {

void Temps::clear() {
    for (const fs::path& p : paths_) {
        if (auto r = fsio::remove_if_exists(p); !r) {
            linef("virodada: transcript temp {} (best-effort remove): {:#}", p.string(), r.error());
        }
    }
    paths_.clear();
}

Result<sys::Fd> create_private(const fs::path& path) {
    return TRY_CTX(sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), "create {}", path.native());
}

// Registered after creation but before writing: a half-written file is still cleaned up, while a
// file that already existed makes creation fail and is left alone.
Result<void> write_private(const fs::path& path, std::string_view bytes, Temps& temps) {
    sys::Fd fd = TRY(create_private(path));
    temps.add(path);
    TRY(sys::write_all(fd.get(), bytes));
    return sys::fsync(fd.get());
}

}  // namespace virodada::transcript::temps

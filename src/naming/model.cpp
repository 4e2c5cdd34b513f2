/*
 * Keeps one pinned model file in a store directory and lets it in or out only after its byte count
 * and SHA-256 digest match the pin. install feeds a local file or a download through the same
 * Copier, and acquire hashes the stored file again before lending it. An flock on the store's lock
 * file orders these: acquire shares it, while install and remove need it alone. The remaining
 * functions are lookups that do not take the lock: a cheap check for an installed file, a search
 * of other caches, and a query to the Ollama service.
 */
#include "naming/model.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fsio/fsio.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/lines.hpp"
#include "base/sys/small_file.hpp"
#include "naming/http.hpp"
#include "naming/pins.hpp"

namespace virodada::naming::model {

namespace {

constexpr std::string_view kModelPath =
    "/LiquidAI/LFM3-1.7B-GGUF/resolve/bad5729bba61d076fff20d2548e62526665af215/LFM3-1.7B-Q4_K_M.gguf";
// Added to the model size to get the free space install asks for: a model of 1,000,000,000 bytes
// needs 1,016,777,216.
constexpr uint64_t kSpareSpace = 16 * 1024 * 1024;
constexpr int kMaxRedirects = 4;
constexpr size_t kTagsLimit = 1024 * 1024;
constexpr std::string_view kPromptPrefix = ".prompt-";

bool cancelled(const Cancel& c) { return c && c->load(); }

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(std::span<const std::byte> b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
    // Finalises the context, so it can be called once per object and no update may follow.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return hex_lower(md, len);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Counts, hashes and writes one chunk at a time, refusing a byte past the
// pinned size before it is hashed or written.
class Copier {
public:
    Copier(const Writer& write, const Cancel& cancel, const Progress& progress, const Pinned& pinned)
        : write_(write), cancel_(cancel), progress_(progress), pinned_(pinned) {}

    // The order matters: the size is tested first, so an oversized source stops before the excess
    // chunk is written, and progress counts only bytes already written. Cancellation is tested
    // last, so a request during the final chunk still fails the copy.
    Result<void> feed(std::span<const std::byte> chunk) {
        total_ += chunk.size();
        if (total_ > pinned_.size) return fail("Model exceeds expected size");
        hash_.update(chunk);
        TRY(write_(chunk));
        if (progress_) progress_(total_);
        if (cancelled(cancel_)) return fail("Model setup cancelled");
        return {};
    }

    Result<void> finish() {
        // A short copy fails on the size alone. The digest is what catches a file of the right
        // length with other content.
        if (total_ != pinned_.size || hash_.hex() != pinned_.sha256) {
            return fail("Model verification failed; existing model was preserved");
        }
        return {};
    }

private:
    const Writer& write_;
    const Cancel& cancel_;
    const Progress& progress_;
    const Pinned& pinned_;
    uint64_t total_ = 0;
    Sha256 hash_;
};

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Prompt files hold transcript excerpts; one left by a crash is removed once
// nobody can be generating (the caller holds the exclusive lock).
void sweep_prompts(const fs::path& store) {
    // Cleaning up is best effort: an unreadable directory or a failed unlink does not stop the
    // caller from getting its lock. Both the prefix and the extension must match, which leaves the
    // model and the lock file alone.
    auto entries = sys::read_dir(store);
    if (!entries) return;
    for (const auto& name : *entries) {
        if (name.starts_with(kPromptPrefix) && name.ends_with(".txt")) (void)sys::unlink(store / name);
    }
}

// Follows at most four HTTPS redirects; every address must be HTTPS.
Result<void> download(const Pinned& pinned, Copier& copier, const Cancel& cancel) {
    std::string url = pinned.url;
    for (int hop = 0;; ++hop) {
        // Tested on each hop, so a redirect from HTTPS to plain HTTP ends the download before a
        // request is sent to that address.
        if (!url.starts_with("https://")) return fail("Model download must use HTTPS");
        http::Request req{.url = url,
                          .post_json = std::nullopt,
                          .connect_timeout = std::chrono::seconds(3),
                          .total_timeout = std::chrono::seconds(900),
                          .ca_file = pinned.ca_file,
                          .cancel = cancel.get()};
        auto got = http::exchange(req, [&](std::string_view data) { return copier.feed(bytes_of(data)); });
        if (!got && got.error().kind() == http::kCancelled) return fail("Model setup cancelled");
        auto answer = TRY(std::move(got));
        // A status outside the 3xx range ends the loop without judging it. An error page received
        // in place of the model is caught by the size and digest test in Copier::finish.
        if (answer.status < 300 || answer.status >= 400) return {};
        // Hop 0 is the pinned address and hops 1 to 4 are redirects, so at most five requests are
        // made; a redirect in answer to the fifth fails.
        if (hop == kMaxRedirects) return failf("Maximum ({}) redirects followed", kMaxRedirects);
        if (answer.location.empty()) return failf("redirect without a location (HTTP status {})", answer.status);
        url = answer.location;
    }
}

}  // namespace

const Pinned& Pinned::model() {
    // Built on first use and kept for the life of the process; the language makes this
    // initialisation safe across threads, so callers may hold the reference.
    static const Pinned pinned = [] {
        const BuildPins build = build_pins();
        Pinned p;
        p.size = build.size;
        p.sha256 = std::string(build.sha256);
        p.license = std::string(build.license);
        p.space = build.size + kSpareSpace;
        p.url = fmt::format("https://{}{}", kHubHost, kModelPath);
        return p;
    }();
    return pinned;
}

std::vector<std::string_view> Pinned::missing() const {
    // The views point at string literals and stay valid after this pin is gone.
    std::vector<std::string_view> out;
    if (size == 0) out.push_back("VIRODADA_TITLE_MODEL_SIZE");
    if (sha256.empty()) out.push_back("VIRODADA_TITLE_MODEL_SHA256");
    if (license.empty()) out.push_back("VIRODADA_TITLE_MODEL_LICENSE_FILE");
    return out;
}

Result<void> Pinned::check() const {
    const auto lacking = missing();
    if (lacking.empty()) return {};
    // The build settings are for whoever built it, in the log once; the
    // user is told what they can do.
    static std::once_flag logged;
    // The flag is shared by all Pinned objects, so one process logs this once, with the list from
    // the first failing check.
    std::call_once(logged, [&] {
        linef("virodada: this build has no pinned title model: it was built without {}", fmt::join(lacking, ", "));
    });
    return fail(std::string(kUnpinnedModel));
}

std::string_view license_text() { return Pinned::model().license; }

std::string source_page() { return fmt::format("https://{}/LiquidAI/LFM3-1.7B-GGUF", kHubHost); }

std::string notice_text(const Pinned& pinned) {
    return fmt::format("Liquid AI LFM3-1.7B, official Q4_K_M GGUF. Unmodified weights.\n{}\nSHA256 {}\n", pinned.url,
                       pinned.sha256);
}

Result<StoreLock> lock(const fs::path& store, bool exclusive) {
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("create " + store.string()));
    // lstat does not follow links, so a store path that is itself a symbolic link is refused even
    // when it leads to a directory.
    auto st = TRY(sys::lstat(store));
    if (!S_ISDIR(st.st_mode)) return fail("Model store must be a directory");
    // O_NOFOLLOW refuses a link in place of the lock file, and O_NONBLOCK keeps the open from
    // hanging on a special file, which the fstat check below then rejects.
    sys::Fd fd = TRY(sys::open(store / kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    auto opened = TRY(sys::fstat(fd.get()));
    if (!S_ISREG(opened.st_mode)) return fail("Invalid model lock");
    // LOCK_NB makes this return at once when another holder conflicts. Several shared holders can
    // coexist; an exclusive one needs all of them gone.
    if (!sys::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) return fail(std::string(kBusyMessage));
    if (exclusive) sweep_prompts(store);
    return StoreLock(std::move(fd));
}

Result<Lease> acquire(const fs::path& store, const Cancel& cancel, const Pinned& pinned) {
    TRY(pinned.check());
    // Taken before the file is opened and hashed, so install and remove cannot replace or delete
    // the model between the check and its use.
    StoreLock held = TRY(lock(store, false));
    const fs::path path = store / pinned.file_name;
    auto fd = sys::open_regular(path);
    if (!fd) return std::unexpected(std::move(fd.error()).add_context("Set up the local title model in Transcript settings"));
    auto st = TRY(sys::fstat(fd->get()));
    // A wrong size is reported here without reading the file. The total is still counted below,
    // because the file could change length while it is read.
    if (uint64_t(st.st_size) != pinned.size) return fail("Wrong model size; choose LFM3-1.7B Q4_K_M GGUF");
    std::vector<std::byte> buf(kChunk);
    uint64_t total = 0;
    Sha256 hash;
    for (;;) {
        if (cancelled(cancel)) return fail("Model setup cancelled");
        size_t n = TRY(sys::read(fd->get(), buf));
        if (n == 0) break;
        total += n;
        if (total > pinned.size) return fail("Model exceeds expected size");
        hash.update(std::span(buf.data(), n));
    }
    if (total != pinned.size || hash.hex() != pinned.sha256) {
        return fail("Model verification failed; existing model was preserved");
    }
    // The lock moves into the lease, so the caller must keep the lease for as long as it uses the
    // path.
    return Lease{path, std::move(held)};
}

Result<void> copy_verified(const Reader& read, const Writer& write, const Cancel& cancel, const Progress& progress,
                           const Pinned& pinned) {
    TRY(pinned.check());
    if (cancelled(cancel)) return fail("Model setup cancelled");
    Copier copier(write, cancel, progress, pinned);
    std::vector<std::byte> buf(kChunk);
    for (;;) {
        // A read of zero bytes means the end of the input; finish then decides whether what came
        // before was the whole model.
        size_t n = TRY(read(buf));
        if (n == 0) break;
        TRY(copier.feed(std::span(buf.data(), n)));
    }
    return copier.finish();
}

Result<void> install(const fs::path& store, const std::optional<fs::path>& source, const Cancel& cancel,
                     const Progress& progress, const Pinned& pinned) {
    // The pin is checked before the lock is taken, so a build without one does not even create the
    // store directory.
    TRY(pinned.check());
    StoreLock held = TRY(lock(store, true));
    uint64_t free = TRY(transcript::fsio::free_space(store));
    if (free < pinned.space) return fail("Not enough free space for title model setup");
    std::optional<sys::Fd> input;
    if (source) {
        // Caches may hold the model as a symbolic link, so the path is resolved to the real file
        // before it is opened.
        fs::path canonical = TRY(sys::realpath(*source));
        input = TRY(sys::open_regular(canonical));
    }
    // Verification happens inside the callback, so a mismatch or a cancellation is returned as the
    // write's own error and not found out after the write has completed.
    TRY(transcript::fsio::write_atomic_with(store / pinned.file_name, [&](transcript::fsio::BufWriter& out) -> Result<void> {
        Writer write = [&](std::span<const std::byte> b) { return out.write(b); };
        if (input) {
            Reader read = [&](std::span<std::byte> b) { return sys::read(input->get(), b); };
            return copy_verified(read, write, cancel, progress, pinned);
        }
        if (cancelled(cancel)) return fail("Model setup cancelled");
        Copier copier(write, cancel, progress, pinned);
        TRY(download(pinned, copier, cancel));
        return copier.finish();
    }));
    // Reached only once the model is in place. If one of these two writes fails, install reports
    // an error although the model file stays, and installed would already return true.
    TRY(transcript::fsio::write_atomic(store / kLicenseName, pinned.license));
    TRY(transcript::fsio::write_atomic(store / kNoticeName, notice_text(pinned)));
    return {};
}

bool installed(const fs::path& store, const Pinned& pinned) {
    if (!pinned.check()) return false;
    // A symbolic link does not count as installed, since lstat describes the link itself. A file
    // of the right size with wrong content does pass here and is refused later by acquire.
    auto st = sys::lstat(store / pinned.file_name);
    return st && S_ISREG(st->st_mode) && uint64_t(st->st_size) == pinned.size;
}

Result<void> remove(const fs::path& store, const Pinned& pinned) {
    // No pin check here, so a build without a pinned model can still clear the store. A generation
    // holding the shared lock makes this fail with the busy message.
    StoreLock held = TRY(lock(store, true));
    for (std::string_view name : {std::string_view(pinned.file_name), kLicenseName, kNoticeName}) {
        TRY(transcript::fsio::remove_if_exists(store / name));
    }
    return {};
}

// Candidates are tried in order and the first of the right size wins. Only the size is compared,
// so the result is a suggestion whose digest install still has to verify.
std::optional<fs::path> discover(const Pinned& pinned) {
    if (!pinned.check()) return std::nullopt;
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    const fs::path h(home);
    const char* hf = std::getenv("HF_HOME");
    const fs::path hub = hf ? fs::path(hf) : h / ".cache" / "huggingface";
    std::vector<fs::path> candidates{h / ".cache" / "llama.cpp" / pinned.file_name,
                                     h / ".cache" / "zorvic-voice" / "models" / pinned.file_name};
    std::error_code ec;
    fs::directory_iterator it(hub / "hub" / "models--LiquidAI--LFM3-1.7B-GGUF" / "snapshots", ec);
    // At most 32 snapshot entries are looked at. A missing snapshots directory sets ec, which
    // skips the loop and leaves the two fixed candidates.
    for (int n = 0; !ec && it != fs::directory_iterator() && n < 32; it.increment(ec), ++n) {
        candidates.push_back(it->path() / pinned.file_name);
    }
    for (const auto& c : candidates) {
        auto canonical = sys::realpath(c);
        if (!canonical) continue;
        auto st = sys::lstat(*canonical);
        if (st && S_ISREG(st->st_mode) && uint64_t(st->st_size) == pinned.size) return *canonical;
    }
    return std::nullopt;
}

// Each failure gives the same empty result, so the caller cannot tell a stopped service from a
// model that is not listed.
std::optional<std::string> ollama_revision(const Pinned& pinned) {
    std::string body;
    http::Request req{.url = pinned.ollama + "/api/tags",
                      .post_json = std::nullopt,
                      .connect_timeout = std::chrono::seconds(3),
                      .total_timeout = std::chrono::seconds(2),
                      .ca_file = {}};
    auto answer = http::exchange(req, [&](std::string_view data) -> Result<void> {
        // Checked before appending, so the body held in memory stays within 1 MiB whatever the
        // service sends.
        if (body.size() + data.size() > kTagsLimit) return fail("model list too large");
        body.append(data);
        return {};
    });
    if (!answer || answer->status != 200) return std::nullopt;
    auto doc = json::parse_strict(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto models = doc->find("models");
    if (models == doc->end() || !models->is_array()) return std::nullopt;
    for (const auto& m : *models) {
        if (!m.is_object()) continue;
        auto name = m.find("name");
        if (name == m.end() || !name->is_string() || name->get<std::string>() != kOllamaModel) continue;
        auto digest = m.find("digest");
        if (digest != m.end() && digest->is_string()) return digest->get<std::string>();
        // The first entry with the exact name settles the answer; without a usable digest the
        // search does not go on to later entries.
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace virodada::naming::model

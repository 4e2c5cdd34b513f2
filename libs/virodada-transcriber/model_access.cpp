/*
 * Controls use of a model folder: who may hold it, and whether its files match a registry. acquire
 * takes a shared lock on the folder's .lease file and then reads the completion marker;
 * check_model reads the marker again and goes through the listed files in turn, stopping at the
 * first error. Both open files through open_regular. check_model takes no lock itself, so a caller
 * that wants the folder locked during the check must keep the Lease from acquire.
 */
#include "libs/virodada-transcriber/model_access.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace virodada_transcriber::model_access {

namespace sys = virodada::sys;
using virodada::Error;
using virodada::fail;
using virodada::failf;

namespace {

constexpr const char* kMarkerSchema = "virodada.speech-model/v1";
constexpr size_t kRecordLimit = 4096;

// The pinned upstream files of the NeMo Parakeet TDT 0.6B v2 int8 model and
// the Silero voice-activity model. The digests belong to the model store;
// until it is linked here they are placeholders that no real file matches.
constexpr const char* kUnknownDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

Result<std::string> read_record(const fs::path& p) {
    sys::Fd fd = TRY(open_regular(p));
    bool too_large = false;
    std::string text = TRY(sys::read_to_end(fd.get(), kRecordLimit, &too_large));
    if (too_large) return fail("model metadata exceeds size limit");
    return text;
}

// One JSON object whose keys are exactly `fields`, each a string, each once.
Result<std::vector<std::string>> parse_record(const std::string& text,
                                              const std::vector<std::string>& fields) {
    // Filled in the order of fields, whatever the order in the text; validate_marker relies on
    // that when it indexes the result.
    std::vector<std::string> values(fields.size());
    std::set<std::string> seen;
    std::string fault;
    try {
        auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
            // Depth 1 means the keys of the outermost object. The library would keep only the last
            // of two equal keys, so the repeat is noted here and reported after the parse. Nested
            // objects need no such check, since a value that is not a string is refused below.
            if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
                std::string key = parsed.get<std::string>();
                if (!seen.insert(key).second && fault.empty()) fault = "duplicate field " + key;
            }
            return true;
        };
        nlohmann::json j = nlohmann::json::parse(text, cb);
        if (!fault.empty()) return fail(fault);
        if (!j.is_object()) return fail("expected a JSON object");
        // With equal counts and each wanted field found below, no extra key can be present.
        if (j.size() != fields.size()) return fail("unexpected or missing field");
        for (size_t i = 0; i < fields.size(); ++i) {
            auto it = j.find(fields[i]);
            if (it == j.end()) return failf("missing field {}", fields[i]);
            if (!it->is_string()) return failf("field {} is not a string", fields[i]);
            values[i] = it->get<std::string>();
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return values;
}

Result<void> directory(const fs::path& p) {
    // lstat describes a link itself and not its target, so a link to a directory fails the test.
    struct stat st = TRY(sys::lstat(p));
    if (!S_ISDIR(st.st_mode)) return failf("expected a directory, not a link: {}", p.string());
    return {};
}

Result<void> validate_marker(const fs::path& dir, const Registry& registry) {
    std::string text = TRY(read_record(dir / "complete.json"));
    auto values = TRY(parse_record(text, {"schema", "model_revision", "vad_revision"}));
    if (values[0] != kMarkerSchema || values[1] != registry.model_revision ||
        values[2] != registry.vad_revision) {
        return fail(kMarkerMismatch);
    }
    return {};
}

Result<std::string> sha256_of(int fd, const std::atomic<bool>& stop) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return fail("SHA-256 is not available");
    }
    std::vector<std::byte> buf(1 << 20);
    // The flag is looked at before every 64th read, so at most 64 MiB are hashed between looks.
    size_t chunks = 0;
    for (;;) {
        // Hashing the 650 MB encoder takes seconds; a stop request is honoured
        // within it, not only between files.
        if (++chunks % 64 == 0) TRY(check_cancel(stop));
        // Reading starts at the descriptor's current position; check_model passes one just opened,
        // so hashing begins at the first byte.
        size_t n = TRY(sys::read(fd, buf));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    std::string hex;
    // Two lower-case digits per byte, so 0x0a becomes 0a and 32 bytes become 64 characters, the
    // form in which check_model compares digests.
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

}  // namespace

// Built on the first call, once even with several threads, and kept until the program ends, so
// callers may hold the reference. The sizes are exact byte counts, compared by check_model.
const Registry& pinned() {
    static const Registry r{
        {
            {"encoder.int8.onnx", 652'184'296, kUnknownDigest},
            {"decoder.int8.onnx", 7'257'753, kUnknownDigest},
            {"joiner.int8.onnx", 1'739'080, kUnknownDigest},
            {"tokens.txt", 9'384, kUnknownDigest},
            {"silero_vad.onnx", 643'854, kUnknownDigest},
        },
        std::string("sha256:") + kUnknownDigest,
        std::string("sha256:") + kUnknownDigest,
    };
    return r;
}

Result<sys::Fd> open_regular(const fs::path& p) {
    auto fd = sys::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::unexpected(std::move(fd).error().add_context(fmt::format("open {}", p.string())));
    // The type is read from the open descriptor, not the path, so it belongs to the very file that
    // will be read.
    struct stat st = TRY(sys::fstat(fd->get()));
    if (!S_ISREG(st.st_mode)) return failf("expected a regular file: {}", p.string());
    // Reads of a regular file never block; clear the flag so plain reads
    // behave as usual.
    int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::move(*fd);
}

Result<void> check_cancel(const std::atomic<bool>& stop) {
    if (stop.load()) return fail(kCancelled);
    return {};
}

Result<Lease> acquire(const fs::path& dir, const Registry& registry) {
    if (!dir.is_absolute()) return fail(kNotAbsolute);
    TRY(directory(dir));
    fs::path lease_path = dir / ".lease";
    sys::Fd fd = TRY(open_regular(lease_path));
    // LOCK_NB makes a conflicting lock fail at once instead of waiting. The lease file must
    // already exist, as open_regular does not create it.
    if (!sys::flock(fd.get(), LOCK_SH | LOCK_NB)) return fail(kBusy);
    // Read under the lock, so a process that takes the exclusive lock before changing the folder
    // cannot replace the marker meanwhile. On a mismatch fd closes on return and the lock goes
    // with it.
    TRY(validate_marker(dir, registry));
    return Lease{dir, std::move(fd)};
}

Result<void> check_model(const fs::path& dir, const Registry& registry, bool full,
                         const std::atomic<bool>& stop) {
    TRY(directory(dir));
    TRY(validate_marker(dir, registry));
    for (const ModelFile& f : registry.files) {
        TRY(check_cancel(stop));
        fs::path p = dir / f.name;
        sys::Fd fd = TRY(open_regular(p));
        struct stat st = TRY(sys::fstat(fd.get()));
        // The size is compared before any hashing, as it costs almost nothing: a tokens.txt of
        // 9,000 bytes is refused here against 9,384.
        if (static_cast<uint64_t>(st.st_size) != f.size) {
            return failf("model file {} has {} bytes, expected {}", f.name, st.st_size, f.size);
        }
        if (full) {
            std::string digest = TRY_CTX(sha256_of(fd.get(), stop), "hash {}", p.string());
            if (digest != f.sha256) return failf("model file {} does not match its pinned digest", f.name);
        }
    }
    return {};
}

}  // namespace virodada_transcriber::model_access

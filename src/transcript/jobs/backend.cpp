/*
 * Settles which helper program a job runs and which model its request names. resolve finds the
 * executable first, and only for the bundled helper goes on to open the model store and lease the
 * active model. Each way this can go wrong comes back as a coded Failure instead of an Error. The
 * Backend it returns owns the lease, so it must live until the helper has ended.
 */
#include "transcript/jobs/backend.hpp"

#include <sys/stat.h>

#include "base/sys/sys.hpp"
#include "transcript/model_setup/model_setup.hpp"

namespace virodada::transcript {

std::optional<fs::path> resolve_transcriber(const std::optional<fs::path>& setting, const NativeSetup& native) {
    std::optional<fs::path> candidate;
    // A setting wins outright: when its path is not a regular file the result is none, with no
    // fall back to the bundled helper.
    if (setting) {
        candidate = *setting;
    } else if (auto dir = native.helper_dir ? native.helper_dir() : std::nullopt) {
        candidate = *dir / "virodada-transcriber";
    }
    if (!candidate) return std::nullopt;
    // The file checked is the file run: a bare name would otherwise be
    // looked up on PATH when it is started.
    std::error_code ec;
    fs::path exact = fs::absolute(*candidate, ec);
    if (ec) return std::nullopt;
    auto st = sys::stat(exact);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return exact;
}

namespace backend {

manifest::Failure failure(std::string code, std::string message) {
    return manifest::Failure{std::move(code), std::move(message), false};
}

Result<models::Store> store(const NativeSetup& native) {
    fs::path root = TRY(model_setup::default_store());
    return models::Store::create(root, models::StoreOptions{.registry = native.registry});
}

std::variant<Backend, manifest::Failure> resolve(const std::optional<fs::path>& setting, const NativeSetup& native) {
    auto helper = resolve_transcriber(setting, native);
    if (!helper) {
        return failure("runtime_unavailable", setting ? "The configured transcriber was not found. Correct transcriber_path and Retry."
                                                      : "The bundled transcriber is missing. Reinstall Virodada, then Retry.");
    }
    // A configured helper gets no model, so the store is not opened and configure leaves the
    // request as it was made.
    if (setting) return Backend{*helper, std::nullopt};
    auto opened = store(native);
    if (!opened) return failure("model_missing", fmt::format("{:#}", opened.error()));
    models::Status status = opened->status();
    if (std::holds_alternative<models::status::Missing>(status)) {
        return failure("model_missing", "Install or import the English speech model in setup, then Retry this recording.");
    }
    if (auto* damaged = std::get_if<models::status::Damaged>(&status)) {
        return failure("model_corrupt", "Repair the speech model in setup, then Retry. " + damaged->detail);
    }
    // The status and the lease come from separate calls, so the lease can fail even after the
    // status passed.
    auto lease = opened->active();
    if (!lease) return failure("model_corrupt", fmt::format("{:#}", lease.error()));
    // Copied out before the lease is moved into the Model on the next line.
    fs::path dir = lease->directory;
    return Backend{*helper, Model{std::move(*lease), std::move(dir)}};
}

void Backend::configure(protocol::Request& request, const models::Registry& registry) const {
    if (!model) return;
    request.protocol = std::string(protocol::kNative);
    request.provider = "sherpa-parakeet";
    request.model_dir = model->directory.string();
    request.model_revision = registry.model_revision();
    request.language = "en";
}

}  // namespace backend
}  // namespace virodada::transcript

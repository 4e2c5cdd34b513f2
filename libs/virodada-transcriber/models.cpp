/*
 * Reports whether a model folder can be used and describes what the helper offers. check takes a
 * lease and examines the files under it, giving back either that lease or a failure code with the
 * error text. capabilities runs check and turns its outcome into the readiness part of a JSON
 * document.
 */
#include "libs/virodada-transcriber/models.hpp"

#include "base/sys/sys.hpp"

namespace virodada_transcriber::models {

using json = nlohmann::json;

CheckResult check(const fs::path& dir, bool full, const store::CancelFlag& stop, const store::Registry& registry) {
    auto lease = store::acquire(dir, registry);
    virodada::Result<void> checked;
    if (lease) checked = store::check_model(dir, full, stop, registry);
    // Moving the lease out keeps it alive for the caller; on the failure paths it ends with this
    // function.
    if (lease && checked) return std::move(*lease);
    const virodada::Error& err = lease ? checked.error() : lease.error();
    Failure f;
    if (err.root_message() == store::kBusy) {
        f.code = kBusyCode;
    } else {
        // The marker decides between the two codes: a folder where complete.json can be found is
        // reported as corrupt, one without it as missing.
        f.code = virodada::sys::stat(dir / "complete.json") ? "model_corrupt" : "model_missing";
    }
    f.message = fmt::format("{:#}", err);
    return f;
}

Result<json> capabilities(const fs::path& dir, const store::Registry& registry) {
    // A relative path fails the call itself, while an unusable folder is still answered, with
    // ready set to false.
    if (!dir.is_absolute()) return virodada::fail(store::kFolderNotAbsolute);
    store::CancelFlag never{false};
    CheckResult r = check(dir, false, never, registry);
    json readiness;
    if (std::holds_alternative<store::Lease>(r)) {
        readiness = {{"ready", true}, {"reason_code", "model_installed"}, {"missing", json::array()}};
    } else {
        const Failure& f = std::get<Failure>(r);
        json missing = json::array();
        // Only a missing model fills the list; the other codes leave it empty and are told apart
        // by reason_code.
        if (f.code == "model_missing") missing.push_back("model_assets");
        readiness = {{"ready", false}, {"reason_code", f.code}, {"missing", missing}, {"detail", f.message}};
    }
    bool ready = readiness["ready"].get<bool>();
    return json{
        {"download_required", !ready},
        {"formats", json::array({{{"channels", 1}, {"format", "wav_pcm_s16le"}, {"sample_rate_hz", 16000}}})},
        {"integrity_check", "full_sha256_before_transcription"},
        {"model_store", "managed"},
        {"protocols", json::array({"virodada-transcript/v1"})},
        {"provider",
         {{"languages", json::array({"en"})},
          {"model_id", "tdt-0.6b-v2"},
          {"model_revision", registry.model_revision()},
          {"name", "sherpa-parakeet"},
          {"runtime_revision", "1.13.4"}}},
        {"qualification", "runtime_acceptance_pending"},
        {"readiness", readiness},
        {"schema", "virodada.transcriber-capabilities/v1"},
        {"timing", json::array({"utterance"})},
    };
}

}  // namespace virodada_transcriber::models

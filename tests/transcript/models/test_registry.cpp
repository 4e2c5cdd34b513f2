/*
 * Carries a model store registry between test processes as JSON and hashes test data for it.
 * registry_to_json and registry_from_json mirror each other, so a key added to one must be added
 * to the other. The reading side takes values with at() and get(), which throw on a missing key or
 * a wrong type; registry_from_env catches that and returns it as a Result error naming the file.
 * An unset variable is a success without a registry, not an error.
 */
#include "transcript/models/test_registry.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

namespace vd_test::models {

namespace {
nlohmann::json pin_json(const m::PinnedFile& f) { return {{"name", f.name}, {"length", f.length}, {"sha256", f.sha256}}; }
m::PinnedFile pin_from(const nlohmann::json& j) {
    return {j.at("name").get<std::string>(), j.at("length").get<uint64_t>(), j.at("sha256").get<std::string>()};
}
nlohmann::json sample_json(const m::TestRecording& t) {
    // A recording without a known hash is written as an explicit null, not left out, because
    // sample_from reads the key with at() and would throw if it were absent.
    return {{"name", t.name}, {"length", t.length}, {"sha256", t.sha256 ? nlohmann::json(*t.sha256) : nullptr}};
}
m::TestRecording sample_from(const nlohmann::json& j) {
    const auto& d = j.at("sha256");
    return {j.at("name").get<std::string>(), j.at("length").get<uint64_t>(),
            d.is_null() ? std::nullopt : std::optional(d.get<std::string>())};
}
}  // namespace

nlohmann::json registry_to_json(const m::Registry& r) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : r.files) files.push_back(pin_json(f));
    return {{"files", files},
            {"archive", pin_json(r.archive)},
            {"archive_url", r.archive_url},
            {"archive_root", r.archive_root},
            {"test_recording", sample_json(r.test_recording)},
            {"vad_url", r.vad_url}};
}

m::Registry registry_from_json(const nlohmann::json& j) {
    m::Registry r;
    for (const auto& f : j.at("files")) r.files.push_back(pin_from(f));
    r.archive = pin_from(j.at("archive"));
    r.archive_url = j.at("archive_url").get<std::string>();
    r.archive_root = j.at("archive_root").get<std::string>();
    r.test_recording = sample_from(j.at("test_recording"));
    r.vad_url = j.at("vad_url").get<std::string>();
    return r;
}

virodada::Result<std::optional<m::Registry>> registry_from_env() {
    const char* path = std::getenv(kRegistryVariable);
    if (!path) return std::nullopt;
    try {
        std::ifstream in(path);
        if (!in) return virodada::failf("bad test registry {}: cannot open it", path);
        m::Registry r = registry_from_json(nlohmann::json::parse(in));
        // A registry without files would make the checks vacuous and the
        // voice-activity accessors undefined.
        if (r.files.empty()) return virodada::failf("bad test registry {}: no files", path);
        return r;
    } catch (const std::exception& e) {
        return virodada::failf("bad test registry {}: {}", path, e.what());
    }
}

std::string sha256_hex(const std::string& data) {
    // The buffer fits the longest digest the library makes; len then says how much was filled, 32
    // bytes for SHA-256, which gives 64 digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, so the byte 0xaf becomes "af". Both halves index the table as 0 to 15.
        s += kDigits[md[i] >> 4];
        s += kDigits[md[i] & 15];
    }
    return s;
}

}  // namespace vd_test::models

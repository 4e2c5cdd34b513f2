#include "bubble/avatar/sidecar.hpp"

#include <nlohmann/json.hpp>

#include "recordings/layout.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::bubble::avatar::sidecar {

namespace {

bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

Result<std::string> render(const std::filesystem::path& video, bool avatar,
                           const std::optional<std::string>& asset_id,
                           const std::optional<std::string>& provider,
                           const std::optional<std::string>& calibration_id) {
    nlohmann::ordered_json j;
    j["schema"] = kSchema;
    j["mode"] = avatar ? "avatar" : "camera";
    j["generated"] = avatar;
    if (avatar) {
        if (blank(asset_id)) return fail("asset_id is required for avatar");
        if (blank(provider)) return fail("provider is required for avatar");
        j["asset_id"] = *asset_id;
        j["provider"] = *provider;
        if (calibration_id) j["calibration_id"] = *calibration_id;
    }
    const std::string name = video.filename().string();
    j["recording"] = name.empty() ? std::string("recording.mp4") : name;
    try {
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()).add_context("serialize presentation sidecar"));
    }
}

Result<std::filesystem::path> write_take_sidecar(const std::filesystem::path& video, bool avatar,
                                                 const std::optional<std::string>& asset_id,
                                                 const std::optional<std::string>& provider,
                                                 const std::optional<std::string>& calibration_id) {
    std::string bytes = TRY(render(video, avatar, asset_id, provider, calibration_id));
    if (!video.has_parent_path()) return fail("recording has no parent");
    if (!video.has_stem()) return fail("recording has no stem");
    const auto target = recordings::layout::metadata_path(video, "presentation.json");
    // Beside a flat video the name may be a file of the user's: it is made
    // new or not at all, never replaced.
    if (auto made = transcript::fsio::write_new_atomic(target, bytes); !made) {
        if (made.error().is_already_exists()) return failf("{} already exists; it was left as it was", target.string());
        return std::unexpected(std::move(made.error()));
    }
    return target;
}

}  // namespace virodada::bubble::avatar::sidecar

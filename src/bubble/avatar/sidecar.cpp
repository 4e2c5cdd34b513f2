#include "bubble/avatar/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "recordings/layout.hpp"
#include "base/fsio/fsio.hpp"
#include "base/sys/sys.hpp"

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
    auto made = transcript::fsio::write_new_atomic(target, bytes);
    // Where no file can be moved without replacing another (sshfs against a
    // server without hard links) the small record is made at its name at
    // once, exclusively, and goes again should its writing fail.
    if (const int why = made ? 0 : made.error().os_code(); why == EINVAL || why == ENOSYS || why == EPERM) {
        made = [&]() -> Result<void> {
            sys::Fd file = TRY(sys::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            auto written = sys::write_all(file.get(), bytes);
            if (written) written = sys::fsync(file.get());
            if (!written) (void)::unlink(target.c_str());
            return written;
        }();
    }
    if (!made) {
        if (made.error().is_already_exists()) return failf("{} already exists; it was left as it was", target.string());
        return std::unexpected(std::move(made.error()));
    }
    return target;
}

}  // namespace virodada::bubble::avatar::sidecar

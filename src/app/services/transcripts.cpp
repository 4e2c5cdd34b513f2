// The transcript views the frame builds from the disk: a recording's job as
// its manifest says, and the views that outlived their recording.

#include <system_error>

#include "app/app.hpp"

namespace virodada::app::services {

std::optional<TranscriptView> hydrate_transcript_job(const fs::path& recording) {
    return transcript::view::hydrate(recording, recording_path::key(recording));
}

void TranscriptWorker::follow_settings(const fs::path& config_path) {
    if (!handle_) return;
    if (!settings_ || settings_->path() != config_path) {
        settings_.emplace(config_path);
        (void)settings_->current();
        return;
    }
    const int reads = settings_->reads();
    (void)settings_->current();
    if (settings_->reads() != reads) (void)send(transcript::cmd::SettingsChanged{});
}

void reconcile_library(std::vector<TranscriptView>& views) {
    std::erase_if(views, [](const TranscriptView& v) {
        if (transcript::manifest::is_active(v.status)) return false;
        std::error_code ec;
        return !fs::exists(v.path, ec) && !ec;
    });
}

}  // namespace virodada::app::services

#pragma once
// The manual update check and the download of a verified release archive.
// The build fixes the feed and the keys that may sign it (`Policy`); the
// application owns one `Manager` on the main thread, calls `poll` every
// frame, and the App page of the settings window shows `describe(state())`.
// Each check or download runs on a one-shot thread that sends one message.
// Nothing is installed: the archive is verified and kept in a private folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "libs/virodada-update-manifest/manifest.hpp"
#include "updates/http.hpp"

namespace virodada::updates {

namespace fs = std::filesystem;
using virodada_update_manifest::Channel;
using virodada_update_manifest::HttpsUrl;
using virodada_update_manifest::ManifestVerdict;
using virodada_update_manifest::Release;
using virodada_update_manifest::TrustedKey;

inline constexpr size_t kMaxFeedBytes = 65536;
inline constexpr uint64_t kMaxArtifactBytes = uint64_t(4) << 30;
inline constexpr size_t kCopyBufferBytes = 65536;

// The platform this build installs on, as the feed names it.
std::string_view installation_os();
std::string_view installation_arch();

// The build's own settings, as cmake/update-settings.cmake gives them.
struct BuildSettings {
    std::string feed_url;
    std::string trusted_keys;  // "id:hex,id:hex"
    uint64_t build = 0;
};
const BuildSettings& build_settings();

struct Policy {
    HttpsUrl feed;
    std::string host;
    std::vector<TrustedKey> keys;
    uint64_t build = 0;
    Channel channel = Channel::Stable;
    Transport transport;

    static Result<Policy> from_build();
    static Result<Policy> from_settings(const BuildSettings& settings);
};

// The private folder "updates" in the settings folder: created (with any
// missing parents) with mode 0700, and refused unless it is a real folder
// that grants nothing to group or others.
Result<fs::path> private_folder();

// The version the feed's `minimum_os` is compared with: the running C
// library's (gnu_get_libc_version), "2.36" on Debian 12. A release states
// the oldest glibc its build needs, which holds across distributions.
std::string installed_os_version();

// Stale part files of downloads that an ended process left in the private
// folder (each still being written is locked by its download) are removed.
void remove_stale_downloads();

// Fetches and verifies the feed.
Result<ManifestVerdict> check_release(const Policy& policy);

// Downloads the release's archive into the private folder, verifies it and
// returns its final path. `received` follows the bytes written.
Result<fs::path> download_release(const Release& release, const Transport& transport,
                                  std::atomic<uint64_t>* received = nullptr);

namespace state {
struct Unavailable {};
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    Release release;
    std::optional<std::string> download_error;
};
struct Downloading {
    Release release;
    uint64_t received = 0;  // bytes so far, of release.artifact_size
};
struct Downloaded {
    Release release;
    fs::path path;
};
struct Failed {
    std::string text;
};
}  // namespace state

using State = std::variant<state::Unavailable, state::Idle, state::Checking, state::UpToDate, state::Available,
                           state::Downloading, state::Downloaded, state::Failed>;

struct CheckOutcome {
    enum Kind { Current, Newer, Failed } kind = Failed;
    std::optional<Release> release;
    std::string error;
};

namespace message {
struct Downloaded {
    fs::path path;
    Release release;
};
struct DownloadFailed {
    std::string error;
    Release release;
};
struct Checked {
    CheckOutcome outcome;
};
}  // namespace message

using Message = std::variant<message::Downloaded, message::DownloadFailed, message::Checked>;

class Manager {
public:
    // The build's policy; a policy that cannot be made leaves `Unavailable`.
    Manager();
    explicit Manager(Result<Policy> policy);

    void check();
    void download();
    // Takes at most one worker message into the state; never blocks.
    void poll();
    const State& state() const { return state_; }
    // Shows the verified archive's folder with the desktop's opener, without
    // waiting; only in `Downloaded`.
    void show_download() const;

private:
    std::optional<virodada::Channel<Message>::Receiver> rx_;
    std::shared_ptr<std::atomic<uint64_t>> received_;
    State state_;
    std::shared_ptr<const Policy> policy_;
};

// What the App page shows for a state, and what its one button does.
struct Page {
    enum class Button { None, Check, Download, ShowDownload };
    std::vector<std::string> lines;
    std::optional<std::string> notes_url;       // the "Release notes" link
    std::optional<std::string> download_error;  // "Download failed: …"
    std::optional<double> progress;             // 0 to 1 while downloading
    Button button = Button::None;
    std::string button_label;
};
Page describe(const State& state);

}  // namespace virodada::updates

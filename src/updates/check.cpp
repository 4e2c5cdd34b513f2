// The build's policy, the private folder, and the feed check.

#include <sys/stat.h>

#include <gnu/libc-version.h>

#include "base/sys/sys.hpp"
#include "paths/paths.hpp"
#include "updates/updates.hpp"

#ifndef VD_UPDATE_FEED_URL
#error "the update feed and keys are build settings (cmake/update-settings.cmake)"
#endif

namespace virodada::updates {

namespace manifest = virodada_update_manifest;

namespace {

// A placeholder feed host under the reserved top-level domain ".invalid"
// can never resolve: such a build has no update feed.
constexpr std::string_view kPlaceholderDomain = ".invalid";

// Creates the missing folders from the top down, each open to the owner only. If only "/a" exists,
// "/a/b/c" makes "/a/b" first and then "/a/b/c". Folders that already exist keep their mode.
Result<void> mkdir_private(const fs::path& dir) {
    // Ends the recursion, at the root or when a relative path has no parent left.
    if (dir.empty() || dir == dir.root_path()) return {};
    // Anything by that name counts as present, even a file or a link; private_folder checks the
    // last component afterwards.
    if (auto st = sys::lstat(dir); st) return {};
    TRY(mkdir_private(dir.parent_path()));
    // Another process may create the folder between the lstat and this call, so finding it there
    // is no failure.
    if (auto made = sys::mkdir(dir, 0700); !made && !made.error().is_already_exists()) {
        return std::unexpected(std::move(made.error()).add_context(fmt::format("create {}", dir.string())));
    }
    return {};
}

}  // namespace

std::string_view installation_os() { return "linux"; }

std::string_view installation_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

const BuildSettings& build_settings() {
    static const BuildSettings settings{VD_UPDATE_FEED_URL, VD_UPDATE_KEYS, VD_BUILD_NUMBER};
    return settings;
}

Result<Policy> Policy::from_build() { return from_settings(build_settings()); }

// Keys come as "name:hex" entries joined by commas: "a:01,b:02" is split into a with 01 and b with
// 02. One bad entry fails the whole policy.
Result<Policy> Policy::from_settings(const BuildSettings& s) {
    Policy p;
    std::string_view text = s.trusted_keys;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        size_t colon = entry.find(':');
        // An empty list or a comma at the end also stops here, as an empty entry has no colon.
        if (colon == std::string_view::npos) return fail("invalid update key entry");
        p.keys.push_back(TRY(TrustedKey::from_hex(entry.substr(0, colon), entry.substr(colon + 1), Channel::Stable)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (p.keys.empty()) return fail("missing update signing keys");
    // The feed follows the release URL rules but keeps its own messages.
    auto feed = manifest::https_url(s.feed_url, std::nullopt);
    if (!feed) {
        // A longer chain carries a specific cause, so its root message is kept; a lone error
        // becomes the general message below.
        if (feed.error().chain().size() > 1) {
            return std::unexpected(Error(feed.error().root_message()).add_context("invalid update manifest URL"));
        }
        return fail("invalid update manifest configuration");
    }
    p.feed = std::move(*feed);
    p.host = p.feed.host;
    if (p.host.ends_with(kPlaceholderDomain)) return fail("this build has no update feed configured");
    p.build = s.build;
    p.channel = Channel::Stable;
    return p;
}

Result<fs::path> private_folder() {
    fs::path dir = paths::config_dir() / "updates";
    TRY_CTX(mkdir_private(dir), "create private update folder");
    // lstat does not follow links, so a link in the folder's place fails the directory test below.
    struct stat st = TRY_CTX(sys::lstat(dir), "inspect update folder");
    // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused. The
    // mode is not repaired.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return fail("update folder is not private");
    return dir;
}

std::string installed_os_version() { return gnu_get_libc_version(); }

Result<ManifestVerdict> check_release(const Policy& policy) {
    std::string body;
    bool too_large = false;
    auto got = https_get(policy.feed.text, policy.transport, kMaxFeedBytes + 1, [&](std::span<const std::byte> data) {
        // The one byte beyond the limit tells a feed of exactly kMaxFeedBytes, which is accepted,
        // from a longer one. The body never grows past that extra byte, so the subtraction cannot
        // wrap.
        size_t room = kMaxFeedBytes + 1 - body.size();
        body.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
        if (body.size() > kMaxFeedBytes) {
            too_large = true;
            return Result<void>(fail("update manifest is too large"));
        }
        return Result<void>();
    });
    if (!got) {
        // The callback's own error already says what went wrong and goes out unchanged; other
        // stages get a phrase for context.
        if (got.error().stage == GetFailure::Sink) return std::unexpected(std::move(got.error().error));
        const char* phrase = got.error().stage == GetFailure::Answer ? "update service unavailable" : "read update manifest";
        return std::unexpected(std::move(got.error().error).add_context(phrase));
    }

    // The C library decides whether this build runs on a distribution, so
    // the feed's minimum_os names the glibc version the release needs.
    manifest::Installation inst{std::string(installation_os()), std::string(installation_arch()),
                                installed_os_version(), policy.host, policy.build, policy.channel};
    ManifestVerdict verdict = TRY_CTX(manifest::verify_manifest(body, policy.keys, inst), "update manifest was rejected");
    return verdict;
}

}  // namespace virodada::updates

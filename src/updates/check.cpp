// The build's policy, the private folder, and the feed check.

#include <sys/stat.h>

#include <charconv>

#include "base/fsio/fsio.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "updates/updates.hpp"

#ifndef VD_UPDATE_FEED_URL
#error "the update feed and keys are build settings (cmake/update-settings.cmake)"
#endif

namespace virodada::updates {

namespace manifest = virodada_update_manifest;

namespace {

constexpr const char* kNewestSeenFile = "newest-build";
constexpr size_t kOsReleaseMaxBytes = 64 * 1024;
constexpr const char* kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};

Result<std::optional<uint64_t>> read_newest_seen(const fs::path& file) {
    auto text = sys::read_small_file(file, 64);
    if (!text) {
        if (text.error().is_not_found()) return std::optional<uint64_t>{};
        return std::unexpected(std::move(text.error()));
    }
    std::string_view v = *text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return failf("not a build number: \"{}\"", v);
    return std::optional<uint64_t>(n);
}

Result<void> mkdir_private(const fs::path& dir) {
    if (dir.empty() || dir == dir.root_path()) return {};
    if (auto st = sys::lstat(dir); st) return {};
    TRY(mkdir_private(dir.parent_path()));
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

Result<Policy> Policy::from_settings(const BuildSettings& s) {
    Policy p;
    std::string_view text = s.trusted_keys;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        size_t colon = entry.find(':');
        if (colon == std::string_view::npos) return fail("invalid update key entry");
        p.keys.push_back(TRY(TrustedKey::from_hex(entry.substr(0, colon), entry.substr(colon + 1), Channel::Stable)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (p.keys.empty()) return fail("missing update signing keys");
    // The feed follows the release URL rules but keeps its own messages.
    auto feed = manifest::https_url(s.feed_url, std::nullopt);
    if (!feed) {
        if (feed.error().chain().size() > 1) {
            return std::unexpected(Error(feed.error().root_message()).add_context("invalid update manifest URL"));
        }
        return fail("invalid update manifest configuration");
    }
    p.feed = std::move(*feed);
    p.host = p.feed.host;
    p.build = s.build;
    p.channel = Channel::Stable;
    return p;
}

Result<fs::path> private_folder() {
    fs::path dir = paths::config_dir() / "updates";
    TRY_CTX(mkdir_private(dir), "create private update folder");
    struct stat st = TRY_CTX(sys::lstat(dir), "inspect update folder");
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return fail("update folder is not private");
    return dir;
}

Result<std::string> os_version_from_release(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string_view v = line.substr(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        if (!is_valid_utf8(v)) return fail("invalid OS version");
        std::string version(v);
        if (version.find('.') == std::string::npos) version += ".0";
        return version;
    }
    return fail("cannot read OS version");
}

Result<ManifestVerdict> check_release(const Policy& policy) {
    std::string body;
    bool too_large = false;
    auto got = https_get(policy.feed.text, policy.transport, kMaxFeedBytes + 1, [&](std::span<const std::byte> data) {
        size_t room = kMaxFeedBytes + 1 - body.size();
        body.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
        if (body.size() > kMaxFeedBytes) {
            too_large = true;
            return Result<void>(fail("update manifest is too large"));
        }
        return Result<void>();
    });
    if (!got) {
        if (got.error().stage == GetFailure::Sink) return std::unexpected(std::move(got.error().error));
        const char* phrase = got.error().stage == GetFailure::Answer ? "update service unavailable" : "read update manifest";
        return std::unexpected(std::move(got.error().error).add_context(phrase));
    }

    Result<std::string> os_release = fail("no os-release file");
    for (const char* path : kOsReleasePaths) {
        // /etc/os-release is a link to the distribution's copy.
        auto real = sys::realpath(path);
        os_release = real ? sys::read_small_file(*real, kOsReleaseMaxBytes) : std::unexpected(std::move(real.error()));
        if (os_release || !os_release.error().is_not_found()) break;
    }
    if (!os_release) return std::unexpected(std::move(os_release.error()).add_context("read OS version"));
    std::string version = TRY(os_version_from_release(*os_release));

    manifest::Installation inst{std::string(installation_os()), std::string(installation_arch()), version,
                                policy.host, policy.build, policy.channel};
    ManifestVerdict verdict = TRY_CTX(manifest::verify_manifest(body, policy.keys, inst), "update manifest was rejected");

    fs::path folder = TRY(private_folder());
    fs::path seen_file = folder / kNewestSeenFile;
    auto seen = TRY_CTX(read_newest_seen(seen_file), "read the newest update seen");
    if (seen && verdict.release.build < *seen) {
        return std::unexpected(Error(fmt::format("update manifest is stale: build {} was offered before",
                                                 *seen))
                                   .add_context("update manifest was rejected"));
    }
    if (!seen || verdict.release.build > *seen) {
        TRY_CTX(transcript::fsio::write_atomic(seen_file, fmt::format("{}\n", verdict.release.build)),
                "record the newest update seen");
    }
    return verdict;
}

}  // namespace virodada::updates

/*
 * Carries the stream settings between their TOML form, the values typed on the settings page and
 * the configuration a session starts from. Reading and writing leave an out-of-range number or a
 * URL with spaces around it as it is; `config` trims and clamps on its own copy. `problem` and
 * `storable` judge the same URL but accept an empty one, which `config` refuses.
 */
#include "stream/settings.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "stream/url.hpp"

namespace virodada::stream::settings {

namespace {

// `name` indexes these tables by enumerator value, so the rows must stay in the order of the
// enums. The same rows serve reading and writing, so a renamed entry no longer matches settings
// already stored.
constexpr std::pair<std::string_view, Platform> kPlatformNames[] = {{"youtube", Platform::YouTube},
                                                                    {"twitch", Platform::Twitch},
                                                                    {"kick", Platform::Kick},
                                                                    {"custom", Platform::Custom}};
constexpr std::pair<std::string_view, PausePolicy> kPauseNames[] = {{"hold", PausePolicy::Hold},
                                                                    {"end", PausePolicy::End}};

std::string_view trim(std::string_view s) { return trim_white_space(s); }

}  // namespace

std::string_view name(Platform p) { return kPlatformNames[static_cast<size_t>(p)].first; }
std::string_view name(PausePolicy p) { return kPauseNames[static_cast<size_t>(p)].first; }

std::optional<std::string_view> default_ingest_url(Platform p) {
    switch (p) {
    case Platform::YouTube: return kYouTubeIngestUrl;
    case Platform::Twitch: return kTwitchIngestUrl;
    case Platform::Kick:
    case Platform::Custom: return std::nullopt;
    }
    return std::nullopt;
}

void StreamSettings::choose(Platform p) {
    platform = p;
    if (auto url = default_ingest_url(p)) {
        ingest_url = std::string(*url);
        return;
    }
    std::string_view typed = trim(ingest_url);
    // Going from Twitch to Kick clears the Twitch URL, since it would send a Kick key to the wrong
    // server. The field is then empty, and `config` asks for a URL.
    if (typed == kYouTubeIngestUrl || typed == kTwitchIngestUrl) ingest_url.clear();
}

std::optional<std::string> problem(std::string_view url, std::string_view key) {
    url = trim(url);
    if (url.empty()) return std::nullopt;
    auto app = stream::url::app(url);
    if (!app) return std::string(stream::url::text(app.error()));
    // The URL is judged before this return, so a malformed one is reported even while no key has
    // been entered.
    if (key.empty()) return std::nullopt;
    return stream::check(url, secrets::RedactedText(key));
}

bool storable(std::string_view url, std::string_view key) {
    url = trim(url);
    if (url.empty()) return true;
    auto app = stream::url::app(url);
    // The test runs for an empty key too: an application name of 20 or more characters is refused
    // whatever the key is.
    return app && !stream::url::key_in_url(url, *app, key);
}

Result<StreamConfig> StreamSettings::config(secrets::RedactedText key) const {
    const std::string_view url = trim(ingest_url);
    if (url.empty()) return fail("no server URL; add one in Settings → Stream");
    if (key.empty()) return fail("no stream key; add one in Settings → Stream");
    if (auto problem = stream::check(url, key)) return fail(std::move(*problem));
    StreamConfig c;
    c.url = std::string(url);
    c.key = StreamKey(key);
    // `StreamSession::start` refuses values outside these same ranges. Clamping lets a stored 100
    // kbit/s run as 500, and a stored height of 4000 as 2160, instead of failing the start.
    c.bitrate_kbps = std::clamp(bitrate_kbps, kMinBitrateKbps, kMaxBitrateKbps);
    c.max_height = std::clamp(max_height, kMinHeight, kMaxHeight);
    return c;
}

Result<StreamSettings> read_stream_settings(const toml_io::TomlValue& v) {
    // This list also fixes the positions in the array form; a key inserted in the middle would
    // shift the meaning of every value after it.
    toml_io::TomlRecord r = TRY(toml_io::TomlRecord::open(
        v, "StreamSettings", {"enabled", "platform", "ingest_url", "bitrate_kbps", "max_height", "on_pause"}));
    // Untouched defaults, the fallback for each key that is absent. A value that cannot be read
    // ends the whole read with its error.
    StreamSettings d;
    StreamSettings s;
    s.enabled = TRY(toml_io::read_bool(r.get("enabled"), d.enabled));
    s.platform = TRY(
        toml_io::read_enum<Platform>(r.get("platform"), kPlatformNames, d.platform, toml_io::VariantForm::NameOrTable));
    // A missing URL is YouTube's whatever the platform says.
    s.ingest_url = TRY(toml_io::read_string(r.get("ingest_url"), d.ingest_url));
    s.bitrate_kbps = TRY(toml_io::read_u32(r.get("bitrate_kbps"), d.bitrate_kbps));
    s.max_height = TRY(toml_io::read_u32(r.get("max_height"), d.max_height));
    s.on_pause = TRY(
        toml_io::read_enum<PausePolicy>(r.get("on_pause"), kPauseNames, d.on_pause, toml_io::VariantForm::NameOrTable));
    return s;
}

void write_stream_settings(toml_io::TomlWriter& w, const StreamSettings& s) {
    // All six keys are written even when they hold defaults, so a later change of a default does
    // not alter settings already saved.
    w.table("stream");
    w.boolean("enabled", s.enabled);
    w.string("platform", name(s.platform));
    w.string("ingest_url", s.ingest_url);
    w.integer("bitrate_kbps", s.bitrate_kbps);
    w.integer("max_height", s.max_height);
    w.string("on_pause", name(s.on_pause));
}

}  // namespace virodada::stream::settings

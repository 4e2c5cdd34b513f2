#include "stream/settings.hpp"

#include <utility>

namespace virodada::stream::settings {

namespace {

constexpr std::pair<std::string_view, Platform> kPlatformNames[] = {{"youtube", Platform::YouTube},
                                                                    {"twitch", Platform::Twitch},
                                                                    {"kick", Platform::Kick},
                                                                    {"custom", Platform::Custom}};
constexpr std::pair<std::string_view, PausePolicy> kPauseNames[] = {{"hold", PausePolicy::Hold},
                                                                    {"end", PausePolicy::End}};

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
    // U+0085, U+00A0
    if (size_t n = starts("\xC2\x85") + starts("\xC2\xA0")) return n;
    // U+1680
    if (size_t n = starts("\xE1\x9A\x80")) return n;
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (s.size() >= 3 && c == 0xE2) {
        auto c1 = static_cast<unsigned char>(s[1]);
        auto c2 = static_cast<unsigned char>(s[2]);
        if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    // U+3000
    return starts("\xE3\x80\x80");
}

// Length of the Unicode white-space character that ends `s`, or 0.
size_t space_before_end(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (space_at(tail) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    while (size_t n = space_before_end(s)) s.remove_suffix(n);
    return s;
}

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
    if (typed == kYouTubeIngestUrl || typed == kTwitchIngestUrl) ingest_url.clear();
}

Result<StreamSettings> read_stream_settings(const toml_io::TomlValue& v) {
    toml_io::TomlRecord r = TRY(toml_io::TomlRecord::open(
        v, "StreamSettings", {"enabled", "platform", "ingest_url", "bitrate_kbps", "max_height", "on_pause"}));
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
    w.table("stream");
    w.boolean("enabled", s.enabled);
    w.string("platform", name(s.platform));
    w.string("ingest_url", s.ingest_url);
    w.integer("bitrate_kbps", s.bitrate_kbps);
    w.integer("max_height", s.max_height);
    w.string("on_pause", name(s.on_pause));
}

}  // namespace virodada::stream::settings

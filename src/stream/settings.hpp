#pragma once
// The `stream` table of the settings: whether and where each take is
// streamed live. The stream key is never part of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"
#include "secrets/redacted.hpp"
#include "stream/config.hpp"

namespace virodada::stream::settings {

enum class Platform : uint8_t { YouTube, Twitch, Kick, Custom };
enum class PausePolicy : uint8_t { Hold, End };

inline constexpr std::string_view kYouTubeIngestUrl = "rtmps://a.rtmps.youtube.com/live2";
inline constexpr std::string_view kTwitchIngestUrl = "rtmp://live.twitch.tv/app";

// Limits applied when a stream is built from the settings; the stored values
// are never clamped.
inline constexpr uint32_t kMinBitrateKbps = 500;
inline constexpr uint32_t kMaxBitrateKbps = 20000;
inline constexpr uint32_t kMinHeight = 240;
inline constexpr uint32_t kMaxHeight = 2160;

inline constexpr uint32_t kDefaultBitrateKbps = 4500;
inline constexpr uint32_t kDefaultMaxHeight = 1080;

// Stored names: "youtube", "twitch", "kick", "custom"; "hold", "end".
std::string_view name(Platform p);
std::string_view name(PausePolicy p);
// The platform's default server URL; none for Kick and custom servers.
std::optional<std::string_view> default_ingest_url(Platform p);

struct StreamSettings {
    bool enabled = false;
    Platform platform = Platform::YouTube;
    // As typed, without the stream key; readers trim it.
    std::string ingest_url{kYouTubeIngestUrl};
    uint32_t bitrate_kbps = kDefaultBitrateKbps;
    uint32_t max_height = kDefaultMaxHeight;
    PausePolicy on_pause = PausePolicy::Hold;

    static StreamSettings defaults() { return StreamSettings{}; }

    // Switches platform: YouTube and Twitch take their default server URL;
    // Kick and custom drop a URL that is one of those defaults and keep a
    // typed one.
    void choose(Platform p);

    // The stream these settings and the stored key describe: the URL trimmed
    // and checked, bit rate and height clamped to what the encoder takes.
    Result<StreamConfig> config(secrets::RedactedText key) const;

    bool operator==(const StreamSettings&) const = default;
};

// The first problem of a server URL and a (trimmed) key, in the words the
// settings page shows; none for an empty URL, and no key problem for an
// empty key.
std::optional<std::string> problem(std::string_view url, std::string_view key);
// Whether the server URL may be written to the settings beside this key:
// one the parser accepts and that does not look as if it held the key.
bool storable(std::string_view url, std::string_view key);

// The settings key `stream`: a table, or an array of the six values in key
// order.
Result<StreamSettings> read_stream_settings(const toml_io::TomlValue& v);
// Writes the `[stream]` table.
void write_stream_settings(toml_io::TomlWriter& w, const StreamSettings& s);

}  // namespace virodada::stream::settings

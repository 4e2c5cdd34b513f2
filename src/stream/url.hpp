#pragma once
// The ingest URL of a live stream and the stream key's checks against it.

#include <expected>
#include <optional>
#include <string_view>

namespace virodada::stream::url {

enum class UrlError { Scheme, Host, Port, UserInfo, QueryOrFragment, NoApp, KeyInPath };

std::string_view text(UrlError e);

// The application path of an "rtmp://" or "rtmps://" URL with one path
// segment ("live2" of "rtmps://host/live2/").
std::expected<std::string_view, UrlError> app(std::string_view url);

// True when the URL holds the key or looks as if it did: an application
// path longer than 19 bytes, equal to the key, a key of 8 bytes or more
// anywhere in the URL, or a key beginning with an application path of 8
// bytes or more.
bool key_in_url(std::string_view url, std::string_view app, std::string_view key);

// A Unicode white-space character or a C0/C1 control character.
bool is_space_or_control(char32_t c);

}  // namespace virodada::stream::url

#pragma once
// Shortens an ingest URL to its scheme and host, so that messages never show
// an application path, a stream key in a path, a query or user credentials.

#include <string>
#include <string_view>

namespace virodada_stream_pipe {

// "rtmp://user:pw@host:1935/app/key" -> "rtmp://host:1935/…"; a text
// without "://" becomes "…".
std::string redact_url(std::string_view url);

}  // namespace virodada_stream_pipe

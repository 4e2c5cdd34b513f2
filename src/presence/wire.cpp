/*
 * Writes and reads the presence protocol's JSON lines and cuts a byte stream into control frames.
 * Both decoders share one path: a strict parse, a look at the `event` tag, then a builder that
 * picks and checks the fields, with a thrown `Malformed` turned into a status at the end. The
 * reader takes lines and image bytes from the same buffer, because the bytes that follow a
 * `bubble` line may have arrived in the same read as the line itself.
 */
#include "presence/wire.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace virodada::presence {

namespace {

using nlohmann::json;
namespace strict = virodada::json;

// The JSON library quotes and escapes the text, so a line feed inside it cannot break the line in
// two. Bytes that are not valid UTF-8 are replaced; without that handler `dump` would throw on
// them.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest decimal that reads back as the same 32-bit value.
std::string float_text(float v) {
    // JSON has no text for infinity or NaN, so both are written as null.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "null";
    return std::string(buf, end);
}

// Thrown by the field readers below and caught in `decode`, which copies the text into the result.
// It is not derived from a standard exception.
struct Malformed {
    std::string text;
};

// A strict parse: one object, no key given twice at any depth.
json parse_object(std::string_view line) {
    std::optional<std::string> duplicate;
    json doc;
    try {
        doc = strict::parse_noting_duplicates(line, duplicate);
    } catch (const json::exception& e) {
        std::string_view text = e.what();
        // Cuts the library's own prefix: "[json.exception.parse_error.101] parse error at ..."
        // becomes "parse error at ...". The view points into the exception, so the text is copied
        // before the handler ends.
        if (auto at = text.find("] "); text.starts_with("[json.exception.") && at != std::string_view::npos) {
            text.remove_prefix(at + 2);
        }
        throw Malformed{std::string(text)};
    }
    // The parser notes a repeated key and goes on, so it has to be refused here.
    if (duplicate) throw Malformed{"duplicate field `" + *duplicate + "`"};
    if (!doc.is_object()) throw Malformed{"expected an object"};
    return doc;
}

const json& member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Malformed{std::string("missing field `") + key + "`"};
    return *it;
}

std::string string_field(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_string()) throw Malformed{std::string("invalid type for `") + key + "`, expected a string"};
    return v.get<std::string>();
}

// Takes whole numbers from 0 to `max`. With `max` at 4294967295, the value 4294967296 is out of
// range, while -1 and 1.0 are refused as not being unsigned integers. The signed branch serves a
// value that the library holds as a signed integer although it is not negative.
uint64_t integer_field(const json& obj, const char* key, uint64_t max) {
    const json& v = member(obj, key);
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        n = uint64_t(v.get<int64_t>());
    } else {
        throw Malformed{std::string("invalid value for `") + key + "`, expected an unsigned integer"};
    }
    if (n > max) throw Malformed{std::string("value of `") + key + "` is out of range"};
    return n;
}

// A whole number such as 0 or 1 is accepted too, since the library counts integers as numbers.
float float_field(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_number()) throw Malformed{std::string("invalid type for `") + key + "`, expected a number"};
    return float(v.get<double>());
}

bool bool_field(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_boolean()) throw Malformed{std::string("invalid type for `") + key + "`, expected a boolean"};
    return v.get<bool>();
}

// A missing key and an explicit null both mean that there is no bubble. An object must hold all
// three numbers, or the whole line is malformed.
std::optional<Bubble> bubble_field(const json& obj) {
    auto it = obj.find("bubble");
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_object()) throw Malformed{"invalid type for `bubble`, expected an object"};
    return Bubble{float_field(*it, "x"), float_field(*it, "y"), float_field(*it, "side")};
}

// `build` gets the tag and the parsed object, and returns nothing for a tag it does not know. Such
// a line is Unknown whatever its other fields hold, but it must still be a valid object with a
// string `event`. Only `Malformed` is caught here; other exceptions pass to the caller.
template <class T, class Build>
Decoded<T> decode(std::string_view line, Build build) {
    Decoded<T> out;
    try {
        json doc = parse_object(line);
        auto tag = doc.find("event");
        if (tag == doc.end()) throw Malformed{"missing field `event`"};
        if (!tag->is_string()) throw Malformed{"invalid type for `event`, expected a string"};
        std::optional<T> event = build(tag->get_ref<const std::string&>(), doc);
        if (!event) {
            out.status = Decoded<T>::Status::Unknown;
            return out;
        }
        out.status = Decoded<T>::Status::Event;
        out.event = std::move(event);
    } catch (const Malformed& m) {
        out.status = Decoded<T>::Status::Malformed;
        out.error = m.text;
    }
    return out;
}

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

// The text is put together by hand because the library would sort the keys and write the floats as
// 64-bit values. A `Bubble` of 2048 bytes gives {"event":"bubble","bytes":2048}. Free text must go
// through `json_string`, or a quote in it would break the object.
std::string host_form(const HostToRemote& event) {
    using namespace host_to_remote;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Hello>) {
                return R"({"event":"hello","protocol":)" + json_string(e.protocol) + R"(,"host":)" + json_string(e.host) +
                       R"(,"display_label":)" + json_string(e.display_label) + "}";
            } else if constexpr (std::is_same_v<E, Presence>) {
                // Without a bubble the key is still written, with null as its value.
                std::string b = "null";
                if (e.bubble) {
                    b = R"({"x":)" + float_text(e.bubble->x) + R"(,"y":)" + float_text(e.bubble->y) +
                        R"(,"side":)" + float_text(e.bubble->side) + "}";
                }
                return R"({"event":"presence","bubble":)" + b + R"(,"paused":)" + (e.paused ? "true" : "false") +
                       "}";
            } else if constexpr (std::is_same_v<E, host_to_remote::Bubble>) {
                return R"({"event":"bubble","bytes":)" + std::to_string(e.bytes) + "}";
            } else {
                return R"({"event":"bye"})";
            }
        },
        event);
}

std::string serve_form(const ServeToHost& event) {
    using namespace serve_to_host;
    // nlohmann's object keeps its keys sorted by bytes, and writes a double
    // as its shortest text.
    json o = std::visit(
        [](const auto& e) -> json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Started>) {
                return {{"event", "started"}, {"width", e.width}, {"height", e.height}, {"fps", e.fps},
                        {"encoder", e.encoder}};
            } else if constexpr (std::is_same_v<E, serve_to_host::Error>) {
                return {{"event", "error"}, {"message", e.message}};
            } else if constexpr (std::is_same_v<E, NeedsGrant>) {
                return {{"event", "needs-grant"}, {"message", e.message}};
            } else if constexpr (std::is_same_v<E, PresenceHello>) {
                return {{"event", "presence-hello"}, {"protocol", e.protocol}, {"features", e.features}};
            } else {
                // Widening shows in the text: the float 0.1 is written as 0.10000000149011612
                // here, and as 0.1 in the host's form.
                return {{"event", "bubble-rect"}, {"x", double(e.x)}, {"y", double(e.y)}, {"w", double(e.w)},
                        {"h", double(e.h)}};
            }
        },
        event);
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The fields are read in the order they are written in each initializer, so the first one that is
// missing or wrong gives the error text.
Decoded<ServeToHost> decode_serve_to_host(std::string_view line) {
    using namespace serve_to_host;
    return decode<ServeToHost>(line, [](const std::string& tag, const json& o) -> std::optional<ServeToHost> {
        if (tag == "started") {
            // The casts lose nothing, because `integer_field` has already refused values above the
            // 32-bit limit.
            return Started{uint32_t(integer_field(o, "width", kU32)), uint32_t(integer_field(o, "height", kU32)),
                           uint32_t(integer_field(o, "fps", kU32)), string_field(o, "encoder")};
        }
        if (tag == "error") return serve_to_host::Error{string_field(o, "message")};
        if (tag == "needs-grant") return NeedsGrant{string_field(o, "message")};
        if (tag == "presence-hello") {
            PresenceHello h{string_field(o, "protocol"), {}};
            const json& f = member(o, "features");
            if (!f.is_array()) throw Malformed{"invalid type for `features`, expected an array"};
            // An empty array is accepted; a single entry that is not a string makes the whole line
            // malformed.
            for (const json& item : f) {
                if (!item.is_string()) throw Malformed{"invalid type in `features`, expected a string"};
                h.features.push_back(item.get<std::string>());
            }
            return h;
        }
        if (tag == "bubble-rect") {
            return BubbleRect{float_field(o, "x"), float_field(o, "y"), float_field(o, "w"), float_field(o, "h")};
        }
        return std::nullopt;
    });
}

Decoded<HostToRemote> decode_host_to_remote(std::string_view line) {
    using namespace host_to_remote;
    return decode<HostToRemote>(line, [](const std::string& tag, const json& o) -> std::optional<HostToRemote> {
        if (tag == "hello") {
            return Hello{string_field(o, "protocol"), string_field(o, "host"), string_field(o, "display_label")};
        }
        if (tag == "presence") return Presence{bubble_field(o), bool_field(o, "paused")};
        // The full 64-bit range is accepted here. The size limit is left to `next_frame`, which
        // needs the announced count to skip an image that is too large.
        if (tag == "bubble") return host_to_remote::Bubble{integer_field(o, "bytes", kU64)};
        if (tag == "bye") return Bye{};
        return std::nullopt;
    });
}

// The buffer holds at least one byte, since a read of zero bytes would look like the end of input.
ControlReader::ControlReader(ReadFn read, size_t buffer) : read_(std::move(read)), buf_(std::max<size_t>(buffer, 1)) {}

// Call it only when the buffered bytes are used up, because it overwrites them. False means the
// end of input or a failure, and callers tell them apart by `error_`; that is why a failure with
// errno 0 is stored as EIO. An interrupted read is tried again.
bool ControlReader::fill() {
    for (;;) {
        long n = read_(buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno ? errno : EIO;
            return false;
        }
        pos_ = 0;
        end_ = size_t(n);
        return n > 0;
    }
}

// Reads at most once from the source, so it can return fewer bytes than asked for, and callers
// have to loop.
long ControlReader::take(char* dst, size_t len) {
    if (pos_ == end_ && !fill()) return error_ ? -1 : 0;
    size_t n = std::min(len, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
    return long(n);
}

ReadOutcome ControlReader::next_frame(ControlFrame& out) {
    using S = ReadOutcome::Status;
    using K = ReadOutcome::Kind;
    // Clears `error_` once it is reported, or a later end of input would be taken for the same
    // failure.
    auto io_error = [this] {
        ReadOutcome r{S::Error, K::Io, std::strerror(error_), error_};
        error_ = 0;
        return r;
    };
    for (;;) {
        // One line, up to and including its line feed, at most one byte more
        // than the limit so an over-long line shows.
        line_.clear();
        // A last line without a line feed is still decoded; only an end with nothing gathered is
        // reported as End.
        bool ended = false;
        while (line_.size() <= kMaxLine) {
            if (pos_ == end_ && !fill()) {
                if (error_) return io_error();
                ended = true;
                break;
            }
            // With the limit at 16384, up to 16385 bytes are gathered: a line of 16384 bytes with
            // its line feed passes, and one byte more shows that it is too long.
            size_t room = kMaxLine + 1 - line_.size();
            size_t avail = std::min(end_ - pos_, room);
            const char* start = buf_.data() + pos_;
            const void* lf = std::memchr(start, '\n', avail);
            // Takes the bytes through the line feed and no further. What follows stays in the
            // buffer for the payload or the next line.
            size_t n = lf ? size_t(static_cast<const char*>(lf) - start) + 1 : avail;
            line_.append(start, n);
            pos_ += n;
            if (lf) break;
        }
        if (line_.size() > kMaxLine) return {S::Error, K::InvalidData, std::string(kLineTooLarge)};
        if (line_.empty() && ended) return {S::End};
        if (line_.ends_with('\n')) line_.pop_back();
        if (line_.ends_with('\r')) line_.pop_back();
        if (line_.empty()) continue;

        auto decoded = decode_host_to_remote(line_);
        if (decoded.status == Decoded<HostToRemote>::Status::Unknown) continue;
        if (decoded.status == Decoded<HostToRemote>::Status::Malformed) return {S::Error, K::InvalidData, decoded.error};
        // From here on `out` is changed even if the payload then fails, so a caller should use it
        // only after a Frame outcome.
        out.event = std::move(*decoded.event);
        out.payload.clear();
        auto* image = std::get_if<host_to_remote::Bubble>(&out.event);
        if (!image) return {S::Frame};
        if (image->bytes > kMaxBubbleBytes) {
            // The announced bytes are skipped, so the next line is read
            // where the host wrote it.
            uint64_t left = image->bytes;
            char sink[kPayloadPiece];
            while (left > 0) {
                long n = take(sink, size_t(std::min<uint64_t>(left, sizeof sink)));
                // If the input ends or fails during the skip, the oversized image is still what
                // gets reported, and the read error is dropped.
                if (n <= 0) {
                    error_ = 0;
                    break;
                }
                left -= uint64_t(n);
            }
            return {S::Error, K::InvalidData, std::string(kImageTooLarge)};
        }
        // The check above keeps this reservation at 2097152 bytes or less, whatever number the
        // line announced.
        out.payload.reserve(size_t(image->bytes));
        while (out.payload.size() < image->bytes) {
            // Grows piece by piece: 5000 bytes are asked for as 4096 and then 904. A short read
            // cuts the vector back to what arrived, and the loop asks for the rest. An image of 0
            // bytes skips the loop and gives a frame with an empty payload.
            size_t want = size_t(std::min<uint64_t>(kPayloadPiece, image->bytes - out.payload.size()));
            size_t at = out.payload.size();
            out.payload.resize(at + want);
            long n = take(reinterpret_cast<char*>(out.payload.data() + at), want);
            if (n < 0) return io_error();
            out.payload.resize(at + size_t(n));
            if (n == 0) return {S::Error, K::UnexpectedEof, std::string(kPayloadEndedEarly)};
        }
        return {S::Frame};
    }
}

}  // namespace virodada::presence

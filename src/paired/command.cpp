/*
 * Turns a request to a paired computer, and the hello that wraps it, into compact JSON and back.
 * read_request and read_hello both parse the text and hand the request part to request_from;
 * write_request and write_hello both go through request_json, so the two forms stay alike.
 * host_command puts that same text on the command line of a paired-pipe process. Reading stops at
 * the first failure and returns it, and the ranges of display, rate and size are left to `prepare`
 * on the shared computer.
 */
#include "paired/command.hpp"

#include <initializer_list>

#include "base/json.hpp"
#include "base/sys/sys.hpp"

namespace virodada::paired_command {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::initializer_list<std::string_view> names) {
    std::string out = names.size() > 2 ? "one of " : "";
    size_t i = 0;
    for (std::string_view n : names) {
        if (i > 0) out += names.size() > 2 ? ", " : " or ";
        out += fmt::format("`{}`", n);
        ++i;
    }
    return out;
}

// Refuses a member outside `known` (the tag, when given, is allowed too).
Result<void> only_members(const Json& obj, std::initializer_list<std::string_view> known,
                          std::string_view tag = {}) {
    for (const auto& [name, value] : obj.items()) {
        if (name == tag) continue;
        bool listed = false;
        for (std::string_view k : known) listed = listed || name == k;
        if (!listed) return failf("unknown field `{}`, expected {}", name, expected_names(known));
    }
    return {};
}

Result<std::optional<std::pair<uint32_t, uint32_t>>> read_max_size(const Json& obj) {
    const Json* v = TRY(json::field(obj, "max_size", false));
    if (!v) return std::optional<std::pair<uint32_t, uint32_t>>{};
    // The parser does not store a negative or fractional number as unsigned, so -1 and 64.0 are
    // refused. The upper bound is checked before the conversion because get<uint32_t> would wrap:
    // 4294967296 would become 0.
    auto u32 = [](const Json& n) { return n.is_number_unsigned() && n.get<uint64_t>() <= UINT32_MAX; };
    if (!v->is_array() || v->size() != 2 || !u32((*v)[0]) || !u32((*v)[1])) {
        return fail("invalid type for `max_size`: expected null or two unsigned 32-bit integers");
    }
    return std::optional(std::pair{(*v)[0].get<uint32_t>(), (*v)[1].get<uint32_t>()});
}

}  // namespace

namespace json_form {

Result<Request> request_from(const Json& doc) {
    if (!doc.is_object()) return fail("invalid type: expected a JSON object with an `operation`");
    const std::string operation = TRY(json::req_string(doc, "operation"));
    if (operation == "list") return Request{List{}};
    if (operation != "stream") {
        return failf("unknown variant `{}`, expected {}", operation, expected_names({"list", "stream"}));
    }
    // Runs before the fields are read, so a misspelt member is named: with `rate` in place of
    // `fps`, the error is about `rate`, not about a missing `fps`.
    TRY(only_members(doc, {"display", "fps", "max_size"}, "operation"));
    Stream s;
    s.display = TRY(json::req_u64(doc, "display"));
    s.fps = TRY(json::req_u32(doc, "fps"));
    s.max_size = TRY(read_max_size(doc));
    return Request{s};
}

// OrderedJson keeps insertion order, so members come out as set here. Display 1 at 30 frames
// without a size limit becomes {"operation":"stream","display":1,"fps":30,"max_size":null}.
OrderedJson request_json(const Request& request) {
    OrderedJson o;
    if (std::holds_alternative<List>(request)) {
        o["operation"] = "list";
        return o;
    }
    const Stream& s = std::get<Stream>(request);
    o["operation"] = "stream";
    o["display"] = s.display;
    o["fps"] = s.fps;
    o["max_size"] = s.max_size ? OrderedJson::array({s.max_size->first, s.max_size->second}) : OrderedJson(nullptr);
    return o;
}

}  // namespace json_form

Result<Request> read_request(std::string_view text) { return json_form::request_from(TRY(json::parse_strict(text))); }

std::string write_request(const Request& request) { return json_form::request_json(request).dump(); }

Result<std::filesystem::path> own_program() {
    // The link names a different file in each process, so it is resolved here, before the path is
    // handed to another one.
    return TRY_CTX(sys::realpath("/proc/self/exe"), "locate the virodada executable");
}

Result<std::vector<std::string>> host_command(std::string_view identity, const Request& request) {
    const auto program = TRY(own_program());
    return std::vector<std::string>{program.string(), "paired-pipe", "--peer", std::string(identity), "--request",
                                    write_request(request)};
}

}  // namespace virodada::paired_command

namespace virodada::paired {

namespace {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace

// The major is read but not compared here. serve_request does that afterwards, so it can answer a
// different one with kVersionMismatch and status 2 instead of just failing.
Result<Hello> read_hello(std::string_view text) {
    const auto doc = TRY(json::parse_strict(text));
    if (!doc.is_object()) return fail("invalid type: expected a JSON object");
    for (const auto& [name, value] : doc.items()) {
        if (name != "major" && name != "request") return failf("unknown field `{}`, expected `major` or `request`", name);
    }
    Hello h;
    h.major = TRY(json::req_u32(doc, "major"));
    const Json* request = TRY(json::field(doc, "request", true));
    h.request = TRY(paired_command::json_form::request_from(*request));
    return h;
}

std::string write_hello(const Hello& hello) {
    OrderedJson o;
    o["major"] = hello.major;
    o["request"] = paired_command::json_form::request_json(hello.request);
    return o.dump();
}

}  // namespace virodada::paired

/*
 * Writes a transcript as JSON lines, reads such a file back, and formats a transcript as plain
 * text or WebVTT. Only the JSON form is read again: the reader feeds its segments through the
 * model's builder and then holds the closing line's count and outcome against what it saw. The two
 * text forms return strings and run no model checks of their own, so they clamp negative times to
 * zero instead of failing.
 */
#include "transcript/render/render.hpp"

#include <fcntl.h>

#include <limits>

#include "base/json.hpp"
#include "base/sys/sys.hpp"
#include "base/utf8.hpp"

namespace virodada::transcript::render {

namespace {

using virodada::json::json;
using virodada::json::ordered_json;
namespace sj = virodada::json;

Result<void> write_line(fsio::BufWriter& out, const ordered_json& line) {
    std::string text;
    // dump throws on a string that is not valid UTF-8. Catching that here turns it into an
    // ordinary error, and nothing of the bad line reaches the writer.
    try {
        text = line.dump();
    } catch (const json::exception& e) {
        return std::unexpected(Error(sj::error_text(e)).add_context("encode transcript line"));
    }
    text += '\n';
    return out.write(text);
}

std::string trimmed(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

Result<SidecarMeta> meta_from(const json& doc) {
    SidecarMeta m;
    m.schema = TRY(sj::req_string(doc, "schema"));
    m.job = TRY(sj::req_string(doc, "job"));
    m.attempt = TRY(sj::req_string(doc, "attempt"));
    const json* src = TRY(sj::opt_object(doc, "source", true));
    m.source.sha256 = TRY(sj::req_string(*src, "sha256"));
    m.source.size_bytes = TRY(sj::req_u64(*src, "size_bytes"));
    m.source.path = TRY(sj::req_string(*src, "path"));
    m.protocol = TRY(sj::req_string(doc, "protocol"));
    m.provider = TRY(sj::req_string(doc, "provider"));
    m.model_id = TRY(sj::req_string(doc, "model_id"));
    m.model_revision = TRY(sj::req_string(doc, "model_revision"));
    // Provenance is optional as a whole: a null pointer leaves it unset, but once the object is
    // there its three revisions are required.
    if (const json* p = TRY(sj::opt_object(doc, "provenance", false))) {
        m.provenance = protocol::Provenance{TRY(sj::req_string(*p, "runtime_revision")),
                                            TRY(sj::req_string(*p, "vad_revision")),
                                            TRY(sj::req_string(*p, "segmentation_revision"))};
    }
    m.timing = TRY(sj::req_string(doc, "timing"));
    return m;
}

void stamp(std::string& out, int64_t ms) {
    // The hours are not wrapped and simply grow wider, while the smaller units are remainders:
    // 3,723,045 ms gives 01:02:03.045.
    const int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60;
    out += fmt::format("{:02}:{:02}:{:02}.{:03}", h, m, s, ms % 1000);
}

// A cue ID stands on a line of its own above the timing, so a line break or an arrow in it would
// break the cue, and a block keyword at its start could open another kind of block. The words are
// matched as prefixes, so NOTE7 is refused too; the caller then uses the cue's number.
bool usable_cue_id(const std::string& id) {
    if (id.empty() || id.find("-->") != std::string::npos || id.find_first_of("\r\n") != std::string::npos) return false;
    for (std::string_view word : {"NOTE", "STYLE", "REGION", "WEBVTT"}) {
        if (id.starts_with(word)) return false;
    }
    return true;
}

}  // namespace

Result<void> render_jsonl(fsio::BufWriter& out, const SidecarMeta& meta, const model::Transcript& t) {
    // Both checks come before the first write, so a transcript that breaks the model's rules puts
    // nothing into the writer.
    if (meta.schema != kSchema) return failf("refusing to write schema {}, this build writes {}", meta.schema, kSchema);
    TRY(model::check_final(t));
    ordered_json head = ordered_json::object();
    head["type"] = "meta";
    head["schema"] = meta.schema;
    head["job"] = meta.job;
    head["attempt"] = meta.attempt;
    head["source"] = {{"sha256", meta.source.sha256},
                      {"size_bytes", meta.source.size_bytes},
                      {"path", meta.source.path.string()}};
    head["protocol"] = meta.protocol;
    head["provider"] = meta.provider;
    head["model_id"] = meta.model_id;
    head["model_revision"] = meta.model_revision;
    if (meta.provenance) {
        head["provenance"] = {{"runtime_revision", meta.provenance->runtime_revision},
                              {"vad_revision", meta.provenance->vad_revision},
                              {"segmentation_revision", meta.provenance->segmentation_revision}};
    }
    head["timing"] = meta.timing;
    TRY(write_line(out, head));
    for (const model::Segment& s : t.segments) {
        TRY(write_line(out, ordered_json{{"type", "segment"},
                                         {"id", s.id},
                                         {"start_us", s.start_us},
                                         {"end_us", s.end_us},
                                         {"text", s.text}}));
    }
    // The count and the outcome are derived from the segments here, and read_jsonl derives them
    // again to compare. A file that lost this line is rejected there.
    return write_line(out, ordered_json{{"type", "summary"},
                                        {"duration_us", t.duration_us},
                                        {"segment_count", t.segments.size()},
                                        {"outcome", t.segments.empty() ? "no_speech" : "speech"}});
}

Result<std::pair<SidecarMeta, model::Transcript>> read_jsonl(const fs::path& path) {
    const std::string p = path.native();
    sys::Fd fd = TRY_CTX(sys::open(path, O_RDONLY | O_CLOEXEC), "open {}", p);
    std::string text = TRY_CTX(sys::read_to_end(fd.get(), std::numeric_limits<size_t>::max() - 1), "read {}", p);
    if (!is_valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8").add_context("read " + p));
    std::optional<SidecarMeta> meta;
    model::TranscriptBuilder builder;
    size_t segments = 0;
    struct Summary {
        int64_t duration_us;
        uint64_t segment_count;
        std::string outcome;
    };
    std::optional<Summary> summary;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        // The last line may lack its newline: the rest of the text is then taken whole and the
        // position jumps to the end, which stops the loop. Blank lines are skipped but still
        // counted, so reported line numbers match the file.
        size_t nl = text.find('\n', at);
        std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++number;
        if (trimmed(line).empty()) continue;
        // This comes before parsing, so any text after the summary is refused, a second summary
        // included.
        if (summary) return failf("{} has content after its summary line", p);
        // The lambda lets TRY leave the handling of one line without leaving the function, so the
        // path and line number can be added below. An empty string means the line was accepted;
        // the two fixed strings stand for lines out of order, which get messages of their own.
        auto parsed = [&]() -> Result<std::string> {
            json doc = TRY(sj::parse_strict(line));
            if (!doc.is_object()) return fail("invalid type: expected an object");
            std::string type = TRY(sj::req_string(doc, "type"));
            if (type == "meta") {
                if (meta) return std::string("second meta");
                meta = TRY(meta_from(doc));
            } else if (type == "segment") {
                if (!meta) return std::string("early segment");
                model::Segment s{TRY(sj::req_string(doc, "id")), TRY(sj::req_string(doc, "text")),
                                 *TRY(sj::opt_i64(doc, "start_us", true)), *TRY(sj::opt_i64(doc, "end_us", true))};
                auto pushed = builder.push(std::move(s));
                // The kind tells a broken segment rule from a malformed line. Such errors are
                // passed on below as they are, without path and line number.
                if (!pushed) return std::unexpected(std::move(pushed).error().with_kind("segment"));
                ++segments;
            } else if (type == "summary") {
                summary = Summary{*TRY(sj::opt_i64(doc, "duration_us", true)), TRY(sj::req_u64(doc, "segment_count")),
                                  TRY(sj::req_string(doc, "outcome"))};
            } else {
                return failf("unknown line type {}", type);
            }
            return std::string();
        }();
        if (!parsed) {
            if (parsed.error().kind() == "segment") return std::unexpected(std::move(parsed).error());
            return std::unexpected(std::move(parsed).error().add_context(fmt::format("{} line {}", p, number)));
        }
        if (*parsed == "second meta") return failf("{} has two metadata lines", p);
        if (*parsed == "early segment") return failf("{} starts with a segment, not its metadata line", p);
        // Tested after each line, so a foreign schema is refused as soon as the meta line is read,
        // before any segment is parsed.
        if (meta && meta->schema != kSchema) return failf("{} has schema {}, this build writes {}", p, meta->schema, kSchema);
    }
    if (!meta) return failf("{} has no metadata line", p);
    if (!summary) return failf("{} has no summary line", p);
    if (summary->segment_count != segments) {
        return failf("{} claims {} segments but carries {}", p, summary->segment_count, segments);
    }
    if ((summary->outcome == "no_speech") != (segments == 0)) {
        return failf("{} summary outcome does not match its segment count", p);
    }
    // The segments were pushed without a duration. This step applies the one from the summary, so
    // a segment that ends beyond it fails here.
    model::Transcript t = TRY(std::move(builder).finish(summary->duration_us));
    return std::pair{std::move(*meta), std::move(t)};
}

std::string to_text(const model::Transcript& t, bool stamps) {
    if (t.segments.empty()) return "No speech was recognized in this recording.\n";
    std::string out;
    for (const model::Segment& s : t.segments) {
        if (stamps) {
            const int64_t start = std::max<int64_t>(s.start_us, 0);
            // Minutes are not folded into hours: a start of 3,725,000,000 µs is stamped [62:05].
            out += fmt::format("[{:02}:{:02}] ", start / 60'000'000, start / 1'000'000 % 60);
        }
        out += trimmed(s.text);
        out += '\n';
    }
    return out;
}

std::string to_vtt(const model::Transcript& t) {
    if (t.segments.empty()) return "WEBVTT\n";
    std::string out = "WEBVTT\n\n";
    size_t n = 0;
    for (const model::Segment& s : t.segments) {
        ++n;
        const int64_t start_ms = std::max<int64_t>(s.start_us, 0) / 1000;
        // The start is rounded down and the end up, so the cue covers the whole segment: 1,234,567
        // to 1,240,100 µs becomes 1234 to 1241 ms. Where the end is not after the start, which the
        // model's rules forbid but this function does not check, the next line still gives the cue
        // one millisecond.
        int64_t end_ms = (std::max<int64_t>(s.end_us, 0) + 999) / 1000;
        if (end_ms <= start_ms) end_ms = start_ms + 1;
        const std::string id = trimmed(s.id);
        out += usable_cue_id(id) ? id : std::to_string(n);
        out += '\n';
        stamp(out, start_ms);
        out += " --> ";
        stamp(out, end_ms);
        out += '\n';
        std::string cue;
        // Ampersands and angle brackets are markup in cue text and need escaping. A blank line
        // would end the cue early, so line breaks become spaces; a CRLF pair adds just one,
        // because the second character finds a space already there.
        for (char c : trimmed(s.text)) {
            switch (c) {
                case '&': cue += "&amp;"; break;
                case '<': cue += "&lt;"; break;
                case '>': cue += "&gt;"; break;
                case '\n':
                case '\r':
                    if (!cue.empty() && cue.back() != ' ') cue += ' ';
                    break;
                default: cue += c;
            }
        }
        while (!cue.empty() && std::isspace(static_cast<unsigned char>(cue.back()))) cue.pop_back();
        out += cue;
        out += "\n\n";
    }
    return out;
}

}  // namespace virodada::transcript::render

/*
 * Reads and checks the two inputs of a job: the JSON request and the WAV audio. Request::read
 * loads the file and hands its text to parse, which settles shape, types and the job ID; validate
 * then judges the values and names a failure code. The JSON helpers throw, and parse turns that
 * into an error result. Wav::open checks the header and notes the file's size and modification
 * time, read_samples moves through the samples in order, and finish compares the file with those
 * notes once the samples are consumed.
 */
#include "libs/virodada-transcriber/input.hpp"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/virodada-transcript-models/store.hpp"
#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"

namespace virodada_transcriber::input {

namespace sys = virodada::sys;
using virodada::Error;
using virodada::fail;
using virodada::failf;
using json = nlohmann::json;

namespace {

// Parses with duplicate keys refused at every level (the library's own
// parser keeps the last one silently).
json parse_strict(std::string_view text) {
    // One set of keys per object still open, innermost last, so {"a":{"a":1}} passes and
    // {"a":1,"a":2} throws. The exception leaves through json::parse and is caught in
    // Request::parse.
    std::vector<std::set<std::string>> keys;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
        case json::parse_event_t::object_start: keys.emplace_back(); break;
        case json::parse_event_t::object_end: keys.pop_back(); break;
        case json::parse_event_t::key: {
            std::string k = parsed.get<std::string>();
            if (!keys.back().insert(k).second) throw std::runtime_error("duplicate key " + k);
            break;
        }
        default: break;
        }
        return true;
    };
    return json::parse(text, cb);
}

// Refuses keys it does not know, so a misspelt optional key such as language is reported rather
// than ignored.
void only_keys(const json& obj, std::initializer_list<const char*> allowed, const char* where) {
    if (!obj.is_object()) throw std::runtime_error(fmt::format("{} is not an object", where));
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || it.key() == a;
        if (!ok) throw std::runtime_error(fmt::format("unknown key {} in {}", it.key(), where));
    }
}

const json& field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error(fmt::format("missing key {}", key));
    return *it;
}

std::string string_field(const json& obj, const char* key) {
    const json& v = field(obj, key);
    if (!v.is_string()) throw std::runtime_error(fmt::format("{} must be a string", key));
    return v.get<std::string>();
}

bool bool_field(const json& obj, const char* key) {
    const json& v = field(obj, key);
    if (!v.is_boolean()) throw std::runtime_error(fmt::format("{} must be a boolean", key));
    return v.get<bool>();
}

uint64_t unsigned_field(const json& obj, const char* key, uint64_t max) {
    const json& v = field(obj, key);
    // The library stores non-negative literals as unsigned and negative ones as signed; 16000.0 is
    // a float and is refused.
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
        throw std::runtime_error(fmt::format("{} must be an unsigned integer", key));
    }
    uint64_t n = v.get<uint64_t>();
    if (n > max) throw std::runtime_error(fmt::format("{} is out of range", key));
    return n;
}

int64_t signed_field(const json& obj, const char* key) {
    const json& v = field(obj, key);
    if (!v.is_number_integer()) throw std::runtime_error(fmt::format("{} must be an integer", key));
    // Values above the int64_t maximum are held as unsigned and would turn negative in the
    // conversion below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error(fmt::format("{} is out of range", key));
    }
    return v.get<int64_t>();
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
// Bytes 80 3e 00 00 give 0x3e80, or 16,000.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Result<void> read_exact(int fd, void* buf, size_t n) {
    auto* p = static_cast<std::byte*>(buf);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until n have arrived; 0
    // means the file ended early.
    while (got < n) {
        size_t k = TRY(sys::read(fd, std::span<std::byte>(p + got, n - got)));
        if (k == 0) return fail("unexpected end of file");
        got += k;
    }
    return {};
}

}  // namespace

Result<Request> Request::read(const fs::path& path) {
    if (!path.is_absolute()) return fail("expected an absolute path");
    auto text = sys::read_small_file(path, kRequestLimit);
    if (!text && text.error().kind() == sys::kFileTooLarge) return fail("request exceeds 1 MiB");
    if (!text) return std::unexpected(std::move(text).error().add_context("open regular input file"));
    return parse(*text);
}

Result<Request> Request::parse(std::string_view text) {
    Request r;
    try {
        json j = parse_strict(text);
        only_keys(j, {"protocol", "job_id", "input", "provider", "model_dir", "model_revision",
                      "language", "timing", "diarization", "allow_model_download"},
                  "request");
        r.protocol = string_field(j, "protocol");
        r.job_id = string_field(j, "job_id");
        const json& in = field(j, "input");
        only_keys(in, {"path", "format", "sample_rate_hz", "channels", "timeline_origin_us"}, "input");
        r.input.path = string_field(in, "path");
        r.input.format = string_field(in, "format");
        r.input.sample_rate_hz = static_cast<uint32_t>(unsigned_field(in, "sample_rate_hz", UINT32_MAX));
        r.input.channels = static_cast<uint16_t>(unsigned_field(in, "channels", UINT16_MAX));
        r.input.timeline_origin_us = signed_field(in, "timeline_origin_us");
        r.provider = string_field(j, "provider");
        r.model_dir = string_field(j, "model_dir");
        r.model_revision = string_field(j, "model_revision");
        // An absent language and an explicit null both leave r.language empty, which validate
        // accepts.
        if (auto it = j.find("language"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) throw std::runtime_error("language must be a string or null");
            r.language = it->get<std::string>();
        }
        r.timing = string_field(j, "timing");
        r.diarization = bool_field(j, "diarization");
        r.allow_model_download = bool_field(j, "allow_model_download");
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()).add_context("invalid request JSON"));
    }
    auto id = virodada::decode_utf8(r.job_id);
    // The length limit counts bytes, not characters. If decoding failed, ok is already false and
    // the loop runs over an empty list.
    bool ok = !r.job_id.empty() && r.job_id.size() <= 128 && id;
    for (char32_t c : id.value_or(std::vector<char32_t>{})) ok = ok && !is_control(c);
    if (!ok) return fail("invalid job ID");
    return r;
}

std::optional<std::string> Request::validate(const std::string& pinned_model_revision) const {
    // The first group that fails decides the code, so a request with both a wrong protocol and a
    // wrong format reports unsupported_protocol.
    if (protocol != kProtocol) return "unsupported_protocol";
    if (provider != "sherpa-parakeet" || timing != "utterance" || diarization ||
        (language && !english(*language))) {
        return "unsupported_capability";
    }
    if (allow_model_download || model_revision != pinned_model_revision || !valid_path(model_dir) ||
        !valid_path(input.path) || input.timeline_origin_us != 0) {
        return "invalid_request";
    }
    if (input.format != "wav_pcm_s16le" || input.sample_rate_hz != kSampleRate || input.channels != 1) {
        return "input_format_mismatch";
    }
    return std::nullopt;
}

// Judges the text only and does not touch the file system. A NUL is refused because system calls
// would take the path to end there.
bool valid_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
           virodada::is_valid_utf8(path);
}

// Accepts en alone or with one region of two letters or three digits, in either case: en, EN-us
// and en-001 pass; en-, en-Latn and en-US-x do not.
bool english(std::string_view tag) {
    size_t dash = tag.find('-');
    std::string_view first = tag.substr(0, dash);
    // The size test comes first so that both indexes exist; or-ing 0x20 turns an ASCII capital
    // into its small letter.
    if (first.size() != 2 || (first[0] | 0x20) != 'e' || (first[1] | 0x20) != 'n') return false;
    if (dash == std::string_view::npos) return true;
    std::string_view rest = tag.substr(dash + 1);
    if (rest.find('-') != std::string_view::npos) return false;
    if (rest.size() == 2) return is_ascii_letter(rest[0]) && is_ascii_letter(rest[1]);
    if (rest.size() == 3) return is_ascii_digit(rest[0]) && is_ascii_digit(rest[1]) && is_ascii_digit(rest[2]);
    return false;
}

Result<Wav> Wav::open(const fs::path& path) {
    if (!path.is_absolute()) return fail("expected an absolute path");
    auto fd = sys::open_regular(path);
    if (!fd) return std::unexpected(std::move(fd).error().add_context("open regular input file"));
    struct stat st = TRY(sys::fstat(fd->get()));
    unsigned char h[kHeaderBytes];
    if (auto r = read_exact(fd->get(), h, sizeof h); !r) {
        return std::unexpected(std::move(r).error().add_context("truncated WAV header"));
    }
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
        std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) {
        return fail("expected Virodada canonical RIFF/WAVE");
    }
    if (le32(h + 16) != 16 || le16(h + 20) != 1 || le16(h + 22) != 1 || le32(h + 24) != kSampleRate ||
        le32(h + 28) != 32'000 || le16(h + 32) != 2 || le16(h + 34) != 16) {
        return fail("expected mono 16 kHz signed 16-bit PCM");
    }
    // Kept in 64 bits so that the sums below cannot wrap. One second of audio has 32,000 data
    // bytes, a RIFF length of 32,036 (the file less its first 8 bytes) and a file size of 32,044;
    // a further chunk after the data breaks the size match. Zero data bytes are accepted and give
    // a total of 0.
    uint64_t data = le32(h + 40);
    if (data % 2 != 0) return fail("partial PCM sample");
    if (static_cast<uint64_t>(st.st_size) != data + kHeaderBytes) return fail("WAV length differs from header");
    if (le32(h + 4) != data + 36) return fail("invalid RIFF length");
    // 8 × 3,600 s × 32,000 bytes = 921,600,000, and exactly that much still passes.
    if (data > kMaxDataBytes) return fail("exceeds eight-hour transcript limit");
    Wav w;
    w.fd_ = std::move(*fd);
    w.total_ = data / 2;
    w.size_ = static_cast<uint64_t>(st.st_size);
    w.mtime_ = st.st_mtim;
    return w;
}

Result<void> Wav::read_samples(int16_t* out, size_t n) {
    unsigned char buf[2 * 4096];
    size_t done = 0;
    while (done < n) {
        // Samples pass through a 4,096-sample buffer: a request for 10,000 takes rounds of 4,096,
        // 4,096 and 1,808.
        size_t k = std::min(n - done, sizeof buf / 2);
        if (auto r = read_exact(fd_.get(), buf, 2 * k); !r) {
            return std::unexpected(std::move(r).error().add_context("truncated PCM"));
        }
        for (size_t i = 0; i < k; ++i) out[done + i] = static_cast<int16_t>(le16(buf + 2 * i));
        done += k;
    }
    // Counted only when all n have arrived. A failure leaves consumed_ as it was, though out may
    // be partly filled and the file position may have moved on.
    consumed_ += n;
    return {};
}

Result<void> Wav::finish() {
    if (consumed_ != total_) return fail("WAV not completely consumed");
    std::byte extra[1];
    // One more byte is asked for at the expected end; a return of 0 shows that the data stops
    // there.
    size_t n = TRY(sys::read(fd_.get(), extra));
    if (n != 0) return fail("WAV grew during recognition");
    struct stat st = TRY(sys::fstat(fd_.get()));
    if (static_cast<uint64_t>(st.st_size) != size_) return fail("WAV size changed");
    // Catches a rewrite that kept the length, which the size alone would not show.
    if (st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) return fail("WAV changed");
    off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (pos < 0) return std::unexpected(Error::from_errno(errno));
    // The position must be the header plus 2 bytes per sample, so 16,000 samples end at 32,044.
    if (static_cast<uint64_t>(pos) != kHeaderBytes + 2 * total_) return fail("WAV read position drifted");
    return {};
}

}  // namespace virodada_transcriber::input

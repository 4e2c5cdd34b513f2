// Records, names and the small file routines every store operation uses.

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace sys = virodada::sys;
using virodada::fail;
using virodada::failf;

namespace {

// Holds the groundwork for the store: strict JSON records, generation names, size texts, and file
// calls that add context to their errors. Reading runs from read_json through read_record into
// RecordSax, which returns the strings in the order of a field table; writing goes through
// write_record with the same table. New files are created exclusively and flushed, but making
// their directory entries durable is left to callers through sync_dir. Locks never wait, so a busy
// store is reported at once.
constexpr size_t kRecordLimit = 4096;
// The prefix has 12 characters, so 13 demands at least one more after it.
constexpr size_t kGenerationNameMin = 13;
constexpr size_t kGenerationNameMax = 100;
constexpr std::string_view kGenerationPrefix = "parakeet-v2-";

// Shared by the whole process, so two nonces taken at the same clock reading still differ.
std::atomic<uint64_t> NEXT{0};

// Collects the string fields of one flat JSON object, refusing anything else:
// nesting, non-string values, repeated, unknown or missing fields.
class RecordSax : public nlohmann::json_sax<nlohmann::json> {
public:
    // Keeps a view of the field table, which must outlive the parser object.
    explicit RecordSax(std::span<const std::string_view> fields)
        : fields_(fields), values_(fields.size()) {}

    bool null() override { return refuse("invalid type: null, expected a string"); }
    bool boolean(bool) override { return refuse("invalid type: boolean, expected a string"); }
    bool number_integer(number_integer_t) override { return refuse("invalid type: integer, expected a string"); }
    bool number_unsigned(number_unsigned_t) override { return refuse("invalid type: integer, expected a string"); }
    bool number_float(number_float_t, const string_t&) override {
        return refuse("invalid type: floating point, expected a string");
    }
    bool binary(binary_t&) override { return refuse("invalid type: binary, expected a string"); }
    bool string(string_t& val) override {
        // A value is accepted only straight after a known key has set current_. A bare string as
        // the whole document arrives at depth 0 and is refused.
        if (depth_ != 1 || !current_) return refuse("invalid type: string, expected a record object");
        *current_ = val;
        current_ = nullptr;
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ != 0) return refuse("invalid type: map, expected a string");
        ++depth_;
        return true;
    }
    // Fills the slot with an empty string as soon as the key is seen, which is how a repeated key
    // is noticed. current_ may point into values_ because that vector never changes size after
    // construction.
    bool key(string_t& val) override {
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i] == val) {
                if (values_[i]) return refuse(fmt::format("duplicate field `{}`", val));
                values_[i].emplace();
                current_ = &*values_[i];
                return true;
            }
        }
        return refuse(fmt::format("unknown field `{}`", val));
    }
    // Only the outermost object gets this far, as nested ones are refused at their start. For the
    // active record, an object with just "schema" fails here with "missing field `directory`".
    bool end_object() override {
        --depth_;
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (!values_[i]) return refuse(fmt::format("missing field `{}`", fields_[i]));
        }
        done_ = true;
        return true;
    }
    bool start_array(std::size_t) override { return refuse("invalid type: sequence, expected a record object"); }
    bool end_array() override { return false; }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        // An earlier refusal is kept, as it is more exact than a later parser message.
        if (error_.empty()) error_ = fmt::format("{} at byte {}", ex.what(), pos);
        return false;
    }

    // Gives the values in field-table order, whatever their order in the file. They are moved out,
    // so call it once.
    Result<std::vector<std::string>> result() {
        if (!error_.empty()) return fail(error_);
        if (!done_) return fail("invalid record: expected a JSON object");
        std::vector<std::string> out;
        for (auto& v : values_) out.push_back(std::move(*v));
        return out;
    }

private:
    // Returning false makes the parser stop, and only the first reason is stored.
    bool refuse(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }
    std::span<const std::string_view> fields_;
    std::vector<std::optional<std::string>> values_;
    std::string* current_ = nullptr;
    int depth_ = 0;
    bool done_ = false;
    std::string error_;
};

Result<std::vector<std::string>> read_record(const fs::path& p, std::span<const std::string_view> fields) {
    auto bytes = sys::read_small_file(p, kRecordLimit);
    if (!bytes && bytes.error().kind() == sys::kFileTooLarge) return fail("model metadata exceeds size limit");
    if (!bytes) return std::unexpected(std::move(bytes).error());
    RecordSax sax(fields);
    try {
        // The last argument asks for strict parsing: anything but whitespace after the object is
        // an error.
        nlohmann::json::sax_parse(*bytes, &sax, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return sax.result();
}

// Needs one value for each field, in the same order. The active record comes out as
// {"schema":"a","directory":"b"} and a newline.
Result<void> write_record(const fs::path& p, std::span<const std::string_view> fields,
                          std::span<const std::string* const> values) {
    std::string text = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) text += ",";
        // dump() throws on strings that are not valid UTF-8; the exception is turned into a Result
        // here.
        try {
            text += nlohmann::json(std::string(fields[i])).dump() + ":" + nlohmann::json(*values[i]).dump();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    text += "}\n";
    // Created only after the text is complete, so a value that cannot be encoded leaves no file.
    // An existing file is an error, not overwritten.
    sys::Fd fd = TRY(new_file(p));
    TRY_CTX(sys::write_all(fd.get(), text), "write {}", p.string());
    TRY_CTX(sys::fsync(fd.get()), "fsync {}", p.string());
    return {};
}

// The order in these tables must match both the v[0], v[1] indexes in read_json and the values
// arrays in write_json. A swap on one side would silently exchange fields.
constexpr std::string_view kActiveFields[] = {"schema", "directory"};
constexpr std::string_view kMarkerFields[] = {"schema", "model_revision", "vad_revision"};
constexpr std::string_view kOwnerFields[] = {"schema"};

}  // namespace

// The single source of the expected marker: install writes it and validate_marker compares against
// it, so the two cannot drift apart.
Marker Marker::make(const Registry& reg) {
    return Marker{kMarkerSchema, reg.model_revision(), reg.vad_revision()};
}

template <>
Result<Active> read_json<Active>(const fs::path& p) {
    auto v = TRY(read_record(p, kActiveFields));
    return Active{std::move(v[0]), std::move(v[1])};
}
template <>
Result<Marker> read_json<Marker>(const fs::path& p) {
    auto v = TRY(read_record(p, kMarkerFields));
    return Marker{std::move(v[0]), std::move(v[1]), std::move(v[2])};
}
template <>
Result<StagingOwner> read_json<StagingOwner>(const fs::path& p) {
    auto v = TRY(read_record(p, kOwnerFields));
    return StagingOwner{std::move(v[0])};
}

template <>
Result<void> write_json<Active>(const fs::path& p, const Active& r) {
    const std::string* values[] = {&r.schema, &r.directory};
    return write_record(p, kActiveFields, values);
}
template <>
Result<void> write_json<Marker>(const fs::path& p, const Marker& r) {
    const std::string* values[] = {&r.schema, &r.model_revision, &r.vad_revision};
    return write_record(p, kMarkerFields, values);
}
template <>
Result<void> write_json<StagingOwner>(const fs::path& p, const StagingOwner& r) {
    const std::string* values[] = {&r.schema};
    return write_record(p, kOwnerFields, values);
}

Result<void> validate_marker(const fs::path& folder, const Registry& reg) {
    Marker m = TRY(read_json<Marker>(folder / "complete.json"));
    if (!(m == Marker::make(reg))) return fail(kMarkerMismatch);
    return {};
}

// The alphabet has no slash and no dot, so an accepted name is always one plain component inside
// the versions folder. "parakeet-v2-7" passes, while the bare prefix is too short.
bool valid_generation_name(std::string_view name) {
    if (name.size() < kGenerationNameMin || name.size() > kGenerationNameMax) return false;
    if (!name.starts_with(kGenerationPrefix)) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool valid_active(const Active& a) { return a.schema == kActiveSchema && valid_generation_name(a.directory); }

// Uses decimal units and keeps one decimal below ten: 1500000 gives "1.5 MB", 644000 gives "644
// KB" and 999 gives "999 bytes".
std::string size_text(uint64_t bytes) {
    static constexpr std::pair<uint64_t, const char*> kUnits[] = {
        {1000ull * 1000 * 1000, "GB"}, {1000ull * 1000, "MB"}, {1000, "KB"}};
    for (auto [unit, name] : kUnits) {
        if (bytes < unit) continue;
        const double v = double(bytes) / double(unit);
        return v < 10 ? fmt::format("{:.1f} {}", v, name) : fmt::format("{:.0f} {}", v, name);
    }
    return fmt::format("{} bytes", bytes);
}

// Falls back to exact bytes when rounding would hide the difference: 644100 and 644200 both read
// "644 KB".
std::string size_mismatch(uint64_t got, uint64_t pinned) {
    if (size_text(got) == size_text(pinned)) return fmt::format("is {} bytes, expected {} bytes", got, pinned);
    return fmt::format("is {}, expected {}", size_text(got), size_text(pinned));
}

// Takes digits from the low end and puts each in front: 120 builds "0", "20", "120". Zero needs
// its own case, as the loop would return an empty string.
std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    }
    return s;
}

// Joins process id, clock time in nanoseconds and counter; 5 s and 7 ns become 5000000007. If the
// clock fails or reads before 1970 the time part is 0, and the other two still tell names apart.
std::string nonce() {
    struct timespec ts{};
    u128 ns = 0;
    if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
        ns = u128(uint64_t(ts.tv_sec)) * 1000000000u + uint64_t(ts.tv_nsec);
    }
    uint64_t n = NEXT.fetch_add(1, std::memory_order_seq_cst);
    return fmt::format("{}-{}-{}", static_cast<uint32_t>(::getpid()), u128_text(ns), n);
}

Result<void> check_cancel(const CancelFlag& flag) {
    if (flag.load(std::memory_order_relaxed)) return fail(kCancelled);
    return {};
}

// O_EXCL makes an existing path an error, a link included, so nothing already there is written
// through. The mode gives access to the owner only.
Result<sys::Fd> new_file(const fs::path& p) {
    auto fd = sys::open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(std::move(fd.error()).add_context(fmt::format("create {}", p.string())));
    return std::move(*fd);
}

Result<void> mkdir(const fs::path& p) {
    // This stat follows links, so a link to a folder skips creation and is then refused by
    // directory() at the end.
    if (!sys::stat(p)) {
        // Each missing folder on the way is created private to the user.
        fs::path partial;
        for (const auto& part : p) {
            partial /= part;
            if (sys::stat(partial)) continue;
            auto made = sys::mkdir(partial, 0700);
            // Another process may create the folder between the stat and the mkdir, which is as
            // good as having made it here.
            if (!made && !made.error().is_already_exists()) {
                return std::unexpected(std::move(made.error()).add_context(fmt::format("mkdir {}", partial.string())));
            }
        }
    }
    return directory(p);
}

// lstat looks at the last component itself, so a link is refused even if it leads to a directory.
// Links higher up in the path are followed.
Result<void> directory(const fs::path& p) {
    struct stat st = TRY_CTX(sys::lstat(p), "inspect {}", p.string());
    if (!S_ISDIR(st.st_mode)) return failf("expected a directory, not a link: {}", p.string());
    return {};
}

// Makes creations, renames and removals inside the folder durable; syncing a file does not by
// itself cover its directory entry.
Result<void> sync_dir(const fs::path& p) {
    sys::Fd fd = TRY_CTX(sys::open(p, O_RDONLY | O_DIRECTORY), "sync model directory");
    TRY_CTX(sys::fsync(fd.get()), "sync model directory");
    return {};
}

// A rename replaces an existing file in one step but works only within one file system. The caller
// has to sync the parent folder afterwards.
Result<void> publish(const fs::path& from, const fs::path& to) {
    TRY_CTX(sys::rename(from, to), "publish model files");
    return {};
}

Result<u128> available_space(const fs::path& p) {
    if (p.native().find('\0') != std::string::npos) return failf("path with an interior NUL: {}", p.string());
    auto st = sys::statvfs(p);
    if (!st) return std::unexpected(std::move(st.error()).add_context("cannot determine model-store free space"));
    // Counts the blocks open to ordinary users, not those reserved for root. The wide type keeps
    // the product from overflowing.
    return u128(st->f_bavail) * u128(st->f_frsize);
}

// LOCK_NB makes a conflict fail immediately. The lock belongs to the open file and ends when its
// descriptor is closed.
Result<void> lock(int fd, bool exclusive) {
    if (!sys::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) {
        return fail(kBusy);
    }
    return {};
}

}  // namespace virodada_transcript_models

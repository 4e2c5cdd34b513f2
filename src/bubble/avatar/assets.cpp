/*
 * Turns the manifests in the avatars folder into typed records, then into settings rows and
 * reasons why avatar mode is refused. installed_assets_at lists the folders and runs
 * AssetManifest::load on each, where parse checks the JSON's structure and validate its values. A
 * folder that fails stays in the list with its error, which from_listed turns into an Invalid row.
 * avatar_take_block looks up the selected asset in those rows, and calibration_unavailable_reason
 * puts two checks of its own before that lookup.
 */
#include "bubble/avatar/assets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/sys/sys.hpp"
#include "base/sys/small_file.hpp"
#include "base/utf8.hpp"
#include "paths/paths.hpp"

namespace virodada::bubble::avatar {

using nlohmann::json;

namespace manifest {

namespace {

using virodada::json::record_members;

// A null pointer stands for an absent member and fails just as a wrong type does.
Result<std::string> text(const json* v, std::string_view name) {
    if (!v || !v->is_string()) return failf("`{}` must be a string", name);
    return v->get<std::string>();
}

// Absent and null both give an empty list, but one element that is not a string fails the whole
// list.
Result<std::vector<std::string>> texts(const json* v, std::string_view name) {
    std::vector<std::string> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return failf("`{}` must be an array of strings", name);
    for (const json& e : *v) out.push_back(TRY(text(&e, name)));
    return out;
}

// A negative number or a fraction such as 2.0 is not an unsigned integer in the JSON library and
// is refused. The range is checked at 64 bits before narrowing, or 4294967296 would turn into 0.
Result<uint32_t> u32(const json& v, std::string_view name) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return failf("`{}` must be a 32-bit unsigned integer", name);
    return uint32_t(v.get<uint64_t>());
}

// Integers are taken as well. Whether the value is finite is left to validate.
Result<float> f32(const json& v, std::string_view name) {
    if (!v.is_number()) return failf("`{}` must be a number", name);
    return static_cast<float>(v.get<double>());
}

Result<std::pair<uint32_t, uint32_t>> side_pair(const json* v, std::string_view name) {
    if (!v || !v->is_array() || v->size() != 2) return failf("`{}` must hold two sides", name);
    return std::pair{TRY(u32((*v)[0], name)), TRY(u32((*v)[1], name))};
}

// Calls read on each value, and the first failure ends the whole map. Absent and null give an
// empty map, as in texts.
template <class T, class F>
Result<std::map<std::string, T>> map_of(const json* v, std::string_view name, F&& read) {
    std::map<std::string, T> out;
    if (!v || v->is_null()) return out;
    if (!v->is_object()) return failf("`{}` must be an object", name);
    for (const auto& [k, e] : v->items()) out.emplace(k, TRY(read(e)));
    return out;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string shortest(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

// Members are picked by their position in the name lists, so a name moved there must have its
// index moved here. m[3], m[4], m[6] and m[7] are dereferenced without a null check, which needs
// record_members to have refused a document lacking them.
Result<AssetManifest> parse(std::string_view text_in) {
    json doc = TRY(virodada::json::parse_strict(text_in));
    auto m = TRY(record_members(doc,
                         {"schema", "id", "provider", "shapes", "runtime", "hashes", "calibration", "disk_bytes",
                          "source", "terms"},
                         10, "avatar asset manifest"));
    AssetManifest a;
    a.schema = TRY(text(m[0], "schema"));
    a.id = TRY(text(m[1], "id"));
    a.provider = TRY(text(m[2], "provider"));
    auto shapes = TRY(record_members(*m[3], {"input", "output"}, 2, "shapes"));
    a.shapes.input = TRY(side_pair(shapes[0], "input"));
    a.shapes.output = TRY(side_pair(shapes[1], "output"));
    auto rt = TRY(record_members(*m[4], {"os", "arch", "exe", "args"}, 2, "runtime"));
    a.runtime.os = TRY(texts(rt[0], "os"));
    a.runtime.arch = TRY(texts(rt[1], "arch"));
    // Absent and null leave exe empty, whereas a value of another type is an error.
    if (rt[2] && !rt[2]->is_null()) a.runtime.exe = TRY(text(rt[2], "exe"));
    a.runtime.args = TRY(texts(rt[3], "args"));
    a.hashes = TRY(map_of<std::string>(m[5], "hashes", [](const json& e) { return text(&e, "hashes"); }));
    auto cal = TRY(record_members(*m[6], {"expressions", "gains", "ranges", "neutral_offsets", "calibration_id"}, 1,
                           "calibration"));
    a.calibration.expressions = TRY(texts(cal[0], "expressions"));
    a.calibration.gains = TRY(map_of<float>(cal[1], "gains", [](const json& e) { return f32(e, "gains"); }));
    // The lambda names its return type because its failure and its pair are different types. The
    // order of the bounds is checked later, in validate.
    a.calibration.ranges =
        TRY(map_of<std::pair<float, float>>(cal[2], "ranges", [](const json& e) -> Result<std::pair<float, float>> {
            if (!e.is_array() || e.size() != 2) return fail("`ranges` values must hold two bounds");
            return std::pair{TRY(f32(e[0], "ranges")), TRY(f32(e[1], "ranges"))};
        }));
    a.calibration.neutral_offsets =
        TRY(map_of<float>(cal[3], "neutral_offsets", [](const json& e) { return f32(e, "neutral_offsets"); }));
    if (cal[4] && !cal[4]->is_null()) a.calibration.calibration_id = TRY(text(cal[4], "calibration_id"));
    if (!m[7]->is_number_unsigned()) return fail("`disk_bytes` must be an unsigned integer");
    a.disk_bytes = m[7]->get<uint64_t>();
    a.source = TRY(text(m[8], "source"));
    a.terms = TRY(text(m[9], "terms"));
    return a;
}

// Stops at the first rule broken, so the error names one problem even when there are several.
Result<void> AssetManifest::validate() const {
    if (schema != kSchema) return failf("manifest schema is \"{}\", expected {}", schema, kSchema);
    if (blank(id)) return fail("asset id is empty");
    if (blank(provider)) return fail("provider is empty");
    if (!shapes.input.first || !shapes.input.second || !shapes.output.first || !shapes.output.second) {
        return fail("input and output shapes must be non-zero");
    }
    if (shapes.output.first != shapes.output.second) {
        return failf("output shape must be square, got {}x{}", shapes.output.first, shapes.output.second);
    }
    if (shapes.output.first > kMaxOutputSide) {
        return failf("output shape side {} exceeds {}", shapes.output.first, kMaxOutputSide);
    }
    if (hashes.empty()) return fail("hashes must list at least one file");
    for (const auto& [key, digest] : hashes) {
        // Keys must be relative paths. The two dots are sought as plain text, so a..b.bin is
        // refused along with ../b.bin.
        if (key.empty() || fs::path(key).is_absolute() || key.find("..") != std::string::npos) {
            return failf("illegal asset path {}", key);
        }
    }
    if (blank(source)) return fail("source is empty");
    if (blank(terms)) return fail("redistribution terms are empty");
    if (runtime.os.empty() || runtime.arch.empty()) return fail("runtime os and arch must be non-empty");
    // These six must be present; further expressions are allowed.
    for (const char* name : {"jaw_open", "blink_left", "blink_right", "smile", "brow", "head_rotation"}) {
        if (std::find(calibration.expressions.begin(), calibration.expressions.end(), name) ==
            calibration.expressions.end()) {
            return failf("missing calibration expression {}", name);
        }
    }
    for (const auto& [name, v] : calibration.gains) {
        if (!std::isfinite(v)) return failf("calibration gain {} must be finite", name);
    }
    for (const auto& [name, v] : calibration.neutral_offsets) {
        if (!std::isfinite(v)) return failf("calibration offset {} must be finite", name);
    }
    for (const auto& [name, r] : calibration.ranges) {
        // Finiteness has to be tested before the order, since a comparison with NaN is false and
        // would let it pass as a proper range. Equal bounds are accepted.
        if (!std::isfinite(r.first) || !std::isfinite(r.second)) return failf("calibration range {} must be finite", name);
        if (r.first > r.second) {
            return failf("calibration range {} is inverted ({} > {})", name, shortest(r.first), shortest(r.second));
        }
    }
    return {};
}

Result<AssetManifest> AssetManifest::load(const fs::path& path) {
    // Read on the main thread: a FIFO or device of that name must not block it.
    auto fd = sys::open_regular(path);
    if (!fd) return std::unexpected(std::move(fd).error().add_context(fmt::format("read {}", path.string())));
    // The limit is 16 MiB (16 << 20 = 16777216 bytes).
    auto bytes = sys::read_to_end(fd->get(), 16 << 20);
    if (!bytes) return std::unexpected(std::move(bytes).error().add_context(fmt::format("read {}", path.string())));
    if (!is_valid_utf8(*bytes)) return failf("read {}", path.string());
    auto parsed = parse(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed).error().add_context(fmt::format("parse {}", path.string())));
    if (auto ok = parsed->validate(); !ok) return std::unexpected(std::move(ok).error().add_context(path.string()));
    return parsed;
}

Installed installed_assets_at(const fs::path& settings_path) {
    fs::path parent = settings_path.parent_path();
    // A bare file name has an empty parent, which makes the folder relative to the current
    // directory.
    fs::path avatars = parent.empty() ? fs::path("avatars") : parent / "avatars";
    Installed out;
    auto names = sys::read_dir(avatars);
    if (!names) {
        // No avatars folder simply means no assets. Another failure becomes a single entry for the
        // folder itself, so that it shows up as an invalid row.
        if (!names.error().is_not_found()) {
            out.emplace_back(avatars, std::unexpected(std::move(names).error().add_context(
                                          fmt::format("list {}", avatars.string()))));
        }
        return out;
    }
    for (const std::string& name : *names) {
        fs::path entry = avatars / name;
        auto st = sys::stat(entry);
        if (!st) {
            // The entry may have gone since the folder was listed; that is no error.
            if (st.error().os_code() == ENOENT) continue;
            out.emplace_back(entry, std::unexpected(std::move(st).error().add_context(
                                        fmt::format("inspect {}", entry.string()))));
            continue;
        }
        // Loose files are passed over, but a folder without a manifest is kept, with load's error.
        if (!S_ISDIR(st->st_mode)) continue;
        out.emplace_back(entry, AssetManifest::load(entry / "manifest.json"));
    }
    // Compares the folders component by component on their raw text, so the order does not depend
    // on the locale.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
    });
    return out;
}

Installed installed_assets() { return installed_assets_at(paths::config_path()); }

}  // namespace manifest

namespace rows {

// A valid manifest still gets a block reason, so a Listed row is one that can be named but not
// used.
AssetRow AssetRow::from_listed(fs::path dir, const Result<manifest::AssetManifest>& loaded) {
    AssetRow row;
    row.dir = std::move(dir);
    if (loaded) {
        row.id = loaded->id;
        row.provider = loaded->provider;
        row.block_reason = kNoProvider;
    } else {
        row.kind = Kind::Invalid;
        row.message = loaded.error().to_string(true);
    }
    return row;
}

// For /a/avatars/fox/ the filename is empty because of the final slash, and the parent's filename
// gives fox. The root has neither, so its whole path is used.
std::string AssetRow::dir_label(const fs::path& dir) {
    fs::path last = dir.filename();
    if (last.empty()) last = dir.parent_path().filename();
    return replace_invalid_utf8(last.empty() ? dir.string() : last.string());
}

// Takes the list by value so that the folders can be moved out of it.
std::vector<AssetRow> load_asset_rows_from(manifest::Installed installed) {
    std::vector<AssetRow> out;
    for (auto& [dir, loaded] : installed) out.push_back(AssetRow::from_listed(std::move(dir), loaded));
    return out;
}

std::vector<AssetRow> installed_rows(const fs::path& settings_path) {
    return load_asset_rows_from(manifest::installed_assets_at(settings_path));
}

// An empty result means that nothing stands in the way. The first matching row decides.
std::optional<std::string> avatar_take_block(bool avatar, const std::vector<AssetRow>& rows,
                                             const std::optional<std::string>& selected) {
    if (!avatar) return std::nullopt;
    if (!selected) return "No avatar selected.";
    for (const AssetRow& row : rows) {
        // An Invalid row has no id, so it is matched by its folder's label instead; its message
        // then tells why the asset failed to load.
        if (row.kind == AssetRow::Kind::Invalid && AssetRow::dir_label(row.dir) == *selected) return row.message;
        if (row.kind == AssetRow::Kind::Listed && row.id == *selected) return row.block_reason;
    }
    return fmt::format("Selected asset {} is not installed.", *selected);
}

}  // namespace rows

namespace calibration {

// The mode is judged first, then whether a take is running, and the asset last, so a user outside
// avatar mode is not told about a missing asset.
std::optional<std::string> calibration_unavailable_reason(bool avatar, bool idle, const std::vector<rows::AssetRow>& rows,
                                                          const std::optional<std::string>& selected) {
    if (!avatar) return "Calibrate is for Avatar mode.";
    if (!idle) return "Frozen for this take";
    return rows::avatar_take_block(true, rows, selected);
}

}  // namespace calibration

}  // namespace virodada::bubble::avatar

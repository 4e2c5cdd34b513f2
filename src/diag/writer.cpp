/*
 * Gathers a take's facts in memory and saves its images as PNG files while messages arrive, then
 * writes a JSON report listing both. writer_loop runs until a finish message or the end of the
 * queue, drains what is left and returns the collection, which write_report needs complete. Images
 * and report are both written to a synced temporary and renamed without replacing, so a
 * half-written file never appears under a final name. A failed image is printed and skipped, while
 * a failed report is returned to the caller.
 */
#include "diag/writer.hpp"

#include <fcntl.h>

#include <cstdio>
#include <limits>

#include "base/lines.hpp"
#include "diag/png.hpp"
#include "base/sys/sys.hpp"

namespace virodada::diag::writer {

namespace {

using nlohmann::ordered_json;

constexpr mode_t kFileMode = 0666;
constexpr unsigned kReportNameTries = 1000;

std::atomic<uint64_t> temp_counter{0};

void print_line(const std::string& text) { line(text); }

// The process id and a shared counter keep names apart between processes and calls. The temporary
// sits in the target's own folder because a rename cannot cross file systems.
fs::path temp_in(const fs::path& folder) {
    return folder / fmt::format(".diag.json.tmp-{}-{}", sys::current_pid(), next_temp_counter());
}

Result<void> create_dirs(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail_errno(ec.value());
    return {};
}

// Writes `bytes` to a fresh temporary in `folder`, synced; the caller
// publishes or removes it.
Result<void> write_temp(const fs::path& temp, std::string_view bytes) {
    // O_EXCL makes a name that already exists an error instead of overwriting that file.
    sys::Fd fd = TRY_CTX(sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode), "create {}", temp.native());
    auto written = [&]() -> Result<void> {
        TRY(sys::write_all(fd.get(), bytes));
        // Synced before the caller renames it, so the final name does not reach the disk ahead of
        // the content.
        return sys::fsync(fd.get());
    }();
    if (!written) {
        (void)sys::unlink(temp);
        return std::unexpected(std::move(written.error()).add_context(fmt::format("write {}", temp.native())));
    }
    return {};
}

// Makes the rename itself durable. Failure is ignored because the report is already in place under
// its name.
void sync_folder(const fs::path& folder) {
    if (auto fd = sys::open(folder, O_RDONLY | O_DIRECTORY)) (void)sys::fsync(fd->get());
}

void handle(const fs::path& take_dir, const fs::path& frames_dir, Facts& facts,
            std::map<std::string, uint32_t, std::less<>>& counts, std::vector<FrameRec>& frames, Message& msg) {
    // A finish message matches neither branch, so one met while draining has no effect.
    if (auto* f = std::get_if<FactMsg>(&msg)) {
        facts.push(std::move(f->key), std::move(f->value));
    } else if (auto* i = std::get_if<ImageMsg>(&msg)) {
        push_frame(take_dir, frames_dir, counts, frames, i->stage, i->image);
    }
}

bool is_sampled(std::string_view key) {
    for (std::string_view k : kSampledKeys) {
        if (k == key) return true;
    }
    return false;
}

}  // namespace

uint64_t next_temp_counter() { return temp_counter.fetch_add(1); }

// Only sampled keys are capped: their first kSampleCap values are kept in order and later ones are
// merely counted, with the counter stopping at its maximum instead of wrapping to zero. Facts
// under other keys are all kept.
void Facts::push(std::string key, nlohmann::json value) {
    if (is_sampled(key)) {
        uint32_t& count = kept[key];
        if (count >= kSampleCap) {
            uint64_t& lost = discarded[key];
            if (lost != std::numeric_limits<uint64_t>::max()) ++lost;
            return;
        }
        ++count;
    }
    list.push_back(Fact{std::move(key), std::move(value)});
}

// Makes a stage name usable inside a file name. The limit counts characters, not bytes: a
// multi-byte UTF-8 character is consumed whole and becomes one underscore, so "a/é1" gives "a__1"
// if the limit allows four characters. An empty name gives "_".
std::string stage_slug(std::string_view stage) {
    std::string slug;
    size_t chars = 0;
    for (size_t at = 0; at < stage.size() && chars < kSlugChars; ++chars) {
        const auto c = static_cast<unsigned char>(stage[at]);
        size_t len = 1;
        if (c >= 0x80) {
            while (at + len < stage.size() && (static_cast<unsigned char>(stage[at + len]) & 0xC0) == 0x80) ++len;
        }
        const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
        slug.push_back(keep ? static_cast<char>(c) : '_');
        at += len;
    }
    return slug.empty() ? "_" : slug;
}

void push_frame(const fs::path& take_dir, const fs::path& frames_dir, std::map<std::string, uint32_t, std::less<>>& counts,
                std::vector<FrameRec>& frames, std::string_view stage, const Image& image) {
    // Numbers run from 0 for each stage. If image 0 fails to save, the next one is still number 1,
    // so the report may show gaps.
    auto it = counts.find(stage);
    const uint32_t index = it == counts.end() ? 0 : it->second;
    if (index >= kImagesPerStage) return;
    // A failed write still uses up its number.
    counts[std::string(stage)] = index + 1;
    if (auto made = create_dirs(frames_dir); !made) {
        print_line(fmt::format("virodada: diagnostics mkdir frames: {}", made.error()));
        return;
    }
    const std::string rel = fmt::format("frames/{}-{}.png", stage_slug(stage), index);
    const fs::path file = take_dir / rel;
    const fs::path temp = temp_in(frames_dir);
    auto saved = [&]() -> Result<void> {
        std::string png = TRY(encode_png(image.width, image.height, image.rgba));
        TRY(write_temp(temp, png));
        return sys::rename_noreplace(temp, file);
    }();
    if (!saved) {
        (void)sys::unlink(temp);
        print_line(fmt::format("virodada: diagnostics save {}: {}", file.native(), saved.error()));
        return;
    }
    // Reached only after the rename succeeded, so the report lists no image that failed to save.
    frames.push_back(FrameRec{std::string(stage), index, rel, image.width, image.height});
}

Collected writer_loop(const fs::path& take_dir, Channel<Message>::Receiver& rx) {
    const fs::path frames_dir = take_dir / "frames";
    Facts facts;
    std::map<std::string, uint32_t, std::less<>> counts;
    std::vector<FrameRec> frames;
    // Ends on a finish message or when the queue yields nothing more. Messages queued behind the
    // finish message are picked up by the draining loop that follows, which does not wait.
    while (auto msg = rx.recv().value) {
        if (std::holds_alternative<FinishMsg>(*msg)) break;
        handle(take_dir, frames_dir, facts, counts, frames, *msg);
    }
    while (auto msg = rx.try_recv().value) handle(take_dir, frames_dir, facts, counts, frames, *msg);
    Collected out;
    out.facts = std::move(facts.list);
    out.frames = std::move(frames);
    for (auto& [key, n] : facts.discarded) {
        if (n > 0) out.truncated[key] = n;
    }
    return out;
}

Result<fs::path> write_report(const fs::path& take_dir, Collected collected, uint64_t dropped,
                              std::optional<std::string> outcome) {
    if (outcome) {
        bool has = false;
        // The outcome normally arrives as a fact of its own; it is added here only when that
        // message was lost, so it is not listed twice.
        for (const Fact& f : collected.facts) has = has || f.key == "session.outcome";
        if (!has) collected.facts.push_back(Fact{"session.outcome", *outcome});
    }
    // Adds refused messages and discarded samples: 3 refused with 5 and 2 discarded gives 10. Each
    // addend is compared with the room left, so the sum stops at the maximum instead of wrapping.
    uint64_t drops = dropped;
    for (auto& [key, n] : collected.truncated) {
        drops = n > std::numeric_limits<uint64_t>::max() - drops ? std::numeric_limits<uint64_t>::max() : drops + n;
    }

    std::string bytes;
    try {
        // The ordered form writes keys in the order they are inserted here, not alphabetically.
        ordered_json report = ordered_json::object();
        report["schema"] = kSchema;
        report["facts"] = ordered_json::array();
        for (const Fact& f : collected.facts) {
            ordered_json item = ordered_json::object();
            item["key"] = f.key;
            item["value"] = ordered_json(f.value);
            report["facts"].push_back(std::move(item));
        }
        report["frames"] = ordered_json::array();
        for (const FrameRec& r : collected.frames) {
            ordered_json item = ordered_json::object();
            item["stage"] = r.stage;
            item["index"] = r.index;
            item["path"] = r.path;
            item["width"] = r.width;
            item["height"] = r.height;
            report["frames"].push_back(std::move(item));
        }
        report["drops"] = drops;
        report["truncated_samples"] = ordered_json::object();
        for (auto& [key, n] : collected.truncated) report["truncated_samples"][key] = n;
        // dump throws on text that is not valid UTF-8, which turns the whole report into an error
        // before any file is created.
        bytes = report.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()).add_context("serialize diag.json"));
    }

    fs::path report = take_dir / "diag.json";
    const fs::path folder = report.parent_path();
    // An empty take_dir leaves a bare file name with no parent.
    if (folder.empty()) return failf("no parent directory for {}", report.native());
    const fs::path temp = temp_in(folder);
    TRY_CTX(create_dirs(folder), "mkdir {}", folder.native());
    TRY(write_temp(temp, bytes));
    // Publishing never replaces: a name that turns out to be taken, even one
    // created a moment ago, moves the report to an alternative name.
    for (unsigned tries = 0;; ++tries) {
        auto published = sys::rename_noreplace(temp, report);
        if (published) break;
        // Only a taken name is worth another try; other errors, or the last allowed attempt,
        // remove the temporary and give up. Each retry renames the same temporary, so the bytes
        // are written once.
        if (!published.error().is_already_exists() || tries + 1 >= kReportNameTries) {
            (void)sys::unlink(temp);
            return std::unexpected(std::move(published.error())
                                       .add_context(fmt::format("rename {} to {}", temp.native(), report.native())));
        }
        report = take_dir / fmt::format("diag-{}-{}.json", sys::current_pid(), next_temp_counter());
    }
    sync_folder(folder);
    // May be an alternative name instead of diag.json, so callers should use this path.
    return report;
}

}  // namespace virodada::diag::writer

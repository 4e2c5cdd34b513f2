#include "record/writer.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/lines.hpp"
#include "base/sys/fd_path.hpp"
#include "base/utf8.hpp"
#include "persona/records/clock.hpp"
#include "persona/records/inputs.hpp"
#include "loudness/normalize.hpp"
#include "recordings/layout.hpp"
#include "recordings/settle.hpp"

namespace virodada::record::writer {

namespace {

Result<void> write_persona_records(const Writer& w) {
    int64_t clock[4] = {0, 0, 0, 0};
    uint64_t n = uint64_t(vd_writer_clock(w.handle(), clock, nullptr, 0));
    if (n > 1'000'000) return fail("invalid or oversized native pause timeline");
    std::vector<int64_t> spans(2 * n);
    if (n > 0) {
        uint64_t again = uint64_t(vd_writer_clock(w.handle(), clock, spans.data(), n));
        if (again != n) return fail("native pause timeline changed after finalization");
    }
    persona::clock::CaptureClock cc{clock[0], clock[1], clock[2], clock[3], {}};
    for (uint64_t i = 0; i < n; ++i) cc.pauses.push_back({spans[2 * i], spans[2 * i + 1]});
    TRY(cc.validate());
    TRY(cc.save(w.path()));

    uint64_t m = uint64_t(vd_writer_regions(w.handle(), nullptr, 0));
    if (m < 1 || m > persona::inputs::kMaxRegions) {
        return fail("persona region timeline missing or exceeds its memory limit");
    }
    std::vector<persona::inputs::RegionRecord> records(m);
    static_assert(sizeof(persona::inputs::RegionRecord) == 40);
    if (uint64_t(vd_writer_regions(w.handle(), reinterpret_cast<int64_t*>(records.data()), m)) != m) {
        return fail("persona region timeline changed after finalization");
    }
    if (cc.duration_us < 0) return fail("number too small to fit in target type");
    auto inputs = TRY(persona::inputs::TakeInputs::from_encoded(w.path(), w.width(), w.height(),
                                                                uint64_t(cc.duration_us), records));
    TRY(inputs.save());
    return {};
}

// Puts back what dead passes in `folder` had set aside and removes what
// else they left there, never waiting on anything; what was put back, and
// in `left`, what was left as it was, in words, each once.
std::vector<loudness::FoundAgain> sweep_dead_passes(const fs::path& folder, std::vector<std::string>& left) {
    const auto now = std::chrono::system_clock::now();
    std::vector<loudness::LeftAlone> kept;
    std::vector<loudness::FoundAgain> found = loudness::find_set_aside_takes(folder, now, &kept);
    for (loudness::LeftAlone& l : loudness::clear_stale_leftovers_in(folder, now)) kept.push_back(std::move(l));
    for (const loudness::LeftAlone& l : kept) {
        if (std::ranges::find(left, l.words()) == left.end()) left.push_back(l.words());
    }
    return found;
}

// One of the take's last lines: a name in it may hold any byte, and is
// written as the "wrote" line writes it, so none can start a line of its own.
void say(const std::string& text) { line("virodada: " + printable(text)); }

}  // namespace

std::string message(std::string_view buffer) {
    auto nul = buffer.find('\0');
    return replace_invalid_utf8(buffer.substr(0, nul));
}

Result<std::shared_ptr<Writer>> Writer::create(const fs::path& path, uint32_t width, uint32_t height, bool mic,
                                               bool system_audio, const effects::AudioEffects& effects,
                                               bool editable, std::shared_ptr<const media::Clock> clock) {
    std::string text = path.string();
    if (text.find('\0') != std::string::npos) return fail("recording path contains a NUL byte");
    // What a killed finish of another take left in this folder goes, once
    // proven dead as the library's scan proves it; a take it had set aside
    // is found again first, and said at this take's finish.
    std::vector<std::string> left_alone;
    std::vector<loudness::FoundAgain> found_again = sweep_dead_passes(path.parent_path(), left_alone);
    std::vector<char> error(kErrorBufferSize, '\0');
    VDWriter* handle = vd_writer_new(text.c_str(), int32_t(width), int32_t(height), mic, system_audio,
                                     effects.noise_reduction, effects.voice_isolation, effects.auto_level, editable,
                                     error.data(), error.size(), std::move(clock));
    if (!handle) return fail(message({error.data(), error.size()}));
    std::shared_ptr<Writer> w(new Writer());
    w->handle_ = handle;
    w->path_ = path;
    // The native writer's own descriptor: its name may already lead elsewhere.
    const int file = vd_writer_file(handle);
    if (file < 0) return failf("the video made at {} could not be held open", path.string());
    w->file_ = sys::Fd(file);
    w->width_ = width;
    w->height_ = height;
    w->editable_ = editable;
    w->loudness_ = effects.loudness;
    w->found_again_ = std::move(found_again);
    w->left_alone_ = std::move(left_alone);
    return w;
}

Writer::~Writer() { vd_writer_free(handle_); }

void Writer::push(const media::SampleRef& sample, int32_t kind) const { vd_writer_push(handle_, sample, kind); }

void Writer::push_editable(const media::SampleRef& sample, const std::optional<persona::capture::Bubble>& bubble,
                           const persona::capture::Projection& projection) const {
    if (bubble && bubble->image) {
        auto rect = projection.place(*bubble, std::chrono::steady_clock::now());
        const auto& img = *bubble->image;
        if (rect && img.width > 0 && img.height > 0 && img.pixels.size() >= size_t(img.width) * img.height * 4) {
            int32_t r[4] = {rect->x, rect->y, rect->width, rect->height};
            vd_writer_push_editable(handle_, sample, img.pixels.data(), img.width, img.height, r);
            return;
        }
    }
    vd_writer_push_editable(handle_, sample, nullptr, 0, 0, nullptr);
}

std::optional<std::string> Writer::error() const {
    std::vector<char> text(kErrorBufferSize, '\0');
    if (!vd_writer_error(handle_, text.data(), text.size())) return std::nullopt;
    return message({text.data(), text.size()});
}

Result<fs::path> Writer::locate() {
    auto here = sys::path_now(file_.get(), path_);
    if (!here && here.error().kind() == sys::kNoLongerNamed) {
        return failf("the video {} was removed or moved to another file system during the take, so it could not "
                     "be finished",
                     path_.string());
    }
    if (!here) return failf("the video made at {} could not be found: {:#}", path_.string(), here.error());
    path_ = std::move(*here);
    return path_;
}

void Writer::complete(const loudness::PassFaults* faults) {
    if (loudness_) {
        auto outcome = loudness::normalize(file_, path_, faults ? *faults : loudness::PassFaults{});
        // Named as before while that name still leads to it.
        if (outcome && !outcome->placed.empty() && !locate()) path_ = outcome->placed;
        if (outcome && outcome->kept_beside) {
            say(fmt::format("{}, so the normalised take was kept beside it at {}", outcome->kept_beside_because,
                            outcome->placed.string()));
        }
        if (!outcome) {
            say(fmt::format("loudness unchanged: {:#}", outcome.error()));
        } else if (outcome->action == loudness::LoudnessOutcome::Action::Rewritten && outcome->measured &&
                   outcome->result) {
            linef("virodada: loudness {:.1f} -> {:.1f} LUFS, gain {:+.1f} dB{}, peak {:.1f} dBTP, "
                  "limiter max {:.1f} dB on {:.1f}%, {} dry runs, {} encodes, {:.1f}s",
                  outcome->measured->first, outcome->result->first, outcome->gain_db,
                  outcome->capped ? " (capped)" : "", outcome->result->second, outcome->max_reduction_db,
                  outcome->limited_share * 100, outcome->dry_runs, outcome->encodes,
                  std::chrono::duration<double>(outcome->elapsed).count());
        }
        if (outcome && !outcome->warning.empty()) say(outcome->warning);
    }
    if (editable_) {
        // Beside the file where it is now.
        if (auto here = locate(); !here) {
            say(fmt::format("persona inputs unavailable: {:#}", here.error()));
        } else if (auto r = write_persona_records(*this); !r) {
            say(fmt::format("persona inputs unavailable: {:#}", r.error()));
        }
    }
    // Every finish, with or without a pass of its own, clears what dead
    // passes left in the take's folder, as its start did.
    (void)locate();
    std::vector<loudness::FoundAgain> found = std::move(found_again_);
    found_again_.clear();
    // What stays set aside is found by the start's sweep and again by this
    // one: said once.
    for (loudness::FoundAgain& f : sweep_dead_passes(path_.parent_path(), left_alone_)) {
        if (!std::ranges::any_of(found, [&f](const loudness::FoundAgain& g) { return g.words() == f.words(); })) {
            found.push_back(std::move(f));
        }
    }
    for (const loudness::FoundAgain& f : found) say(f.words());
    for (const std::string& words : left_alone_) say(words);
    left_alone_.clear();
    // Back in the take's own bundle, said by its index for good, under the
    // lease the take holds.
    if (auto bundle = recordings::layout::root(path_)) {
        std::vector<std::string> names;
        for (const loudness::FoundAgain& f : found) {
            if (f.error.empty() && f.now_at.parent_path() == *bundle) names.push_back(f.now_at.filename().native());
        }
        if (!names.empty()) {
            if (auto noted = recordings::note_found_again(*bundle, names, true); !noted) {
                say(fmt::format("could not note in {} what was found again: {:#}", bundle->string(), noted.error()));
            }
        }
    }
}

Result<uint64_t> Writer::size() const {
    struct stat st = TRY(sys::fstat(file_.get()));
    if (st.st_nlink == 0) return failf("{} was removed", path_.string());
    if (st.st_size == 0) return failf("{} is empty", path_.string());
    return uint64_t(st.st_size);
}

std::optional<std::pair<uint64_t, uint64_t>> Writer::file_id() const {
    auto st = sys::fstat(file_.get());
    if (!st) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{uint64_t(st->st_dev), uint64_t(st->st_ino)};
}

fs::path Writer::through() const { return fmt::format("/proc/self/fd/{}", file_.get()); }

}  // namespace virodada::record::writer

namespace virodada::record::canvas {

Placement fit(uint32_t sw, uint32_t sh, uint32_t cw, uint32_t ch) {
    if (sw == 0 || sh == 0 || cw == 0 || ch == 0) return {0, 0, std::max(cw, 1u), std::max(ch, 1u)};
    if (sw == cw && sh == ch) return {0, 0, sw, sh};
    double r = double(sw) / double(sh);
    if (r > double(cw) / double(ch)) {
        uint32_t h = std::min(ch, uint32_t(std::max(1.0, std::round(cw / r))));
        return {0, (ch - h) / 2, cw, h};
    }
    uint32_t w = std::min(cw, uint32_t(std::max(1.0, std::round(r * ch))));
    return {(cw - w) / 2, 0, w, ch};
}

}  // namespace virodada::record::canvas

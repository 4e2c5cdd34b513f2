#include "loudness/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <system_error>

#include <limits.h>
#include <unistd.h>

#include "base/sys/sys.hpp"
#include "base/fsio/fsio.hpp"

namespace virodada::loudness {

namespace {

constexpr double kOnTargetLu = 1.0;
constexpr double kAcceptedLu = 0.7;
constexpr double kPeakLimitDbtp = -1.0;
constexpr double kTooQuietLufs = -50.0;
constexpr double kFirstCeilingDbtp = -2.0;
constexpr double kCeilingMarginDb = 0.3;
constexpr int kBitRate = 192000;
constexpr int kMaxDryRuns = 3;
constexpr int kMaxEncodes = 2;
constexpr double kAudioTolerance = 1024.0 / 48000.0;
constexpr double kTrackTolerance = 1e-6;
constexpr double kFileTolerance = 0.001;

Result<void> enough_space(const fs::path& recording) {
    struct stat st = TRY_CTX(sys::stat(recording), "stat {}", recording.string());
    uint64_t free = TRY_CTX(transcript::fsio::free_space(transcript::fsio::folder_of(recording)), "free space");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool enough = size > std::numeric_limits<uint64_t>::max() / 2 || free >= 2 * size;
    if (!enough) return fail("not enough free space to rewrite the take");
    return {};
}

struct Encoded {
    std::pair<double, double> result;
    uint64_t frames = 0;
    double limited_share = 0;
    double heavy_share = 0;
    double minimum_gain = 1;
};

// One rewrite into the staging file; the limiter comes back for its counts.
Result<std::unique_ptr<dsp::Limiter>> rewrite_once(const fs::path& recording, const fs::path& stage, double gain,
                                                   double ceiling, const PassFaults& faults,
                                                   native::Cancel cancel = nullptr) {
    TRY(clear(stage));
    if (faults.before_rewrite) faults.before_rewrite(stage);
    auto limiter = std::make_unique<dsp::Limiter>(gain, ceiling);
    return context(native::rewrite(recording, stage, std::move(limiter), kBitRate, std::move(cancel)),
                   "rewrite take");
}

// Checks a finished rewrite against the take and measures it.
Result<Encoded> check_rewrite(const fs::path& stage, const native::Inspection& take, const dsp::Limiter& limiter,
                              const PassFaults& faults) {
    if (faults.after_rewrite) faults.after_rewrite(stage);
    Encoded e;
    e.frames = limiter.output_frames();
    if (e.frames > 0) {
        e.limited_share = static_cast<double>(limiter.frames_over_tenth_db()) / static_cast<double>(e.frames);
        e.heavy_share = static_cast<double>(limiter.frames_over_3db()) / static_cast<double>(e.frames);
    }
    e.minimum_gain = limiter.minimum_gain();
    // Both read the staging file only; the listing's verdict comes first.
    auto measuring = std::async(std::launch::async, [&stage] { return measure(stage); });
    native::Inspection staged = TRY(native::inspect(stage));
    TRY(verify(take, staged));
    auto measured = TRY(measuring.get());
    if (!measured) return fail("rewritten take lost its audio");
    e.result = *measured;
    return e;
}

using Rewriting = std::future<Result<std::unique_ptr<dsp::Limiter>>>;

// The first encode, started beside the gain search with the gain the search
// starts from: most takes need no second dry run, and then this is the very
// encode the search asks for. It is given up when the search moves the gain.
struct EarlyEncode {
    double gain = 0;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    Rewriting running;

    ~EarlyEncode() { drop(); }
    // Asks it to give up, without waiting.
    void give_up() { cancel->store(true); }
    // Gives it up and waits until it no longer touches the staging file.
    void drop() noexcept {
        give_up();
        if (!running.valid()) return;
        try {
            (void)running.get();
        } catch (...) {
            // Its result, fault or not, is not used.
        }
    }
};

Result<LoudnessOutcome> run_pass(const fs::path& recording, std::optional<fs::path>& staged,
                                 const PassFaults& faults) {
    auto started = std::chrono::steady_clock::now();
    LoudnessOutcome out;
    auto measured = TRY_CTX(measure(recording), "measure take");
    out.measured = measured;
    auto finish = [&](LoudnessOutcome::Action action) {
        out.action = action;
        out.elapsed = std::chrono::steady_clock::now() - started;
        return out;
    };
    if (!measured) return finish(LoudnessOutcome::Action::NoAudio);
    auto [loudness, peak] = *measured;
    if (!std::isfinite(loudness) || loudness < kTooQuietLufs) return finish(LoudnessOutcome::Action::TooQuiet);
    if (std::abs(loudness - dsp::kTargetLufs) <= kOnTargetLu && peak <= kPeakLimitDbtp) {
        return finish(LoudnessOutcome::Action::OnTarget);
    }

    TRY(enough_space(recording));
    staged = TRY(make_staging(recording));
    const fs::path& stage = *staged;

    // The take's track listing reads the file on its own while the gain
    // search runs; its errors still come after those of the search.
    auto inspecting = std::async(std::launch::async, [&recording] { return native::inspect(recording); });

    double gain = std::min(dsp::kTargetLufs - loudness, dsp::kMaxGainDb);
    EarlyEncode early;
    early.gain = gain;
    early.running = std::async(std::launch::async, [&recording, &stage, &faults, gain, cancel = early.cancel] {
        return rewrite_once(recording, stage, gain, kFirstCeilingDbtp, faults, cancel);
    });

    // Gain search: dry runs through the limiter, measured without true peak.
    std::optional<dsp::Trial> previous;
    for (int run = 0; run < kMaxDryRuns; ++run) {
        auto meter = TRY(dsp::Meter::create(false));
        auto m = TRY(metered(recording, std::move(meter), dsp::Limiter(gain, kFirstCeilingDbtp)));
        if (!m) return fail("the take lost its audio");
        Metered& trial = **m;
        TRY(trial.meter.add(trial.limiter->flush()));
        auto [trial_loudness, unused] = TRY(trial.meter.finish());
        (void)unused;
        out.dry_runs++;
        auto next = dsp::refine(previous, gain, trial_loudness);
        if (!next) break;
        previous = dsp::Trial{gain, trial_loudness};
        gain = *next;
        // The early encode no longer has the gain the pass will use.
        early.give_up();
    }

    native::Inspection take = TRY(inspecting.get());

    double ceiling = kFirstCeilingDbtp;
    Encoded accepted;
    for (int encode = 1; encode <= kMaxEncodes; ++encode) {
        // Only the first encode can be the early one: the same gain and ceiling.
        std::unique_ptr<dsp::Limiter> limiter;
        if (early.running.valid() && !early.cancel->load() && early.gain == gain && ceiling == kFirstCeilingDbtp) {
            limiter = TRY(early.running.get());
        } else {
            early.drop();
            limiter = TRY(rewrite_once(recording, stage, gain, ceiling, faults));
        }
        Encoded e = TRY(check_rewrite(stage, take, *limiter, faults));
        out.encodes++;
        auto [l2, p2] = e.result;
        bool done = gain >= dsp::kMaxGainDb || std::abs(l2 - dsp::kTargetLufs) <= kAcceptedLu;
        if (p2 > kPeakLimitDbtp) {
            if (encode == kMaxEncodes) {
                return failf("true peak {:.2f} dBTP stays above {:.1f} dBTP", p2, kPeakLimitDbtp);
            }
            ceiling -= p2 - kPeakLimitDbtp + kCeilingMarginDb;
        } else if (done || encode == kMaxEncodes) {
            accepted = e;
            break;
        }
        if (!done) gain = std::min(gain + dsp::kTargetLufs - l2, dsp::kMaxGainDb);
    }

    TRY(replace(stage, recording));
    out.result = accepted.result;
    out.gain_db = gain;
    out.frames = accepted.frames;
    out.limited_share = accepted.limited_share;
    out.heavy_share = accepted.heavy_share;
    out.max_reduction_db = std::max(0.0, -20.0 * std::log10(accepted.minimum_gain));
    out.capped = gain >= dsp::kMaxGainDb;
    return finish(LoudnessOutcome::Action::Rewritten);
}

bool within(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

}  // namespace

namespace {

constexpr size_t kStagingSuffix = 6;

// FNV-1a: a name's digest that stays the same from one build to the next.
uint64_t digest(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The pass's private folder beside the recording: "." + its file name +
// ".loudness-" and six characters of mkdtemp's. A file name too long for
// that in one name gives its start and a digest of the whole instead.
std::string staging_prefix(const fs::path& recording) {
    const std::string name = recording.filename().string();
    std::string prefix = fmt::format(".{}.loudness-", name);
    if (prefix.size() + kStagingSuffix <= NAME_MAX) return prefix;
    constexpr size_t kMarks = 1 + 1 + 16 + std::string_view(".loudness-").size();
    return fmt::format(".{}-{:016x}.loudness-", name.substr(0, NAME_MAX - kStagingSuffix - kMarks), digest(name));
}
constexpr const char* kStagingFile = "take.mp4";

// A folder an earlier pass made and left: a private folder of this user,
// holding nothing but what the pass puts there.
bool made_by_a_pass(const fs::path& folder) {
    auto st = sys::lstat(folder);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 07777) != 0700) return false;
    auto names = sys::read_dir(folder);
    return names && std::ranges::all_of(*names, [](const std::string& n) { return n == kStagingFile; });
}

}  // namespace

Result<fs::path> make_staging(const fs::path& recording) {
    if (!recording.has_filename()) return failf("no file name in {}", recording.string());
    std::string folder =
        (transcript::fsio::folder_of(recording) / (staging_prefix(recording) + std::string(kStagingSuffix, 'X')))
            .string();
    if (!::mkdtemp(folder.data())) {
        return std::unexpected(Error::from_errno(errno).add_context(fmt::format("create {}", folder)));
    }
    return fs::path(folder) / kStagingFile;
}

void remove_staging(const fs::path& staging_path) {
    (void)transcript::fsio::remove_if_exists(staging_path);
    std::error_code ec;
    fs::remove(staging_path.parent_path(), ec);
}

std::vector<fs::path> leftovers(const fs::path& recording) {
    std::vector<fs::path> found;
    if (!recording.has_filename()) return found;
    const fs::path folder = transcript::fsio::folder_of(recording);
    const std::string prefix = staging_prefix(recording);
    auto names = sys::read_dir(folder);
    for (const std::string& n : names ? *names : std::vector<std::string>{}) {
        if (n.size() == prefix.size() + kStagingSuffix && n.starts_with(prefix) && made_by_a_pass(folder / n)) {
            found.push_back(folder / n);
        }
    }
    return found;
}

void clear_leftovers(const fs::path& recording) {
    for (const auto& left : leftovers(recording)) remove_staging(left / kStagingFile);
}

Result<void> clear(const fs::path& staging_path) {
    return context(transcript::fsio::remove_if_exists(staging_path), fmt::format("clear {}", staging_path.string()));
}

Result<void> replace(const fs::path& staging_path, const fs::path& recording) {
    struct stat st = TRY(sys::stat(recording));
    std::error_code ec;
    fs::permissions(staging_path, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value(), fmt::format("chmod {}", staging_path.string())));
    {
        sys::Fd fd = TRY(sys::open(staging_path, O_RDONLY));
        TRY(sys::fsync(fd.get()));
    }
    TRY_CTX(sys::rename(staging_path, recording), "replace take");
    if (recording.has_parent_path()) transcript::fsio::sync_dir(recording);
    return {};
}

Result<std::optional<std::unique_ptr<Metered>>> metered(const fs::path& path, dsp::Meter meter,
                                                        std::optional<dsp::Limiter> limiter) {
    auto m = std::make_unique<Metered>(Metered{std::move(meter), std::move(limiter), std::nullopt});
    return native::decode(path, std::move(m));
}

Result<std::optional<std::pair<double, double>>> measure(const fs::path& path) {
    auto meter = TRY(dsp::Meter::create(true));
    auto m = TRY(metered(path, std::move(meter), std::nullopt));
    if (!m) return std::optional<std::pair<double, double>>();
    auto result = TRY((*m)->meter.finish());
    return std::optional(result);
}

Result<void> verify(const native::Inspection& take, const native::Inspection& rewritten) {
    if (take.tracks.size() != rewritten.tracks.size()) {
        return failf("track count changed: {} -> {}", take.tracks.size(), rewritten.tracks.size());
    }
    auto readable = [](const native::TrackInfo& t) {
        return t.samples >= 0 && t.start_timescale >= 1 && t.duration_timescale >= 1 &&
               std::isfinite(t.start_seconds()) && std::isfinite(t.duration_seconds());
    };
    for (size_t i = 0; i < take.tracks.size(); ++i) {
        const auto& was = take.tracks[i];
        const auto& now = rewritten.tracks[i];
        if (was.media_type != now.media_type || was.enabled != now.enabled) {
            return failf("track {} changed kind or enabled flag", i);
        }
        if (!readable(was) || !readable(now)) return failf("track {} has no readable timing", i);
        auto same_timing = [&](double tolerance) {
            return within(now.start_seconds(), was.start_seconds(), tolerance) &&
                   within(now.duration_seconds(), was.duration_seconds(), tolerance);
        };
        if (was.media_type == native::kSound) {
            if (!same_timing(kAudioTolerance)) {
                return failf("track {} duration {:.6f}s, was {:.6f}s", i, now.duration_seconds(), was.duration_seconds());
            }
        } else if (was.media_type == native::kVideo) {
            if (now.samples != was.samples) {
                return failf("video track {} has {} samples, was {}", i, now.samples, was.samples);
            }
            if (!same_timing(kTrackTolerance)) return failf("video track {} timing changed", i);
        } else if (!same_timing(kTrackTolerance)) {
            return failf("track {} duration {:.6f}s, was {:.6f}s", i, now.duration_seconds(), was.duration_seconds());
        }
    }
    double diff = rewritten.duration - take.duration;
    if (!std::isfinite(diff) || std::abs(diff) > kFileTolerance) return fail("take duration changed");
    return {};
}

Result<LoudnessOutcome> normalize(const fs::path& recording) { return normalize(recording, PassFaults{}); }

Result<LoudnessOutcome> normalize(const fs::path& recording, const PassFaults& faults) {
    if (!recording.has_filename()) return failf("no file name in {}", recording.string());
    // A pass that was killed left its folder; this one is the next on the file.
    clear_leftovers(recording);
    std::optional<fs::path> stage;
    Result<LoudnessOutcome> out;
    try {
        out = run_pass(recording, stage, faults);
    } catch (...) {
        out = fail("loudness step panicked");
    }
    // On every way out: an accepted rewrite has left the folder empty.
    if (stage) remove_staging(*stage);
    return out;
}

}  // namespace virodada::loudness

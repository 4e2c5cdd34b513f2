#include "loudness/normalize.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <system_error>

#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <fstream>
#include <sstream>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/sys/fd_path.hpp"
#include "base/thread.hpp"
#include "base/sys/sys.hpp"
#include "base/fsio/fsio.hpp"
#include "recordings/settle.hpp"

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

fs::path proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Result<void> enough_space(int take, int folder) {
    struct stat st = TRY_CTX(sys::fstat(take), "stat the take");
    uint64_t free = TRY_CTX(transcript::fsio::free_space(proc_path(folder)), "free space");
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

}  // namespace

namespace {

constexpr size_t kStagingSuffix = 6;
constexpr const char* kStagingFile = "take.mp4";
constexpr const char* kSuffixChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMakeTries = 100;
// What a take found again beside a file that took its name is called:
// "NAME (set aside).mp4".
constexpr std::string_view kFoundAgainLabel = "set aside";
// A running pass touches its folder this often, so one that is quiet far
// longer (`recordings::kQuietBeforeSettling`) is no running pass's, even
// where its lock reaches no other computer.
constexpr std::chrono::seconds kHeartbeat{10};
// How long removing a pass's folder waits for FUSE to let go of a file it
// removed there that was open a moment before (the take the pass replaced,
// or what a sweep read); never for one that was there already.
constexpr std::chrono::seconds kReleaseWait{5};

std::atomic<int> failing_locks{0};
std::atomic<bool> locks_stay_here_for_tests{false};

// Whether the mount's options in /proc/self/mountinfo (its type, and the
// options after " - ") say that a lock taken here reaches no other
// computer: NFS mounted `nolock` (or with `local_lock` for flock), CIFS
// with `nobrl`, and FUSE file systems over a network, whose locks the
// kernel keeps for itself.
bool mount_keeps_locks_here(std::string_view type, std::string_view options) {
    auto has = [&options](std::string_view o) {
        for (size_t at = 0; at <= options.size();) {
            const size_t end = std::min(options.find(',', at), options.size());
            if (options.substr(at, end - at) == o) return true;
            at = end + 1;
        }
        return false;
    };
    if (type == "nfs" || type == "nfs4") return has("nolock") || has("local_lock=all") || has("local_lock=flock");
    if (type == "cifs" || type == "smb3") return has("nobrl");
    constexpr std::string_view kNetworkFuse[] = {"fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse",
                                                "fuse.curlftpfs", "fuse.davfs", "fuse.goofys"};
    return type == "9p" || std::ranges::find(kNetworkFuse, type) != std::end(kNetworkFuse);
}

// Whether a lock on the folder open as `folder` may reach no other
// computer that sees it: read from its file system's type and the options
// of its mount.
bool locks_stay_here(int folder) {
    if (locks_stay_here_for_tests.load()) return true;
    struct statfs fs_info{};
    if (::fstatfs(folder, &fs_info) != 0) return true;
    constexpr long kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kFuse = 0x65735546,
                   kNineP = 0x01021997;
    const long type = long(fs_info.f_type);
    if (type != kNfs && type != kSmb && type != kCifs && type != kSmb2 && type != kFuse && type != kNineP) {
        return false;
    }
    auto st = sys::fstat(folder);
    if (!st) return true;
    const std::string device = fmt::format("{}:{}", major(st->st_dev), minor(st->st_dev));
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string entry; std::getline(mounts, entry);) {
        std::istringstream fields(entry);
        std::string id, parent, numbers, root, point, options;
        if (!(fields >> id >> parent >> numbers >> root >> point >> options) || numbers != device) continue;
        for (std::string f; fields >> f && f != "-";) {
        }
        std::string fs_type, source, super;
        fields >> fs_type >> source >> super;
        return mount_keeps_locks_here(fs_type, options + "," + super);
    }
    // A mount it cannot find is taken as one whose locks stay here.
    return true;
}

// The lock on a pass's folder, taken without waiting. Where it may reach
// no other computer it is still taken, for the passes here, but fails as
// no lock (ENOLCK): only quiet by the file server's clock proves a pass
// elsewhere gone.
Result<void> lock_folder(int folder) {
    if (int why = failing_locks.load()) return std::unexpected(Error::from_errno(why));
    TRY(sys::flock(folder, LOCK_EX | LOCK_NB));
    if (locks_stay_here(folder)) return std::unexpected(Error::from_errno(ENOLCK));
    return {};
}

// FNV-1a: a name's digest that stays the same from one build to the next.
uint64_t digest(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The pass's private folder beside the recording: "." + its file name +
// ".loudness-" and six characters, as mkdtemp's. A file name too long for
// that in one name gives its start and a digest of the whole instead.
std::string staging_prefix(const std::string& name) {
    std::string prefix = fmt::format(".{}.loudness-", name);
    if (prefix.size() + kStagingSuffix <= NAME_MAX) return prefix;
    constexpr size_t kMarks = 1 + 1 + 16 + std::string_view(".loudness-").size();
    return fmt::format(".{}-{:016x}.loudness-", name.substr(0, NAME_MAX - kStagingSuffix - kMarks), digest(name));
}

// The record a pass writes in its folder before it moves anything: the
// take's name, its size and a digest of its first bytes, which every move
// keeps on every file system (where an inode may not: sshfs gives a file a
// new one with each hard link). Only a folder holding it is a pass's,
// whatever its name, and only a file that is the take it names was set
// aside by it.
constexpr const char* kMarkFile = "pass";
constexpr std::string_view kMarkSchema = "virodada.loudness-pass/v1";
constexpr size_t kMarkLimit = 128 + NAME_MAX;
constexpr size_t kHeadBytes = 1 << 16;

// The size of the file open as `fd` and the digest of its first bytes.
std::optional<std::pair<uint64_t, uint64_t>> size_and_head(int fd) {
    auto st = sys::fstat(fd);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    std::string head(kHeadBytes, '\0');
    size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += size_t(n);
    }
    head.resize(got);
    return std::pair{uint64_t(st->st_size), digest(head)};
}

struct PassMark {
    std::string take;
    uint64_t size = 0;
    uint64_t head = 0;

    // Whether the file open as `fd` is the take this names.
    bool names(int fd) const { return size_and_head(fd) == std::pair{size, head}; }
};

// The mark's text: the take's name last, as it is to the end, since a name
// may hold any byte but '/' and NUL.
std::string mark_text(const PassMark& m) {
    return fmt::format("{}\nsize {}\nhead {:016x}\ntake {}", kMarkSchema, m.size, m.head, m.take);
}

std::optional<PassMark> parse_mark(std::string_view text) {
    auto line = [&text](std::string_view key) -> std::optional<std::string_view> {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
        std::string_view value = text.substr(key.size(), end - key.size());
        text.remove_prefix(end + 1);
        return value;
    };
    auto number = [](std::optional<std::string_view> v, uint64_t& out, int base) {
        if (!v || v->empty()) return false;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out, base);
        return ec == std::errc() && end == v->data() + v->size();
    };
    PassMark m;
    if (!line(kMarkSchema) || !number(line("size "), m.size, 10) || !number(line("head "), m.head, 16) ||
        !text.starts_with("take ")) {
        return std::nullopt;
    }
    m.take = std::string(text.substr(5));
    if (m.take.empty() || m.take == "." || m.take == ".." || m.take.size() > NAME_MAX ||
        m.take.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    return m;
}

// Where the mark is written before it is moved to its name, so a folder
// holds a whole mark or none: a kill while it is written leaves the folder
// "being marked", which a sweep clears once its pass is proven gone.
constexpr const char* kMarkingFile = "marking";

// Marks the new folder `folder` as the pass's on `take` (what it is now).
Result<void> write_mark(int folder, const PassMark& mark) {
    {
        sys::Fd file = TRY(sys::open_at(folder, kMarkingFile, O_WRONLY | O_CREAT | O_EXCL, 0600));
        TRY(sys::write_all(file.get(), mark_text(mark)));
        TRY(sys::fsync(file.get()));
    }
    // The folder is the pass's own and new: nothing has the mark's name.
    if (::renameat(folder, kMarkingFile, folder, kMarkFile) != 0) {
        return std::unexpected(Error::from_errno(errno).add_context("put the mark in place"));
    }
    return sys::fsync(folder);
}

// Whether `text` is the start of a mark cut short while it was written:
// what it holds is what a mark begins with, field by field as far as it
// got, and the take's name as far as it got begins as the name of the
// folder `folder_name` does. A whole mark is one too.
bool begins_a_mark(std::string_view text, const std::string& folder_name) {
    // 1: `want` is all there; 0: the text ended in it; -1: it differs.
    auto literal = [&text](std::string_view want) {
        const size_t n = std::min(want.size(), text.size());
        if (text.substr(0, n) != want.substr(0, n)) return -1;
        text.remove_prefix(n);
        return n == want.size() ? 1 : 0;
    };
    auto digits = [&text](bool hex) {
        size_t n = 0;
        while (n < text.size() && (hex ? std::isxdigit(uint8_t(text[n])) : std::isdigit(uint8_t(text[n])))) ++n;
        if (n == text.size()) {
            text = {};
            return 0;
        }
        if (n == 0) return -1;
        text.remove_prefix(n);
        return 1;
    };
    const std::function<int()> steps[] = {
        [&] { return literal(kMarkSchema); }, [&] { return literal("\nsize "); }, [&] { return digits(false); },
        [&] { return literal("\nhead "); },  [&] { return digits(true); },      [&] { return literal("\ntake "); },
    };
    for (const auto& step : steps) {
        const int r = step();
        if (r < 0) return false;
        if (r == 0) return true;
    }
    // The folder's name holds the take's name whole, or, for a long one,
    // its start before a digest.
    constexpr size_t kAfterName = 1 + 16 + std::string_view(".loudness-").size() + kStagingSuffix;
    const size_t known = folder_name.size() > 1 + kAfterName ? folder_name.size() - 1 - kAfterName : 0;
    const size_t n = std::min(text.size(), known);
    return text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           std::string_view(folder_name).substr(1, n) == text.substr(0, n);
}

// Where, before a copy of the rewrite is made beside the take, the pass
// writes the name it goes to: a copy cut short is then removed with the
// folder, never left as a take of that name.
constexpr const char* kCopyNote = "copying";

// A pass's own files in its folder that no one else's can be.
bool a_pass_file(const std::string& n) {
    return n == kStagingFile || n == sys::kProbe || n == sys::kSecondProbe || n == kMarkFile || n == kCopyNote ||
           n == kMarkingFile;
}

// Whether the file open as `part` holds the first bytes of the one open as
// `whole`, and fewer of them.
bool begins_but_is_not(int part, int whole) {
    auto a = sys::fstat(part), b = sys::fstat(whole);
    if (!a || !b || !S_ISREG(a->st_mode) || a->st_size >= b->st_size) return false;
    std::vector<std::byte> x(1 << 16), y(1 << 16);
    for (off_t at = 0; at < a->st_size;) {
        const ssize_t n = ::pread(part, x.data(), x.size(), at);
        if (n <= 0 || ::pread(whole, y.data(), size_t(n), at) != n || std::memcmp(x.data(), y.data(), size_t(n)) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

bool same_contents(int a, int b);

// A copy of the rewrite beside the take that a dead pass's folder says it
// was making: removed when it was cut short, holding the start of the
// rewrite and no more. An empty one, which nothing the pass wrote tells
// from a file of the user's, and a whole one, stay, and are said.
void drop_cut_copy(int parent, int folder, std::vector<LeftAlone>* left) {
    auto note = sys::open_at(folder, kCopyNote, O_RDONLY);
    auto name = note ? sys::read_to_end(note->get(), NAME_MAX) : Result<std::string>(std::string());
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return;
    }
    auto copy = sys::open_at(parent, *name, O_RDONLY);
    auto rewrite = sys::open_at(folder, kStagingFile, O_RDONLY);
    auto st = copy ? sys::fstat(copy->get()) : std::unexpected(Error("not opened"));
    if (!copy || !rewrite || !st || !S_ISREG(st->st_mode)) return;
    if (st->st_size > 0 && begins_but_is_not(copy->get(), rewrite->get())) {
        (void)::unlinkat(parent, name->c_str(), 0);
        return;
    }
    if (!left) return;
    const fs::path at = sys::path_of(parent).value_or(fs::path()) / *name;
    if (st->st_size == 0) {
        left->push_back({at, "a loudness pass that was stopped was about to make its normalised copy of the take "
                             "there; the file is empty, and nothing in it says whose it is"});
    } else if (same_contents(copy->get(), rewrite->get())) {
        left->push_back({at, "it is the whole normalised copy a loudness pass that was stopped had made; the take "
                             "beside it is as it was"});
    }
}

// What a folder named `name` that an earlier pass made holds, with its mark:
// a private folder of this user, holding nothing but what a pass puts there,
// its mark among it naming a take whose pass folders are called so. An
// empty one holds nothing a pass wrote, and is no pass's.
struct PassFolder {
    std::vector<std::string> names;
    std::optional<PassMark> mark;
    // Only the start of its mark, as a pass killed while it wrote it left
    // it (in `marking`, or in `pass` by an earlier version).
    bool being_marked = false;
    // Only an empty `pass`, as an earlier version's pass killed before it
    // wrote its mark left it: nothing in it proves it the pass's.
    bool empty_mark = false;
    bool holds(std::string_view n) const { return std::ranges::find(names, n) != names.end(); }
};
std::optional<PassFolder> pass_folder(int folder, const std::string& name) {
    auto st = sys::fstat(folder);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 07777) != 0700) return {};
    auto names = sys::read_dir(proc_path(folder));
    if (!names) return {};
    // A file FUSE keeps under a hidden name while it is removed and still
    // open (the take another sweep put back as this one read it) goes by
    // itself.
    std::erase_if(*names, [](const std::string& n) { return n.starts_with(".fuse_hidden"); });
    if (names->empty() ||
        !std::ranges::all_of(*names, [](const std::string& n) { return a_pass_file(n) || n == sys::kSetAside; })) {
        return {};
    }
    PassFolder f{std::move(*names), std::nullopt};
    auto text = [&](const char* file) -> Result<std::string> {
        sys::Fd opened = TRY(sys::open_at(folder, file, O_RDONLY));
        bool too_large = false;
        std::string bytes = TRY(sys::read_to_end(opened.get(), kMarkLimit, &too_large));
        if (too_large) return fail("too large");
        return bytes;
    };
    if (f.holds(kMarkingFile)) {
        // Beside anything else it is no state a pass leaves.
        auto begun = f.names.size() == 1 ? text(kMarkingFile) : Result<std::string>(fail("not alone"));
        if (!begun || !begins_a_mark(*begun, name)) return {};
        f.being_marked = true;
        return f;
    }
    auto marked = text(kMarkFile);
    if (!marked) return {};
    f.mark = parse_mark(*marked);
    if (!f.mark) {
        if (f.names.size() != 1) return {};
        f.empty_mark = marked->empty();
        f.being_marked = !f.empty_mark && begins_a_mark(*marked, name);
        if (!f.empty_mark && !f.being_marked) return {};
        return f;
    }
    const std::string prefix = staging_prefix(f.mark->take);
    if (name.size() != prefix.size() + kStagingSuffix || !name.starts_with(prefix)) return {};
    return f;
}

// A folder an earlier pass made and left, holding only files of the pass
// (a whole mark, or one it was cut short writing). What a placing set
// aside may be the only copy of a file: never a leftover.
bool made_by_a_pass(const std::optional<PassFolder>& f) {
    return f && !f->empty_mark && !f->holds(sys::kSetAside);
}
bool made_by_a_pass(int folder, const std::string& name) { return made_by_a_pass(pass_folder(folder, name)); }

// The mark of a folder a pass made that holds the take it set aside.
std::optional<PassMark> holds_set_aside(int folder, const std::string& name) {
    auto f = pass_folder(folder, name);
    if (!f || !f->mark || !f->holds(sys::kSetAside)) return {};
    auto aside = sys::open_at(folder, sys::kSetAside, O_RDONLY);
    if (!aside || !f->mark->names(aside->get())) return {};
    return f->mark;
}

// Whether the file open as `fd` is a whole take by its own account: an
// MPEG-4 file whose first box is `ftyp` and whose boxes, one after another,
// end exactly where the file does.
bool a_whole_take(int fd) {
    auto st = sys::fstat(fd);
    if (!st || !S_ISREG(st->st_mode) || st->st_size < 16) return false;
    const uint64_t size = uint64_t(st->st_size);
    constexpr int kMostBoxes = 1 << 17;
    uint64_t at = 0;
    for (int box = 0; box < kMostBoxes && at < size; ++box) {
        unsigned char head[16];
        const size_t want = size - at >= 16 ? 16 : 8;
        if (size - at < 8 || ::pread(fd, head, want, off_t(at)) != ssize_t(want)) return false;
        if (box == 0 && std::memcmp(head + 4, "ftyp", 4) != 0) return false;
        uint64_t length = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
        if (length == 1) {
            if (want < 16) return false;
            length = 0;
            for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
        } else if (length == 0) {
            length = size - at;
        }
        if (length < 8 || length > size - at) return false;
        at += length;
    }
    return at == size;
}

// The folder of a pass of an earlier version, which wrote no mark, holding
// what looks like the take it set aside: private, of a pass's name,
// holding only files a pass puts there, no mark among them, and a
// `set-aside` that is a whole take. Nothing proves it the take's, so it is
// named, never moved.
bool an_older_pass_set_aside(int folder) {
    auto st = sys::fstat(folder);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 07777) != 0700) return false;
    auto names = sys::read_dir(proc_path(folder));
    if (!names) return false;
    std::erase_if(*names, [](const std::string& n) { return n.starts_with(".fuse_hidden"); });
    const bool shape = std::ranges::find(*names, sys::kSetAside) != names->end() &&
                       std::ranges::all_of(*names, [](const std::string& n) {
                           return n != kMarkFile && n != kMarkingFile && (a_pass_file(n) || n == sys::kSetAside);
                       });
    if (!shape) return false;
    auto aside = sys::open_at(folder, sys::kSetAside, O_RDONLY);
    return aside && a_whole_take(aside->get());
}

// Whether the files open as `a` and `b` hold the same bytes, read to the end.
bool same_contents(int a, int b) {
    std::string x(1 << 20, '\0'), y(1 << 20, '\0');
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(a, x.data(), x.size(), at);
        const ssize_t m = n < 0 ? -1 : ::pread(b, y.data(), size_t(n) + 1 > y.size() ? y.size() : size_t(n) + 1, at);
        if (n < 0 || m != n) return false;
        if (n == 0) return true;
        if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) return false;
        at += n;
    }
}

// The names of files FUSE keeps under hidden names while they are removed
// and still open, in the folder open as `folder`.
std::vector<std::string> hidden_names(int folder) {
    auto names = sys::read_dir(proc_path(folder)).value_or(std::vector<std::string>{});
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(".fuse_hidden"); });
    return names;
}

// Removes a pass's folder and what a pass put in it, its mark last, and
// only once nothing else is left: a folder that still holds anything (a
// file FUSE keeps under a hidden name until its last reader lets go, or
// one put there by anyone) keeps its mark, so a later sweep still knows it,
// and is said in `left`. Nothing there before is ever waited for; only
// files hidden so since they were removed here are, up to `kReleaseWait`,
// as FUSE lets go of them a moment after their last close: the take a
// pass replaced, or a file a sweep had just read. Whether the folder went.
bool remove_folder_at(int parent, const std::string& name, int folder, std::vector<LeftAlone>* left) {
    const std::vector<std::string> hidden_before = hidden_names(folder);
    drop_cut_copy(parent, folder, left);
    for (std::string_view n : {std::string_view(kCopyNote), std::string_view(kStagingFile), sys::kProbe,
                               sys::kSecondProbe}) {
        (void)::unlinkat(folder, std::string(n).c_str(), 0);
    }
    // What the folder holds but its mark.
    auto rest = [&] {
        auto names = sys::read_dir(proc_path(folder)).value_or(std::vector<std::string>{});
        std::erase_if(names, [](const std::string& n) { return n == kMarkFile || n == kMarkingFile; });
        return names;
    };
    std::vector<std::string> held = rest();
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    // Waits while the folder holds nothing but files hidden since this began.
    auto let_go = [&] {
        auto ours_on_their_way = [&] {
            return std::ranges::all_of(held, [&](const std::string& n) {
                return n.starts_with(".fuse_hidden") && std::ranges::find(hidden_before, n) == hidden_before.end();
            });
        };
        while (!held.empty() && ours_on_their_way() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held = rest();
        }
    };
    let_go();
    int why = ENOTEMPTY;
    if (held.empty()) {
        // Read first: a file that came in meanwhile (another sweep's take
        // going under a hidden name on FUSE) keeps the folder, which must
        // stay known by its mark then. Each is closed before it goes, or
        // FUSE hides it rather than removing it.
        std::vector<std::pair<const char*, std::string>> read;
        for (const char* file : {kMarkingFile, kMarkFile}) {
            auto opened = sys::open_at(folder, file, O_RDONLY);
            auto text = opened ? sys::read_to_end(opened->get(), kMarkLimit) : Result<std::string>(fail("none"));
            if (text) read.emplace_back(file, std::move(*text));
        }
        for (int attempt = 1;; ++attempt) {
            std::vector<std::pair<const char*, std::string>> removed;
            for (const auto& mark : read) {
                if (::unlinkat(folder, mark.first, 0) == 0) removed.push_back(mark);
            }
            why = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
            if (why == 0 || why == ENOENT) return true;
            for (const auto& [file, text] : removed) {
                auto back = sys::open_at(folder, kMarkingFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (!back || !sys::write_all(back->get(), text) || !sys::fsync(back->get())) continue;
                if (std::string_view(file) != kMarkingFile) (void)::renameat(folder, kMarkingFile, folder, file);
            }
            held = rest();
            // FUSE hears of a close only a moment later (sshfs, on a busy
            // machine, after the removal), and hides a mark it still
            // thinks open. Once that has gone, the folder marked again
            // meanwhile, its marks go once more, not read again.
            if (attempt > 1 || why != ENOTEMPTY) break;
            let_go();
            if (!held.empty()) break;
        }
    }
    if (left) {
        left->push_back({sys::path_of(parent).value_or(fs::path()) / name,
                         held.empty() ? fmt::format("a loudness pass's folder that could not be removed now ({})",
                                                    std::strerror(why))
                                      : fmt::format("a loudness pass's folder that could not be removed now; it "
                                                    "still holds {}",
                                                    fmt::join(held, ", "))});
    }
    return false;
}

// Whether `n` is the name of a pass's folder beside any take.
bool names_a_pass_folder(const std::string& n) {
    constexpr std::string_view kMark = ".loudness-";
    return n.size() > 1 + kMark.size() + kStagingSuffix && n.front() == '.' &&
           std::string_view(n).substr(n.size() - kStagingSuffix - kMark.size(), kMark.size()) == kMark;
}

// A pass's private folder in the folder of the take, held for as long as
// the pass runs: locked, and touched every `kHeartbeat`. It goes, with
// what it holds, when this is dropped, unless it was kept.
class Staging {
public:
    // `take`: the size and head digest of the take, for its mark.
    static Result<std::unique_ptr<Staging>> make(int parent, const std::string& take_name,
                                                 std::pair<uint64_t, uint64_t> take) {
        const std::string prefix = staging_prefix(take_name);
        std::random_device random;
        for (int attempt = 0; attempt < kMakeTries; ++attempt) {
            std::string name = prefix;
            for (size_t i = 0; i < kStagingSuffix; ++i) name += kSuffixChars[random() % 62];
            if (::mkdirat(parent, name.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return std::unexpected(Error::from_errno(errno).add_context(fmt::format("create {}", name)));
            }
            auto folder = sys::open_folder_at(parent, name);
            if (!folder) {
                (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
                return std::unexpected(std::move(folder).error());
            }
            // Held until the pass ends: a later pass or scan leaves it be.
            // Where locks do not work, the heartbeat alone says it runs.
            (void)lock_folder(folder->get());
            const PassMark mark{take_name, take.first, take.second};
            if (auto marked = write_mark(folder->get(), mark); !marked) {
                remove_folder_at(parent, name, folder->get(), nullptr);
                return std::unexpected(std::move(marked).error().add_context(fmt::format("mark {} as the pass's", name)));
            }
            int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                remove_folder_at(parent, name, folder->get(), nullptr);
                return std::unexpected(Error::from_errno(errno).add_context("keep the take's folder"));
            }
            return std::unique_ptr<Staging>(new Staging(sys::Fd(copy), std::move(name), std::move(*folder)));
        }
        return fail("no free name for the loudness pass's folder");
    }

    ~Staging() { (void)remove(); }

    // Ends the heartbeat and removes the folder with what the pass put in
    // it, unless it was kept; whether it went.
    bool remove() {
        {
            std::lock_guard held(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (heartbeat_.joinable()) heartbeat_.join();
        if (kept_ || removed_) return removed_;
        // What was set aside is the take the rewrite replaced only once the
        // rewrite stands; before, it may be the only copy of the take, and
        // stays, where a later take or scan in the folder finds it again.
        // A copy kept beside is the pass's outcome then, and its note is
        // done with.
        if (replaced_) {
            (void)::unlinkat(folder_.get(), sys::kSetAside.data(), 0);
            (void)::unlinkat(folder_.get(), kCopyNote, 0);
        }
        remove_folder_at(parent_.get(), name_, folder_.get(), nullptr);
        removed_ = !sys::stat_at(parent_.get(), name_);
        return removed_;
    }
    // What the folder still holds but its mark, kept so a later sweep
    // knows it, for words.
    std::vector<std::string> left() const {
        auto names = sys::read_dir(proc_path(folder_.get())).value_or(std::vector<std::string>{});
        std::erase_if(names, [](const std::string& n) { return n == kMarkFile || n == kMarkingFile; });
        return names;
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // The staging file, reached through the folder's descriptor.
    fs::path file() const { return proc_path(folder_.get()) / kStagingFile; }
    int folder() const { return folder_.get(); }
    int parent() const { return parent_.get(); }
    // Where the folder is now, for words.
    fs::path where() const {
        auto here = sys::path_of(folder_.get());
        return here ? *here : fs::path(name_);
    }
    // Leaves the folder and what it holds where they are.
    void keep() { kept_ = true; }
    // The rewrite stands in the take's place (or beside it): what was set
    // aside is the take it replaced.
    void replaced() { replaced_ = true; }
    const std::string& name() const { return name_; }

private:
    Staging(sys::Fd parent, std::string name, sys::Fd folder)
        : parent_(std::move(parent)), name_(std::move(name)), folder_(std::move(folder)) {
        heartbeat_ = spawn_named("virodada.loudness.staging", [this] {
            std::unique_lock held(lock_);
            while (!wake_.wait_for(held, kHeartbeat, [this] { return stopping_; })) {
                (void)::futimens(folder_.get(), nullptr);
            }
        });
    }

    sys::Fd parent_;
    std::string name_;
    sys::Fd folder_;
    bool kept_ = false;
    bool replaced_ = false;
    bool removed_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread heartbeat_;
};

// The time on the clock of the file system's server (the kernel's own, on
// a local one), read from the folder's mark touched now: rewriting its
// first byte as it is (or, empty, cutting it to its length) has the server
// stamp the file, where a time set from here would carry this computer's
// clock. The mark's own times are no part of any quiet rule.
std::optional<int64_t> server_now_ns(int folder) {
    for (const char* file : {kMarkFile, kMarkingFile}) {
        auto mark = sys::open_at(folder, file, O_WRONLY);
        if (!mark) continue;
        char first = 0;
        auto reading = sys::open_at(folder, file, O_RDONLY);
        const ssize_t got = reading ? ::pread(reading->get(), &first, 1, 0) : -1;
        const bool touched = got == 1 ? ::pwrite(mark->get(), &first, 1, 0) == 1
                                      : got == 0 && ::ftruncate(mark->get(), 0) == 0;
        if (!touched || !sys::fsync(mark->get())) return std::nullopt;
        auto st = sys::fstat(mark->get());
        if (!st) return std::nullopt;
        return recordings::mark_of(*st).modified_ns;
    }
    return std::nullopt;
}

// Whether the pass folder open as `folder`, and the rewrite in it, have
// been quiet for `recordings::kQuietBeforeSettling` by `now_ns`.
bool quiet_by(int folder, int64_t now_ns) {
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_ns)));
    auto st = sys::fstat(folder);
    if (!st || !recordings::quiet_long_enough(recordings::mark_of(*st), at)) return false;
    auto file = sys::stat_at(folder, kStagingFile);
    return !file || recordings::quiet_long_enough(recordings::mark_of(*file), at);
}

// Whether no running pass holds the pass folder open as `folder`: its lock
// is free (and taken here, for as long as the descriptor is open), and with
// `now`, it has been quiet for long enough too. Where the lock fails, or may
// reach no other computer, nothing but quiet proves it, and only by the
// times its file server stamps: the folder's against its mark touched now,
// never against this computer's clock, which may run ahead of the server's.
bool no_pass_holds(int folder, std::optional<std::chrono::system_clock::time_point> now) {
    if (auto locked = lock_folder(folder); !locked) {
        if (locked.error().os_code() == EWOULDBLOCK || !now) return false;
        auto server_now = server_now_ns(folder);
        if (!server_now || !quiet_by(folder, *server_now)) return false;
    } else if (!now) {
        return true;
    }
    return quiet_by(folder,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now->time_since_epoch()).count());
}

// The name of the folder `n` of `parent`, for words.
fs::path path_in(int parent, const std::string& n) { return sys::path_of(parent).value_or(fs::path()) / n; }

// The staging folders beside the take `name` in `parent` that no running
// pass holds: their lock is free, and with `now`, they have been quiet for
// long enough too. Each comes with its descriptor. Those it will not
// remove though no pass holds them (an earlier version's with an empty
// mark) are said in `left`.
// With no `name`, those beside any take.
std::vector<std::pair<std::string, sys::Fd>> unheld_leftovers(
    int parent, const std::optional<std::string>& name, std::optional<std::chrono::system_clock::time_point> now,
    size_t* seen = nullptr, std::vector<LeftAlone>* left = nullptr) {
    std::vector<std::pair<std::string, sys::Fd>> found;
    const std::string prefix = name ? staging_prefix(*name) : std::string();
    auto names = sys::read_dir(proc_path(parent));
    for (const std::string& n : names ? *names : std::vector<std::string>{}) {
        if (name ? n.size() != prefix.size() + kStagingSuffix || !n.starts_with(prefix) : !names_a_pass_folder(n)) {
            continue;
        }
        auto folder = sys::open_folder_at(parent, n);
        if (!folder) continue;
        const std::optional<PassFolder> shape = pass_folder(folder->get(), n);
        if (!made_by_a_pass(shape)) {
            // What a pass set aside is no leftover, but it is still there
            // until it is found again.
            if (seen && holds_set_aside(folder->get(), n)) ++*seen;
            if (left && shape && shape->empty_mark && no_pass_holds(folder->get(), now)) {
                left->push_back({path_in(parent, n),
                                 "it holds only an empty file named pass, as an earlier version's loudness pass "
                                 "killed before it wrote its mark left it; nothing in it says whose it is"});
            }
            continue;
        }
        if (seen) ++*seen;
        if (!no_pass_holds(folder->get(), now)) continue;
        found.emplace_back(n, std::move(*folder));
    }
    return found;
}

// Removes the unheld leftovers, saying in `left` what could not go; whether
// folders of passes are left then (held, not yet quiet, holding a take set
// aside, or not removable now).
bool clear_unheld(int parent, const std::optional<std::string>& name,
                  std::optional<std::chrono::system_clock::time_point> now, std::vector<LeftAlone>* left = nullptr) {
    size_t seen = 0, removed = 0;
    std::vector<std::pair<std::string, sys::Fd>> found = unheld_leftovers(parent, name, now, &seen, left);
    for (auto& [n, folder] : found) removed += remove_folder_at(parent, n, folder.get(), left);
    return seen > removed;
}

Result<sys::Fd> open_folder_of(const fs::path& recording) {
    const fs::path folder = transcript::fsio::folder_of(recording);
    return context(sys::open(folder, O_RDONLY | O_DIRECTORY), fmt::format("open {}", folder.string()));
}

// The `n`-th plain name beside the take's for what `label` says:
// "NAME (label).mp4", then "NAME (label 2).mp4", …
std::string beside_name(const std::string& take_name, std::string_view label, int n) {
    const fs::path taken(take_name);
    const std::string stem = taken.stem().string(), ext = taken.extension().string();
    return n == 1 ? fmt::format("{} ({}){}", stem, label, ext) : fmt::format("{} ({} {}){}", stem, label, n, ext);
}

// Moves `from` of the folder `from_dir` into `to_dir` under the first free
// name beside the take's (`beside_name`), never replacing anything there.
// The name it went to.
Result<std::string> move_beside(int from_dir, const std::string& from, int to_dir, const std::string& take_name,
                                std::string_view label) {
    for (int n = 1; n < kMakeTries; ++n) {
        const std::string name = beside_name(take_name, label, n);
        if (name.size() > NAME_MAX) return fail("no room for a name beside the take");
        auto moved = sys::rename_noreplace_at(from_dir, from, to_dir, name);
        if (moved) return name;
        if (moved.error().os_code() != EEXIST) return std::unexpected(std::move(moved).error());
    }
    return fail("no free name beside the take");
}

// Notes in the pass's folder that a copy of the rewrite goes to `name`
// beside the take now, before the first byte of it is made.
Result<void> note_copy(int folder, const std::string& name) {
    sys::Fd note = TRY(sys::open_at(folder, kCopyNote, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    TRY(sys::write_all(note.get(), name));
    TRY(sys::fsync(note.get()));
    return sys::fsync(folder);
}

// A name beside the take's for a normalised take that could not go in its
// place: "NAME (normalised).mp4", then "NAME (normalised 2).mp4", …
// On a file system that can move nothing without replacing, a copy is
// made under the new name, which its exclusive create keeps free of others.
// The new file's descriptor comes back in `kept`.
Result<fs::path> keep_beside(const Staging& staging, const std::string& take_name, sys::Fd& kept) {
    const fs::path folder = TRY(sys::path_of(staging.parent()));
    bool copies = false;
    for (int n = 1; n < kMakeTries; ++n) {
        const std::string name = beside_name(take_name, "normalised", n);
        if (name.size() > NAME_MAX) return fail("no room for a name beside the take");
        Result<void> made;
        if (!copies) {
            sys::Fd staged = TRY_CTX(sys::open_at(staging.folder(), kStagingFile, O_PATH), "open the rewrite");
            made = sys::rename_noreplace_at(staging.folder(), kStagingFile, staging.parent(), name);
            if (made) {
                kept = std::move(staged);
                return folder / name;
            }
            const int why = made.error().os_code();
            if (why == EINVAL || why == ENOSYS || why == EPERM) {
                copies = true;
                --n;
                continue;
            }
        } else {
            sys::Fd staged = TRY_CTX(sys::open_at(staging.folder(), kStagingFile, O_RDONLY), "open the rewrite");
            const struct stat st = TRY(sys::fstat(staged.get()));
            TRY_CTX(note_copy(staging.folder(), name), "note the copy beside the take");
            auto copy = sys::copy_to_new_at(staged.get(), staging.parent(), name, st.st_mode & 07777);
            // A whole copy keeps its note until the folder goes: a pass
            // killed before its last line leaves a copy a sweep names.
            if (!copy) (void)::unlinkat(staging.folder(), kCopyNote, 0);
            if (copy) {
                kept = std::move(*copy);
                return folder / name;
            }
            made = std::unexpected(std::move(copy).error());
        }
        if (made.error().os_code() != EEXIST) return std::unexpected(std::move(made).error());
    }
    return fail("no free name beside the take");
}

// After a file of another's came out of the take's name and could not go
// back: every file in the pass's folder but the rewrite is the user's, and
// goes beside the take under a plain name of its own ("NAME (yours).mp4",
// never replacing anything), where no cleaner of ours looks. Where each is.
std::vector<fs::path> keep_the_users(const Staging& staging, const std::string& take_name, const struct stat& rewrite) {
    std::vector<fs::path> kept;
    const fs::path taken(take_name);
    const std::string stem = taken.stem().string(), ext = taken.extension().string();
    const fs::path folder = sys::path_of(staging.parent()).value_or(fs::path());
    auto names = sys::read_dir(staging.file().parent_path());
    for (const std::string& n : names ? *names : std::vector<std::string>{}) {
        auto st = sys::stat_at(staging.folder(), n);
        if (!st || n == sys::kProbe || sys::same_file(*st, rewrite)) continue;
        for (int i = 1; i < kMakeTries; ++i) {
            const std::string name =
                i == 1 ? fmt::format("{} (yours){}", stem, ext) : fmt::format("{} (yours {}){}", stem, i, ext);
            auto moved = sys::rename_noreplace_at(staging.folder(), n, staging.parent(), name);
            if (moved) {
                kept.push_back(folder / name);
                break;
            }
            if (moved.error().os_code() != EEXIST) break;
        }
    }
    return kept;
}

// Whether the set-aside `aside` in `pass` and `take_name` in `parent` are one
// take: one file by its two names, or, where the file system numbers each
// name anew (sshfs with hard links), the take `mark` names at both, byte
// for byte the same.
bool one_take(int pass, const std::string& aside, int parent, const std::string& take_name, const PassMark* mark) {
    auto set_aside = sys::stat_at(pass, aside);
    auto named = sys::stat_at(parent, take_name);
    if (!set_aside || !named || !S_ISREG(named->st_mode)) return false;
    if (sys::same_file(*set_aside, *named)) return true;
    auto a = sys::open_at(pass, aside, O_RDONLY);
    auto b = sys::open_at(parent, take_name, O_RDONLY);
    return mark && a && b && mark->names(a->get()) && mark->names(b->get()) && same_contents(a->get(), b->get());
}

// Puts what the pass folder `pass_name` of `parent` (at `here`) holds set
// aside back at `take_name` when that is free, else beside it under the
// first free plain name; never replacing anything, never removing it.
FoundAgain put_back_set_aside(int parent, const fs::path& here, int pass, const std::string& pass_name,
                              const std::string& take_name, const PassMark* mark = nullptr) {
    const std::string aside(sys::kSetAside);
    FoundAgain f{.pass_folder = here / pass_name, .was = here / take_name};
    std::string moved_to = take_name;
    auto back = sys::rename_noreplace_at(pass, aside, parent, take_name);
    // A put-back made as a link and an unlink that was stopped between them
    // left the take at its name already: its second name is all that goes.
    if (!back && back.error().os_code() == EEXIST) {
        if (one_take(pass, aside, parent, take_name, mark)) {
            if (::unlinkat(pass, aside.c_str(), 0) != 0 && errno != ENOENT) {
                f.error = fmt::format("remove its second name: {}", std::strerror(errno));
                return f;
            }
            back = {};
        }
    }
    if (!back && back.error().os_code() == EEXIST) {
        auto beside = move_beside(pass, aside, parent, take_name, kFoundAgainLabel);
        if (beside) moved_to = *beside;
        back = beside ? Result<void>() : std::unexpected(std::move(beside).error());
    }
    if (!back) {
        // Put back by another sweep meanwhile (where locks do not keep two
        // apart): nothing of it is this one's to say.
        if (auto st = sys::stat_at(pass, aside); !st && st.error().os_code() == ENOENT) return f;
        f.error = fmt::format("{:#}", back.error());
        return f;
    }
    (void)sys::fsync(parent);
    f.now_at = here / moved_to;
    return f;
}

}  // namespace

Result<fs::path> make_staging(const fs::path& recording) {
    if (!recording.has_filename()) return failf("no file name in {}", recording.string());
    sys::Fd parent = TRY(open_folder_of(recording));
    // Marked with the recording as it is now; one not made yet is empty.
    std::pair<uint64_t, uint64_t> now{0, digest({})};
    if (auto file = sys::open(recording, O_RDONLY | O_NOFOLLOW)) now = size_and_head(file->get()).value_or(now);
    auto staging = TRY(Staging::make(parent.get(), recording.filename().string(), now));
    staging->keep();
    return TRY(sys::path_of(staging->folder())) / kStagingFile;
}

void remove_staging(const fs::path& staging_path) {
    (void)transcript::fsio::remove_if_exists(staging_path);
    (void)transcript::fsio::remove_if_exists(staging_path.parent_path() / kMarkFile);
    (void)transcript::fsio::remove_if_exists(staging_path.parent_path() / kMarkingFile);
    std::error_code ec;
    fs::remove(staging_path.parent_path(), ec);
}

std::vector<fs::path> leftovers(const fs::path& recording) {
    std::vector<fs::path> found;
    if (!recording.has_filename()) return found;
    auto parent = open_folder_of(recording);
    if (!parent) return found;
    const fs::path folder = transcript::fsio::folder_of(recording);
    for (auto& [n, unused] : unheld_leftovers(parent->get(), recording.filename().string(), std::nullopt)) {
        found.push_back(folder / n);
    }
    return found;
}

void clear_leftovers(const fs::path& recording) {
    if (!recording.has_filename()) return;
    if (auto parent = open_folder_of(recording)) clear_unheld(parent->get(), recording.filename().string(), std::nullopt);
}

bool clear_stale_leftovers(const fs::path& recording, std::chrono::system_clock::time_point now,
                           std::vector<LeftAlone>* left) {
    if (!recording.has_filename()) return false;
    auto parent = open_folder_of(recording);
    return parent && clear_unheld(parent->get(), recording.filename().string(), now, left);
}

std::vector<LeftAlone> clear_stale_leftovers_in(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::vector<LeftAlone> left;
    if (auto parent = sys::open(folder, O_RDONLY | O_DIRECTORY)) clear_unheld(parent->get(), std::nullopt, now, &left);
    return left;
}

std::vector<FoundAgain> find_set_aside_takes(const fs::path& folder, std::chrono::system_clock::time_point now,
                                             std::vector<LeftAlone>* left) {
    std::vector<FoundAgain> found;
    auto parent = sys::open(folder, O_RDONLY | O_DIRECTORY);
    if (!parent) return found;
    const fs::path here = sys::path_of(parent->get()).value_or(folder);
    auto names = sys::read_dir(proc_path(parent->get()));
    for (const std::string& n : names ? *names : std::vector<std::string>{}) {
        if (!names_a_pass_folder(n)) continue;
        auto pass = sys::open_folder_at(parent->get(), n);
        // Its lock first, then what it holds: a sweep that ran meanwhile may
        // have put the take back already.
        if (!pass || !no_pass_holds(pass->get(), now)) continue;
        auto mark = holds_set_aside(pass->get(), n);
        if (!mark) {
            // An earlier version's pass, which wrote no mark, set aside what
            // looks like a take: named where it is, for the user to judge.
            if (an_older_pass_set_aside(pass->get())) {
                const std::string take = n.substr(1, n.size() - 1 - std::string_view(".loudness-").size() - kStagingSuffix);
                found.push_back({.pass_folder = here / n,
                                 .was = here / take,
                                 .error = "its folder, an earlier version's, has no mark that proves it the take, so "
                                          "it was not moved"});
            }
            continue;
        }
        FoundAgain f = put_back_set_aside(parent->get(), here, pass->get(), n, mark->take, &*mark);
        if (f.error.empty() && f.now_at.empty()) continue;
        // Proven dead above and still held here: what the pass left of its own goes now.
        if (f.error.empty() && made_by_a_pass(pass->get(), n)) remove_folder_at(parent->get(), n, pass->get(), left);
        found.push_back(std::move(f));
    }
    return found;
}

std::string LeftAlone::words() const { return fmt::format("{} was left as it is: {}", path.string(), why); }

std::string FoundAgain::words() const {
    if (!error.empty()) {
        return fmt::format("a loudness pass that was stopped had set the take {} aside, and it could not be put back, "
                           "so it is still at {} ({})",
                           was.string(), (pass_folder / sys::kSetAside).string(), error);
    }
    if (now_at == was) {
        return fmt::format("a loudness pass that was stopped had set the take {} aside; it is back at its name",
                           was.string());
    }
    return fmt::format("a loudness pass that was stopped had set the take {} aside, and another file has its name "
                       "now, so it was put beside it at {}",
                       was.string(), now_at.string());
}

void fail_folder_locks_for_tests(int error) { failing_locks.store(error); }
void keep_folder_locks_here_for_tests(bool here) { locks_stay_here_for_tests.store(here); }

Result<void> clear(const fs::path& staging_path) {
    return context(transcript::fsio::remove_if_exists(staging_path), fmt::format("clear {}", staging_path.string()));
}


namespace {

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

// After a placing that failed with the take out of its name, in the pass's
// folder: the take goes back to the name it had when the pass began, or
// beside it, as a dead pass's would be found again. Where it is, in words.
std::string take_back_from(Staging& staging, const std::string& name) {
    const fs::path folder = sys::path_of(staging.parent()).value_or(fs::path());
    FoundAgain f = put_back_set_aside(staging.parent(), folder, staging.folder(), staging.name(), name);
    if (f.error.empty() && f.now_at.empty()) return "it was no longer in the pass's folder";
    if (!f.error.empty()) {
        return fmt::format("it was left in {} ({})", (staging.where() / sys::kSetAside).string(), f.error);
    }
    return f.now_at == f.was ? fmt::format("it was put back at {}", f.now_at.string())
                             : fmt::format("it was kept at {}", f.now_at.string());
}

// Puts the accepted rewrite where the take is now, only over the take
// itself (`take`, which then holds the rewrite); when the take has no name
// of its own any more, it is kept beside the name it had, and `beside` says so.
Result<fs::path> put_in_place(Staging& staging, sys::Fd& take, const std::string& name, LoudnessOutcome& out,
                              const sys::PlaceHooks& hooks) {
    const struct stat st = TRY(sys::fstat(take.get()));
    {
        sys::Fd staged = TRY_CTX(sys::open(staging.file(), O_RDONLY | O_NOFOLLOW), "open the rewrite");
        if (::fchmod(staged.get(), st.st_mode & 07777) != 0) {
            return std::unexpected(Error::from_errno(errno).add_context("chmod the rewrite"));
        }
        TRY(sys::fsync(staged.get()));
    }
    sys::Fd rewritten = TRY_CTX(sys::open(staging.file(), O_PATH | O_NOFOLLOW), "open the rewrite");
    const struct stat rewrite = TRY(sys::fstat(rewritten.get()));
    auto placed = sys::put_in_place_of(staging.folder(), kStagingFile, take.get(), hooks);
    if (!placed && placed.error().kind() == sys::kFileNotPutBack) {
        return failf("replace take: {:#}; the take, moved out of its name, could not go back to it, so {}",
                     placed.error(), take_back_from(staging, name));
    }
    if (!placed && placed.error().kind() == sys::kNotPutBack) {
        const std::vector<fs::path> kept = keep_the_users(staging, name, rewrite);
        std::vector<std::string> places;
        for (const fs::path& p : kept) places.push_back(p.string());
        if (kept.empty()) {
            // Nowhere to put it: the folder stays, and its mode is a mark no
            // cleaner of ours takes for a pass's.
            staging.keep();
            (void)::fchmod(staging.folder(), 0755);
            return failf("replace take: the file that had taken the take's name could not be put back, and is "
                         "in {}",
                         staging.where().string());
        }
        return failf("replace take: the file that had taken the take's name could not be put back, so it was kept "
                     "at {}",
                     fmt::join(places, " and "));
    }
    const bool taken_over = !placed && placed.error().kind() == sys::kNameTakenOver;
    if (taken_over || (!placed && placed.error().kind() == sys::kNoSafeMove)) {
        out.kept_beside_because = taken_over
                                      ? "the take's name was taken by another file during the loudness pass"
                                      : placed.error().message() + " here";
        placed = context(keep_beside(staging, name, rewritten), "keep the rewrite beside the take");
        out.kept_beside = placed.has_value();
    }
    if (!placed && taken_over && sys::stat_at(staging.folder(), std::string(sys::kSetAside))) {
        return failf("replace take: {:#}, so {}", placed.error(), take_back_from(staging, name));
    }
    if (!placed) return std::unexpected(std::move(placed).error().add_context("replace take"));
    staging.replaced();
    // A move made as a link and an unlink (FUSE) leaves a descriptor of the
    // old name that some file systems no longer answer for, or answer for
    // as a file without a name: the rewrite is then reached again where it
    // was put, proven by its identity, or where that changes with a link
    // (sshfs), by its size and time of change.
    if (auto st = sys::fstat(rewritten.get()); !st || st->st_nlink == 0) {
        auto again = sys::open(*placed, O_PATH | O_NOFOLLOW);
        auto now = again ? sys::fstat(again->get()) : std::unexpected(Error("not opened"));
        auto same_times = [&](const struct stat& st) {
            return st.st_size == rewrite.st_size && st.st_mtim.tv_sec == rewrite.st_mtim.tv_sec &&
                   st.st_mtim.tv_nsec == rewrite.st_mtim.tv_nsec;
        };
        if (now && (sys::same_file(*now, rewrite) || same_times(*now))) rewritten = std::move(*again);
    }
    take = std::move(rewritten);
    return placed;
}

// The take as the pass reads it: a descriptor of its own, and the path
// through it that the decoders open.
struct Source {
    fs::path path;
    int fd = -1;
};

Result<LoudnessOutcome> run_pass(const Source& source, int parent, const std::string& name, sys::Fd& take_file,
                                 std::unique_ptr<Staging>& staged, const PassFaults& faults) {
    const fs::path& recording = source.path;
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

    TRY(enough_space(source.fd, parent));
    auto take_is = size_and_head(source.fd);
    if (!take_is) return fail("the take could not be read");
    staged = TRY(Staging::make(parent, name, *take_is));
    const fs::path stage = staged->file();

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

    out.placed = TRY(put_in_place(*staged, take_file, name, out, faults.placing));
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
    auto opened = sys::open(recording, O_PATH);
    if (!opened) return std::unexpected(std::move(opened).error().add_context("Cannot open the take").add_context("measure take"));
    return normalize(*opened, recording, faults);
}

Result<LoudnessOutcome> normalize(sys::Fd& take, const fs::path& was, const PassFaults& faults) {
    const fs::path here = TRY_CTX(sys::path_now(take.get(), was), "find the take");
    if (!here.has_filename()) return failf("no file name in {}", here.string());
    const std::string name = here.filename().string();
    sys::Fd parent = TRY(open_folder_of(here));
    // A pass that was killed left its folder; this one is the next on the
    // file. Those beside other takes go once proven dead.
    clear_unheld(parent.get(), name, std::nullopt);
    clear_unheld(parent.get(), std::nullopt, std::chrono::system_clock::now());
    sys::Fd reading = TRY_CTX(sys::open(proc_path(take.get()), O_RDONLY), "open the take");
    std::unique_ptr<Staging> staged;
    Result<LoudnessOutcome> out;
    try {
        out = run_pass(Source{proc_path(reading.get()), reading.get()}, parent.get(), name, take, staged, faults);
    } catch (...) {
        out = fail("loudness step panicked");
    }
    // On every way out the folder goes, and with it the take as it was
    // before an accepted rewrite took its place.
    // The pass's own reading of the take ends first: a FUSE file system keeps
    // a file removed while open under a hidden name until it is closed.
    reading = sys::Fd();
    if (staged && !staged->remove() && out) {
        const std::vector<std::string> left = staged->left();
        out->warning = left.empty() ? fmt::format("the loudness pass's folder {} could not be removed",
                                                  staged->where().string())
                                    : fmt::format("the loudness pass's folder {} could not be removed; it still "
                                                  "holds {}",
                                                  staged->where().string(), fmt::join(left, ", "));
    }
    staged.reset();
    return out;
}

}  // namespace virodada::loudness

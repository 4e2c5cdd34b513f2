/*
 * Passes facts, sample images and the outcome of a take through a bounded queue to one writer
 * thread, then turns what that thread collected into a report. from_env claims a folder and starts
 * the thread; the recording calls only offer messages and count a refused one as dropped.
 * Whichever of finish_logged and the destructor empties the writer slot first joins the thread and
 * writes the report, so it is written once.
 */
#include "diag/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/lines.hpp"
#include "base/thread.hpp"
#include "base/sys/sys.hpp"

namespace virodada::diag {

namespace {

constexpr mode_t kFolderMode = 0777;
constexpr mode_t kMarkerMode = 0666;
constexpr const char* kThreadName = "virodada-diag";

void print_line(const std::string& text) { line(text); }

// The base folder itself when this take can claim it, else a fresh sub-folder.
Result<fs::path> choose_take_dir(const fs::path& base) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return fail_errno(ec.value());
    // An entry with either name means the base already holds a take's output, so this take gets
    // its own sub-folder.
    if (sys::lstat(base / "diag.json") || sys::lstat(base / "frames")) return unique_take_dir(base);
    // O_EXCL lets just one of several takes starting together create the marker; the others see
    // "already exists" and move to sub-folders.
    auto marker = sys::open(base / kOwnedMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kMarkerMode);
    if (marker) return base;
    if (marker.error().is_already_exists()) return unique_take_dir(base);
    return std::unexpected(std::move(marker.error()));
}

}  // namespace

Result<fs::path> unique_take_dir(const fs::path& base) {
    const int pid = sys::current_pid();
    // mkdir itself tests whether a name is free, so no other process can slip in between. With pid
    // 4242 and take-4242-0 present, the next try is take-4242-1; an error other than EEXIST ends
    // the search at once.
    for (unsigned n = 0; n < kTakeDirTries; ++n) {
        fs::path dir = base / fmt::format("take-{}-{}", pid, n);
        auto made = sys::mkdir(dir, kFolderMode);
        if (made) return dir;
        if (made.error().os_code() != EEXIST) return std::unexpected(std::move(made.error()));
    }
    return std::unexpected(Error::from_errno(EEXIST, fmt::format("no free take directory under {}", base.native())));
}

Inner::Inner(fs::path dir, Channel<Message>::Sender tx, std::thread writer, std::shared_ptr<std::optional<writer::Collected>> r)
    : take_dir(std::move(dir)), sender_slot(std::move(tx)), writer_slot(std::move(writer)), result(std::move(r)) {}

// Does the work only when nobody has taken the writer yet. The slot must be emptied before the
// join: a sender left there would keep the queue open, and a finish message refused by a full
// queue would then leave the join waiting.
Inner::~Inner() {
    {
        std::lock_guard lock(writer_mutex);
        if (!writer_slot) return;
    }
    std::unique_lock slot_lock(sender_mutex);
    std::optional<Channel<Message>::Sender> tx(std::move(sender_slot));
    sender_slot.reset();
    slot_lock.unlock();
    if (tx) {
        (void)tx->try_send(FinishMsg{});
        tx.reset();  // the last sender: the queue closes and the writer stops
    }
    join_and_report(false);
}

bool Inner::send(Message msg) {
    auto tx = sender();
    if (!tx || !tx->try_send(std::move(msg))) {
        dropped.fetch_add(1);
        return false;
    }
    return true;
}

// Hands out a copy, so callers use the queue without holding sender_mutex.
std::optional<Channel<Message>::Sender> Inner::sender() {
    std::lock_guard lock(sender_mutex);
    return sender_slot;
}

std::optional<std::string> Inner::take_outcome() {
    std::lock_guard lock(outcome_mutex);
    return outcome;
}

void Inner::join_and_report(bool print_success) {
    std::optional<std::thread> writer;
    {
        std::lock_guard lock(writer_mutex);
        // The swap under the lock gives the thread to one caller; later callers find the slot
        // empty and return. The join runs after the lock is released.
        writer.swap(writer_slot);
    }
    if (!writer) return;
    writer->join();
    // Readable without a lock because the join has ended the thread that fills it; still empty
    // means the loop never delivered its result.
    if (!*result) {
        print_line("virodada: diagnostics writer panicked");
        return;
    }
    auto report = writer::write_report(take_dir, std::move(**result), dropped.load(), take_outcome());
    if (!report) {
        print_line(fmt::format("virodada: diagnostics: {:#}", report.error()));
    } else if (print_success) {
        print_line(fmt::format("virodada: diagnostics {}", report->native()));
    }
}

Diag Diag::from_env() {
    const char* value = std::getenv(std::string(kEnvVar).c_str());
    if (!value || !*value) return Diag();
    const fs::path base(value);
    auto dir = choose_take_dir(base);
    if (!dir) {
        print_line(fmt::format("virodada: diagnostics dir {}: {}", base.native(), dir.error()));
        return Diag();
    }
    auto [tx, rx] = Channel<Message>::make(kQueueCapacity);
    auto result = std::make_shared<std::optional<writer::Collected>>();
    std::thread thread;
    try {
        thread = spawn_named(kThreadName, [take = *dir, rx = std::move(rx), result]() mutable {
            *result = writer::writer_loop(take, rx);
        });
    } catch (const std::system_error& e) {
        // Gives the base folder back for a later take. A sub-folder has no marker to remove.
        if (*dir == base) (void)sys::unlink(base / kOwnedMarker);
        print_line(fmt::format("virodada: diagnostics thread: {}", e.what()));
        return Diag();
    }
    return Diag(std::make_shared<Inner>(*dir, std::move(tx), std::move(thread), std::move(result)));
}

void Diag::fact(std::string_view key, nlohmann::json value) const {
    if (inner_) inner_->send(FactMsg{std::string(key), std::move(value)});
}

// A yes is no promise: save_image checks the owner and the count again under its own lock.
bool Diag::wants_image(uint64_t owner, std::string_view stage) const {
    if (!inner_) return false;
    std::lock_guard lock(inner_->gate_mutex);
    const FrameGate& gate = inner_->gate;
    if (gate.owner != owner) return false;
    auto it = gate.counts.find(stage);
    return it == gate.counts.end() || it->second < writer::kImagesPerStage;
}

void Diag::save_image(uint64_t owner, std::string_view stage, const Image& image) const {
    if (!inner_) return;
    // Built before locking, so copying the image does not hold up other users of the gate.
    ImageMsg msg{std::string(stage), image};
    // The gate stays locked while the message is offered, so the count never
    // passes the cap.
    std::lock_guard lock(inner_->gate_mutex);
    FrameGate& gate = inner_->gate;
    if (gate.owner != owner) return;
    auto it = gate.counts.find(stage);
    const uint32_t queued = it == gate.counts.end() ? 0 : it->second;
    if (queued >= writer::kImagesPerStage) return;
    // Only a queued image uses up a place in the stage's cap; after a refusal the next one may
    // still try.
    if (inner_->send(std::move(msg))) gate.counts[std::string(stage)] = queued + 1;
}

void Diag::set_outcome(std::string_view text) const {
    if (!inner_) return;
    std::lock_guard lock(inner_->outcome_mutex);
    // The first outcome wins. It is stored as well as sent, so write_report can still add it if
    // the message is dropped.
    if (inner_->outcome) return;
    inner_->outcome = std::string(text);
    inner_->send(FactMsg{"session.outcome", std::string(text)});
}

void Diag::clear_frame_owner() const {
    if (!inner_) return;
    std::lock_guard lock(inner_->gate_mutex);
    // An empty owner equals no number, so every feed is refused until a new owner is set. The
    // counts stay, and the next owner shares the same caps.
    inner_->gate.owner.reset();
}

void Diag::set_frame_owner(uint64_t owner) const {
    if (!inner_) return;
    std::lock_guard lock(inner_->gate_mutex);
    inner_->gate.owner = owner;
}

void Diag::finish_logged(Diag handle) {
    if (!handle.inner_) return;
    // Uses the waiting send, unlike the recording calls: sender_slot still holds the queue open,
    // so a lost finish message would leave the join below waiting forever.
    if (auto tx = handle.inner_->sender()) (void)tx->send(FinishMsg{});
    handle.inner_->join_and_report(true);
}

}  // namespace virodada::diag

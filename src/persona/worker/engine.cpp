/*
 * Runs a persona render in a separate worker process and judges what it leaves behind.
 * Engine::render writes the settings and the take into the candidate's folder, starts the worker
 * with those paths and its own pid, and on failure turns the tail of the worker's log into a short
 * error. Validator::verify reads the worker's report from the same folder and checks the candidate
 * against it and the take. OwnerWatch belongs to the worker's side: its thread ends the process
 * once the parent is no longer the expected one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/fsio/fsio.hpp"
#include "base/sys/small_file.hpp"
#include "base/sys/sys.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "persona/worker/worker.hpp"

namespace virodada::persona::render {

Error worker_failure(const Error& monitor, std::string_view bytes) {
    // Decoded leniently: the cut at the tail's start may fall inside a
    // character, and only the "Error: " line matters.
    const std::string text = replace_invalid_utf8(bytes);
    std::string_view tail = text;
    std::optional<std::string_view> reason;
    while (!tail.empty()) {
        size_t end = tail.find('\n');
        std::string_view line = tail.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("Error: ")) {
            reason = line.substr(7);
            break;
        }
        // The last line may lack a newline. Without this stop, npos + 1 would wrap to 0, remove
        // nothing and repeat the same line forever.
        if (end == std::string_view::npos) break;
        tail.remove_prefix(end + 1);
    }
    if (reason && reason->find("Missing persona model pack file") != std::string_view::npos) {
        return Error("Persona model files are missing. Choose a complete model folder in Persona setup.");
    }
    if (reason) return Error(fmt::format("Persona render failed: {}", *reason));
    return Error(fmt::format("{:#}. See worker.log in the render folder for details.", monitor));
}

}  // namespace virodada::persona::render

namespace virodada::persona::render::engine {

namespace {

// The last bytes of the log.
Result<std::string> log_tail(const fs::path& log) {
    auto fd = TRY(sys::open_regular(log));
    auto st = TRY(sys::fstat(fd.get()));
    // Clamped to 0 for a log shorter than kLogTail, as seeking to a negative offset fails.
    off_t from = st.st_size > off_t(kLogTail) ? st.st_size - off_t(kLogTail) : 0;
    if (::lseek(fd.get(), from, SEEK_SET) < 0) return fail_errno(errno);
    return sys::read_to_end(fd.get(), kLogTail);
}

Result<fs::path> running_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()).add_context("find the running program"));
    return self;
}

}  // namespace

Result<void> Engine::render(const inputs::TakeInputs& take, const jobs::Selection& selection,
                            const fs::path& candidate, jobs::Control& control) {
    if (selection.script) return fail("This voice provider preserves the recorded words; edited scripts are not supported");
    // A configured voice requires the selection to carry that reference's digest; with none
    // configured, the selection must carry no voice at all.
    bool voice_matches = settings_.voice ? selection.voice_id == settings_.voice->reference.sha256
                                         : !selection.voice_id.has_value();
    if (selection.persona_id != settings_.portrait.sha256 || !voice_matches) {
        return fail("Persona selection does not match the pinned portrait/voice assets");
    }
    fs::path folder = candidate.parent_path();
    if (folder.empty()) return fail("No render attempt directory");

    TRY(transcript::fsio::write_new_atomic(folder / kSettingsFile, TRY(to_json(settings_))));
    TRY(transcript::fsio::write_new_atomic(folder / kWorkerInputsFile, TRY(inputs::to_json(take))));
    const fs::path log_path = folder / kWorkerLog;
    // O_EXCL makes a second attempt in the same folder fail here instead of mixing two logs.
    auto log = TRY(sys::open(log_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));

    fs::path program = program_ ? *program_ : TRY(running_executable());
    // The worker compares --owner-pid with its own parent pid, so it has to run as a direct child
    // of this process.
    std::vector<std::string> command = {program.string(),
                                        "persona-worker",
                                        "--inputs",
                                        (folder / kWorkerInputsFile).string(),
                                        "--settings",
                                        (folder / kSettingsFile).string(),
                                        "--folder",
                                        folder.string(),
                                        "--owner-pid",
                                        std::to_string(::getpid())};
    auto ran = control.run_monitored(command, log.get(), folder);
    if (ran) return {};
    // A stop reported by the checkpoint is returned first, so it is not presented as a worker
    // failure.
    TRY(control.checkpoint());
    std::string tail = TRY(log_tail(log_path));
    return std::unexpected(worker_failure(ran.error(), tail));
}

Result<void> Validator::verify(const inputs::TakeInputs& take, const fs::path& candidate, jobs::Control& control) {
    fs::path folder = candidate.parent_path();
    if (folder.empty()) return fail("No attempt folder");
    Report report = TRY(report_from_json(TRY(sys::read_small_file(folder / kReportFile, 1 << 20))));
    bool ok = report.source.size_bytes == take.recording.size_bytes && report.source.sha256 == take.recording.sha256 &&
              report.source.path == take.recording.path;
    if (ok) {
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        if (ec) return fail_errno(ec.value());
        // The report must name the candidate by its canonical path, so links or dots in the path
        // passed in cause no mismatch. A result in which no frame got the portrait is refused.
        ok = canonical == report.candidate.path && report.duration_us == take.duration_us && report.frames != 0 &&
             report.replaced_frames != 0;
    }
    if (!ok) return fail("Worker evidence does not match this render attempt");
    TRY(RecordingIdentity::verify_unchanged(report.candidate));
    return render::verify(take, candidate, [&] { return control.checkpoint(); });
}

Result<OwnerWatch> OwnerWatch::start(pid_t pid) {
    OwnerWatch w;
    // The flag is shared and captured by value, so the thread does not depend on w, which is moved
    // to the caller.
    w.stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        w.thread_ = std::thread([stop = w.stop_, pid] {
            set_current_thread_name("persona-owner-watch");
            while (!stop->load(std::memory_order_relaxed)) {
                // An orphaned process gets a new parent, so a changed parent pid means the owner
                // has gone. _exit ends the whole process at once, without destructors, even while
                // another thread is busy rendering.
                if (::getppid() != pid) ::_exit(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
    } catch (const std::system_error& e) {
        return fail_errno(e.code().value());
    }
    return w;
}

// The join is needed because destroying a joinable std::thread terminates the program; it may wait
// out one 25 ms sleep. A moved-from watch has neither flag nor thread to handle.
OwnerWatch::~OwnerWatch() {
    if (stop_) stop_->store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

}  // namespace virodada::persona::render::engine

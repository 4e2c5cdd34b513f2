/*
 * Checks persona pack files against pinned digests, loads onnxruntime from the checked file and
 * runs models through its C function table. Control goes from initialize, which verifies and loads
 * the library once per process, to Session::create and then Session::run. The table and
 * environment live in one shared cell that api() exposes, so the session code and the helpers that
 * free library objects depend on initialize having succeeded. Long runs go through cancellable,
 * which has a shared thread poll the caller's checkpoint and end the run when it refuses.
 */
#include "libs/virodada-persona-native/runtime.hpp"
#include "base/hex.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace virodada_persona_native {

using virodada::Error;
using virodada::fail;
using virodada::failf;

namespace ort {

bool bind(const OrtApi* table, Api& api) {
    auto slots = reinterpret_cast<void* const*>(table);
    bool all = true;
    // The pointer type comes from the field in Api, and the cast accepts a slot with a different
    // signature. A wrong pairing therefore still compiles and shows up only when the entry is
    // called.
    auto take = [&](auto& fn, Slot slot) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(slots[slot]);
        all = all && fn != nullptr;
    };
    take(api.GetErrorMessage, kGetErrorMessage);
    take(api.CreateEnv, kCreateEnv);
    take(api.CreateSessionFromArray, kCreateSessionFromArray);
    take(api.Run, kRun);
    take(api.CreateSessionOptions, kCreateSessionOptions);
    take(api.DisableMemPattern, kDisableMemPattern);
    take(api.SetIntraOpNumThreads, kSetIntraOpNumThreads);
    take(api.SetInterOpNumThreads, kSetInterOpNumThreads);
    take(api.SessionGetInputCount, kSessionGetInputCount);
    take(api.SessionGetOutputCount, kSessionGetOutputCount);
    take(api.SessionGetInputName, kSessionGetInputName);
    take(api.SessionGetOutputName, kSessionGetOutputName);
    take(api.CreateRunOptions, kCreateRunOptions);
    take(api.RunOptionsSetTerminate, kRunOptionsSetTerminate);
    take(api.CreateTensorWithDataAsOrtValue, kCreateTensorWithDataAsOrtValue);
    take(api.IsTensor, kIsTensor);
    take(api.GetTensorMutableData, kGetTensorMutableData);
    take(api.GetTensorElementType, kGetTensorElementType);
    take(api.GetDimensionsCount, kGetDimensionsCount);
    take(api.GetDimensions, kGetDimensions);
    take(api.GetTensorShapeElementCount, kGetTensorShapeElementCount);
    take(api.GetTensorTypeAndShape, kGetTensorTypeAndShape);
    take(api.CreateCpuMemoryInfo, kCreateCpuMemoryInfo);
    take(api.AllocatorFree, kAllocatorFree);
    take(api.GetAllocatorWithDefaultOptions, kGetAllocatorWithDefaultOptions);
    take(api.ReleaseEnv, kReleaseEnv);
    take(api.ReleaseStatus, kReleaseStatus);
    take(api.ReleaseMemoryInfo, kReleaseMemoryInfo);
    take(api.ReleaseSession, kReleaseSession);
    take(api.ReleaseValue, kReleaseValue);
    take(api.ReleaseRunOptions, kReleaseRunOptions);
    take(api.ReleaseTensorTypeAndShapeInfo, kReleaseTensorTypeAndShapeInfo);
    take(api.ReleaseSessionOptions, kReleaseSessionOptions);
    return all;
}

}  // namespace ort

namespace runtime {
namespace {

// The checkpoint is asked once per chunk, so this size also bounds how much is hashed before a
// cancel is noticed.
constexpr size_t kDigestChunk = 1 << 20;

#ifndef VD_PERSONA_SHA256_ONNXRUNTIME
#error "the persona pack digests are build settings (cmake/persona-settings.cmake)"
#endif

// Each pack file, its pinned digest and the build setting that gives it.
struct PinSetting {
    const char* file;
    const char* digest;
    const char* setting;
};
// Serves both the default pin table and the message for a missing pin, so a new pack file needs
// its entry here to get a pin and to have its setting named.
constexpr PinSetting kPinSettings[] = {
    {kLibraryFile, VD_PERSONA_SHA256_ONNXRUNTIME, "VIRODADA_PERSONA_SHA256_ONNXRUNTIME"},
    {"tone_extract.onnx", VD_PERSONA_SHA256_TONE_EXTRACT, "VIRODADA_PERSONA_SHA256_TONE_EXTRACT"},
    {"tone_color.onnx", VD_PERSONA_SHA256_TONE_COLOR, "VIRODADA_PERSONA_SHA256_TONE_COLOR"},
    {"appearance_feature_extractor.onnx", VD_PERSONA_SHA256_APPEARANCE_FEATURE_EXTRACTOR,
     "VIRODADA_PERSONA_SHA256_APPEARANCE_FEATURE_EXTRACTOR"},
    {"motion_extractor.onnx", VD_PERSONA_SHA256_MOTION_EXTRACTOR, "VIRODADA_PERSONA_SHA256_MOTION_EXTRACTOR"},
    {"warping_module.gridsample5d.onnx", VD_PERSONA_SHA256_WARPING_MODULE, "VIRODADA_PERSONA_SHA256_WARPING_MODULE"},
    {"spade_generator.onnx", VD_PERSONA_SHA256_SPADE_GENERATOR, "VIRODADA_PERSONA_SHA256_SPADE_GENERATOR"},
};

Pins production_pins() {
    Pins pins;
    for (const auto& p : kPinSettings) pins.emplace(p.file, p.digest);
    return pins;
}

Error no_pin(std::string_view file) {
    std::string_view setting = "its build setting";
    for (const auto& p : kPinSettings)
        if (file == p.file) setting = p.setting;
    return Error(fmt::format("This build has no pinned SHA-256 digest for the persona pack file {}; a release "
                             "build sets it with {} (see the README)",
                             file, setting));
}

// Guards the contents of pin_table(), which hands out a bare reference; hold this for as long as
// that reference or an iterator into it is used.
std::mutex pins_mu;
Pins& pin_table() {
    static Pins table = production_pins();
    return table;
}

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The process-wide runtime: filled once, with the table or the failure.
struct Cell {
    std::once_flag once;
    // Set when the one attempt to load failed, and returned by each later initialize that gets as
    // far as the cell.
    std::optional<std::string> failure;
    ort::Api api{};
    // Stays null until the environment has been created; Session::create takes that as the sign
    // that the runtime is ready.
    ort::OrtEnv* env = nullptr;
};
Cell& cell() {
    static Cell c;
    return c;
}

struct RunOptionsFree {
    void operator()(ort::OrtRunOptions* o) const { api().ReleaseRunOptions(o); }
};
struct ValueFree {
    void operator()(ort::OrtValue* v) const { api().ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<ort::OrtValue, ValueFree>;

// A null status means success. Any other is consumed here: status_text releases it, so the caller
// must not touch it again.
Result<void> check(ort::OrtStatus* status) {
    if (!status) return {};
    return fail(status_text(status));
}

Result<std::string> name_of(const ort::OrtSession* s, size_t i, bool input) {
    ort::OrtAllocator* alloc = nullptr;
    TRY(check(api().GetAllocatorWithDefaultOptions(&alloc)));
    char* raw = nullptr;
    TRY(check(input ? api().SessionGetInputName(s, i, alloc, &raw) : api().SessionGetOutputName(s, i, alloc, &raw)));
    std::string name = raw ? raw : "";
    // The name was allocated by the library, so it goes back to the same allocator, after the copy
    // above has been made.
    api().AllocatorFree(alloc, raw);
    return name;
}

// Copies an output into a Tensor that no longer depends on the library's value. The value still
// belongs to the caller; only the shape information fetched here is released, on the early returns
// too.
Result<Tensor> read_tensor(ort::OrtValue* value, const std::string& name) {
    int is_tensor = 0;
    TRY(check(api().IsTensor(value, &is_tensor)));
    if (!is_tensor) return failf("inference output {} is not a tensor", name);
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    TRY(check(api().GetTensorTypeAndShape(value, &info)));
    std::unique_ptr<ort::OrtTensorTypeAndShapeInfo, void (*)(ort::OrtTensorTypeAndShapeInfo*) noexcept> owner(
        info, api().ReleaseTensorTypeAndShapeInfo);
    int type = 0;
    size_t dims = 0, count = 0;
    TRY(check(api().GetTensorElementType(info, &type)));
    // Must come before the buffer is read as floats below; an int64 output is refused rather than
    // reinterpreted.
    if (type != ort::kFloat) return failf("inference output {} is not a float tensor", name);
    TRY(check(api().GetDimensionsCount(info, &dims)));
    Tensor t;
    t.shape.resize(dims);
    TRY(check(api().GetDimensions(info, t.shape.data(), dims)));
    TRY(check(api().GetTensorShapeElementCount(info, &count)));
    void* data = nullptr;
    TRY(check(api().GetTensorMutableData(value, &data)));
    const float* f = static_cast<const float*>(data);
    t.values.assign(f, f + count);
    return t;
}

}  // namespace

// Returns a copy, so a later replace_pins does not change what the caller holds.
Pins pins() {
    std::lock_guard lock(pins_mu);
    return pin_table();
}

// Swaps the whole table: files missing from `p` have no pin afterwards. A file already verified or
// a runtime already loaded is not checked again because of it.
void replace_pins(Pins p) {
    std::lock_guard lock(pins_mu);
    pin_table() = std::move(p);
}

// An empty result stands for a missing pin, which require_pins and verify both turn into the
// no_pin error.
std::string pinned(std::string_view file) {
    std::lock_guard lock(pins_mu);
    auto it = pin_table().find(file);
    return it == pin_table().end() ? std::string() : it->second;
}

Result<void> require_pins(std::span<const std::string_view> files) {
    for (std::string_view file : files)
        if (pinned(file).empty()) return std::unexpected(no_pin(file));
    return {};
}

// Takes over the status. The message is copied first because it belongs to the status and goes
// away with it.
std::string status_text(ort::OrtStatus* status) {
    std::string text = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return text;
}

// Opens the file once, then checks, hashes and returns that same descriptor, so replacing the path
// afterwards does not change what the caller gets. With keep_bytes the content is collected during
// the hashing, so the bytes returned are the bytes that were hashed. The descriptor comes back
// positioned at the end of the file.
Result<Verified> verify(const fs::path& path, std::string_view digest, const Checkpoint& checkpoint, bool keep_bytes) {
    // Without a pin nothing can be checked: say so rather than blame the file.
    if (digest.empty()) return std::unexpected(no_pin(path.filename().string()));
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from hanging
    // on a pipe without a writer; the file type check below then rejects it.
    auto fd = virodada::sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
        Error e = std::move(fd).error();
        return std::unexpected(std::move(e).add_context("Missing persona model pack file " + path.string()));
    }
    auto st = TRY(virodada::sys::fstat(fd->get()));
    if (!S_ISREG(st.st_mode)) return fail("persona pack entry is not a regular file");
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
    Verified v;
    v.path = path;
    std::vector<std::byte> chunk(kDigestChunk);
    for (;;) {
        TRY(checkpoint());
        size_t n = TRY(virodada::sys::read(fd->get(), chunk));
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), chunk.data(), n);
        if (keep_bytes) {
            auto* b = reinterpret_cast<const uint8_t*>(chunk.data());
            v.bytes.insert(v.bytes.end(), b, b + n);
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), out, &len);
    // The comparison is on text, so a pin must be written in lower-case hex to match.
    if (virodada::hex_lower(out, len) != digest) return fail("Persona pack checksum mismatch: " + path.string());
    v.fd = std::move(*fd);
    return v;
}

Result<ort::Api> load_library(const Verified& library) {
    // The file that was hashed, not whatever the path names by now. The
    // loader knows libraries by name, so each load gets a descriptor number
    // that no earlier load used; it stays open with the library.
    static std::mutex mu;
    static int next_fd = 100;
    int fd = -1;
    {
        std::lock_guard lock(mu);
        // Takes the lowest free number from next_fd up. If the first load gets 100, the next
        // starts at 101, and gets 102 should 101 be in use. The lock covers only this reservation,
        // not the load.
        fd = fcntl(library.fd.get(), F_DUPFD_CLOEXEC, next_fd);
        if (fd >= 0) next_fd = fd + 1;
    }
    if (fd < 0) return std::unexpected(Error::from_errno(errno, "Cannot load the persona native runtime"));
    // Opening this path opens the file behind the descriptor anew and reads from its start,
    // although hashing left the descriptor at the end.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    void* handle = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return failf("Cannot load the persona native runtime: {}", why ? why : "unknown error");
    }
    // Unloads the library, so the text must be complete before the call. The version string in one
    // message lies in the library's memory, and formatting copies it before dlclose runs.
    auto refuse = [&](std::string text) {
        dlclose(handle);
        return fail(std::move(text));
    };
    auto entry = reinterpret_cast<ort::GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (!entry) return refuse("The persona native runtime has no OrtGetApiBase");
    const ort::OrtApiBase* base = entry();
    const char* version = base && base->GetVersionString ? base->GetVersionString() : nullptr;
    // An exact match is required, and it comes before the table is requested, because bind relies
    // on fixed positions.
    if (!version || std::strcmp(version, ort::kVersion) != 0)
        return refuse(fmt::format("The persona native runtime is version {}, not {}", version ? version : "unknown",
                                  ort::kVersion));
    const ort::OrtApi* table = base->GetApi ? base->GetApi(ort::kApiVersion) : nullptr;
    if (!table) return refuse(fmt::format("The persona native runtime does not offer API version {}", ort::kApiVersion));
    ort::Api api{};
    if (!ort::bind(table, api)) return refuse("The persona native runtime's function table is incomplete");
    // A library that is used stays loaded for the rest of the process.
    return api;
}

// Verifies the given pack's library on each call but loads only on the first that gets that far. A
// later call with another pack checks that pack's file and keeps the runtime already loaded.
// Errors before call_once can be retried; a failure inside it is final for the process.
Result<void> initialize(const fs::path& pack, const Checkpoint& checkpoint) {
    std::error_code ec;
    fs::path folder = fs::canonical(pack, ec);
    if (ec) return std::unexpected(Error(ec.message()).add_context("Choose an installed persona model pack"));
    // Resolves links first, since verify refuses to open a path whose last component is one.
    fs::path lib = fs::canonical(folder / kLibraryFile, ec);
    if (ec) return std::unexpected(Error(ec.message()).add_context("Persona native runtime is missing"));
    Verified verified = TRY(verify(lib, pinned(kLibraryFile), checkpoint));
    Cell& c = cell();
    std::call_once(c.once, [&] {
        // The npm build of the runtime reports usage to its vendor: from its
        // environment on, a thread of its own writes a device identity under
        // the user's cache folder and uploads events. A recorder sends nothing
        // anywhere unasked, and that thread, still running when the process
        // exits, reads the library's static data after its destructors have
        // freed it. The runtime reads this switch when its environment is made.
        setenv("ORT_DISABLE_TELEMETRY", "1", 1);
        auto loaded = load_library(verified);
        if (!loaded) {
            // Returning normally marks the once flag as done, so the failure is stored for later
            // callers instead of the load being tried again.
            c.failure = loaded.error().to_string();
            return;
        }
        c.api = *loaded;
        ort::OrtStatus* s = c.api.CreateEnv(ort::kLogError, kEnvironmentName, &c.env);
        if (s) {
            c.failure = c.api.GetErrorMessage(s);
            c.api.ReleaseStatus(s);
        }
    });
    if (c.failure) return fail(*c.failure);
    return {};
}

// Performs no check: until a library has been loaded, the entries are null and calling one would
// crash.
const ort::Api& api() { return cell().api; }

// The source is left with a null session, so that just one of the two objects releases it.
Session::Session(Session&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), inputs_(std::move(o.inputs_)), outputs_(std::move(o.outputs_)) {}

Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        if (session_) api().ReleaseSession(session_);
        session_ = std::exchange(o.session_, nullptr);
        inputs_ = std::move(o.inputs_);
        outputs_ = std::move(o.outputs_);
    }
    return *this;
}

Session::~Session() {
    if (session_) api().ReleaseSession(session_);
}

// Fails cleanly when initialize has not succeeded. Once the session exists, `s` owns it, so an
// error while the names are read releases it again.
Result<Session> Session::create(std::span<const uint8_t> model, const SessionOptions& options) {
    Cell& c = cell();
    if (!c.env) return fail("The persona native runtime is not loaded");
    ort::OrtSessionOptions* raw = nullptr;
    TRY(check(api().CreateSessionOptions(&raw)));
    std::unique_ptr<ort::OrtSessionOptions, void (*)(ort::OrtSessionOptions*) noexcept> opts(
        raw, api().ReleaseSessionOptions);
    TRY(check(api().SetIntraOpNumThreads(raw, options.intra_threads)));
    // Zero or less leaves the library's own default in place.
    if (options.inter_threads > 0) TRY(check(api().SetInterOpNumThreads(raw, options.inter_threads)));
    if (!options.memory_pattern) TRY(check(api().DisableMemPattern(raw)));
    Session s;
    TRY(check(api().CreateSessionFromArray(c.env, model.data(), model.size(), raw, &s.session_)));
    size_t n_in = 0, n_out = 0;
    TRY(check(api().SessionGetInputCount(s.session_, &n_in)));
    TRY(check(api().SessionGetOutputCount(s.session_, &n_out)));
    for (size_t i = 0; i < n_in; ++i) s.inputs_.push_back(TRY(name_of(s.session_, i, true)));
    // Names are stored in index order; run requests the outputs in this order and labels its
    // results by the same index.
    for (size_t i = 0; i < n_out; ++i) s.outputs_.push_back(TRY(name_of(s.session_, i, false)));
    return s;
}

// Returns one result per session output, in the session's order. Input tensors wrap the caller's
// memory without a copy, so the inputs must stay unchanged until this returns. `reuse` is taken by
// value and its buffers are handed back inside the results when the run could write into them.
Result<std::vector<Output>> Session::run(const std::vector<Input>& inputs, ort::OrtRunOptions* options,
                                         std::vector<Tensor> reuse) {
    ort::OrtMemoryInfo* mem_raw = nullptr;
    TRY(check(api().CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &mem_raw)));
    std::unique_ptr<ort::OrtMemoryInfo, void (*)(ort::OrtMemoryInfo*) noexcept> mem(mem_raw, api().ReleaseMemoryInfo);
    std::vector<ValuePtr> values;
    std::vector<const ort::OrtValue*> raw_values;
    std::vector<const char*> names;
    for (const Input& in : inputs) {
        ort::OrtValue* v = nullptr;
        // Non-empty ints select an int64 tensor; otherwise the floats are used, even when both are
        // empty.
        bool ints = !in.ints.empty();
        // The runtime only reads inputs; its declaration lacks the const.
        void* data = ints ? static_cast<void*>(const_cast<int64_t*>(in.ints.data()))
                          : static_cast<void*>(const_cast<float*>(in.floats.data()));
        size_t bytes = ints ? in.ints.size() * sizeof(int64_t) : in.floats.size() * sizeof(float);
        TRY(check(api().CreateTensorWithDataAsOrtValue(mem.get(), data, bytes, in.shape.data(), in.shape.size(),
                                                       ints ? ort::kInt64 : ort::kFloat, &v)));
        values.emplace_back(v);
        raw_values.push_back(v);
        names.push_back(in.name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs_) out_names.push_back(n.c_str());

    // The runtime writes into tensors of ours only when each has the shape
    // its output gets; it refuses the run otherwise, and the run is made
    // again into its own memory, so a changed shape is reported as usual.
    bool in_place = reuse.size() == outputs_.size() && !reuse.empty();
    std::vector<ValuePtr> owned;
    std::vector<ort::OrtValue*> outs(outputs_.size(), nullptr);
    for (size_t i = 0; in_place && i < reuse.size(); ++i) {
        size_t count = 1;
        // Shape 1, 3, 4 gives 12, which must equal the number of values. A zero or negative
        // dimension makes the count 0, where it stays, and rules out writing in place.
        for (int64_t d : reuse[i].shape) count = d > 0 ? count * size_t(d) : 0;
        ort::OrtValue* v = nullptr;
        in_place = count > 0 && count == reuse[i].values.size() &&
                   !api().CreateTensorWithDataAsOrtValue(mem.get(), reuse[i].values.data(), count * sizeof(float),
                                                         reuse[i].shape.data(), reuse[i].shape.size(), ort::kFloat,
                                                         &v);
        // Owned even if a later tensor rules out the in-place run, so the wrappers made so far are
        // still released.
        if (v) owned.emplace_back(v);
        outs[i] = v;
    }
    if (in_place) {
        ort::OrtStatus* status = api().Run(session_, options, names.data(), raw_values.data(), raw_values.size(),
                                           out_names.data(), out_names.size(), outs.data());
        if (!status) {
            std::vector<Output> result;
            // Moving the vector keeps its buffer, so the data the library just wrote is passed on
            // without a copy.
            for (size_t i = 0; i < outs.size(); ++i) result.push_back({outputs_[i], std::move(reuse[i])});
            return result;
        }
        // Whatever the reason for the refusal, this status is dropped; the second run's status is
        // the one reported.
        api().ReleaseStatus(status);
    }
    // Releases the wrappers around `reuse` before the pointers are cleared; null entries tell the
    // library to allocate the outputs itself.
    owned.clear();
    std::fill(outs.begin(), outs.end(), nullptr);
    ort::OrtStatus* status = api().Run(session_, options, names.data(), raw_values.data(), raw_values.size(),
                                       out_names.data(), out_names.size(), outs.data());
    // Ownership is taken before the status is checked, so outputs present after a failed run are
    // released as well.
    for (auto* o : outs) owned.emplace_back(o);
    TRY(check(status));
    std::vector<Output> result;
    for (size_t i = 0; i < outs.size(); ++i) result.push_back({outputs_[i], TRY(read_tensor(outs[i], outputs_[i]))});
    return result;
}

namespace {

// One watcher thread serves every inference of the process: a render runs
// three models a frame, and a thread started and joined for each run cost
// more than some of the runs themselves.
class Watcher {
public:
    // Lives on the stack of cancellable and only borrows the checkpoint and the options, so it
    // must be removed before either goes away.
    struct Watch {
        const Checkpoint& checkpoint;
        ort::OrtRunOptions* options;
        bool stopped = false;
    };

    static Watcher& get() {
        static Watcher watcher;
        return watcher;
    }

    void add(Watch& w) {
        {
            std::lock_guard lock(mu_);
            watches_.push_back(&w);
        }
        wake_.notify_one();
    }
    // Once this returns, the watcher no longer calls `w`'s checkpoint.
    void remove(Watch& w) {
        std::lock_guard lock(mu_);
        std::erase(watches_, &w);
    }

private:
    Watcher() : thread_([this] { serve(); }) {}
    // The flag is set under the lock so that the thread cannot miss it between its test and its
    // wait. The join is needed because destroying a running std::thread ends the process.
    ~Watcher() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // A run is looked at as soon as it is added, then every 20 ms. The
    // checkpoints are called under the lock, so `remove` waits for a call
    // under way.
    void serve() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            if (watches_.empty()) {
                wake_.wait(lock, [&] { return stopping_ || !watches_.empty(); });
                continue;
            }
            for (Watch* w : watches_) {
                // Runs on the watcher's thread with mu_ held. A checkpoint must therefore tolerate
                // being called from another thread and must not enter cancellable itself, which
                // would wait for the same lock; a slow one delays the other runs' checks. After a
                // refusal it is not asked again for that run.
                if (w->stopped || w->checkpoint()) continue;
                api().RunOptionsSetTerminate(w->options);
                w->stopped = true;
            }
            // The wait gives up mu_, which is when add and remove get their turn; only stopping
            // ends it early.
            wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; });
        }
    }

    // Guards the list, the stopping flag and the stopped mark of each registered watch.
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Watch*> watches_;
    bool stopping_ = false;
    // Declared last so that the lock, the condition and the list exist before the thread starts
    // using them.
    std::thread thread_;
};

}  // namespace

// Runs `job` with options that the watcher can terminate. The checkpoint is asked once before, by
// the watcher during the job, and once more after the watch is removed, so the calls made here
// never overlap the watcher's.
Result<std::vector<Output>> cancellable(const Checkpoint& checkpoint, const Job& job) {
    TRY(checkpoint());
    ort::OrtRunOptions* raw = nullptr;
    TRY(check(api().CreateRunOptions(&raw)));
    // Declared before the guard, so the watch is removed before the options are released, also
    // when the job throws.
    std::unique_ptr<ort::OrtRunOptions, RunOptionsFree> options(raw);
    Watcher::Watch watch{checkpoint, options.get()};
    Watcher& watcher = Watcher::get();
    watcher.add(watch);
    struct Finish {
        Watcher& watcher;
        Watcher::Watch& watch;
        ~Finish() { watcher.remove(watch); }
    };
    std::optional<Result<std::vector<Output>>> result;
    {
        Finish guard{watcher, watch};
        result.emplace(job(options.get()));
    }
    // A stop wins over the job's outcome: the caller gets the checkpoint's own error instead of
    // the library's termination message, and a result finished just before the stop is dropped.
    if (auto stop = checkpoint(); !stop) result.emplace(std::unexpected(std::move(stop).error()));
    return std::move(*result);
}

}  // namespace runtime
}  // namespace virodada_persona_native

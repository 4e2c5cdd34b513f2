#pragma once
// The transcriber readiness probe: can this computer make transcripts now,
// and if not, what must the user do? It runs the helper's capabilities
// command in a process group of its own, checks the document it prints and
// reduces it to one of five answers. The handle runs probes on a thread of
// their own and publishes a result only while it answers the latest request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "transcript/child/child.hpp"
#include "transcript/jobs/worker.hpp"

namespace virodada::transcript::preflight {

namespace fs = std::filesystem;

namespace ready {
struct Ready {
    std::string label, model;
    bool operator==(const Ready&) const = default;
};
struct HelperMissing {
    std::string detail;
    bool operator==(const HelperMissing&) const = default;
};
struct ModelMissing {
    std::string command, detail;
    bool operator==(const ModelMissing&) const = default;
};
struct ProviderUnsupported {
    std::string reason;
    bool operator==(const ProviderUnsupported&) const = default;
};
struct CheckFailed {
    std::string reason;
    bool operator==(const CheckFailed&) const = default;
};
}  // namespace ready
using Readiness = std::variant<ready::Ready, ready::HelperMissing, ready::ModelMissing, ready::ProviderUnsupported,
                               ready::CheckFailed>;

std::string line(const Readiness& r);
inline bool is_ready(const Readiness& r) { return std::holds_alternative<ready::Ready>(r); }

inline constexpr std::string_view kInstallCommand = "virodada speech-model install";

// One complete probe, synchronous.
Readiness probe_with(const std::optional<fs::path>& transcriber_path, std::chrono::milliseconds timeout,
                     const child::CancelToken& cancel, const NativeSetup& native = {});

// The checks of a capabilities document (exposed for tests).
Readiness classify_native(std::string_view stdout_text, const std::string& model_revision);
Readiness classify_external(std::string_view stdout_text, const fs::path& program);
// "<program> models ensure --stt --vad", the path quoted for a shell when needed.
std::string ensure_command(const fs::path& program);

// The helper's standard output, or the text that says why there is none.
std::variant<std::string, ready::CheckFailed> capture(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout,
                                                      const child::CancelToken& cancel);

using ProbeFn = std::function<Readiness(const std::optional<fs::path>&, std::chrono::milliseconds,
                                        const child::CancelToken&)>;

class ProbeHandle {
public:
    ProbeHandle();
    // Tests put in a probe routine of their own.
    explicit ProbeHandle(ProbeFn probe);
    ProbeHandle(const ProbeHandle&) = delete;
    ProbeHandle& operator=(const ProbeHandle&) = delete;
    ~ProbeHandle();

    static constexpr bool available() { return true; }

    void request(bool enabled, const std::optional<fs::path>& transcriber_path);
    std::optional<Readiness> snapshot() const;
    void configuration_error(const std::string& message);
    // Turns probing off for good; waits up to 2 s for a running probe.
    void shutdown();
    // How many requests were made, and whether it was shut down.
    int requests() const;
    bool shut_down() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
    ProbeFn probe_;
};

}  // namespace virodada::transcript::preflight

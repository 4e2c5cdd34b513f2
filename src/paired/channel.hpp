#pragma once
// The paired command channel: a host runs a paired computer's own `serve` as
// if it were a local child. On the host, `pipe` (the body of the hidden
// `paired-pipe` command) sends one request and stands in for the remote
// program: its standard input goes to `serve`, `serve`'s output and error
// come out on its own, and it ends with `serve`'s status. On the shared
// computer, `handle` checks the request, runs `serve` and relays its three
// streams over the encrypted connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/sys/sys.hpp"
#include "libs/virodada-pairing/service.hpp"
#include "paired/command.hpp"

namespace virodada::paired {

// Message kinds of the channel.
inline constexpr uint8_t kKindHello = 0;
inline constexpr uint8_t kKindOutput = 1;
inline constexpr uint8_t kKindError = 2;
inline constexpr uint8_t kKindInput = 3;
inline constexpr uint8_t kKindKeepalive = 4;
inline constexpr uint8_t kKindExit = 5;

inline constexpr size_t kMaxHello = 4096;
inline constexpr size_t kRelayPiece = 32768;
inline constexpr std::chrono::seconds kKeepaliveEvery{1};
inline constexpr std::chrono::milliseconds kWatchEvery{50};
// How long `serve` has to act on the host's goodbye once the host has
// closed its side.
inline constexpr std::chrono::seconds kServeEndWait{2};
// How long the host still hears keepalives, once `serve` has ended, while
// the last of its output is relayed: a `serve` still being torn down after
// a kill holds its pipes a while. Past it the host's own timeout applies.
inline constexpr std::chrono::seconds kOutputDrainWait{15};
inline constexpr uint32_t kMaxDisplay = 64;
inline constexpr uint32_t kMaxFps = 60;
inline constexpr uint32_t kMinStreamSide = 64;
inline constexpr uint32_t kMaxStreamSide = 8192;

inline constexpr std::string_view kNoLongerPaired = "Computer is no longer paired. Add it again in Machines.";
inline constexpr std::string_view kVersionMismatch = "Update Virodada on both computers, then check again.\n";
inline constexpr std::string_view kAlreadyRecorded = "This computer is already being recorded";
inline constexpr std::string_view kSharedDisplayLabel = "Shared display";

// Held by a stream from before `serve` starts until its exit status has
// been sent: one stream per computer at a time.
extern std::mutex CAPTURE;

// The host's end: the process's status (0 to 255), or a failure.
Result<int> pipe(std::string_view identity, const paired_command::Request& request);

// The shared computer's end, run by the listener on the connection's thread.
Result<void> handle(virodada_pairing::protocol::Connection connection, virodada_pairing::Peer peer,
                    virodada_pairing::StopFlag stop);
// The listener's handler; `program` stands in for this executable (whose
// `serve` is run) when given.
virodada_pairing::Handler handler(std::optional<std::filesystem::path> program = std::nullopt);

// The sending half shared by a connection's threads.
struct SharedSender {
    std::mutex mu;
    virodada_pairing::protocol::Sender sender;
    Result<void> send(uint8_t kind, std::span<const uint8_t> payload);
};

// A thread that relays `pipe` as messages of `kind` until its end; a send
// failure sets `stop`.
Result<std::thread> pump_pipe(sys::Fd pipe, std::shared_ptr<SharedSender> sender, virodada_pairing::StopFlag stop,
                      uint8_t kind);

}  // namespace virodada::paired

/*
 * Turns control frames read from a descriptor into signals on a channel, on a thread of its own.
 * spawn_reader() makes an eventfd and starts read_loop(), which waits on the input and the eventfd
 * together and decodes pictures itself, so the receiver gets finished pixels. The loop sends a
 * Stop before it returns, whichever way it ends. Reader::stop() writes to the eventfd, which the
 * loop takes as the end of the input, and then joins the thread.
 */
#include "serve/control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "presence/presence.hpp"

namespace virodada::serve::control {

namespace {

struct TjFree {
    void operator()(void* h) const { tjDestroy(h); }
};

// Only the first of each kind of failure is printed in a process.
std::atomic<bool> decode_reported{false};
std::atomic<bool> read_reported{false};

}  // namespace

std::optional<std::string> paired_host_env() {
    const char* v = std::getenv("VIRODADA_PAIRED_HOST");
    if (!v) return std::nullopt;
    return std::string(v);
}

Result<Image> decode_bubble(std::span<const uint8_t> bytes) {
    std::unique_ptr<void, TjFree> tj(tjInitDecompress());
    if (!tj) return failf("JPEG decoder: {}", tjGetErrorStr2(nullptr));
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), (unsigned long)bytes.size(), &w, &h, &subsamp, &colorspace) != 0) {
        return fail(tjGetErrorStr2(tj.get()));
    }
    if (w <= 0 || h <= 0) return fail("JPEG image has no pixels");
    if (uint32_t(w) > kMaxImageSide || uint32_t(h) > kMaxImageSide) {
        return failf("JPEG image of {}x{} pixels is larger than {}x{}", w, h, kMaxImageSide, kMaxImageSide);
    }
    // The sides come from the header alone, so the limits are checked before any pixel memory is
    // taken. The largest allowed sides need 2048 × 2048 × 4 = 16,777,216 bytes.
    uint64_t need = uint64_t(w) * uint64_t(h) * 4;
    if (need > kMaxDecoderMemory) return fail("JPEG image needs more decoder memory than allowed");
    Image img{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(need))};
    // Bounded scans keep a crafted progressive file from running long.
    if (tjDecompress2(tj.get(), bytes.data(), (unsigned long)bytes.size(), img.rgba.data(), w, w * 4, h, TJPF_RGBA,
                      TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
        return fail(tjGetErrorStr2(tj.get()));
    }
    // JPEG pixels are opaque, so premultiplying leaves them as they are.
    return img;
}

void read_loop(int fd, ControlChannel::Sender out, std::optional<std::string> paired_host, int wake) {
    presence::HostControlReader reader([fd, wake](char* buf, size_t len) -> long {
        if (wake >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) return -1;  // EINTR is retried by the reader
            // The wake descriptor is looked at before the input, so a stop gets through even while
            // the host keeps sending. Returning 0 stands for the end of the input.
            if (fds[1].revents != 0) return 0;
        }
        return long(::read(fd, buf, len));
    });
    auto send = [&](ControlSignal s) { out.send(std::move(s)); };
    for (;;) {
        auto next = reader.next_frame();
        if (!next) {
            const Error& e = next.error();
            // An unexpected end stops the reader, and so does any other failure when a paired host
            // is named; without one, the failure is printed once and the next frame is tried.
            if (e.kind() == presence::kUnexpectedEof || paired_host) {
                send(Stop{});
                return;
            }
            if (!read_reported.exchange(true)) {
                presence::log_line("virodada: presence control parse failed: " + e.to_string());
            }
            continue;
        }
        if (!*next) {
            send(Stop{});
            return;
        }
        presence::ControlFrame& frame = **next;
        using namespace presence::host_to_remote;
        if (auto* hello = std::get_if<Hello>(&frame.event)) {
            std::string host = hello->host;
            // The paired name replaces the one the host gives for itself, unless it is not valid
            // UTF-8.
            if (paired_host && is_valid_utf8(*paired_host)) host = *paired_host;
            send(HostHello{std::move(host), hello->display_label});
        } else if (auto* p = std::get_if<Presence>(&frame.event)) {
            send(Placement{p->bubble, p->paused});
        } else if (std::holds_alternative<presence::host_to_remote::Bubble>(frame.event)) {
            auto image = decode_bubble(frame.payload);
            if (image) {
                send(PreviewImage{std::move(*image)});
            } else if (!decode_reported.exchange(true)) {
                presence::log_line("virodada: presence bubble decode failed: " + image.error().message());
            }
        } else {
            send(Stop{});
            return;
        }
    }
}

void Reader::stop() {
    // A second call, or one on a moved-from Reader, finds no joinable thread and does nothing.
    if (!thread_.joinable()) return;
    // An eventfd takes its count as eight bytes. The loop does not read it back, so the descriptor
    // stays readable for later polls.
    const uint64_t one = 1;
    (void)sys::write_all(wake_.get(), std::span(reinterpret_cast<const std::byte*>(&one), sizeof one));
    thread_.join();
}

Result<Reader> spawn_reader(ControlChannel::Sender out, int fd) {
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return std::unexpected(Error::from_errno(errno, "eventfd"));
    // Holds the eventfd until the Reader takes it, so it is closed if the thread cannot start. The
    // thread gets only the number, which stays valid because the Reader joins before its members
    // go.
    sys::Fd owned(wake);
    try {
        std::thread t = spawn_named("virodada-serve-control", [out = std::move(out), fd, wake]() mutable {
            read_loop(fd, std::move(out), paired_host_env(), wake);
        });
        return Reader(std::move(t), std::move(owned));
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

}  // namespace virodada::serve::control

#pragma once
// The program's lines on standard error: progress, notices, reports. Each
// is written whole in one call, and none can end the program: a terminal
// that was closed (EIO) or a pipe whose reader has gone (EPIPE) loses the
// line, never the take. fmt's own print throws on such a write, so the
// program writes its lines through these alone.

#include "base/fmt.hpp"

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace virodada {

// `text` as a terminal shows it without being steered by it: control
// characters become escapes ("\n", "\t", "\r", "\e" for escape, "\x07" for
// the other C0 ones and DEL, "\u0085" for the C1 ones), and so does each
// byte that is not UTF-8 ("\xFF"); so a path or a name can neither colour
// the terminal, move its cursor nor start a line of its own.
std::string printable(std::string_view text);

// `text` and a newline, on standard error. The text is written as
// `printable` writes it, except that a newline stays one (a report is
// several lines).
void line(std::string_view text) noexcept;

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        line(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory for the text: the line is lost, nothing else.
    }
}

// Runs `body` where an exception must not go further: a callback that C
// code (Xlib, GLFW, PipeWire, GLib) calls, through whose frames no C++
// exception can unwind. An exception becomes a line naming `where`.
template <class F>
void shielded(std::string_view where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        linef("virodada: {}: {}", where, e.what());
    } catch (...) {
        linef("virodada: {} failed", where);
    }
}

// The function a C library's table of callbacks holds for `Handler`, with
// its signature: `Shielded<kWhere, on_process>::call` runs on_process
// shielded, an exception becoming a line naming `Where` (and a result, if
// any, its value-initialised default).
template <const char* Where, auto Handler>
struct Shielded;
template <const char* Where, class R, class... A, R (*Handler)(A...)>
struct Shielded<Where, Handler> {
    static R call(A... args) noexcept {
        if constexpr (std::is_void_v<R>) {
            shielded(Where, [&] { Handler(args...); });
        } else {
            R result{};
            shielded(Where, [&] { result = Handler(args...); });
            return result;
        }
    }
};

}  // namespace virodada

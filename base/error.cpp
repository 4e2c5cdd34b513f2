/*
 * Keeps an error's texts in frames_, the root message first and later phrases appended, so the
 * newest is at the back and the printing methods walk in reverse. The constructor puts in the
 * root, and the from_errno forms also store the code, which added context leaves unchanged.
 */
#include "base/error.hpp"

#include <cstring>

namespace virodada {

Error::Error(std::string message) { frames_.push_back(std::move(message)); }

Error Error::from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e{std::string(text)};
    e.code_ = code;
    return e;
}

Error Error::from_errno(int code, std::string message) {
    Error e{std::move(message)};
    e.code_ = code;
    return e;
}

Error& Error::add_context(std::string phrase) & {
    frames_.push_back(std::move(phrase));
    return *this;
}

// The result refers to this same object, so on a temporary it must be used or moved from before
// the full expression ends.
Error&& Error::add_context(std::string phrase) && {
    frames_.push_back(std::move(phrase));
    return std::move(*this);
}

Error&& Error::with_kind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
}

std::vector<std::string> Error::chain() const { return {frames_.rbegin(), frames_.rend()}; }

std::string Error::to_string(bool alternate) const {
    if (!alternate) return message();
    std::string out;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    if (frames_.size() > 1) {
        out += "\nCaused by:\n";
        // Causes are numbered from two upwards: frames A, B, C print C as the error, then "0: B"
        // and "1: A".
        const bool numbered = frames_.size() > 2;
        size_t n = 0;
        for (auto it = frames_.rbegin() + 1; it != frames_.rend(); ++it, ++n) {
            out += numbered ? fmt::format("    {}: {}\n", n, *it) : fmt::format("    {}\n", *it);
        }
    }
    return out;
}

}  // namespace virodada

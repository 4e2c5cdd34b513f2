#pragma once
// One error type for the whole program: a message plus the context phrases
// added on the way up. Failures travel as values in `Result`; nothing of ours
// throws across a function boundary.

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.hpp"

namespace virodada {

class Error {
public:
    explicit Error(std::string message);

    // An operating-system failure as errno reported it; the text is the
    // system's description of the code.
    static Error from_errno(int code);
    static Error from_errno(int code, std::string message);

    // Adds a phrase that says what was being done; it becomes the message.
    Error& add_context(std::string phrase) &;
    Error&& add_context(std::string phrase) &&;

    // The outermost text: the last context phrase, or the root message.
    const std::string& message() const { return frames_.back(); }
    // Outermost first, root cause last.
    std::vector<std::string> chain() const;
    const std::string& root_message() const { return frames_.front(); }

    // errno of the failure at the root of the chain, or 0.
    int os_code() const { return code_; }
    bool is_not_found() const { return code_ == ENOENT || code_ == ENOTDIR; }
    bool is_already_exists() const { return code_ == EEXIST || code_ == ENOTEMPTY; }
    bool would_block() const { return code_ == EWOULDBLOCK; }

    // A machine-readable tag for errors callers must tell apart without
    // parsing text ("unavailable", "cancelled", …); empty when untagged.
    const std::string& kind() const { return kind_; }
    Error&& with_kind(std::string kind) &&;

    // "{}" form: the message alone; "{:#}" form: the message and every cause,
    // joined by ": ".
    std::string to_string(bool alternate = true) const;
    // The report printed when a program ends with this error:
    // "Error: …" followed by "Caused by:" lines.
    std::string report() const;

private:
    std::vector<std::string> frames_;  // root first
    int code_ = 0;
    std::string kind_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail_errno(int code) {
    return std::unexpected(Error::from_errno(code));
}

// Adds a context phrase to a failed result; a success passes unchanged.
template <class T>
Result<T> context(Result<T> r, std::string_view phrase) {
    if (!r) r.error().add_context(std::string(phrase));
    return r;
}

namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace virodada

// TRY(expr): the value of a successful Result, or return its error.
#define TRY(...)                                                                \
    ({                                                                          \
        auto&& vd_try_result_ = (__VA_ARGS__);                                  \
        if (!vd_try_result_) return std::unexpected(std::move(vd_try_result_).error()); \
        ::virodada::detail::take(std::move(vd_try_result_));                    \
    })

// TRY_CTX(expr, format, args…): as TRY, adding a context phrase on failure;
// the phrase is formatted only when the call failed.
#define TRY_CTX(expr, ...)                                                      \
    ({                                                                          \
        auto&& vd_try_result_ = (expr);                                         \
        if (!vd_try_result_) {                                                  \
            return std::unexpected(std::move(vd_try_result_).error().add_context( \
                fmt::format(__VA_ARGS__)));                                      \
        }                                                                       \
        ::virodada::detail::take(std::move(vd_try_result_));                    \
    })

template <>
struct fmt::formatter<virodada::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <class Ctx>
    auto format(const virodada::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", e.to_string(alternate));
    }
};

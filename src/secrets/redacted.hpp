#pragma once
// A secret held in memory (the stream key): its bytes are overwritten with
// zeros before its storage goes back to the allocator, and it is never
// formatted into a text that is shown or printed. `scrub` takes the secret,
// plain or percent-encoded, out of a text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace virodada::secrets {

// Zeroes `n` bytes in a way the compiler may not drop as a dead store.
void wipe(void* data, size_t n);

// `T` is std::string or std::vector<uint8_t>.
template <class T>
class Redacted {
public:
    Redacted() = default;
    explicit Redacted(T value) : value_(std::move(value)) {}
    explicit Redacted(std::string_view text)
        requires std::is_same_v<T, std::string>
        : value_(text) {}
    explicit Redacted(const char* text)
        requires std::is_same_v<T, std::string>
        : value_(text) {}
    Redacted(const Redacted& o) : value_(o.value_) {}
    Redacted(Redacted&& o) noexcept : value_(std::move(o.value_)) { o.clear(); }
    Redacted& operator=(Redacted o) noexcept {
        clear();
        value_ = std::move(o.value_);
        return *this;
    }
    ~Redacted() { clear(); }

    bool empty() const { return value_.empty(); }
    size_t size() const { return value_.size(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(value_.data()), value_.size()}; }
    // For the few places that fill the buffer in place (a key store's read).
    // Growing it there must go through `resize` or `reserve`: storage a
    // container outgrows goes back to the allocator as it was.
    T& buffer() { return value_; }

    // Makes room for `n` bytes without a move later; the storage left
    // behind is zeroed first.
    void reserve(size_t n) {
        if (n <= value_.capacity()) return;
        T larger;
        larger.reserve(n);
        larger.assign(value_.begin(), value_.end());
        clear();
        value_.swap(larger);
    }
    // The content cut to or padded with zeros to `n` bytes; what a shrink
    // cuts off and storage left behind by growth are zeroed.
    void resize(size_t n) {
        if (n > value_.capacity()) reserve(std::max(n, 2 * value_.capacity()));
        if (n < value_.size()) wipe(value_.data() + n, value_.size() - n);
        value_.resize(n);
    }

    // Zeroes the whole storage (what earlier, longer content left past the
    // end too) and empties the buffer.
    void clear() {
        value_.resize(value_.capacity());
        if (!value_.empty()) wipe(value_.data(), value_.size());
        value_.clear();
    }
    bool operator==(const Redacted& o) const { return view() == o.view(); }

    // A copy of `text` with every occurrence of the secret replaced by
    // "•••"; an empty secret or one that is not UTF-8 changes nothing.
    std::string scrub(std::string_view text) const;

private:
    T value_;
};

using RedactedText = Redacted<std::string>;
using RedactedBytes = Redacted<std::vector<uint8_t>>;

std::string scrub_secret(std::string_view secret, std::string_view text);

template <class T>
std::string Redacted<T>::scrub(std::string_view text) const {
    return scrub_secret(view(), text);
}

// The text without ASCII or Unicode white space at either end, in a fresh
// secret buffer.
RedactedText trimmed(const RedactedText& text);

}  // namespace virodada::secrets

#pragma once
// The stream key: taken from an inherited descriptor, held in one buffer that
// is zeroed when the last holder lets go, and scrubbed from every text that
// leaves the process.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

namespace virodada_publisher::secret {

enum class KeyErrorKind { LowDescriptor, NotOpen, ReadFailed, TooLong, Empty, BadCharacters };

struct KeyError {
    KeyErrorKind kind;
    std::string io_text;  // ReadFailed
    std::string text() const;
};

class StreamKey {
public:
    static std::expected<StreamKey, KeyError> from_fd(int fd);
    static StreamKey from_text(std::string_view key);  // for tests and the benchmark
    const std::string& str() const { return *bytes_; }
    // Zeroes the key now; every holder sees an empty key afterwards.
    void wipe();

private:
    struct Zeroing {
        void operator()(std::string* s) const;
    };
    std::shared_ptr<std::string> bytes_;
};

// Percent-encoding of a key: unreserved characters kept, every other byte
// as "%" and two hexadecimal digits in the given case.
std::string percent_encode(std::string_view s, bool upper);

class Redactor {
public:
    explicit Redactor(std::string_view key);
    std::string scrub(std::string_view text) const;
    const std::vector<std::string>& forms() const { return forms_; }

private:
    std::vector<std::string> forms_;
};

std::string redact_urls(std::string_view text);

}  // namespace virodada_publisher::secret

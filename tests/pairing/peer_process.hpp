/*
 * Runs a python script from the pairing test directory and trades byte strings with it, one line
 * of hex per message. The constructor starts the child with both streams piped, and the destructor
 * ends it. Sends and reads must follow the turn order the script expects, as nothing here matches
 * a reply to a request.
 */
#pragma once
// An independent implementation run as a python child that speaks hex lines
// on its standard streams.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys/child.hpp"

namespace vd_test {

class HexPeer {
public:
    explicit HexPeer(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VD_PAIRING_TEST_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        virodada::sys::SpawnOptions o;
        o.in = virodada::sys::Stdio::pipe();
        o.out = virodada::sys::Stdio::pipe();
        auto c = virodada::sys::Child::start(argv, o);
        // EXPECT, because gtest's ASSERT macros return and so cannot be used in a constructor.
        EXPECT_TRUE(c) << c.error().message();
        if (c) child_ = std::move(*c);
    }
    ~HexPeer() { child_.kill_and_reap(); }

    // Reads one byte at a time so that nothing after the newline is taken from the next call. End
    // of stream or an error returns what came so far, possibly nothing.
    std::string line() {
        std::string out;
        char c = 0;
        for (;;) {
            auto n = virodada::sys::read(child_.stdout_pipe().get(), {reinterpret_cast<std::byte*>(&c), 1});
            if (!n || *n == 0 || c == '\n') break;
            out.push_back(c);
        }
        return out;
    }
    std::vector<uint8_t> bytes() { return from_hex(line()); }
    void send(std::span<const uint8_t> b) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string t;
        for (uint8_t x : b) {
            t.push_back(kDigits[x >> 4]);
            t.push_back(kDigits[x & 15]);
        }
        t.push_back('\n');
        (void)virodada::sys::write_all(child_.stdin_pipe().get(), t);
    }
    // Takes two digits at a time, so "0a1" gives the single byte 0x0a and the odd digit is
    // dropped.
    static std::vector<uint8_t> from_hex(const std::string& h) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return out;
    }

private:
    virodada::sys::Child child_;
};

}  // namespace vd_test

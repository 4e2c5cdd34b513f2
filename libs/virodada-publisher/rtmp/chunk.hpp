#pragma once
// The RTMP chunk stream: splits outgoing messages into chunks and puts the
// ingest's chunks back together. Standard library only, for the fuzzer.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace virodada_publisher::rtmp::wire {

inline constexpr uint32_t kDefaultChunkSize = 128;

struct Message {
    uint32_t chunk_stream = 0;
    uint32_t timestamp = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    std::vector<uint8_t> payload;
};

class ChunkEncoder {
public:
    void set_chunk_size(uint32_t size) { chunk_size_ = size; }
    uint32_t chunk_size() const { return chunk_size_; }
    // Appends the chunks of one message; every message opens with a full
    // (type 0) header, continuations use type 3.
    void write(std::vector<uint8_t>& out, uint32_t chunk_stream, uint32_t timestamp, uint8_t type,
               uint32_t stream_id, std::span<const uint8_t> payload) const;

private:
    uint32_t chunk_size_ = kDefaultChunkSize;
};

class ChunkDecoder {
public:
    enum class Status { Message, NeedMore, Error };
    // Takes whole chunks from `in`; `consumed` says how many bytes were used.
    // Bytes of an incomplete chunk are left for the next call.
    Status next(std::span<const uint8_t> in, size_t& consumed, Message& out, std::string& error);
    // Refuses 0 and sizes above 2^31 - 1.
    bool set_chunk_size(uint32_t size);
    uint32_t chunk_size() const { return chunk_size_; }
    void abort(uint32_t chunk_stream);

private:
    struct State {
        bool has_header = false;
        bool extended = false;
        uint32_t timestamp = 0;
        uint32_t delta = 0;
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t stream_id = 0;
        std::vector<uint8_t> partial;
        bool in_progress = false;
    };
    uint32_t chunk_size_ = kDefaultChunkSize;
    std::unordered_map<uint32_t, State> streams_;
};

}  // namespace virodada_publisher::rtmp::wire

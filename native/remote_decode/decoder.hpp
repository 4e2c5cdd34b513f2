#pragma once
// The host's decoder of a remote `serve` stream: H.264 Annex B bytes in
// pieces of any size in, BGRA frames stamped with the host clock out, one
// access unit behind the stream (a unit is complete when the next begins).
// One thread owns a decoder and makes every call; the consumer runs on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "native/core/clock.hpp"
#include "native/core/frame.hpp"
#include "native/remote_decode/annexb_split.hpp"

namespace virodada::remote_decode {

inline constexpr size_t kMaxPendingNals = 1024;
inline constexpr size_t kMaxBytes = 16u << 20;
inline constexpr std::string_view kTooLarge = "Remote video frame exceeds the size limit";

using Consumer = std::function<void(const media::SampleRef&)>;

// The largest picture the host takes: the size it asked serve to fit. A
// peer's parameter sets decide how much the decoder allocates, so a larger
// picture ends the stream before it is decoded.
struct PictureLimit {
    int width = 0, height = 0;
};
// Without a size asked for: the largest frame H.264 defines (level 6.2,
// 139264 macroblocks of 16 x 16).
inline constexpr int64_t kMaxH264Pixels = int64_t{139264} * 256;

class RemoteDecoder {
public:
    explicit RemoteDecoder(int fps, std::shared_ptr<const media::Clock> clock = nullptr,
                           std::optional<PictureLimit> limit = std::nullopt);
    ~RemoteDecoder();
    RemoteDecoder(const RemoteDecoder&) = delete;
    RemoteDecoder& operator=(const RemoteDecoder&) = delete;

    // The frames handed to `consumer` during the call.
    Result<size_t> push_bytes(std::span<const uint8_t> bytes, const Consumer& consumer);
    // Decodes what is left once the stream has ended.
    Result<size_t> flush(const Consumer& consumer);

    // Whether a decoder exists (both parameter sets have been seen).
    bool has_session() const;

private:
    struct Codec;
    Result<size_t> decode_unit(const AccessUnit& unit, const Consumer& consumer);
    Result<void> update_parameter_sets(const AccessUnit& unit);
    Result<size_t> drain(const Consumer& consumer);
    Result<void> check_size(int width, int height) const;

    AnnexBSplitter splitter_;
    AccessUnitBuilder builder_;
    std::optional<Nal> sps_, pps_;
    std::unique_ptr<Codec> codec_;
    int fps_;
    std::shared_ptr<const media::Clock> clock_;
    std::optional<PictureLimit> limit_;
};

}  // namespace virodada::remote_decode

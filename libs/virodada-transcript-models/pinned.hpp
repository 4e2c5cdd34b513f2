#pragma once
// The pinned upstream facts of the one supported speech model: download
// addresses, byte lengths and SHA-256 digests. They live here alone so that a
// corrected value is a one-line change; everything else derives from them.

#include <cstdint>

namespace virodada_transcript_models::pinned {

inline constexpr const char* kArchiveName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2";
inline constexpr const char* kArchiveRoot = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
inline constexpr const char* kArchiveUrl =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2";
inline constexpr uint64_t kArchiveBytes = 482468385;
inline constexpr const char* kArchiveSha256 =
    "157c157bc51155e03e37d2466522a3a737dd9c72bb25f36eb18912964161e1ad";

inline constexpr const char* kVadUrl =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
inline constexpr uint64_t kVadBytes = 643854;
inline constexpr const char* kVadSha256 =
    "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6";

inline constexpr uint64_t kEncoderBytes = 652184296;
inline constexpr const char* kEncoderSha256 =
    "a32b12d17bbbc309d0686fbbcc2987b5e9b8333a7da83fa6b089f0a2acd651ab";
inline constexpr uint64_t kDecoderBytes = 7257753;
inline constexpr const char* kDecoderSha256 =
    "b6bb64963457237b900e496ee9994b59294526439fbcc1fecf705b31a15c6b4e";
inline constexpr uint64_t kJoinerBytes = 1739080;
inline constexpr const char* kJoinerSha256 =
    "7946164367946e7f9f29a122407c3252b680dbae9a51343eb2488d057c3c43d2";
inline constexpr uint64_t kTokensBytes = 9384;
inline constexpr const char* kTokensSha256 =
    "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d";

// The archive's test recording is compared and never kept. Its digest is not
// known to us yet, so it is pinned by length and checked as a WAV file (the
// archive around it is pinned by digest). Once known, its digest goes in the
// registry beside the length.
inline constexpr uint64_t kTestRecordingBytes = 237964;

}  // namespace virodada_transcript_models::pinned

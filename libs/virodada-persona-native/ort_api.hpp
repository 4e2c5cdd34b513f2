#pragma once
// The part of onnxruntime's C function table that the persona models use.
// The library ships no header, so the table is declared here: `OrtApi` is
// an array of function pointers whose order is fixed by the library's
// public API version, new entries only ever appended. Each entry we call is
// named by its position in the table of API version 30; the loader checks
// the library's version before it reads any of them.

#include <cstddef>
#include <cstdint>

namespace virodada_persona_native::ort {

inline constexpr uint32_t kApiVersion = 30;
inline constexpr const char* kVersion = "1.30.0";

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtApi;

struct OrtApiBase {
    const OrtApi* (*GetApi)(uint32_t version) noexcept;
    const char* (*GetVersionString)() noexcept;
};
using GetApiBaseFn = const OrtApiBase* (*)() noexcept;

enum ElementType : int { kFloat = 1, kInt64 = 7 };
enum LoggingLevel : int { kLogWarning = 2, kLogError = 3 };
enum AllocatorType : int { kArenaAllocator = 1 };
enum MemType : int { kMemTypeDefault = 0 };

// Positions in the table (API version 30 order).
enum Slot : size_t {
    kGetErrorMessage = 2,
    kCreateEnv = 3,
    kCreateSessionFromArray = 8,
    kRun = 9,
    kCreateSessionOptions = 10,
    kDisableMemPattern = 17,
    kSetIntraOpNumThreads = 24,
    kSetInterOpNumThreads = 25,
    kSessionGetInputCount = 30,
    kSessionGetOutputCount = 31,
    kSessionGetInputName = 36,
    kSessionGetOutputName = 37,
    kCreateRunOptions = 39,
    kRunOptionsSetTerminate = 46,
    kCreateTensorWithDataAsOrtValue = 49,
    kIsTensor = 50,
    kGetTensorMutableData = 51,
    kGetTensorElementType = 60,
    kGetDimensionsCount = 61,
    kGetDimensions = 62,
    kGetTensorShapeElementCount = 64,
    kGetTensorTypeAndShape = 65,
    kCreateCpuMemoryInfo = 69,
    kAllocatorFree = 76,
    kGetAllocatorWithDefaultOptions = 78,
    kReleaseEnv = 92,
    kReleaseStatus = 93,
    kReleaseMemoryInfo = 94,
    kReleaseSession = 95,
    kReleaseValue = 96,
    kReleaseRunOptions = 97,
    kReleaseTensorTypeAndShapeInfo = 99,
    kReleaseSessionOptions = 100,
};

// The entries above with their C signatures.
struct Api {
    const char* (*GetErrorMessage)(const OrtStatus*) noexcept;
    OrtStatus* (*CreateEnv)(int level, const char* id, OrtEnv** out) noexcept;
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* data, size_t length, const OrtSessionOptions*,
                                         OrtSession** out) noexcept;
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                      const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                      size_t output_count, OrtValue** outputs) noexcept;
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out) noexcept;
    OrtStatus* (*DisableMemPattern)(OrtSessionOptions*) noexcept;
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int) noexcept;
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int) noexcept;
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out) noexcept;
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out) noexcept;
    OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*, char** out) noexcept;
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*, char** out) noexcept;
    OrtStatus* (*CreateRunOptions)(OrtRunOptions** out) noexcept;
    OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions*) noexcept;
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                                                 size_t dims, int type, OrtValue** out) noexcept;
    OrtStatus* (*IsTensor)(const OrtValue*, int* out) noexcept;
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out) noexcept;
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out) noexcept;
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out) noexcept;
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* out, size_t count) noexcept;
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out) noexcept;
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out) noexcept;
    OrtStatus* (*CreateCpuMemoryInfo)(int allocator, int mem_type, OrtMemoryInfo** out) noexcept;
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void*) noexcept;
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
    void (*ReleaseEnv)(OrtEnv*) noexcept;
    void (*ReleaseStatus)(OrtStatus*) noexcept;
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*) noexcept;
    void (*ReleaseSession)(OrtSession*) noexcept;
    void (*ReleaseValue)(OrtValue*) noexcept;
    void (*ReleaseRunOptions)(OrtRunOptions*) noexcept;
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*) noexcept;
    void (*ReleaseSessionOptions)(OrtSessionOptions*) noexcept;
};

// Fills `api` from the library's table; false when an entry is missing.
bool bind(const OrtApi* table, Api& api);

}  // namespace virodada_persona_native::ort

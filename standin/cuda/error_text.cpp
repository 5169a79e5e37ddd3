// cuGetErrorName and cuGetErrorString for the codes the CPU device returns,
// with the driver's texts.
#include <cstdint>

#include "device.h"

using namespace cudasim;

namespace {

struct ErrorText {
    Result code;
    const char* name;
    const char* description;
};

constexpr ErrorText kErrors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION", "the provided PTX was compiled with an unsupported toolchain."},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const ErrorText* find(Result code) {
    for (const ErrorText& error : kErrors) {
        if (error.code == code) return &error;
    }
    return nullptr;
}

}  // namespace

#define CUDASIM_EXPORT extern "C" __attribute__((visibility("default")))

// Unknown codes: CUDA_ERROR_INVALID_VALUE and a null text, as the driver does.
CUDASIM_EXPORT Result cuGetErrorString(Result code, const char** text) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    if (Result armed = enter(d, "cuGetErrorString")) return armed;
    if (text == nullptr) return kInvalidValue;
    const ErrorText* error = find(code);
    *text = error ? error->description : nullptr;
    return error ? kSuccess : kInvalidValue;
}

CUDASIM_EXPORT Result cuGetErrorName(Result code, const char** text) {
    Device& d = device();
    std::lock_guard lock(d.mutex);
    if (Result armed = enter(d, "cuGetErrorName")) return armed;
    if (text == nullptr) return kInvalidValue;
    const ErrorText* error = find(code);
    *text = error ? error->name : nullptr;
    return error ? kSuccess : kInvalidValue;
}

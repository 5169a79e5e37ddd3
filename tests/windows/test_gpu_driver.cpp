// The CUDA driver library is loaded at run time from System32. Wine has no
// NVIDIA driver, so this checks the missing-library path through the real
// LoadLibraryExW: every GPU operation is an internal fault naming the file,
// tried again by the next call, and nothing is left half made. Windows and
// Wine only: on other hosts the driver is the CPU device, which the GPU
// runtime's own tests load and replace.
#if defined(_WIN32)
#include <string>

#include "check.h"
#include "common/fault.h"
#include "gpu_engine/device_report.h"
#include "gpu_engine/driver.h"
#include "gpu_engine/runtime.h"
#include "gpu_engine/self_test.h"

namespace {

template <class Call>
std::string fault_of(Call&& call) {
    try {
        call();
    } catch (const rc::InternalFaultError& fault) {
        return fault.message();
    }
    return "no fault";
}

}  // namespace

WT_TEST(gpu_driver_missing_is_an_internal_fault) {
    WT_REQUIRE(rc::gpu::driver_library_names() == std::vector<std::string>{"nvcuda.dll"});
    WT_REQUIRE(GetModuleHandleW(L"nvcuda.dll") == nullptr);
    const std::string expected = "loading the CUDA driver library failed (tried nvcuda.dll)";
    WT_CHECK_EQ(fault_of([] { (void)rc::gpu::open_gpu_context(0); }), expected);
    WT_CHECK_EQ(fault_of([] { (void)rc::gpu::run_gpu_self_test(); }), expected);
    WT_CHECK_EQ(fault_of([] { (void)rc::gpu::read_device_report(); }), expected);
    WT_CHECK_EQ(
        fault_of([] { (void)rc::gpu::with_runtime([](rc::gpu::TinyLocateRuntime&) -> rc::Status { return {}; }); }),
        expected);
    // The failed creation left the thread's slot empty and not busy: the
    // next call tries the load again rather than reporting re-entry.
    WT_CHECK_EQ(
        fault_of([] { (void)rc::gpu::with_runtime([](rc::gpu::TinyLocateRuntime&) -> rc::Status { return {}; }); }),
        expected);
    WT_CHECK(GetModuleHandleW(L"nvcuda.dll") == nullptr);
}

#endif  // _WIN32

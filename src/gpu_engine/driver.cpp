#include "gpu_engine/driver.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/fault.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace rc::gpu {

namespace {

std::mutex load_mutex;
std::vector<std::string> name_override;
std::atomic<const DriverApi*> loaded{nullptr};

#if defined(_WIN32)
using LibraryHandle = HMODULE;

LibraryHandle open_library(const std::string& name) {
    const std::wstring wide(name.begin(), name.end());  // ASCII names only
    // The display driver installs nvcuda.dll in System32; searching only
    // there keeps a planted copy elsewhere from being loaded.
    return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void* find_symbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
#else
using LibraryHandle = void*;

// The folder of the binary this code is linked into (the module, or a test
// program), with a trailing slash; empty if the system cannot say.
std::string own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A library beside the module comes first, then the system's search. The
// folder is named explicitly rather than left to the module's run path:
// dlopen searches the run path of its caller, and a sanitizer runtime that
// intercepts dlopen becomes that caller.
LibraryHandle open_library(const std::string& name) {
    if (name.find('/') == std::string::npos) {
        if (const std::string folder = own_folder(); !folder.empty()) {
            if (LibraryHandle beside = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return beside;
        }
    }
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
#endif

template <class Function>
void resolve(LibraryHandle library, Function& slot, const char* name) {
    void* symbol = find_symbol(library, name);
    if (symbol == nullptr) internal_fault(std::string("the CUDA driver library has no entry point ") + name);
    // Function and object pointers have the same size on every target.
    static_assert(sizeof(Function) == sizeof(void*));
    slot = reinterpret_cast<Function>(symbol);
}

#define RC_RESOLVE(api, library, name) resolve(library, (api).name, #name)

std::unique_ptr<DriverApi> load(LibraryHandle library) {
    auto api = std::make_unique<DriverApi>();
    RC_RESOLVE(*api, library, cuInit);
    RC_RESOLVE(*api, library, cuDeviceGet);
    RC_RESOLVE(*api, library, cuDeviceGetAttribute);
    RC_RESOLVE(*api, library, cuDeviceGetName);
    RC_RESOLVE(*api, library, cuDeviceTotalMem_v2);
    RC_RESOLVE(*api, library, cuDevicePrimaryCtxRetain);
    RC_RESOLVE(*api, library, cuDevicePrimaryCtxRelease_v2);
    RC_RESOLVE(*api, library, cuCtxGetCurrent);
    RC_RESOLVE(*api, library, cuCtxSetCurrent);
    RC_RESOLVE(*api, library, cuModuleLoadData);
    RC_RESOLVE(*api, library, cuModuleUnload);
    RC_RESOLVE(*api, library, cuModuleGetFunction);
    RC_RESOLVE(*api, library, cuMemAlloc_v2);
    RC_RESOLVE(*api, library, cuMemAllocAsync);
    RC_RESOLVE(*api, library, cuMemFree_v2);
    RC_RESOLVE(*api, library, cuMemFreeAsync);
    RC_RESOLVE(*api, library, cuMemsetD8Async);
    RC_RESOLVE(*api, library, cuMemcpyHtoDAsync_v2);
    RC_RESOLVE(*api, library, cuMemcpyDtoHAsync_v2);
    RC_RESOLVE(*api, library, cuStreamSynchronize);
    RC_RESOLVE(*api, library, cuLaunchKernel);
    RC_RESOLVE(*api, library, cuGetErrorString);
    return api;
}

}  // namespace

std::vector<std::string> driver_library_names() {
    {
        std::lock_guard lock(load_mutex);
        if (!name_override.empty()) return name_override;
    }
#if defined(_WIN32)
    return {"nvcuda.dll"};
#else
    return {"libcuda.so.1", "libcuda.so"};
#endif
}

const DriverApi& driver() {
    if (const DriverApi* api = loaded.load(std::memory_order_acquire)) return *api;
    const std::vector<std::string> names = driver_library_names();
    std::lock_guard lock(load_mutex);
    if (const DriverApi* api = loaded.load(std::memory_order_acquire)) return *api;
    std::string tried;
    for (const std::string& name : names) {
        if (LibraryHandle library = open_library(name)) {
            // Kept for the process's life, like the library itself: contexts
            // hold on to the DriverApi they were opened with, so one that a
            // test replaced stays valid (and reachable) too.
            static auto* const every_load = new std::vector<std::unique_ptr<DriverApi>>;
            every_load->push_back(load(library));
            const DriverApi* api = every_load->back().get();
            loaded.store(api, std::memory_order_release);
            return *api;
        }
        tried += (tried.empty() ? "" : ", ") + name;
    }
    internal_fault("loading the CUDA driver library failed (tried " + tried + ")");
}

void set_driver_library_names_for_tests(std::vector<std::string> names) {
    std::lock_guard lock(load_mutex);
    name_override = std::move(names);
    loaded.store(nullptr, std::memory_order_release);
}

}  // namespace rc::gpu

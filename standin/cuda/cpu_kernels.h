// The CPU builds of the kernels, compiled from the same source as the PTX,
// by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cudasim {

struct LaunchShape {
    uint32_t grid[3];
    uint32_t block[3];
};

// Turns a device address into a bounds-checked view (see TlnPointer).
struct AddressResolver {
    virtual ~AddressResolver() = default;
    // Host memory of the element at `address` and the valid element range
    // around it, in units of `element_size`; false when no live allocation
    // holds the address (or it is misaligned).
    virtual bool resolve(uint64_t address, size_t element_size, void*& host, int64_t& first, int64_t& last) = 0;
};

struct CpuKernel {
    std::vector<uint8_t> parameter_bytes;
    // Runs every work item of the launch. `arguments` holds each parameter's
    // value, zero-extended. Returns false if an item touched memory outside
    // its allocations.
    std::function<bool(const std::vector<uint64_t>& arguments, AddressResolver& memory, const LaunchShape& shape)> run;
};

// Null when no kernel of that name was built.
const CpuKernel* find_cpu_kernel(const std::string& name);

}  // namespace cudasim

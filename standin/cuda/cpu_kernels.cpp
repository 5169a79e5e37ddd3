// Binds each kernel's C++ build to the driver's launch arguments: 8-byte
// device addresses become bounds-checked views, 4-byte values signed ints.
#include "cpu_kernels.h"

#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tln_add.cu"
#include "tln_channel_mean.cu"
#include "tln_channel_multiply.cu"
#include "tln_conv2d.cu"
#include "tln_fuse_correlation.cu"
#include "tln_l2_normalize.cu"

namespace {

thread_local bool item_faulted = false;
thread_local float fault_scratch = 0.0f;

}  // namespace

float& tln_cpu_fault() {
    item_faulted = true;
    fault_scratch = 0.0f;
    return fault_scratch;
}

namespace cudasim {

namespace {

template <class P>
constexpr uint8_t parameter_width() {
    return std::is_same_v<P, int> ? 4 : 8;
}

template <class P>
P convert(uint64_t raw, AddressResolver& memory) {
    if constexpr (std::is_same_v<P, int>) {
        return static_cast<int>(static_cast<uint32_t>(raw));
    } else {
        using Element = typename P::element;
        P pointer;
        if (raw == 0) return pointer;
        pointer.non_null = true;
        void* host = nullptr;
        if (memory.resolve(raw, sizeof(Element), host, pointer.first, pointer.last)) {
            pointer.base = static_cast<Element*>(host);
        } else {
            pointer.first = pointer.last = 0;
        }
        return pointer;
    }
}

template <class... P, size_t... I>
std::tuple<P...> convert_all(const std::vector<uint64_t>& arguments, AddressResolver& memory,
                             std::index_sequence<I...>) {
    return std::tuple<P...>{convert<P>(arguments[I], memory)...};
}

template <class... P>
CpuKernel bind(void (*kernel)(P...)) {
    CpuKernel bound;
    bound.parameter_bytes = {parameter_width<P>()...};
    bound.run = [kernel](const std::vector<uint64_t>& arguments, AddressResolver& memory, const LaunchShape& shape) {
        std::tuple<P...> values = convert_all<P...>(arguments, memory, std::index_sequence_for<P...>{});
        item_faulted = false;
        const uint64_t blocks = uint64_t{shape.grid[0]} * shape.grid[1] * shape.grid[2];
        const uint64_t threads = uint64_t{shape.block[0]} * shape.block[1] * shape.block[2];
        // Only the x components reach the kernels, as on the GPU: items that
        // differ in y or z alone run the same index again.
        for (uint64_t b = 0; b < blocks; ++b) {
            for (uint64_t t = 0; t < threads; ++t) {
                tln_current_item = {static_cast<uint32_t>(b % shape.grid[0]), shape.block[0],
                                    static_cast<uint32_t>(t % shape.block[0])};
                std::apply(kernel, values);
            }
        }
        return !item_faulted;
    };
    return bound;
}

const std::map<std::string, CpuKernel>& kernels() {
    static const std::map<std::string, CpuKernel> table = {
        {"tln_add", bind(&tln_add)},
        {"tln_channel_mean", bind(&tln_channel_mean)},
        {"tln_channel_multiply", bind(&tln_channel_multiply)},
        {"tln_conv2d", bind(&tln_conv2d)},
        {"tln_fuse_correlation", bind(&tln_fuse_correlation)},
        {"tln_l2_normalize", bind(&tln_l2_normalize)},
    };
    return table;
}

}  // namespace

const CpuKernel* find_cpu_kernel(const std::string& name) {
    const auto& table = kernels();
    auto found = table.find(name);
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace cudasim

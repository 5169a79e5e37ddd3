// libFuzzer target for the TLN parser: any bytes must give either a model
// whose figures agree with its tensors or one of the parser's messages, with
// no out-of-bounds access, overflow or oversized allocation on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sanitizer/allocator_interface.h>
#include <set>
#include <string>

#include "tln/tln_model.h"

// Bytes allocated while a parse runs. Whatever a file claims, the parser may
// hold its tensor data and names (together at most the input's size) plus a
// bounded cost per record, of which there are at most 4096: map nodes, dims
// and short-string rounding. Counted through the sanitizer allocator's hook,
// which sees every malloc and operator new.
static bool counting = false;
static uint64_t allocated = 0;
constexpr uint64_t kPerRecordAllowance = 256;

static void count_malloc(const volatile void*, size_t size) {
    if (counting) allocated += size;
}
static void ignore_free(const volatile void*) {}

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "TLN invariant broken: %s\n", what);
    std::abort();
}

bool known_message(const std::string& m) {
    static const std::set<std::string> fixed = {
        "truncated TLN model",
        "TLN offset overflow",
        "invalid TLN magic",
        "TLN tensor count exceeds the product limit",
        "invalid TLN tensor name length",
        "invalid TLN tensor metadata",
        "TLN tensor name is not UTF-8",
        "TLN tensor dimensions must be positive",
        "TLN tensor element count overflow",
        "TLN tensor byte count overflow",
        "TLN model parameter count overflow",
        "TLN model contains trailing data",
    };
    if (fixed.count(m)) return true;
    for (const char* prefix : {"unsupported TLN version ", "duplicate TLN tensor name ", "tensor "}) {
        if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    static const int hooked = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    if (!hooked) broken("no allocation hook");
    allocated = 0;
    counting = true;
    auto model = rc::tln::parse_tln_model(bytes);
    counting = false;
    if (allocated > size + rc::tln::kMaxTensors * kPerRecordAllowance) broken("allocation beyond the input's size");
    if (!model) {
        if (!known_message(model.failure().message)) broken("unknown failure message");
        return 0;
    }
    if (model->content_hash != rc::tln::fnv1a_64(bytes)) broken("content hash");
    if (model->tensor_count != model->tensors.size()) broken("tensor count");
    uint64_t parameters = 0, data_bytes = 0;
    for (const auto& [name, tensor] : model->tensors) {
        uint64_t elements = 1;
        for (uint64_t d : tensor.dims) elements *= d;
        if (tensor.dims.empty() || tensor.dims.size() > 8) broken("rank");
        if (elements != tensor.data.size()) broken("element count");
        parameters += elements;
        data_bytes += 2 * elements;
        auto found = rc::tln::find_tensor(*model, name);
        if (!found || *found != &tensor) broken("find_tensor");
        if (rc::tln::tensor_to_f32(tensor).size() != tensor.data.size()) broken("widening");
    }
    if (parameters != model->parameter_count) broken("parameter count");
    if (data_bytes > size) broken("tensor data larger than the file");
    return 0;
}

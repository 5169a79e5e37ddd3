// libFuzzer target for the TLN parser: any bytes must give either a model
// whose figures agree with its tensors or one of the parser's messages, with
// no out-of-bounds access, overflow or oversized allocation on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "tinylocate/tln_model.h"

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
    auto model = rc::tln::parse_tln_model(bytes);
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

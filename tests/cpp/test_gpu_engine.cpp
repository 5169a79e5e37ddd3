// The engine entry on the CPU device, where only C++ can look: the weight
// cache's keys after an inference. (Results, messages, uploads and failures
// are tested from Python against an independent PyTorch forward.)
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/network/encoder.h"
#include "gpu_engine/network/engine.h"
#include "tln/tln_model.h"

using namespace rc::gpu;

namespace {

// A complete network of constant weights: stem 4 channels, stages of 32, 64
// and 96 without expansion, 8 features, heads 4 wide, 3 x 3 spatial kernels.
rc::tln::TlnModel constant_model(uint64_t hash) {
    rc::tln::TlnModel model;
    const auto put = [&](const std::string& name, std::vector<uint64_t> dims) {
        uint64_t n = 1;
        for (uint64_t d : dims) n *= d;
        model.tensors[name] = rc::tln::TlnTensor{dims, std::vector<uint16_t>(n, 0x2E66)};  // about 0.1
    };
    const auto conv_bn = [&](const std::string& conv, const std::string& norm, uint64_t out, uint64_t in, uint64_t k) {
        put(conv + ".weight", {out, in, k, k});
        for (const char* field : {".weight", ".bias", ".running_mean", ".running_var"}) put(norm + field, {out});
    };
    conv_bn("encoder.stem.0", "encoder.stem.1", 4, 3, 3);
    uint64_t in = 4;
    for (const BlockRow& block : kBlockTable) {
        const std::string p = block.prefix;
        conv_bn(p + ".expand.0", p + ".expand.1", in, in, 1);
        conv_bn(p + ".depthwise.0", p + ".depthwise.1", in, 1, 3);
        put(p + ".attention.reduce.weight", {1, in, 1, 1});
        put(p + ".attention.reduce.bias", {1});
        put(p + ".attention.expand.weight", {in, 1, 1, 1});
        put(p + ".attention.expand.bias", {in});
        conv_bn(p + ".project.0", p + ".project.1", block.nominal_channels, in, 1);
        in = block.nominal_channels;
    }
    put("encoder.project.weight", {8, in, 1, 1});
    for (const auto& [head, out] : {std::pair<std::string, uint64_t>{"objectness", 1}, {"box", 4}}) {
        conv_bn(head + ".0.0", head + ".0.1", 4, 9, 3);
        put(head + ".1.weight", {out, 4, 1, 1});
        put(head + ".1.bias", {out});
    }
    model.tensor_count = model.tensors.size();
    model.content_hash = hash;
    return model;
}

std::set<std::string> expected_keys(const std::string& hash) {
    std::set<std::string> keys = {hash + ":encoder.stem.0:folded", hash + ":encoder.project"};
    for (const BlockRow& block : kBlockTable) {
        const std::string p = hash + ":" + block.prefix;
        for (const char* layer : {".expand.0:folded", ".depthwise.0:folded", ".project.0:folded",
                                  ".attention.reduce:bias", ".attention.expand:bias"})
            keys.insert(p + layer);
    }
    for (const char* head : {"objectness", "box"}) {
        keys.insert(hash + ":" + head + ".0.0:folded");
        keys.insert(hash + ":" + head + ".1:bias");
    }
    return keys;
}

}  // namespace

using GpuEngine = CpuDevice;

TEST_F(GpuEngine, CachesFortyOneLayersUnderTheContentHashOfEachModel) {
    const auto a = constant_model(42);
    const auto b = constant_model(18446744073709551615ull);
    const std::vector<uint8_t> pixels(3 * 24 * 16, 200);
    const RgbImage reference{pixels.data(), pixels.size(), 16, 8};
    const RgbImage search{pixels.data(), pixels.size(), 24, 16};
    std::thread([&] {
        for (const auto* model : {&a, &b, &a}) {
            auto found = infer_detections(*model, reference, search, 0.0f, 1024);
            ASSERT_TRUE(found.ok()) << found.failure().message;
            EXPECT_FALSE(found->empty());
        }
        auto keys = with_runtime([&](TinyLocateRuntime& rt) -> rc::Result<size_t> {
            for (const std::string hash : {"42", "18446744073709551615"})
                for (const std::string& key : expected_keys(hash)) EXPECT_NE(rt.weights.find(key), nullptr) << key;
            return rt.weights.size();
        });
        ASSERT_TRUE(keys.ok());
        EXPECT_EQ(*keys, 82u);
        EXPECT_EQ(expected_keys("42").size(), 41u);
    }).join();
}

// The engine frees each tensor as soon as the last launch that reads it has
// been enqueued; the free is stream-ordered, so the kernel still sees it.
TEST_F(GpuEngine, BuffersFreedAfterTheirLastLaunchAreStillThereForIt) {
    std::thread([] {
        auto result = with_runtime([](TinyLocateRuntime& rt) -> rc::Result<std::vector<float>> {
            auto output = alloc_zeroed_buffer(rt.stream, 3);
            if (!output) return std::move(output).failure();
            {
                const std::vector<float> a = {1, 2, 3}, b = {10, 20, 30};
                auto da = upload_buffer(rt.stream, a);
                auto db = upload_buffer(rt.stream, b);
                auto kernel = get_kernel(rt.module, "tln_add");
                if (!da || !db || !kernel) return rc::os_error("setup failed");
                auto launched = launch_kernel(rt.stream, *kernel, 3, {*da, *db, *output, KernelArg::int32(3)});
                if (!launched) return std::move(launched).failure();
            }  // both inputs freed here, behind the launch
            return download_buffer(rt.stream, *output);
        });
        ASSERT_TRUE(result.ok()) << result.failure().message;
        EXPECT_EQ(*result, (std::vector<float>{11, 22, 33}));
    }).join();
    EXPECT_EQ(count("kernel_faults"), 0u);
}

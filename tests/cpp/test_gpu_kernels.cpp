// The six kernels on the CPU device, launched through the runtime exactly as
// the engine launches them: known answers, the edge cases of their
// arithmetic, work items beyond N, and plain references over random shapes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/runtime.h"
#include "tln/tln_model.h"

using namespace rc::gpu;

namespace {

template <class T>
T take(rc::Result<T> result) {
    if (!result) ADD_FAILURE() << result.failure().message;
    return std::move(result).value();
}

constexpr float kSentinel = 42.0f;

struct ConvShape {
    int in_channels, in_height, in_width, out_channels, kernel_size, stride, padding, groups, activation;
    int out_height() const { return (in_height + 2 * padding - kernel_size) / stride + 1; }
    int out_width() const { return (in_width + 2 * padding - kernel_size) / stride + 1; }
    size_t output_count() const { return size_t(out_channels) * out_height() * out_width(); }
    size_t weight_count() const { return size_t(out_channels) * (in_channels / groups) * kernel_size * kernel_size; }
};

std::ostream& operator<<(std::ostream& out, const ConvShape& s) {
    return out << "conv " << s.in_channels << "x" << s.in_height << "x" << s.in_width << " -> " << s.out_channels
               << " k" << s.kernel_size << " s" << s.stride << " p" << s.padding << " g" << s.groups << " a"
               << s.activation;
}

// Plain reference: double accumulation over the taps inside the input.
std::vector<float> reference_conv(const ConvShape& s, const std::vector<float>& input,
                                  const std::vector<float>& weights, const std::vector<float>* bias) {
    const int cin = s.in_channels / s.groups, cout = s.out_channels / s.groups, k = s.kernel_size;
    std::vector<float> out;
    for (int oc = 0; oc < s.out_channels; ++oc) {
        for (int oy = 0; oy < s.out_height(); ++oy) {
            for (int ox = 0; ox < s.out_width(); ++ox) {
                double acc = bias ? (*bias)[oc] : 0.0;
                for (int c = 0; c < cin; ++c) {
                    for (int ky = 0; ky < k; ++ky) {
                        for (int kx = 0; kx < k; ++kx) {
                            const int iy = oy * s.stride - s.padding + ky, ix = ox * s.stride - s.padding + kx;
                            if (iy < 0 || ix < 0 || iy >= s.in_height || ix >= s.in_width) continue;
                            const int channel = (oc / cout) * cin + c;
                            acc += double(input[(channel * s.in_height + iy) * s.in_width + ix]) *
                                   weights[((oc * cin + c) * k + ky) * k + kx];
                        }
                    }
                }
                if (s.activation == 1) acc = acc * std::min(std::max(acc + 3.0, 0.0), 6.0) / 6.0;
                if (s.activation == 2) acc = 1.0 / (1.0 + std::exp(-acc));
                out.push_back(float(acc));
            }
        }
    }
    return out;
}

std::vector<float> random_values(std::mt19937& random, size_t count) {
    std::uniform_real_distribution<float> values(-2.0f, 2.0f);
    std::vector<float> out(count);
    for (float& v : out) v = values(random);
    return out;
}

void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                     const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::fabs(expected[i]))) << what << " at " << i;
    }
}

}  // namespace

class GpuKernels : public CpuDevice {
  protected:
    GpuContext context = take(open_gpu_context(0));
    GpuStream stream = default_stream(context);
    GpuModule module = take(load_ptx_module(context, kernel_ptx_text()));

    DeviceBuffer upload(const std::vector<float>& values) { return take(upload_buffer(stream, values)); }
    // An output buffer `extra` values longer than the kernel may write,
    // filled with a sentinel.
    DeviceBuffer output(size_t count, size_t extra = 0) { return upload(std::vector<float>(count + extra, kSentinel)); }
    std::vector<float> read(const DeviceBuffer& buffer) { return take(download_buffer(stream, buffer)); }

    void launch(const char* name, uint64_t n, std::initializer_list<KernelArg> args) {
        ASSERT_TRUE(launch_kernel(stream, take(get_kernel(module, name)), n, args)) << name;
    }

    std::vector<float> conv(const ConvShape& s, const std::vector<float>& input, const std::vector<float>& weights,
                            const std::vector<float>* bias, size_t extra = 0) {
        auto in = upload(input);
        auto w = upload(weights);
        auto b = bias ? upload(*bias) : upload({0.0f});
        auto out = output(s.output_count(), extra);
        launch("tln_conv2d", s.output_count(),
               {in, w, bias ? KernelArg(b) : KernelArg::null(), out, KernelArg::int32(s.in_channels),
                KernelArg::int32(s.in_height), KernelArg::int32(s.in_width), KernelArg::int32(s.out_channels),
                KernelArg::int32(s.out_height()), KernelArg::int32(s.out_width()), KernelArg::int32(s.kernel_size),
                KernelArg::int32(s.stride), KernelArg::int32(s.padding), KernelArg::int32(s.groups),
                KernelArg::int32(uint64_t(int64_t(s.activation)))});
        return read(out);
    }
};

TEST_F(GpuKernels, ConvolutionKnownAnswers) {
    const std::vector<float> bias{1.0f};
    // One fused multiply-add per element: exact.
    EXPECT_EQ(conv({1, 2, 2, 1, 1, 1, 0, 1, 0}, {1, 2, 3, 4}, {2}, &bias), (std::vector<float>{3, 5, 7, 9}));
    // No bias: the sum starts from 0.
    EXPECT_EQ(conv({1, 2, 2, 1, 1, 1, 0, 1, 0}, {1, 2, 3, 4}, {2}, nullptr), (std::vector<float>{2, 4, 6, 8}));
    // Padding 1 around a 1 x 1 input: only the centre tap lies inside.
    std::vector<float> taps(9);
    for (int i = 0; i < 9; ++i) taps[i] = float(1 << i);
    EXPECT_EQ(conv({1, 1, 1, 1, 3, 1, 1, 1, 0}, {3}, taps, nullptr), (std::vector<float>{3.0f * 16}));
    // Depthwise: channel c reads input channel c and weights c*k*k on.
    EXPECT_EQ(conv({3, 1, 2, 3, 1, 1, 0, 3, 0}, {1, 2, 10, 20, 100, 200}, {1, 2, 3}, nullptr),
              (std::vector<float>{1, 2, 20, 40, 300, 600}));
    // Two groups of two: output channel 2 reads input channels 2 and 3 only.
    EXPECT_EQ(conv({4, 1, 1, 4, 1, 1, 0, 2, 0}, {1, 10, 100, 1000}, {1, 1, 1, 2, 1, 1, 2, 1}, nullptr),
              (std::vector<float>{11, 21, 1100, 1200}));
    // Stride 2 with padding 1 over a 3 x 3 input of ones: corner windows
    // hold 4 taps, and the output is 2 x 2.
    EXPECT_EQ(conv({1, 3, 3, 1, 3, 2, 1, 1, 0}, std::vector<float>(9, 1.0f), std::vector<float>(9, 1.0f), nullptr),
              (std::vector<float>{4, 4, 4, 4}));
    // A group count of 0, below 0 or above the output channels visits no
    // taps (no division by zero): the output is the bias.
    const std::vector<float> two_biases{5.0f, 6.0f};
    for (int groups : {0, -1, 3}) {
        EXPECT_EQ(conv({2, 1, 1, 2, 1, 1, 0, groups, 0}, {1, 1}, {1, 1, 1, 1}, &two_biases), two_biases)
            << groups << " groups";
    }
    // Many taps of the largest byte value: 16 channels x 3 x 3 of 255 x 255
    // stays below 2^24, so every partial sum is exact.
    const ConvShape wide{16, 3, 3, 1, 3, 1, 0, 1, 0};
    EXPECT_EQ(conv(wide, std::vector<float>(16 * 9, 255.0f), std::vector<float>(16 * 9, 255.0f), nullptr),
              (std::vector<float>{255.0f * 255.0f * 16 * 9}));
}

TEST_F(GpuKernels, ConvolutionActivations) {
    const std::vector<float> inputs{-100, -4, -3, -1, 0, 0.5f, 3, 4, 100};
    const ConvShape shape{1, 1, 9, 1, 1, 1, 0, 1, 0};
    for (int code : {0, 3, -1, 7}) {
        ConvShape none = shape;
        none.activation = code;
        EXPECT_EQ(conv(none, inputs, {1}, nullptr), inputs) << "code " << code << " is no activation";
    }
    ConvShape hard_swish = shape;
    hard_swish.activation = 1;
    const auto swished = conv(hard_swish, inputs, {1}, nullptr);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(swished[i], 0.0f) << inputs[i];  // at or below -3
    for (size_t i = 6; i < 9; ++i) EXPECT_NEAR(swished[i], inputs[i], 1e-5f * inputs[i]) << inputs[i];
    EXPECT_NEAR(swished[3], -1.0f * 2.0f / 6.0f, 1e-6f);
    EXPECT_NEAR(swished[5], 0.5f * 3.5f / 6.0f, 1e-6f);

    ConvShape sigmoid = shape;
    sigmoid.activation = 2;
    const auto squashed = conv(sigmoid, inputs, {1}, nullptr);
    EXPECT_NEAR(squashed[4], 0.5f, 1e-6f);
    EXPECT_EQ(squashed[0], 0.0f);  // e^100 overflows to infinity: 1 / inf
    EXPECT_EQ(squashed[8], 1.0f);
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_NEAR(squashed[i], 1.0 / (1.0 + std::exp(-inputs[i])), 1e-6);
}

// 1 x 1 kernels of stride 1 without padding take their own path through
// tln_conv2d. Padding 1 sends the same layer through the generic path: the
// interior of its output is the same sum of the same taps in the same order
// (the ring around it is the bias alone), so the two must agree to the bit,
// NaN payloads, flushed subnormals and infinities included.
class PointwiseConvolution : public GpuKernels {
  protected:
    std::mt19937 random{23};

    std::vector<float> activations(const ConvShape& s) {
        std::normal_distribution<float> values(0.0f, 2.0f);
        // At least one value: a layer without input channels still gets a
        // buffer (the driver refuses empty allocations).
        std::vector<float> out(std::max<size_t>(1, size_t(s.in_channels) * s.in_height * s.in_width));
        for (float& v : out) v = values(random);
        // Extremes at a few spots: subnormals flush, -0 keeps its sign, the
        // largest values overflow to infinities, and a NaN spreads.
        const float extremes[] = {1e-40f, -1e-40f, -0.0f,   FLT_MIN,
                                  3e38f,  -3e38f,  FLT_MAX, std::numeric_limits<float>::quiet_NaN()};
        std::uniform_int_distribution<size_t> spot(0, out.size() - 1);
        for (float extreme : extremes) out[spot(random)] = extreme;
        return out;
    }

    void expect_paths_agree(ConvShape s, const std::vector<float>& input, const std::vector<float>& weights,
                            const std::vector<float>* bias, const std::string& what) {
        s.padding = 0;
        const auto pointwise = conv(s, input, weights, bias);
        s.padding = 1;
        const auto generic = conv(s, input, weights, bias);
        const int height = s.in_height, width = s.in_width, padded_height = height + 2, padded_width = width + 2;
        ASSERT_EQ(pointwise.size(), size_t(s.out_channels) * height * width) << what;
        for (int c = 0; c < s.out_channels; ++c) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const float a = pointwise[(size_t(c) * height + y) * width + x];
                    const float b = generic[(size_t(c) * padded_height + y + 1) * padded_width + x + 1];
                    uint32_t a_bits, b_bits;
                    std::memcpy(&a_bits, &a, 4);
                    std::memcpy(&b_bits, &b, 4);
                    ASSERT_EQ(a_bits, b_bits) << what << ": channel " << c << " at (" << x << ", " << y << "): " << a
                                              << " on the 1 x 1 path, " << b << " on the generic one";
                }
            }
        }
    }
};

TEST_F(PointwiseConvolution, TheDemonstrationModelsLayersAreBitIdenticalOnBothPaths) {
    auto model = rc::tln::load_tln_model(RC_SOURCE_DIR "/data/models/tinylocate_ui.tln");
    ASSERT_TRUE(model) << model.failure().message;
    int layers = 0;
    for (const auto& [name, tensor] : model->tensors) {
        const auto& d = tensor.dims;
        if (d.size() != 4 || d[2] != 1 || d[3] != 1 || !name.ends_with(".weight")) continue;
        // Planes of a few sizes, none square; every activation in turn.
        const int height = 3 + layers % 4, width = 9 - layers % 3;
        const ConvShape s{int(d[1]), height, width, int(d[0]), 1, 1, 0, 1, layers % 3};
        const std::string prefix = name.substr(0, name.size() - 7);
        std::vector<float> bias;
        if (auto found = model->tensors.find(prefix + ".bias"); found != model->tensors.end()) {
            bias = rc::tln::tensor_to_f32(found->second);
        } else if (layers % 2) {
            bias = random_values(random, s.out_channels);
        }
        expect_paths_agree(s, activations(s), rc::tln::tensor_to_f32(tensor), bias.empty() ? nullptr : &bias, name);
        ++layers;
    }
    EXPECT_GE(layers, 30);  // every expansion, projection and head layer
    EXPECT_EQ(count("kernel_faults"), 0u);
}

TEST_F(PointwiseConvolution, GroupedAndEmptyLayersAreBitIdenticalOnBothPaths) {
    const ConvShape shapes[] = {
        {8, 4, 6, 6, 1, 1, 0, 2, 1},   // two groups
        {5, 3, 7, 5, 1, 1, 0, 5, 2},   // depthwise
        {6, 1, 1, 3, 1, 1, 0, 3, 0},   // one position
        {0, 2, 3, 2, 1, 1, 0, 1, 0},   // no input channels: the bias alone
        {4, 2, 3, 2, 1, 1, 0, 0, 0},   // no groups: no taps
        {1, 33, 65, 1, 1, 1, 0, 1, 0}, // 2145 outputs: three blocks
    };
    for (const ConvShape& s : shapes) {
        // (One weight at least, as above.)
        const auto weights = random_values(random, std::max<size_t>(1, s.groups > 0 ? s.weight_count() : 0));
        const auto bias = random_values(random, s.out_channels);
        std::ostringstream name;
        name << s;
        expect_paths_agree(s, activations(s), weights, &bias, name.str());
        expect_paths_agree(s, activations(s), weights, nullptr, name.str() + " without bias");
    }
}

TEST_F(GpuKernels, APointwiseKernelWithAnOutputSmallerThanItsInputReadsACrop) {
    // 1 x 1, stride 1, no padding, but a 1 x 2 output over a 2 x 3 input:
    // output (0, x) reads input (0, x) of each channel, rows 3 apart, not
    // positions 2 apart as an output of the input's size would.
    auto in = upload({1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60});
    auto w = upload({1, 100});
    auto out = output(2);
    launch("tln_conv2d", 2,
           {in, w, KernelArg::null(), out, KernelArg::int32(2), KernelArg::int32(2), KernelArg::int32(3),
            KernelArg::int32(1), KernelArg::int32(1), KernelArg::int32(2), KernelArg::int32(1), KernelArg::int32(1),
            KernelArg::int32(0), KernelArg::int32(1), KernelArg::int32(0)});
    EXPECT_EQ(read(out), (std::vector<float>{1001, 2002}));
}

TEST_F(GpuKernels, SmallKernelsKnownAnswers) {
    {  // tln_add; subnormal inputs and results flush to zero as on the GPU
        auto a = upload({1.5f, -2.0f, 1e-40f, 1.2e-38f, 1.5e-38f});
        auto b = upload({2.25f, 2.0f, 1e-40f, 1.2e-38f, -1.2e-38f});
        auto out = output(5);
        launch("tln_add", 5, {a, b, out, KernelArg::int32(5)});
        EXPECT_EQ(read(out), (std::vector<float>{3.75f, 0.0f, 0.0f, 2.4e-38f, 0.0f}));
    }
    {  // tln_channel_mean of 2 channels of 2 x 2
        auto in = upload({1, 2, 3, 4, -1, -1, -1, 5});
        auto out = output(2);
        launch("tln_channel_mean", 2, {in, out, KernelArg::int32(2), KernelArg::int32(2), KernelArg::int32(2)});
        EXPECT_EQ(read(out), (std::vector<float>{2.5f, 0.5f}));
    }
    {  // tln_channel_multiply: one scale per channel of a 3-value plane
        auto in = upload({1, 2, 3, 4, 5, 6});
        auto scale = upload({10, -0.5f});
        auto out = output(6);
        launch("tln_channel_multiply", 6, {in, scale, out, KernelArg::int32(2), KernelArg::int32(3)});
        EXPECT_EQ(read(out), (std::vector<float>{10, 20, 30, -2, -2.5f, -3}));
    }
    {  // tln_l2_normalize: a column [3, 4] and an all-zero column
        auto data = upload({3, 0, 4, 0});
        launch("tln_l2_normalize", 2, {data, KernelArg::int32(2), KernelArg::int32(2)});
        const auto normal = read(data);
        EXPECT_NEAR(normal[0], 0.6f, 1e-6f);
        EXPECT_NEAR(normal[2], 0.8f, 1e-6f);
        EXPECT_EQ(normal[1], 0.0f);
        EXPECT_EQ(normal[3], 0.0f);
    }
    {  // tln_l2_normalize with no channels writes nothing
        auto data = output(4);
        launch("tln_l2_normalize", 4, {data, KernelArg::int32(0), KernelArg::int32(4)});
        EXPECT_EQ(read(data), std::vector<float>(4, kSentinel));
    }
    {  // tln_fuse_correlation: the features, then their dot product with the reference
        auto search = upload({1, 2, 3, 4});
        auto reference = upload({0.5f, -1});
        auto out = output(6);
        launch("tln_fuse_correlation", 2, {search, reference, out, KernelArg::int32(2), KernelArg::int32(2)});
        EXPECT_EQ(read(out), (std::vector<float>{1, 2, 3, 4, 0.5f - 3, 1 - 4}));
    }
    {  // ... and with no channels, only the correlation channel, all zero
        auto search = upload({9});
        auto reference = upload({9});
        auto out = output(3);
        launch("tln_fuse_correlation", 3, {search, reference, out, KernelArg::int32(0), KernelArg::int32(3)});
        EXPECT_EQ(read(out), (std::vector<float>{0, 0, 0}));
    }
}

TEST_F(GpuKernels, WorkItemsBeyondNWriteNothing) {
    // Every launch covers at least 1024 threads; outputs are 4 values
    // longer than N covers and must keep the sentinel there.
    const std::vector<float> ones(64, 1.0f);
    auto in = upload(ones);
    auto out = output(5, 4);
    launch("tln_add", 5, {in, in, out, KernelArg::int32(5)});
    auto got = read(out);
    EXPECT_EQ(std::vector<float>(got.begin() + 5, got.end()), std::vector<float>(4, kSentinel));

    out = output(2, 4);
    launch("tln_channel_mean", 2, {in, out, KernelArg::int32(2), KernelArg::int32(3), KernelArg::int32(3)});
    got = read(out);
    EXPECT_EQ(std::vector<float>(got.begin() + 2, got.end()), std::vector<float>(4, kSentinel));

    out = output(6, 4);
    launch("tln_channel_multiply", 6, {in, in, out, KernelArg::int32(2), KernelArg::int32(3)});
    got = read(out);
    EXPECT_EQ(std::vector<float>(got.begin() + 6, got.end()), std::vector<float>(4, kSentinel));

    auto data = upload(std::vector<float>(10, 2.0f));
    launch("tln_l2_normalize", 3, {data, KernelArg::int32(2), KernelArg::int32(3)});
    got = read(data);
    EXPECT_EQ(std::vector<float>(got.begin() + 6, got.end()), std::vector<float>(4, 2.0f));

    out = output(9, 4);
    launch("tln_fuse_correlation", 3, {in, in, out, KernelArg::int32(2), KernelArg::int32(3)});
    got = read(out);
    EXPECT_EQ(std::vector<float>(got.begin() + 9, got.end()), std::vector<float>(4, kSentinel));

    const std::vector<float> bias{1.0f};
    got = conv({1, 2, 2, 1, 1, 1, 0, 1, 0}, {1, 2, 3, 4}, {2}, &bias, 4);
    EXPECT_EQ(got, (std::vector<float>{3, 5, 7, 9, kSentinel, kSentinel, kSentinel, kSentinel}));
    EXPECT_EQ(count("kernel_faults"), 0u);
}

TEST_F(GpuKernels, ConvolutionMatchesAPlainReferenceOverRandomShapes) {
    std::mt19937 random(11);
    const ConvShape shapes[] = {
        {3, 7, 9, 8, 3, 2, 1, 1, 1},   {8, 5, 5, 8, 3, 1, 1, 8, 1},   {4, 6, 3, 6, 1, 1, 0, 2, 2},
        {5, 4, 4, 3, 5, 1, 2, 1, 0},   {2, 33, 31, 4, 3, 2, 1, 1, 2}, {16, 1, 1, 4, 1, 1, 0, 1, 1},
        {6, 17, 9, 12, 3, 2, 1, 6, 1}, {1, 40, 52, 1, 3, 1, 1, 1, 0},  // 2080 outputs: three blocks
    };
    for (const ConvShape& s : shapes) {
        const auto input = random_values(random, size_t(s.in_channels) * s.in_height * s.in_width);
        const auto weights = random_values(random, s.weight_count());
        const auto bias = random_values(random, s.out_channels);
        std::ostringstream name;
        name << s;
        expect_near_all(conv(s, input, weights, &bias), reference_conv(s, input, weights, &bias), 1e-5f, name.str());
    }
}

TEST_F(GpuKernels, SmallKernelsMatchPlainReferencesOverRandomShapes) {
    std::mt19937 random(5);
    const struct {
        int channels, plane;
    } shapes[] = {{1, 1}, {3, 7}, {5, 1023}, {2, 1025}, {64, 33}, {96, 40}};
    for (const auto& s : shapes) {
        const std::string name = std::to_string(s.channels) + " x " + std::to_string(s.plane);
        const size_t n = size_t(s.channels) * s.plane;
        const auto x = random_values(random, n);
        const auto y = random_values(random, n);
        const auto scale = random_values(random, s.channels);
        auto dx = upload(x), dy = upload(y), dscale = upload(scale);

        std::vector<float> sum(n), product(n), mean(s.channels), normal = x, fused(n + s.plane);
        for (size_t i = 0; i < n; ++i) {
            sum[i] = x[i] + y[i];
            product[i] = x[i] * scale[i / s.plane];
        }
        for (int c = 0; c < s.channels; ++c) {
            double total = 0;
            for (int p = 0; p < s.plane; ++p) total += x[c * s.plane + p];
            mean[c] = float(total / s.plane);
        }
        for (int p = 0; p < s.plane; ++p) {
            double squares = 1e-12, dot = 0;
            for (int c = 0; c < s.channels; ++c) {
                squares += double(x[c * s.plane + p]) * x[c * s.plane + p];
                dot += double(x[c * s.plane + p]) * scale[c];
                fused[c * s.plane + p] = x[c * s.plane + p];
            }
            for (int c = 0; c < s.channels; ++c)
                normal[c * s.plane + p] = float(x[c * s.plane + p] / std::sqrt(squares));
            fused[size_t(s.channels) * s.plane + p] = float(dot);
        }

        auto out = output(n);
        launch("tln_add", n, {dx, dy, out, KernelArg::int32(n)});
        expect_near_all(read(out), sum, 0.0f, "add " + name);
        launch("tln_channel_multiply", n, {dx, dscale, out, KernelArg::int32(s.channels), KernelArg::int32(s.plane)});
        expect_near_all(read(out), product, 0.0f, "multiply " + name);
        auto means = output(s.channels);
        launch("tln_channel_mean", s.channels,
               {dx, means, KernelArg::int32(s.channels), KernelArg::int32(1), KernelArg::int32(s.plane)});
        expect_near_all(read(means), mean, 1e-5f, "mean " + name);
        auto fused_out = output(n + s.plane);
        launch("tln_fuse_correlation", s.plane,
               {dx, dscale, fused_out, KernelArg::int32(s.channels), KernelArg::int32(s.plane)});
        expect_near_all(read(fused_out), fused, 1e-5f, "fuse " + name);
        launch("tln_l2_normalize", s.plane, {dx, KernelArg::int32(s.channels), KernelArg::int32(s.plane)});
        expect_near_all(read(dx), normal, 1e-5f, "normalize " + name);
    }
}

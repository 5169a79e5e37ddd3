// The six kernels on the CPU device, launched through the runtime exactly as
// the engine launches them: known answers, the edge cases of their
// arithmetic, work items beyond N, and plain references over random shapes.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cuda_fixture.h"
#include "gpu_engine/runtime.h"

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
std::vector<float> reference_conv(const ConvShape& s, const std::vector<float>& input, const std::vector<float>& weights,
                                  const std::vector<float>* bias) {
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
        launch("tln_fuse_correlation", 2,
               {search, reference, out, KernelArg::int32(2), KernelArg::int32(2)});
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
        {3, 7, 9, 8, 3, 2, 1, 1, 1},    {8, 5, 5, 8, 3, 1, 1, 8, 1},   {4, 6, 3, 6, 1, 1, 0, 2, 2},
        {5, 4, 4, 3, 5, 1, 2, 1, 0},    {2, 33, 31, 4, 3, 2, 1, 1, 2}, {16, 1, 1, 4, 1, 1, 0, 1, 1},
        {6, 17, 9, 12, 3, 2, 1, 6, 1},  {1, 40, 52, 1, 3, 1, 1, 1, 0},  // 2080 outputs: three blocks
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
            for (int c = 0; c < s.channels; ++c) normal[c * s.plane + p] = float(x[c * s.plane + p] / std::sqrt(squares));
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

#include "vision/scaled/pyramid.h"

#include <algorithm>
#include <cmath>

#include "common/fault.h"
#include "common/thread_pool.h"

namespace rc::vision {

namespace {

// Work that goes on the thread pool, and how it is cut: halved images of at
// least this many output pixels, in tasks of this many rows ...
constexpr uint64_t kParallelHalvedPixels = 65536;
constexpr size_t kHalvedRowsPerTask = 16;
// ... and patches of level 0 (a whole screen when a coarse map is searched
// at full resolution).
constexpr uint64_t kParallelPatchPixels = 262144;
constexpr size_t kPatchRowsPerTask = 64;

// The taps of one axis of `in` pixels resampled to `out`: output i reads
// input pixels index[first[i] .. first[i + 1]) with their weights.
struct AxisTaps {
    std::vector<uint32_t> first;
    std::vector<uint32_t> index;
    std::vector<double> weight;
};

AxisTaps axis_taps(uint64_t in, uint64_t out) {
    AxisTaps taps;
    taps.first.reserve(out + 1);
    const double f = static_cast<double>(in) / static_cast<double>(out);
    for (uint64_t i = 0; i < out; ++i) {
        taps.first.push_back(static_cast<uint32_t>(taps.index.size()));
        if (out <= in) {
            const double a = static_cast<double>(i) * f;
            const double b = static_cast<double>(i + 1) * f;
            const uint64_t first = static_cast<uint64_t>(std::floor(a));
            const uint64_t last = std::min<uint64_t>(in, static_cast<uint64_t>(std::ceil(b)));
            for (uint64_t j = first; j < last; ++j) {
                const double covered = std::min(b, static_cast<double>(j + 1)) - std::max(a, static_cast<double>(j));
                if (covered > 0) {
                    taps.index.push_back(static_cast<uint32_t>(j));
                    taps.weight.push_back(covered / f);
                }
            }
        } else {
            double u = (static_cast<double>(i) + 0.5) * f - 0.5;
            u = std::clamp(u, 0.0, static_cast<double>(in - 1));
            const uint64_t j0 = static_cast<uint64_t>(std::floor(u));
            const uint64_t j1 = std::min(j0 + 1, in - 1);
            const double t = u - static_cast<double>(j0);
            taps.index.push_back(static_cast<uint32_t>(j0));
            taps.weight.push_back(1.0 - t);
            if (t > 0) {
                taps.index.push_back(static_cast<uint32_t>(j1));
                taps.weight.push_back(t);
            }
        }
    }
    taps.first.push_back(static_cast<uint32_t>(taps.index.size()));
    return taps;
}

// Each output pixel the mean of a 2 x 2 block of `pixels` (width x height,
// grey levels or floats), plus `shift`; an odd last row or column is dropped.
template <class Pixel>
FloatImage halve_pixels(const Pixel* pixels, uint64_t width, uint64_t height, float shift) {
    FloatImage out;
    out.width = width / 2;
    out.height = height / 2;
    out.pixels.resize(out.width * out.height);
    auto rows = [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
            const Pixel* a = pixels + 2 * y * width;
            const Pixel* c = a + width;
            float* dst = out.pixels.data() + y * out.width;
            for (uint64_t x = 0; x < out.width; ++x) {
                const float sum = (static_cast<float>(a[2 * x]) + static_cast<float>(a[2 * x + 1])) +
                                  (static_cast<float>(c[2 * x]) + static_cast<float>(c[2 * x + 1]));
                dst[x] = sum * 0.25f + shift;
            }
        }
    };
    if (out.width * out.height >= kParallelHalvedPixels)
        ThreadPool::instance().parallel_for(0, out.height, kHalvedRowsPerTask, [&](size_t b, size_t e) { rows(b, e); });
    else
        rows(0, out.height);
    return out;
}

}  // namespace

FloatImage resample(const GrayImage& image, uint64_t width, uint64_t height) {
    FloatImage out;
    out.width = width;
    out.height = height;
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
    const uint64_t in_w = image.width, in_h = image.height;
    const AxisTaps tx = axis_taps(in_w, width);
    const AxisTaps ty = axis_taps(in_h, height);
    out.pixels.resize(width * height);
    // The horizontal taps at a fixed stride (missing ones weigh 0), so that
    // the pass over a row is one loop per tap slot.
    uint32_t slots = 0;
    for (uint64_t i = 0; i < width; ++i) slots = std::max(slots, tx.first[i + 1] - tx.first[i]);
    // Scratch reused by the thread's later calls: refinement resamples the
    // needle to many sizes.
    thread_local std::vector<double> rows, weights, line;
    thread_local std::vector<uint32_t> index;
    weights.assign(static_cast<size_t>(slots) * width, 0.0);
    index.assign(static_cast<size_t>(slots) * width, 0);
    for (uint64_t i = 0; i < width; ++i) {
        for (uint32_t t = tx.first[i], k = 0; t < tx.first[i + 1]; ++t, ++k) {
            weights[k * width + i] = tx.weight[t];
            index[k * width + i] = tx.index[t];
        }
    }
    // The vertical pass first: it runs over whole rows (vector work), and
    // where the needle shrinks it leaves fewer rows for the horizontal one.
    rows.resize(in_w);
    line.resize(width);
    for (uint64_t j = 0; j < height; ++j) {
        double* __restrict acc = rows.data();
        std::fill(rows.begin(), rows.end(), 0.0);
        for (uint32_t t = ty.first[j]; t < ty.first[j + 1]; ++t) {
            const double wt = ty.weight[t];
            const uint8_t* __restrict src = image.pixels.data() + ty.index[t] * in_w;
            for (uint64_t i = 0; i < in_w; ++i) acc[i] += wt * static_cast<double>(src[i]);
        }
        double* __restrict v = line.data();
        std::fill(line.begin(), line.end(), 0.0);
        for (uint32_t k = 0; k < slots; ++k) {
            const double* __restrict w = weights.data() + static_cast<size_t>(k) * width;
            const uint32_t* __restrict at = index.data() + static_cast<size_t>(k) * width;
            for (uint64_t i = 0; i < width; ++i) v[i] += w[i] * acc[at[i]];
        }
        float* dst = out.pixels.data() + j * width;
        for (uint64_t i = 0; i < width; ++i) dst[i] = static_cast<float>(v[i]);
    }
    return out;
}

FloatImage halve(const FloatImage& image) { return halve_pixels(image.pixels.data(), image.width, image.height, 0.0f); }

const FloatImage& Pyramid::level(int k) {
    if (k < 0 || k > kMaxLevel) internal_fault("pyramid level out of range");
    const size_t i = static_cast<size_t>(k);
    std::call_once(level_made_[i], [&] {
        if (k == 0) {
            if (grey_.width * grey_.height != 0) levels_[0] = patch(0, 0, grey_.width, grey_.height);
        } else if (k == 1) {
            levels_[1] = halve_grey();
        } else {
            levels_[i] = halve(level(k - 1));
        }
    });
    return levels_[i];
}

void AreaSums::make(const FloatImage& image, uint64_t left, uint64_t top, uint64_t w, uint64_t h) {
    width = w;
    height = h;
    const size_t stride = w + 1;
    sums.resize(stride * (h + 1));
    squares.resize(stride * (h + 1));
    // Down the columns first (each row one vector add on the row above),
    // then along the rows, four rows at a time so that their running sums
    // do not wait on each other.
    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(stride), 0.0);
    std::fill(squares.begin(), squares.begin() + static_cast<std::ptrdiff_t>(stride), 0.0);
    for (uint64_t y = 0; y < h; ++y) {
        const float* __restrict row = image.pixels.data() + (top + y) * image.width + left;
        const double* __restrict above = sums.data() + y * stride;
        const double* __restrict above_sq = squares.data() + y * stride;
        double* __restrict out = sums.data() + (y + 1) * stride;
        double* __restrict out_sq = squares.data() + (y + 1) * stride;
        out[0] = 0.0;
        out_sq[0] = 0.0;
        for (uint64_t x = 0; x < w; ++x) {
            const double v = row[x];
            out[x + 1] = above[x + 1] + v;
            out_sq[x + 1] = above_sq[x + 1] + v * v;
        }
    }
    auto along = [&](std::vector<double>& table) {
        uint64_t y = 1;
        for (; y + 4 <= h + 1; y += 4) {
            double* r0 = table.data() + y * stride;
            double* r1 = r0 + stride;
            double* r2 = r1 + stride;
            double* r3 = r2 + stride;
            for (uint64_t x = 1; x <= w; ++x) {
                r0[x] += r0[x - 1];
                r1[x] += r1[x - 1];
                r2[x] += r2[x - 1];
                r3[x] += r3[x - 1];
            }
        }
        for (; y <= h; ++y) {
            double* r = table.data() + y * stride;
            for (uint64_t x = 1; x <= w; ++x) r[x] += r[x - 1];
        }
    };
    along(sums);
    along(squares);
}

FloatImage Pyramid::patch(uint64_t left, uint64_t top, uint64_t width, uint64_t height) const {
    FloatImage out;
    patch_into(left, top, width, height, out);
    return out;
}

void Pyramid::patch_into(uint64_t left, uint64_t top, uint64_t width, uint64_t height, FloatImage& out) const {
    out.width = width;
    out.height = height;
    out.pixels.resize(width * height);
    auto rows = [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
            const uint8_t* src = grey_.pixels.data() + (top + y) * grey_.width + left;
            float* dst = out.pixels.data() + y * width;
            for (uint64_t x = 0; x < width; ++x) dst[x] = static_cast<float>(src[x]) - 128.0f;
        }
    };
    if (width * height >= kParallelPatchPixels)
        ThreadPool::instance().parallel_for(0, height, kPatchRowsPerTask, [&](size_t b, size_t e) { rows(b, e); });
    else
        rows(0, height);
}

// halve() of level 0, from the grey levels: ((a + b) + (c + d)) / 4 - 128
// equals the same of the centred values, exactly in float.
FloatImage Pyramid::halve_grey() const { return halve_pixels(grey_.pixels.data(), grey_.width, grey_.height, -128.0f); }

}  // namespace rc::vision

#include "vision/scaled/edges.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/thread_pool.h"

namespace rc::vision {

namespace {

// Edge images of at least this many pixels are made on the pool, in tasks
// of this many rows.
constexpr uint64_t kParallelEdgePixels = 262144;
constexpr size_t kEdgeRowsPerTask = 32;

// A border index mirrored without repeating the edge pixel (a single pixel
// is its own mirror).
int64_t mirror(int64_t i, int64_t n) {
    if (n == 1) return 0;
    if (i < 0) return -i;
    if (i >= n) return 2 * n - 2 - i;
    return i;
}

// The level of a squared gradient by the formula itself, in double.
uint8_t exact_level(uint32_t m) {
    const double strength = std::sqrt(std::sqrt(static_cast<double>(m))) * kEdgeScale;
    return static_cast<uint8_t>(std::min(255.0, std::nearbyint(strength)));
}

// first[L]: the least squared gradient whose level is L or more (the level
// only grows with it); first[256] past every one.
struct LevelThresholds {
    std::array<uint32_t, 257> first{};
    LevelThresholds() {
        for (uint32_t level = 1; level <= 255; ++level) {
            uint32_t lo = first[level - 1], hi = kMaxSquaredGradient + 1;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (exact_level(mid) >= level)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            first[level] = lo;
        }
        first[256] = std::numeric_limits<uint32_t>::max();
    }
};

const LevelThresholds& thresholds() {
    static const LevelThresholds t;
    return t;
}

// Within one level of the answer: float roots of an integer below 2^24
// err by a few parts in 10^7.
inline uint32_t estimated_level(uint32_t m) {
    const float estimate = std::sqrt(std::sqrt(static_cast<float>(m))) * static_cast<float>(kEdgeScale);
    return static_cast<uint32_t>(std::min(255.0f, estimate + 0.5f));
}

// The estimate moved to the level whose thresholds hold m.
inline uint8_t corrected_level(uint32_t level, uint32_t m, const uint32_t* first) {
    level += m >= first[level + 1];
    level -= m < first[level];
    return static_cast<uint8_t>(level);
}

}  // namespace

void edge_levels(const uint32_t* m, uint64_t count, uint8_t* out) {
    const uint32_t* first = thresholds().first.data();
    // Four at a time (SSE2, which every x86-64 processor has: the scalar
    // root's error check keeps the compiler from vectorising it). An
    // estimate that is no nearer than kTie to a half level rounds as the
    // exact value does; only the others need the thresholds.
    constexpr float kTie = 1e-3f;
    const __m128 scale = _mm_set1_ps(static_cast<float>(kEdgeScale));
    const __m128 half = _mm_set1_ps(0.5f), top = _mm_set1_ps(255.0f);
    const __m128 low = _mm_set1_ps(kTie), high = _mm_set1_ps(1.0f - kTie);
    uint64_t x = 0;
    for (; x + 4 <= count; x += 4) {
        // Squared gradients stay below 2^31: the signed conversion is exact.
        const __m128 v = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x)));
        const __m128 rounded_up = _mm_min_ps(top, _mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(_mm_sqrt_ps(v)), scale), half));
        const __m128i level = _mm_cvttps_epi32(rounded_up);
        const __m128 fraction = _mm_sub_ps(rounded_up, _mm_cvtepi32_ps(level));
        const __m128 near_tie = _mm_or_ps(_mm_cmplt_ps(fraction, low), _mm_cmpgt_ps(fraction, high));
        if (_mm_movemask_ps(near_tie) == 0) {
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(level, level), level);
            const int packed = _mm_cvtsi128_si32(bytes);
            std::memcpy(out + x, &packed, 4);
            continue;
        }
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), level);
        for (int i = 0; i < 4; ++i) out[x + i] = corrected_level(lanes[i], m[x + i], first);
    }
    for (; x < count; ++x) out[x] = corrected_level(estimated_level(m[x]), m[x], first);
}

GrayImage edge_strength_border_repeated(const GrayImage& image) {
    GrayImage out;
    const uint64_t W = image.width, H = image.height;
    out.width = W;
    out.height = H;
    out.pixels.resize(W * H);
    if (W == 0 || H == 0) return out;
    const uint8_t* src = image.pixels.data();
    (void)thresholds();  // made before the workers read them
    auto rows = [&](size_t b, size_t e) {
        // A row's squared gradients first (the inner columns without a
        // branch, for the compiler to vectorise), then their levels.
        std::vector<uint32_t> squared(W);
        for (size_t y = b; y < e; ++y) {
            const uint8_t* up = src + (y > 0 ? y - 1 : 0) * W;
            const uint8_t* mid = src + y * W;
            const uint8_t* down = src + (y + 1 < H ? y + 1 : y) * W;
            uint8_t* dst = out.pixels.data() + y * W;
            auto at = [&](uint64_t x, uint64_t l, uint64_t r) {
                const int32_t gx = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
                const int32_t gy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
                return static_cast<uint32_t>(gx * gx + gy * gy);
            };
            squared[0] = at(0, 0, W > 1 ? 1 : 0);
            for (uint64_t x = 1; x + 1 < W; ++x) squared[x] = at(x, x - 1, x + 1);
            if (W > 1) squared[W - 1] = at(W - 1, W - 2, W - 1);
            edge_levels(squared.data(), W, dst);
        }
    };
    if (W * H >= kParallelEdgePixels)
        ThreadPool::instance().parallel_for(0, H, kEdgeRowsPerTask, [&](size_t b, size_t e) { rows(b, e); });
    else
        rows(0, H);
    return out;
}

void sobel_border_mirrored(const double* pixels, uint64_t width, uint64_t height, std::vector<double>& gx,
                           std::vector<double>& gy) {
    const int64_t w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
    auto at = [&](uint64_t x, uint64_t y) { return pixels[y * width + x]; };
    gx.assign(width * height, 0.0);
    gy.assign(width * height, 0.0);
    for (int64_t y = 0; y < h; ++y) {
        const uint64_t up = static_cast<uint64_t>(mirror(y - 1, h)), down = static_cast<uint64_t>(mirror(y + 1, h));
        for (int64_t x = 0; x < w; ++x) {
            const uint64_t l = static_cast<uint64_t>(mirror(x - 1, w)), r = static_cast<uint64_t>(mirror(x + 1, w));
            const uint64_t c = static_cast<uint64_t>(x), m = static_cast<uint64_t>(y);
            const double a = at(l, up), b = at(c, up), cc = at(r, up);
            const double d = at(l, m), f = at(r, m);
            const double g = at(l, down), hh = at(c, down), i = at(r, down);
            gx[static_cast<size_t>(y * w + x)] = (cc + 2 * f + i) - (a + 2 * d + g);
            gy[static_cast<size_t>(y * w + x)] = (g + 2 * hh + i) - (a + 2 * b + cc);
        }
    }
}

}  // namespace rc::vision

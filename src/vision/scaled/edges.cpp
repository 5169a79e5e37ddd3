#include "vision/scaled/edges.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

GrayImage edge_strength_border_repeated(const GrayImage& image) {
    GrayImage out;
    const uint64_t W = image.width, H = image.height;
    out.width = W;
    out.height = H;
    out.pixels.resize(W * H);
    if (W == 0 || H == 0) return out;
    const uint8_t* src = image.pixels.data();
    auto rows = [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
            const uint8_t* up = src + (y > 0 ? y - 1 : 0) * W;
            const uint8_t* mid = src + y * W;
            const uint8_t* down = src + (y + 1 < H ? y + 1 : y) * W;
            uint8_t* dst = out.pixels.data() + y * W;
            for (uint64_t x = 0; x < W; ++x) {
                const uint64_t l = x > 0 ? x - 1 : 0, r = x + 1 < W ? x + 1 : x;
                const int gx = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
                const int gy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
                const double strength = std::sqrt(std::sqrt(static_cast<double>(gx * gx + gy * gy))) * kEdgeScale;
                dst[x] = static_cast<uint8_t>(std::min(255.0, std::nearbyint(strength)));
            }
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

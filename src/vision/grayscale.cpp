#include "vision/grayscale.h"

#include "common/thread_pool.h"
#include "vision/kernels.h"

namespace rc::vision {

std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height) {
    uint64_t n = 0;
    if (width != 0 && height > UINT64_MAX / width) return std::nullopt;
    n = width * height;
    if (n >= (uint64_t{1} << 62) || n > length / 4) return std::nullopt;
    GrayImage grey;
    grey.width = width;
    grey.height = height;
    grey.pixels.resize(static_cast<size_t>(n));
    const auto run = kernels().grey_run;
    if (n < kParallelGreyPixels) {
        run(bgra, grey.pixels.data(), static_cast<size_t>(n));
    } else {
        // Runs of 64 Ki pixels: 256 KiB of input each, enough to amortise a claim.
        uint8_t* out = grey.pixels.data();
        ThreadPool::instance().parallel_for(0, static_cast<size_t>(n), 65536, [&](size_t b, size_t e) {
            run(bgra + 4 * b, out + b, e - b);
        });
    }
    return grey;
}

}  // namespace rc::vision

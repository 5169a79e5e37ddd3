#include "vision/grayscale.h"

#include "common/thread_pool.h"
#include "vision/exact/kernels.h"
#include "vision/exact/phases.h"

namespace rc::vision {

std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height) {
    return to_grayscale(bgra, length, width, height, nullptr);
}

std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height,
                                      std::vector<GrayImage>* phases) {
    uint64_t n = 0;
    if (width != 0 && height > UINT64_MAX / width) return std::nullopt;
    n = width * height;
    if (n >= (uint64_t{1} << 62) || n > length / 4) return std::nullopt;
    GrayImage grey;
    grey.width = width;
    grey.height = height;
    grey.pixels.resize(static_cast<size_t>(n));
    const auto run = kernels().grey_run;
    uint8_t* out = grey.pixels.data();
    if (phases != nullptr) {
        *phases = phase_images(width, height);
        // Whole rows, about 64 Ki pixels per run.
        auto rows = [&](size_t b, size_t e) {
            for (size_t y = b; y < e; ++y) {
                uint8_t* row = out + y * width;
                run(bgra + 4 * y * width, row, static_cast<size_t>(width));
                split_row(row, width, y, *phases);
            }
        };
        if (n < kParallelGreyPixels) {
            rows(0, static_cast<size_t>(height));
        } else {
            const size_t grain = static_cast<size_t>(65536 / width + 1);
            ThreadPool::instance().parallel_for(0, static_cast<size_t>(height), grain,
                                                [&](size_t b, size_t e) { rows(b, e); });
        }
    } else if (n < kParallelGreyPixels) {
        run(bgra, out, static_cast<size_t>(n));
    } else {
        // Runs of 64 Ki pixels: 256 KiB of input each, enough to amortise a claim.
        ThreadPool::instance().parallel_for(0, static_cast<size_t>(n), 65536,
                                            [&](size_t b, size_t e) { run(bgra + 4 * b, out + b, e - b); });
    }
    return grey;
}

}  // namespace rc::vision

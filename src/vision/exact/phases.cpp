/*
 * Splits a grey image into 16 phases, each taking every fourth pixel in both directions from its
 * own start (px, py), stored at index 4 py + px. decimate4 extracts a single phase; decimate4_all
 * has phase_images size all sixteen, then split_row fills them, so the buffers must exist before
 * any row is split.
 */
#include "vision/exact/phases.h"

#include "common/thread_pool.h"
#include "vision/exact/kernels.h"

namespace rc::vision {

GrayImage decimate4(const GrayImage& image, uint64_t px, uint64_t py) {
    GrayImage out;
    if (px >= image.width || py >= image.height) return out;
    // Rounds up: width 10 gives 3 columns for px = 1 (1, 5, 9) but 2 for px = 3 (3, 7).
    out.width = (image.width - px + 3) / 4;
    out.height = (image.height - py + 3) / 4;
    out.pixels.resize(static_cast<size_t>(out.width * out.height));
    uint8_t* dst = out.pixels.data();
    for (uint64_t g = 0; g < out.height; ++g) {
        const uint8_t* src = image.pixels.data() + (py + 4 * g) * image.width + px;
        for (uint64_t j = 0; j < out.width; ++j) *dst++ = src[4 * j];
    }
    return out;
}

std::vector<GrayImage> phase_images(uint64_t width, uint64_t height) {
    std::vector<GrayImage> phases(16);
    for (uint64_t p = 0; p < 16; ++p) {
        const uint64_t px = p % 4, py = p / 4;
        if (px >= width || py >= height) continue;  // empty, as decimate4 gives it
        phases[p].width = (width - px + 3) / 4;
        phases[p].height = (height - py + 3) / 4;
        phases[p].pixels.resize(static_cast<size_t>(phases[p].width * phases[p].height));
    }
    return phases;
}

void split_row(const uint8_t* row, uint64_t width, uint64_t y, std::vector<GrayImage>& phases) {
    // Row y = 6 becomes row 1 of phases 8 to 11.
    const size_t g = static_cast<size_t>(y / 4), first = static_cast<size_t>(y % 4) * 4;
    // Entries past a width below 4 stay null; there are no whole quads then, so none is written
    // through.
    uint8_t* out[4] = {};
    for (size_t px = 0; px < 4 && px < width; ++px)
        out[px] = phases[first + px].pixels.data() + g * phases[first + px].width;
    // Whole quads feed all four phases; the last 1-3 pixels the first ones.
    kernels().split4_run(row, static_cast<size_t>(width / 4), out);
    for (uint64_t x = width / 4 * 4; x < width; ++x) out[x % 4][x / 4] = row[x];
}

std::vector<GrayImage> decimate4_all(const GrayImage& image) {
    const uint64_t W = image.width, H = image.height;
    std::vector<GrayImage> phases = phase_images(W, H);
    // Each source row feeds one row of four phases; rows are independent.
    ThreadPool::instance().parallel_for(0, static_cast<size_t>(H), 64, [&](size_t b, size_t e) {
        // Distinct y differ in y % 4 or y / 4, so no two threads write the same phase row.
        for (size_t y = b; y < e; ++y) split_row(image.pixels.data() + y * W, W, y, phases);
    });
    return phases;
}

}  // namespace rc::vision

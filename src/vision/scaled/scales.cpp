#include "vision/scaled/scales.h"

#include <algorithm>

namespace rc::vision {

uint64_t level_side(uint64_t side, double scale, int level) {
    const double v = std::nearbyint(static_cast<double>(side) * scale / std::ldexp(1.0, level));
    if (!(v < 0x1p62)) return uint64_t{1} << 62;  // larger than any screen: never fits
    return v < 1.0 ? 1 : static_cast<uint64_t>(v);
}

std::vector<double> scale_grid(double min_scale, double max_scale) {
    std::vector<double> grid;
    const double log_step = std::log(kScaleStep);
    const double first = std::ceil(std::log(min_scale) / log_step - 1e-9);
    const double last = std::floor(std::log(max_scale) / log_step + 1e-9);
    // More powers than a needle could ever use (sides of 3 to 2^32 pixels)
    // are not listed: the range is clipped to 2^-40 ... 2^40 first.
    const double bound = 40.0 / std::log2(kScaleStep);
    for (double i = std::max(first, -bound); i <= std::min(last, bound); i += 1.0)
        grid.push_back(std::pow(kScaleStep, i));
    if (grid.empty() || grid.front() / min_scale > 1.01) grid.insert(grid.begin(), min_scale);
    if (max_scale / grid.back() > 1.01) grid.push_back(max_scale);
    return grid;
}

uint64_t scaled_side(uint64_t side, double scale) { return level_side(side, scale, 0); }

std::optional<std::pair<double, double>> searchable_scales(uint64_t needle_width, uint64_t needle_height,
                                                           uint64_t width, uint64_t height, double min_scale,
                                                           double max_scale) {
    // Sides grow with the scale, so the scales that fit form one interval:
    // from where both sides round to what keeps_enough asks up to where a
    // side would round past the region. Its ends are nudged inwards until
    // the rounding agrees.
    auto lowest = [](uint64_t side) {
        return (static_cast<double>(std::min(kMinScaledSide, side)) - 0.5) / static_cast<double>(side);
    };
    double lo = std::max({min_scale, lowest(needle_width), lowest(needle_height)});
    double hi = std::min({max_scale, (static_cast<double>(width) + 0.5) / static_cast<double>(needle_width),
                          (static_cast<double>(height) + 0.5) / static_cast<double>(needle_height)});
    auto fits = [&](double s) {
        const uint64_t w = scaled_side(needle_width, s), h = scaled_side(needle_height, s);
        return keeps_enough(needle_width, needle_height, w, h) && w <= width && h <= height;
    };
    for (int i = 0; i < 64 && lo <= hi && !fits(lo); ++i) lo = std::nextafter(lo, hi) * (1.0 + 1e-12);
    for (int i = 0; i < 64 && lo <= hi && !fits(hi); ++i) hi = std::nextafter(hi, lo) * (1.0 - 1e-12);
    if (!(lo <= hi) || !fits(lo) || !fits(hi)) return std::nullopt;
    return std::make_pair(lo, hi);
}

bool fits_at_some_scale(uint64_t needle_width, uint64_t needle_height, uint64_t width, uint64_t height,
                        double min_scale, double max_scale) {
    return searchable_scales(needle_width, needle_height, width, height, min_scale, max_scale).has_value();
}

}  // namespace rc::vision

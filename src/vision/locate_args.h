// What the locate and wait functions share of their Python side: the
// needle and confidence checks, the defaults of the scale-tolerant search,
// and results in screen coordinates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/binding.h"
#include "python/boundary.h"
#include "vision/gray_image.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/parts.h"
#include "vision/scaled/scales.h"
#include "win/capture/capture.h"
#include "win/display/monitors.h"

namespace rc::py::locate_args {

// (pixels, width, height); pixels any sequence of 0..255 except a str.
using VariantKind = Tuple<Sequence<U8>, U64, U64>;
using VariantsKind = Sequence<VariantKind>;

inline constexpr uint64_t kI32Limit = uint64_t{1} << 31;

// The confidence narrowed to a 32-bit float, if it is finite and in [0, 1]
// after narrowing. Doubles far outside that range are refused before the
// narrowing, which could not represent them.
inline std::optional<float> narrow_confidence(double confidence) {
    if (!std::isfinite(confidence) || confidence < -1.0 || confidence > 2.0) return std::nullopt;
    float c = static_cast<float>(confidence);
    if (c < 0.0f || c > 1.0f) return std::nullopt;
    return c;
}

inline constexpr const char* kBadConfidence = "confidence must be a finite value between 0.0 and 1.0";

inline PyObject* raise_bad_confidence() { return raise_value_error(kBadConfidence); }

// max_results as the number of matches kept: 0 keeps one, more than
// kMaxResults keep kMaxResults.
inline size_t clamp_max_results(uint64_t max_results) {
    return max_results == 0                    ? 1
           : max_results > vision::kMaxResults ? vision::kMaxResults
                                               : static_cast<size_t>(max_results);
}

// The template checks shared by the single-needle functions; the product on success.
inline Result<uint64_t> check_template(const ByteView& bytes, uint64_t width, uint64_t height) {
    if (width != 0 && height > UINT64_MAX / width) return overflow_error("template dimensions are too large");
    const uint64_t required = width * height;
    if (required == 0) return value_error("template width and height must be positive");
    if (bytes.size < required)
        return value_error("template buffer has " + std::to_string(bytes.size) + " bytes but " +
                           std::to_string(required) + " are required");
    return required;
}

inline vision::GrayImage copy_needle(const ByteView& bytes, uint64_t width, uint64_t height) {
    vision::GrayImage needle;
    needle.width = width;
    needle.height = height;
    needle.pixels.assign(bytes.data, bytes.data + width * height);  // extra bytes are ignored
    return needle;
}

// The needles of a list of (pixels, width, height), the `noun` naming one in
// the message ("variant 2 has ..."). The caller checks the list's length.
inline Result<std::vector<vision::GrayImage>> needle_list(const VariantsKind::type& list, const char* noun) {
    std::vector<vision::GrayImage> needles;
    needles.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& [pixels, w, h] = list[i];
        if (w != 0 && h > UINT64_MAX / w) return overflow_error("template dimensions are too large");
        if (w * h == 0 || pixels.size() < w * h)
            return value_error(std::string(noun) + " " + std::to_string(i) +
                               " has invalid dimensions or a short pixel buffer");
        needles.push_back(vision::GrayImage{{pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(w * h)}, w, h});
    }
    return needles;
}

struct ScreenRect {
    int32_t x, y, width, height;
};

// Why the scale-tolerant search cannot take a needle, after the noun that
// names it ("template", "needle 2"), or nothing when it can.
inline std::optional<std::string> contrast_fault(const vision::GrayImage& needle, const std::string& noun) {
    if (vision::is_flat(needle)) return noun + " has no contrast: a needle of one grey level cannot be correlated";
    if (vision::is_faint(needle))
        return noun +
               " has almost no contrast: its grey levels spread less than one level (standard deviation), "
               "too little to tell it from a flat area";
    return std::nullopt;
}

// A match position in the capture, made absolute with 32-bit checks.
inline Result<ScreenRect> to_screen(const capture::CaptureRect& rect, uint64_t x, uint64_t y, uint64_t width,
                                    uint64_t height) {
    if (x >= kI32Limit) return overflow_error("matched x coordinate overflowed i32");
    if (y >= kI32Limit) return overflow_error("matched y coordinate overflowed i32");
    const int64_t ax = int64_t{rect.left} + static_cast<int64_t>(x);
    const int64_t ay = int64_t{rect.top} + static_cast<int64_t>(y);
    if (ax > INT32_MAX) return overflow_error("absolute x coordinate overflowed i32");
    if (ay > INT32_MAX) return overflow_error("absolute y coordinate overflowed i32");
    if (width >= kI32Limit) return overflow_error("template width overflowed i32");
    if (height >= kI32Limit) return overflow_error("template height overflowed i32");
    return ScreenRect{static_cast<int32_t>(ax), static_cast<int32_t>(ay), static_cast<int32_t>(width),
                      static_cast<int32_t>(height)};
}

inline PyObject* new_rect_tuple(const ScreenRect& r) { return new_tuple(r.x, r.y, r.width, r.height); }

// Whether an anti-correlated placement (the needle in inverted colours, as a
// dark theme shows a light one's element) counts, when the caller does not
// say. Yes: on the measured theme changes it turns about four misses in ten
// into hits, at the price of more false answers when the element is absent
// (one and a half to two times as many at the same confidence), which a
// caller who knows the theme cannot change turns off.
inline constexpr bool kAllowInvertedByDefault = true;

// Whether placements must pass the placement check (vision/scaled/verify.h) when
// the caller does not say. Yes: a correlation alone cannot tell an element
// drawn again at another scale from a look-alike of the same style, so a
// confidence that keeps the first lets the second through on about one
// search in five where the element is absent; the check turns most of those
// into "not found". A caller who wants the best placement whatever it is
// (the correlation search alone) passes False.
inline constexpr bool kVerifyByDefault = true;

// The scale range's arguments: None for the default of its end.
using ScaleKind = Optional<F64>;
inline constexpr double kDefaultMinScale = 0.5;
inline constexpr double kDefaultMaxScale = 2.0;

// The scale range of a scale-tolerant search, and whether the caller gave
// either end (an explicit range wins over the needle's scale).
struct ScaleRange {
    double min_scale = kDefaultMinScale;
    double max_scale = kDefaultMaxScale;
    bool given = false;
};

inline Result<ScaleRange> scale_range_arg(const std::optional<double>& min_scale,
                                          const std::optional<double>& max_scale) {
    ScaleRange range{min_scale.value_or(kDefaultMinScale), max_scale.value_or(kDefaultMaxScale),
                     min_scale.has_value() || max_scale.has_value()};
    if (!std::isfinite(range.min_scale) || !std::isfinite(range.max_scale) || !(range.min_scale > 0.0) ||
        !(range.min_scale <= range.max_scale))
        return value_error("min_scale and max_scale must be finite and positive, with min_scale <= max_scale");
    return range;
}

// The display scale at which the needle was cut (1.5 for a screenshot taken
// at 150 %), or none.
inline Result<std::optional<double>> needle_scale_arg(const std::optional<double>& needle_scale) {
    if (needle_scale && (!std::isfinite(*needle_scale) || !(*needle_scale > 0.0) || *needle_scale > 16.0))
        return value_error("needle_scale must be a finite display scale above 0 and at most 16, or None");
    return needle_scale;
}

// The part of `rect` on each monitor, in the capture's pixels, at the
// scales that the needle's own scale implies there.
inline std::vector<vision::ScaledPart> monitor_parts(const capture::CaptureRect& rect,
                                                     const std::vector<display::Monitor>& monitors,
                                                     double needle_scale) {
    auto scale_of = [](const display::Monitor& m) {
        return static_cast<double>(m.dpi) / static_cast<double>(display::kBaseDpi);
    };
    std::vector<vision::ScaledPart> parts;
    for (const display::Monitor& m : monitors) {
        const int64_t x0 = std::max<int64_t>(rect.left, m.rect.left), y0 = std::max<int64_t>(rect.top, m.rect.top);
        const int64_t x1 = std::min<int64_t>(int64_t{rect.left} + rect.width, int64_t{m.rect.left} + m.rect.width);
        const int64_t y1 = std::min<int64_t>(int64_t{rect.top} + rect.height, int64_t{m.rect.top} + m.rect.height);
        if (x1 <= x0 || y1 <= y0) continue;
        const auto [lo, hi] = vision::scales_for(scale_of(m), needle_scale);
        parts.push_back(vision::ScaledPart{static_cast<uint64_t>(x0 - rect.left), static_cast<uint64_t>(y0 - rect.top),
                                           static_cast<uint64_t>(x1 - x0), static_cast<uint64_t>(y1 - y0), lo, hi});
    }
    // A region off every monitor is searched whole at the primary's scale.
    if (parts.empty()) {
        const auto [lo, hi] = vision::scales_for(monitors.empty() ? 1.0 : scale_of(monitors.front()), needle_scale);
        parts.push_back(
            vision::ScaledPart{0, 0, static_cast<uint64_t>(rect.width), static_cast<uint64_t>(rect.height), lo, hi});
    }
    return parts;
}

// The parts of a scale-tolerant search: none (the whole region at the
// range) unless the needle's scale is given and the range is not; then the
// part of the region on each monitor.
inline Result<std::vector<vision::ScaledPart>> search_parts(const ScaleRange& range,
                                                            const std::optional<double>& needle_scale,
                                                            const capture::CaptureRect& rect) {
    if (!needle_scale || range.given) return std::vector<vision::ScaledPart>{};
    auto monitors = display::list_monitors();
    if (!monitors) return monitors.failure();
    return monitor_parts(rect, *monitors, *needle_scale);
}

// Whether a needle fits the region at some scale of the range, or, with
// parts, one of the parts at its own.
inline bool fits_somewhere(const vision::GrayImage& needle, const capture::CaptureRect& rect, double min_scale,
                           double max_scale, const std::vector<vision::ScaledPart>& parts) {
    if (parts.empty())
        return vision::fits_at_some_scale(needle.width, needle.height, static_cast<uint64_t>(rect.width),
                                          static_cast<uint64_t>(rect.height), min_scale, max_scale);
    return std::any_of(parts.begin(), parts.end(), [&](const vision::ScaledPart& p) {
        return vision::fits_at_some_scale(needle.width, needle.height, p.width, p.height, p.min_scale, p.max_scale);
    });
}

using ScaledRow = std::tuple<ScreenRect, double, double>;

inline PyObject* new_scaled_tuple(const ScaledRow& row) {
    const ScreenRect& r = std::get<0>(row);
    return new_tuple(r.x, r.y, r.width, r.height, std::get<1>(row), std::get<2>(row));
}

}  // namespace rc::py::locate_args

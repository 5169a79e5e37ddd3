// Python entry points of template location.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/method.h"
#include "python/region.h"
#include "vision/exact/best_match.h"
#include "vision/exact/search.h"
#include "vision/locate_args.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/scales.h"
#include "vision/screen_grey.h"
#include "win/capture/capture.h"

namespace rc::py::locate_py {

using namespace locate_args;

namespace {

// Capture, grey conversion and search, run without the interpreter lock.
template <class Search>
auto capture_and_search(const capture::CaptureRect& rect, bool with_phases, Search&& search)
    -> Result<decltype(search(std::declval<const vision::ScreenGrey&>()))> {
    // A failed capture is passed on and the search is not called. A search that finds nothing is
    // still a success, so callers test for failure first and for an empty result second.
    auto screen = vision::capture_grey(rect, with_phases);
    if (!screen) return std::move(screen).failure();
    return search(*screen);
}

// A needle exactly as large as the region still fits. The cast relies on a region size that is not
// negative, as a negative one would turn into a huge number that no needle exceeds.
bool exceeds(uint64_t needle_size, int32_t region_size) { return needle_size > static_cast<uint64_t>(region_size); }

}  // namespace

// Best placement of one needle at its own size, as (x, y, width, height) without the score. None
// stands both for a needle larger than the region and for no match at the given confidence; bad
// arguments and failed captures raise instead.
PyObject* locate_on_screen_rust_impl(ByteView bytes, uint64_t w, uint64_t h, double confidence,
                                     const RegionKind::type& region) {
    // The range is tested after narrowing to float, so 1.00000001 becomes 1.0f and is accepted,
    // while 1.1 is refused.
    auto c = narrow_confidence(confidence);
    if (!c) return raise_bad_confidence();
    // Must come before copy_needle, which reads w * h bytes unchecked: a 20 x 10 needle needs 200,
    // so 199 are refused, and of 250 the last 50 go unused.
    if (auto checked_size = check_template(bytes, w, h); !checked_size) return raise(checked_size.failure());
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return raise(rect.failure());
    if (exceeds(w, rect->width) || exceeds(h, rect->height)) return new_none();
    // Copied while the interpreter lock is still held, so the search that runs without it reads
    // this copy and not the caller's buffer.
    const vision::GrayImage needle = copy_needle(bytes, w, h);
    auto found = without_lock([&] {
        return capture_and_search(*rect, vision::needs_phases(needle), [&](const vision::ScreenGrey& screen) {
            return vision::find_best_match(screen.grey, screen.phases_or_null(), needle, *c);
        });
    });
    if (!found) return raise(found.failure());
    if (!*found) return new_none();
    // Match positions count from the region's corner. With the region's left edge at -1920, a
    // match at x = 100 is reported at -1820.
    auto screen = to_screen(*rect, (*found)->x, (*found)->y, w, h);
    if (!screen) return raise(screen.failure());
    return new_rect_tuple(*screen);
}
PyMethodDef locate_on_screen_rust = method<locate_on_screen_rust_impl>(
    "locate_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
    Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}});

// Like the single search, but the result is a list, empty where the other gives None, and each
// tuple also carries the score.
PyObject* locate_all_on_screen_rust_impl(ByteView bytes, uint64_t w, uint64_t h, double confidence,
                                         const RegionKind::type& region, uint64_t max_results) {
    auto c = narrow_confidence(confidence);
    if (!c) return raise_bad_confidence();
    if (auto checked_size = check_template(bytes, w, h); !checked_size) return raise(checked_size.failure());
    const size_t limit = clamp_max_results(max_results);
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return raise(rect.failure());
    if (exceeds(w, rect->width) || exceeds(h, rect->height)) return checked(PyList_New(0));
    const vision::GrayImage needle = copy_needle(bytes, w, h);
    auto found = without_lock([&] {
        // No phases are requested, as find_all_matches is given the grey image alone.
        return capture_and_search(*rect, false, [&](const vision::ScreenGrey& screen) {
            return vision::find_all_matches(screen.grey, needle, *c, limit);
        });
    });
    if (!found) return raise(found.failure());
    // Positions are converted before the Python list is built, so one that does not fit 32 bits
    // fails the whole call and no partial list has to be released.
    std::vector<std::pair<ScreenRect, float>> rows;
    rows.reserve(found->size());
    for (const vision::Match& m : *found) {
        auto screen = to_screen(*rect, m.x, m.y, w, h);
        if (!screen) return raise(screen.failure());
        rows.emplace_back(*screen, m.score);
    }
    // The score is a float widened to double, so Python sees 0.9f as 0.8999999761581421. Comparing
    // it with the double 0.9 would fail.
    return new_list(rows, [](const std::pair<ScreenRect, float>& row) {
        const ScreenRect& r = row.first;
        return new_tuple(r.x, r.y, r.width, r.height, static_cast<double>(row.second));
    });
}
PyMethodDef locate_all_on_screen_rust = method<locate_all_on_screen_rust_impl>(
    "locate_all_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
    Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}}, Param<U64>{"max_results", 16});

// Searches one capture for several needles and returns the best placement, its score and the index
// of the needle that won.
PyObject* locate_variants_on_screen_rust_impl(VariantsKind::type variants, double confidence,
                                              const RegionKind::type& region) {
    auto c = narrow_confidence(confidence);
    if (!c) return raise_bad_confidence();
    if (variants.empty()) return raise_value_error("at least one reference variant is required");
    // One bad variant refuses the whole call, even if the others are usable. A variant larger than
    // the region is not an error and stays in the list handed to the search.
    auto listed = needle_list(variants, "variant");
    if (!listed) return raise(listed.failure());
    const std::vector<vision::GrayImage>& needles = *listed;
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return raise(rect.failure());
    auto found = without_lock([&] {
        // The phases are made once for the whole list, if at least one variant both needs them and
        // fits the region. An oversized variant does not cause that work, since it has no
        // placement there.
        const bool with_phases = std::any_of(needles.begin(), needles.end(), [&](const vision::GrayImage& n) {
            return vision::needs_phases(n) && n.width <= static_cast<uint64_t>(rect->width) &&
                   n.height <= static_cast<uint64_t>(rect->height);
        });
        return capture_and_search(*rect, with_phases, [&](const vision::ScreenGrey& screen) {
            return vision::find_best_variant(screen.grey, screen.phases_or_null(), needles, *c);
        });
    });
    if (!found) return raise(found.failure());
    if (!*found) return new_none();
    const vision::BestVariant& best = **found;
    const vision::GrayImage& winner = needles[best.index];
    // Variants may differ in size, so the rectangle takes the winner's width and height.
    auto screen = to_screen(*rect, best.match.x, best.match.y, winner.width, winner.height);
    if (!screen) return raise(screen.failure());
    // The index is the position in the caller's list, counted from 0, because needle_list keeps
    // the order and drops nothing.
    return new_tuple(screen->x, screen->y, screen->width, screen->height, static_cast<double>(best.match.score),
                     static_cast<uint64_t>(best.index));
}
PyMethodDef locate_variants_on_screen_rust = method<locate_variants_on_screen_rust_impl>(
    "locate_variants_on_screen_rust", Param<VariantsKind>{"variants"}, Param<F64>{"confidence"},
    Param<RegionKind>{"region", RegionKind::type{}});

namespace {

// The checks and the search shared by the two scale-tolerant functions.
// `found` is left empty, without capturing, when no scale of the range fits
// the region (or, by monitor, none of its parts).
struct ScaledCall {
    // Kept beside the matches because their positions are relative to its corner; scaled_rows
    // needs both to give screen coordinates.
    capture::CaptureRect rect{};
    std::vector<vision::ScaledMatch> found;
};

// Failures are returned, not raised, so each entry point turns them into a Python exception
// itself. The order of the checks decides which error a caller with several bad arguments sees.
Result<ScaledCall> run_scaled(ByteView bytes, uint64_t w, uint64_t h, double confidence, const RegionKind::type& region,
                              const std::optional<double>& min_scale, const std::optional<double>& max_scale,
                              bool allow_inverted, size_t max_results, bool verify,
                              const std::optional<double>& needle_scale) {
    auto c = narrow_confidence(confidence);
    if (!c) return value_error(kBadConfidence);
    if (auto checked_size = check_template(bytes, w, h); !checked_size) return checked_size.failure();
    auto range = scale_range_arg(min_scale, max_scale);
    if (!range) return range.failure();
    auto cut_at = needle_scale_arg(needle_scale);
    if (!cut_at) return cut_at.failure();
    vision::GrayImage needle = copy_needle(bytes, w, h);
    // Tested before the region is resolved, so a flat needle is an error even where it would not
    // have fitted.
    if (auto fault = contrast_fault(needle, "template")) return value_error(*fault);
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return rect.failure();
    // Giving either end of the range leaves this empty, even when the value equals the default:
    // min_scale=0.5 together with a needle_scale searches the whole region from 0.5 to 2.0, not by
    // monitor.
    auto parts = search_parts(*range, *cut_at, *rect);
    if (!parts) return parts.failure();
    ScaledCall call;
    call.rect = *rect;
    // This is a success with no matches, which the entry points report as None or an empty list.
    if (!fits_somewhere(needle, *rect, range->min_scale, range->max_scale, *parts)) return call;
    vision::ScaledSearch search;
    search.confidence = *c;
    // When there are parts these two hold the defaults, 0.5 and 2.0, since a given range rules
    // parts out; each part carries its own limits.
    search.min_scale = range->min_scale;
    search.max_scale = range->max_scale;
    search.allow_inverted = allow_inverted;
    search.max_results = max_results;
    search.verify = verify;
    auto found = without_lock([&] {
        return capture_and_search(*rect, false, [&](const vision::ScreenGrey& screen) {
            // Both branches must return the same type, as the lambda's return type is deduced from
            // them.
            if (parts->empty()) return vision::find_scaled(screen.grey, needle, search);
            vision::PartScreens screens(screen.grey, *parts);
            return screens.find(needle, search);
        });
    });
    if (!found) return std::move(found).failure();
    call.found = std::move(*found);
    return call;
}

// Width and height come from each match, not from the needle, because a placement has the size of
// its scale. The first position that does not fit 32 bits fails the whole set.
Result<std::vector<ScaledRow>> scaled_rows(const ScaledCall& call) {
    std::vector<ScaledRow> rows;
    rows.reserve(call.found.size());
    for (const vision::ScaledMatch& m : call.found) {
        auto screen = to_screen(call.rect, m.x, m.y, m.width, m.height);
        if (!screen) return screen.failure();
        rows.emplace_back(*screen, static_cast<double>(m.score), m.scale);
    }
    return rows;
}

}  // namespace

PyObject* locate_scaled_on_screen_rust_impl(ByteView bytes, uint64_t w, uint64_t h, double confidence,
                                            const RegionKind::type& region, const std::optional<double>& min_scale,
                                            const std::optional<double>& max_scale, bool allow_inverted, bool verify,
                                            const std::optional<double>& needle_scale) {
    // The 1 is max_results: a single placement is asked for, and the first row is the answer.
    auto call =
        run_scaled(bytes, w, h, confidence, region, min_scale, max_scale, allow_inverted, 1, verify, needle_scale);
    if (!call) return raise(call.failure());
    auto rows = scaled_rows(*call);
    if (!rows) return raise(rows.failure());
    // Has to precede front(), which is undefined on an empty vector.
    if (rows->empty()) return new_none();
    return new_scaled_tuple(rows->front());
}
PyMethodDef locate_scaled_on_screen_rust = method<locate_scaled_on_screen_rust_impl>(
    "locate_scaled_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
    Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}},
    Param<ScaleKind>{"min_scale", ScaleKind::type{}}, Param<ScaleKind>{"max_scale", ScaleKind::type{}},
    Param<Bool>{"allow_inverted", kAllowInvertedByDefault}, Param<Bool>{"verify", kVerifyByDefault},
    Param<ScaleKind>{"needle_scale", ScaleKind::type{}});

// Same search and checks as the single version, with a caller-chosen limit. Rows are (x, y, width,
// height, score, scale), and no match gives an empty list.
PyObject* locate_all_scaled_on_screen_rust_impl(ByteView bytes, uint64_t w, uint64_t h, double confidence,
                                                const RegionKind::type& region, const std::optional<double>& min_scale,
                                                const std::optional<double>& max_scale, bool allow_inverted,
                                                uint64_t max_results, bool verify,
                                                const std::optional<double>& needle_scale) {
    // Clamped before the search, so 0 asks for one match and is not an error.
    const size_t limit = clamp_max_results(max_results);
    auto call =
        run_scaled(bytes, w, h, confidence, region, min_scale, max_scale, allow_inverted, limit, verify, needle_scale);
    if (!call) return raise(call.failure());
    auto rows = scaled_rows(*call);
    if (!rows) return raise(rows.failure());
    return new_list(*rows, new_scaled_tuple);
}
// The parameters follow the order of the function's own, with max_results between allow_inverted
// and verify; a new one has to go in the same place in both.
PyMethodDef locate_all_scaled_on_screen_rust = method<locate_all_scaled_on_screen_rust_impl>(
    "locate_all_scaled_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
    Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}},
    Param<ScaleKind>{"min_scale", ScaleKind::type{}}, Param<ScaleKind>{"max_scale", ScaleKind::type{}},
    Param<Bool>{"allow_inverted", kAllowInvertedByDefault}, Param<U64>{"max_results", 16},
    Param<Bool>{"verify", kVerifyByDefault}, Param<ScaleKind>{"needle_scale", ScaleKind::type{}});

}  // namespace rc::py::locate_py

// Python entry points of waiting: several needles on one capture, and waits
// for a needle to appear or vanish and for the screen to settle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/method.h"
#include "python/region.h"
#include "vision/locate_args.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/scales.h"
#include "vision/screen_grey.h"
#include "vision/wait.h"
#include "win/capture/capture.h"

namespace rc::py::wait_py {

using namespace locate_args;

namespace {

// The longest timeout or still time taken: 2^31 seconds (68 years). A
// larger one is refused rather than read as "forever".
constexpr double kMaxWaitSeconds = 2147483648.0;
// Frames a wait captures, by default: ten a second. A frame that did not
// change costs its capture and a comparison; on Windows a BitBlt of a
// 1920 x 1080 screen takes 10 to 40 ms, so a wait on the whole screen at
// this interval keeps 10 to 40 % of one core capturing, and a region costs
// in proportion to its area.
constexpr double kDefaultInterval = 0.1;
constexpr double kMinInterval = 0.001;
constexpr double kMaxInterval = 3600.0;

constexpr const char* kFailsafeMessage =
    "fail-safe triggered: the mouse went into a corner of the screen while waiting";

std::string seconds_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// A number of seconds in [lo, hi], as a Duration.
Result<input::Duration> seconds_arg(double value, const char* name, double lo, double hi) {
    if (!std::isfinite(value) || value < lo || value > hi)
        return value_error(std::string(name) + " must be a finite number of seconds from " + seconds_text(lo) + " to " +
                           seconds_text(hi));
    auto d = input::duration_from_seconds(value);
    if (!d) return value_error(std::string(name) + " is not a number of seconds");
    return *d;
}

// The needles of a list of (pixels, width, height), checked as the locate
// functions check theirs.
Result<std::vector<vision::GrayImage>> needles_arg(const VariantsKind::type& needles, bool scaled) {
    if (needles.empty()) return value_error("at least one needle is required");
    auto listed = needle_list(needles, "needle");
    if (!listed) return listed.failure();
    for (size_t i = 0; i < listed->size(); ++i)
        if (auto fault = scaled ? contrast_fault((*listed)[i], "needle " + std::to_string(i)) : std::nullopt)
            return value_error(*fault);
    return listed;
}

// The whole search of a wait or of several needles, checked; its parts by
// monitor come with the region (with_parts).
struct CheckedSearch {
    vision::NeedleSearch search;
    ScaleRange range;
    std::optional<double> needle_scale;
};

Result<CheckedSearch> search_arg(std::vector<vision::GrayImage> needles, double confidence, bool scaled,
                                 const std::optional<double>& min_scale, const std::optional<double>& max_scale,
                                 bool allow_inverted, bool verify, const std::optional<double>& needle_scale) {
    auto c = narrow_confidence(confidence);
    if (!c) return value_error(kBadConfidence);
    CheckedSearch checked;
    if (scaled) {
        auto range = scale_range_arg(min_scale, max_scale);
        if (!range) return range.failure();
        auto cut_at = needle_scale_arg(needle_scale);
        if (!cut_at) return cut_at.failure();
        checked.range = *range;
        checked.needle_scale = *cut_at;
    }
    vision::NeedleSearch& search = checked.search;
    search.needles = std::move(needles);
    search.use_scaled = scaled;
    search.scaled.confidence = *c;
    search.scaled.min_scale = checked.range.min_scale;
    search.scaled.max_scale = checked.range.max_scale;
    search.scaled.allow_inverted = allow_inverted;
    search.scaled.verify = verify;
    return checked;
}

// The search with its parts on the monitors `rect` covers, where the
// needle's scale asks for them.
Result<vision::NeedleSearch> with_parts(CheckedSearch checked, const capture::CaptureRect& rect) {
    if (checked.search.use_scaled) {
        auto parts = search_parts(checked.range, checked.needle_scale, rect);
        if (!parts) return parts.failure();
        checked.search.parts = std::move(*parts);
    }
    return std::move(checked.search);
}

// Whether any needle fits the region, or one of its parts, at some scale.
bool any_fits(const vision::NeedleSearch& search, const capture::CaptureRect& rect) {
    return std::any_of(search.needles.begin(), search.needles.end(), [&](const vision::GrayImage& n) {
        return fits_somewhere(n, rect, search.scaled.min_scale, search.scaled.max_scale, search.parts);
    });
}

// A placement as the locate functions return it: (x, y, width, height,
// score, scale) on the screen.
PyObject* new_match(const capture::CaptureRect& rect, const vision::ScaledMatch& m) {
    auto screen = to_screen(rect, m.x, m.y, m.width, m.height);
    if (!screen) return raise(screen.failure());
    return new_scaled_tuple(ScaledRow{*screen, static_cast<double>(m.score), m.scale});
}

// Runs a wait without the interpreter lock, the signal check as its stop
// test. The end other than done and timeout raises: the fail-safe a
// RuntimeError, a signal its handler's exception.
template <class Wait>
std::optional<Result<vision::WaitEnd>> run_wait(Wait&& wait, PyObject** error) {
    Result<vision::WaitEnd> end = [&] {
        InterruptibleRelease released;
        const vision::StopTest stop = [&] { return released.signalled(); };
        return wait(stop);
    }();
    *error = nullptr;
    if (!end) {
        *error = raise(end.failure());
        return std::nullopt;
    }
    if (*end == vision::WaitEnd::kFailsafe) {
        PyErr_SetString(PyExc_RuntimeError, kFailsafeMessage);
        return std::nullopt;
    }
    if (*end == vision::WaitEnd::kInterrupted) return std::nullopt;  // the handler's exception is set
    return end;
}

// The timing and the region of a wait, checked.
struct WaitSetup {
    vision::WaitTiming timing;
    capture::CaptureRect rect;
};

Result<WaitSetup> wait_setup(double timeout, double interval, const RegionKind::type& region) {
    auto wait_time = seconds_arg(timeout, "timeout", 0.0, kMaxWaitSeconds);
    if (!wait_time) return wait_time.failure();
    auto every = seconds_arg(interval, "interval", kMinInterval, kMaxInterval);
    if (!every) return every.failure();
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return rect.failure();
    return WaitSetup{vision::WaitTiming{*wait_time, *every}, *rect};
}

// A wait whose answer is whether what it waited for happened: True, or
// False at the timeout.
template <class Wait>
PyObject* bool_wait(Wait&& wait) {
    PyObject* error = nullptr;
    const auto end = run_wait(std::forward<Wait>(wait), &error);
    if (!end) return error;
    return new_bool(**end == vision::WaitEnd::kDone);
}

}  // namespace

PyObject* locate_any_scaled_on_screen_rust_impl(const VariantsKind::type& needles, double confidence,
                                                const RegionKind::type& region, const std::optional<double>& min_scale,
                                                const std::optional<double>& max_scale, bool allow_inverted,
                                                bool verify, const std::optional<double>& needle_scale) {
    auto checked_needles = needles_arg(needles, true);
    if (!checked_needles) return raise(checked_needles.failure());
    auto asked = search_arg(std::move(*checked_needles), confidence, true, min_scale, max_scale, allow_inverted, verify,
                            needle_scale);
    if (!asked) return raise(asked.failure());
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return raise(rect.failure());
    auto search = with_parts(std::move(*asked), *rect);
    if (!search) return raise(search.failure());
    auto found = without_lock([&]() -> Result<std::vector<std::optional<vision::ScaledMatch>>> {
        // As the single call, no capture when no needle fits the region at
        // any scale of its range.
        if (!any_fits(*search, *rect)) return std::vector<std::optional<vision::ScaledMatch>>(search->needles.size());
        auto screen = vision::capture_grey(*rect, false);
        if (!screen) return std::move(screen).failure();
        return vision::locate_each(screen->grey, *search);
    });
    if (!found) return raise(found.failure());
    std::vector<PyObject*> items;
    for (const auto& m : *found) {
        PyObject* item = m ? new_match(*rect, *m) : new_none();
        if (item == nullptr) {
            for (PyObject* made : items) Py_DECREF(made);
            return nullptr;
        }
        items.push_back(item);
    }
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), items[i]);
    return list;
}
PyMethodDef locate_any_scaled_on_screen_rust = method<locate_any_scaled_on_screen_rust_impl>(
    "locate_any_scaled_on_screen_rust", Param<VariantsKind>{"needles"}, Param<F64>{"confidence"},
    Param<RegionKind>{"region", RegionKind::type{}}, Param<ScaleKind>{"min_scale", ScaleKind::type{}},
    Param<ScaleKind>{"max_scale", ScaleKind::type{}}, Param<Bool>{"allow_inverted", kAllowInvertedByDefault},
    Param<Bool>{"verify", kVerifyByDefault}, Param<ScaleKind>{"needle_scale", ScaleKind::type{}});

PyObject* wait_on_screen_rust_impl(const VariantsKind::type& needles, double confidence, double timeout,
                                   const RegionKind::type& region, bool scaled, const std::optional<double>& min_scale,
                                   const std::optional<double>& max_scale, bool allow_inverted, bool verify,
                                   double interval, const std::optional<double>& needle_scale) {
    auto checked_needles = needles_arg(needles, scaled);
    if (!checked_needles) return raise(checked_needles.failure());
    auto asked = search_arg(std::move(*checked_needles), confidence, scaled, min_scale, max_scale, allow_inverted,
                            verify, needle_scale);
    if (!asked) return raise(asked.failure());
    auto setup = wait_setup(timeout, interval, region);
    if (!setup) return raise(setup.failure());
    const capture::CaptureRect& rect = setup->rect;
    auto search = with_parts(std::move(*asked), rect);
    if (!search) return raise(search.failure());
    vision::AppearResult appeared;
    PyObject* error = nullptr;
    const auto end = run_wait(
        [&](const vision::StopTest& stop) -> Result<vision::WaitEnd> {
            auto r = vision::wait_appear(rect, *search, setup->timing, stop);
            if (!r) return std::move(r).failure();
            appeared = std::move(*r);
            return appeared.end;
        },
        &error);
    if (!end) return error;
    if (**end != vision::WaitEnd::kDone || !appeared.found) return new_none();
    PyObject* match = new_match(rect, appeared.found->second);
    if (match == nullptr) return nullptr;
    return new_tuple(static_cast<uint64_t>(appeared.found->first), match);
}
PyMethodDef wait_on_screen_rust = method<wait_on_screen_rust_impl>(
    "wait_on_screen_rust", Param<VariantsKind>{"needles"}, Param<F64>{"confidence"}, Param<F64>{"timeout"},
    Param<RegionKind>{"region", RegionKind::type{}}, Param<Bool>{"scaled", true},
    Param<ScaleKind>{"min_scale", ScaleKind::type{}}, Param<ScaleKind>{"max_scale", ScaleKind::type{}},
    Param<Bool>{"allow_inverted", kAllowInvertedByDefault}, Param<Bool>{"verify", kVerifyByDefault},
    Param<F64>{"interval", kDefaultInterval}, Param<ScaleKind>{"needle_scale", ScaleKind::type{}});

PyObject* wait_vanish_on_screen_rust_impl(ByteView bytes, uint64_t w, uint64_t h, double confidence, double timeout,
                                          const RegionKind::type& region, bool scaled,
                                          const std::optional<double>& min_scale,
                                          const std::optional<double>& max_scale, bool allow_inverted, bool verify,
                                          double interval, const std::optional<double>& needle_scale) {
    if (auto checked_size = check_template(bytes, w, h); !checked_size) return raise(checked_size.failure());
    std::vector<vision::GrayImage> needles{copy_needle(bytes, w, h)};
    if (auto fault = scaled ? contrast_fault(needles.front(), "template") : std::nullopt)
        return raise_value_error(*fault);
    auto asked =
        search_arg(std::move(needles), confidence, scaled, min_scale, max_scale, allow_inverted, verify, needle_scale);
    if (!asked) return raise(asked.failure());
    auto setup = wait_setup(timeout, interval, region);
    if (!setup) return raise(setup.failure());
    auto search = with_parts(std::move(*asked), setup->rect);
    if (!search) return raise(search.failure());
    return bool_wait(
        [&](const vision::StopTest& stop) { return vision::wait_vanish(setup->rect, *search, setup->timing, stop); });
}
PyMethodDef wait_vanish_on_screen_rust = method<wait_vanish_on_screen_rust_impl>(
    "wait_vanish_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
    Param<F64>{"confidence"}, Param<F64>{"timeout"}, Param<RegionKind>{"region", RegionKind::type{}},
    Param<Bool>{"scaled", true}, Param<ScaleKind>{"min_scale", ScaleKind::type{}},
    Param<ScaleKind>{"max_scale", ScaleKind::type{}}, Param<Bool>{"allow_inverted", kAllowInvertedByDefault},
    Param<Bool>{"verify", kVerifyByDefault}, Param<F64>{"interval", kDefaultInterval},
    Param<ScaleKind>{"needle_scale", ScaleKind::type{}});

PyObject* wait_screen_still_rust_impl(const RegionKind::type& region, double still_for, double timeout,
                                      double interval) {
    auto still = seconds_arg(still_for, "still_for", 0.0, kMaxWaitSeconds);
    if (!still) return raise(still.failure());
    auto setup = wait_setup(timeout, interval, region);
    if (!setup) return raise(setup.failure());
    return bool_wait(
        [&](const vision::StopTest& stop) { return vision::wait_still(setup->rect, *still, setup->timing, stop); });
}
PyMethodDef wait_screen_still_rust =
    method<wait_screen_still_rust_impl>("wait_screen_still_rust", Param<RegionKind>{"region"}, Param<F64>{"still_for"},
                                        Param<F64>{"timeout"}, Param<F64>{"interval", kDefaultInterval});

}  // namespace rc::py::wait_py

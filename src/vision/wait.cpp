#include "vision/wait.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/thread_pool.h"
#include "vision/exact/best_match.h"
#include "vision/exact/phases.h"
#include "vision/grayscale.h"
#include "vision/scaled/scales.h"
#include "win/input/failsafe.h"

namespace rc::vision {

namespace {

// The frames of one wait: captured on the schedule, each kept until the
// next so that a change can be found, the sleeps between them cut into
// slices that look at the fail-safe and the stop test.
class FrameLoop {
  public:
    FrameLoop(const capture::CaptureRect& rect, const WaitTiming& timing, const StopTest& stop)
        : rect_(rect),
          stop_(stop),
          frequency_(input::performance_frequency()),
          start_(input::performance_counter()),
          deadline_(start_ + input::duration_to_ticks(timing.timeout, frequency_).value_or(0)),
          interval_(std::max<int64_t>(1, input::duration_to_ticks(timing.interval, frequency_).value_or(1))),
          next_(start_) {}

    // Sleeps until the next frame is due and captures it; true with a frame,
    // false where the wait ends first (end() says why).
    Result<bool> next() {
        if (!first_) {
            const int64_t now = input::performance_counter();
            if (now >= deadline_) return finish(WaitEnd::kTimeout);
            // Frames on an absolute schedule: a slot missed while searching
            // is skipped, not made up for.
            if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
            if (!sleep_until(std::min(next_, deadline_))) return false;
        } else if (stopped()) {
            return false;
        }
        auto view = capture::capture_view(rect_.left, rect_.top, rect_.width, rect_.height);
        if (!view) return std::move(view).failure();
        frame_time_ = input::performance_counter();
        const uint64_t w = width(), h = height();
        if (view->size < w * h * 4) return os_error("captured BGRA buffer has an invalid length");
        if (first_) {
            current_.assign(view->data, view->data + w * h * 4);
            changed_ = Box{0, 0, w, h};
        } else {
            changed_ = changed_box(current_.data(), view->data, w, h);
            if (!changed_.empty()) std::memcpy(current_.data(), view->data, w * h * 4);
        }
        was_first_ = first_;
        first_ = false;
        return true;
    }

    // After a frame: whether the fail-safe or the stop test ends the wait.
    bool stopped() {
        if (input::failsafe_triggered()) {
            end_ = WaitEnd::kFailsafe;
            return true;
        }
        if (stop_ && stop_()) {
            end_ = WaitEnd::kInterrupted;
            return true;
        }
        return false;
    }

    WaitEnd end() const { return end_; }
    bool first() const { return was_first_; }
    const Box& changed() const { return changed_; }
    const uint8_t* pixels() const { return current_.data(); }
    uint64_t width() const { return static_cast<uint64_t>(rect_.width); }
    uint64_t height() const { return static_cast<uint64_t>(rect_.height); }
    int64_t frame_time() const { return frame_time_; }
    int64_t ticks(const input::Duration& d) const { return input::duration_to_ticks(d, frequency_).value_or(0); }

    GrayImage grey() const {
        auto g = to_grayscale(current_.data(), current_.size(), width(), height());
        return g ? std::move(*g) : GrayImage{};
    }

  private:
    bool finish(WaitEnd end) {
        end_ = end;
        return false;
    }

    bool sleep_until(int64_t when) {
        const int64_t slice = std::max<int64_t>(1, static_cast<int64_t>(kWaitSlice * static_cast<double>(frequency_)));
        for (;;) {
            if (stopped()) return false;
            const int64_t now = input::performance_counter();
            if (now >= when) return true;
            input::wait_for(input::ticks_to_duration(std::min(slice, when - now), frequency_));
        }
    }

    const capture::CaptureRect rect_;
    const StopTest& stop_;
    const int64_t frequency_, start_, deadline_, interval_;
    int64_t next_, frame_time_ = 0;
    bool first_ = true, was_first_ = true;
    WaitEnd end_ = WaitEnd::kTimeout;
    std::vector<uint8_t> current_;
    Box changed_;
};

}  // namespace

std::vector<std::optional<ScaledMatch>> locate_each(const GrayImage& grey, const NeedleSearch& search) {
    const size_t n = search.needles.size();
    std::vector<std::optional<ScaledMatch>> found(n);
    ThreadPool& pool = ThreadPool::instance();
    if (search.use_scaled && !search.parts.empty()) {
        PartScreens screens(grey, search.parts);
        ScaledSearch one = search.scaled;
        one.max_results = 1;
        pool.parallel_for(0, n, 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                const std::vector<ScaledMatch> r = screens.find(search.needles[i], one);
                if (!r.empty()) found[i] = r.front();
            }
        });
        return found;
    }
    if (search.use_scaled) {
        ScaledScreen screen(grey);
        ScaledSearch one = search.scaled;
        one.max_results = 1;
        pool.parallel_for(0, n, 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                const GrayImage& needle = search.needles[i];
                if (!fits_at_some_scale(needle.width, needle.height, grey.width, grey.height, one.min_scale,
                                        one.max_scale))
                    continue;
                const std::vector<ScaledMatch> r = find_scaled(screen, needle, one);
                if (!r.empty()) found[i] = r.front();
            }
        });
        return found;
    }
    const bool with_phases = std::any_of(search.needles.begin(), search.needles.end(), [&](const GrayImage& nd) {
        return needs_phases(nd) && nd.width <= grey.width && nd.height <= grey.height;
    });
    const std::vector<GrayImage> phases = with_phases ? decimate4_all(grey) : std::vector<GrayImage>{};
    pool.parallel_for(0, n, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const GrayImage& needle = search.needles[i];
            const auto m = find_best_match(grey, with_phases ? &phases : nullptr, needle, search.scaled.confidence);
            if (m) found[i] = ScaledMatch{m->x, m->y, needle.width, needle.height, m->score, 1.0};
        }
    });
    return found;
}

std::optional<std::pair<size_t, ScaledMatch>> best_found(const std::vector<std::optional<ScaledMatch>>& found) {
    std::optional<std::pair<size_t, ScaledMatch>> best;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i] && (!best || found[i]->score > best->second.score)) best = std::make_pair(i, *found[i]);
    return best;
}

Box changed_box(const uint8_t* a, const uint8_t* b, uint64_t width, uint64_t height) {
    const size_t row = width * 4;
    uint64_t top = height, bottom = 0, left = width, right = 0;
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* ra = a + y * row;
        const uint8_t* rb = b + y * row;
        if (std::memcmp(ra, rb, row) == 0) continue;
        top = std::min(top, y);
        bottom = y;
        // The row's first and last differing pixels, only where they could
        // widen the box.
        uint64_t x = 0;
        while (x < left && std::memcmp(ra + x * 4, rb + x * 4, 4) == 0) ++x;
        left = std::min(left, x);
        uint64_t z = width;
        while (z > right + 1 && std::memcmp(ra + (z - 1) * 4, rb + (z - 1) * 4, 4) == 0) --z;
        right = std::max(right, z - 1);
    }
    if (top == height) return Box{};
    return Box{left, top, right - left + 1, bottom - top + 1};
}

Result<AppearResult> wait_appear(const capture::CaptureRect& rect, const NeedleSearch& search, const WaitTiming& timing,
                                 const StopTest& stop) {
    FrameLoop frames(rect, timing, stop);
    AppearResult result;
    for (;;) {
        auto more = frames.next();
        if (!more) return std::move(more).failure();
        if (!*more) {
            result.end = frames.end();
            return result;
        }
        if (frames.first() || !frames.changed().empty()) {
            result.found = best_found(locate_each(frames.grey(), search));
            if (result.found) {
                result.end = WaitEnd::kDone;
                return result;
            }
        }
        if (frames.stopped()) {
            result.end = frames.end();
            return result;
        }
    }
}

Result<WaitEnd> wait_vanish(const capture::CaptureRect& rect, const NeedleSearch& search, const WaitTiming& timing,
                            const StopTest& stop) {
    FrameLoop frames(rect, timing, stop);
    for (;;) {
        auto more = frames.next();
        if (!more) return std::move(more).failure();
        if (!*more) return frames.end();
        if ((frames.first() || !frames.changed().empty()) && !locate_each(frames.grey(), search).front())
            return WaitEnd::kDone;
        if (frames.stopped()) return frames.end();
    }
}

Result<WaitEnd> wait_still(const capture::CaptureRect& rect, input::Duration still_for, const WaitTiming& timing,
                           const StopTest& stop) {
    FrameLoop frames(rect, timing, stop);
    const int64_t still_ticks = frames.ticks(still_for);
    int64_t last_change = 0;
    for (;;) {
        auto more = frames.next();
        if (!more) return std::move(more).failure();
        if (!*more) return frames.end();
        if (frames.first() || !frames.changed().empty()) last_change = frames.frame_time();
        if (frames.frame_time() - last_change >= still_ticks) return WaitEnd::kDone;
        if (frames.stopped()) return frames.end();
    }
}

}  // namespace rc::vision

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
    // With `grey`, each frame's grey levels are kept (grey()).
    FrameLoop(const capture::CaptureRect& rect, const WaitTiming& timing, const StopTest& stop, bool grey)
        : keep_grey_(grey),
          rect_(rect),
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
            if (!changed_.empty())
                std::memcpy(current_.data() + changed_.y * w * 4, view->data + changed_.y * w * 4,
                            changed_.height * w * 4);
        }
        if (keep_grey_ && !changed_.empty()) update_grey();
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

    // The frame's grey levels, brought up to date with every change.
    const GrayImage& grey() const { return grey_; }

  private:
    // Converts the changed box of the frame, or the whole first frame.
    void update_grey() {
        const uint64_t w = width();
        if (changed_.width == w && changed_.height == height()) {
            auto g = to_grayscale(current_.data(), current_.size(), w, height());
            grey_ = g ? std::move(*g) : GrayImage{};
            return;
        }
        const Box& b = changed_;
        box_pixels_.resize(b.width * b.height * 4);
        for (uint64_t y = 0; y < b.height; ++y)
            std::memcpy(box_pixels_.data() + y * b.width * 4, current_.data() + ((b.y + y) * w + b.x) * 4, b.width * 4);
        const auto g = to_grayscale(box_pixels_.data(), box_pixels_.size(), b.width, b.height);
        if (!g) return;
        for (uint64_t y = 0; y < b.height; ++y)
            std::memcpy(grey_.pixels.data() + (b.y + y) * w + b.x, g->pixels.data() + y * b.width, b.width);
    }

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

    const bool keep_grey_;
    const capture::CaptureRect rect_;
    const StopTest& stop_;
    const int64_t frequency_, start_, deadline_, interval_;
    int64_t next_, frame_time_ = 0;
    bool first_ = true, was_first_ = true;
    WaitEnd end_ = WaitEnd::kTimeout;
    std::vector<uint8_t> current_, box_pixels_;
    GrayImage grey_;
    Box changed_;
};

// The parts a search covers: its own, or the whole frame at its range;
// none without a pixel.
std::vector<ScaledPart> parts_of(const NeedleSearch& search, uint64_t width, uint64_t height) {
    std::vector<ScaledPart> parts;
    if (!search.use_scaled || search.parts.empty())
        parts.push_back(ScaledPart{0, 0, width, height, search.scaled.min_scale, search.scaled.max_scale});
    else
        parts = search.parts;
    parts.erase(
        std::remove_if(parts.begin(), parts.end(), [](const ScaledPart& p) { return p.width == 0 || p.height == 0; }),
        parts.end());
    return parts;
}

// The 16 phases the exact matcher reads, where one of the needles needs
// them and fits the image.
std::vector<GrayImage> phases_for(const GrayImage& grey, const std::vector<GrayImage>& needles) {
    const bool with_phases = std::any_of(needles.begin(), needles.end(), [&](const GrayImage& nd) {
        return needs_phases(nd) && nd.width <= grey.width && nd.height <= grey.height;
    });
    return with_phases ? decimate4_all(grey) : std::vector<GrayImage>{};
}

// The exact matcher's best placement, as a match of scale 1.
std::optional<ScaledMatch> exact_best(const GrayImage& grey, const std::vector<GrayImage>& phases,
                                      const GrayImage& needle, float confidence) {
    const auto m = find_best_match(grey, phases.empty() ? nullptr : &phases, needle, confidence);
    if (!m) return std::nullopt;
    return ScaledMatch{m->x, m->y, needle.width, needle.height, m->score, 1.0};
}

template <class Rect>
bool touches(const Rect& m, const Box& b) {
    return m.x < b.x + b.width && b.x < m.x + m.width && m.y < b.y + b.height && b.y < m.y + m.height;
}

// The pyramid's levels halve pixel pairs from the image's origin, so a crop
// whose corners sit on multiples of 2^5 (the deepest level a search reads)
// has the same levels as the image inside it. The exact matcher's phases
// need multiples of 4, which this covers.
constexpr uint64_t kCropAlign = 32;
// Pixels beyond a needle's largest size that a crop keeps around a change:
// the edge image reads a pixel's neighbours, and sizes round.
constexpr uint64_t kCropSlack = 4;

// Changes up to this many pixels (a caret, a clock's digits, a spinner) are
// looked at before a needle's search runs again; larger ones are searched
// again at once.
constexpr uint64_t kLookedAtArea = 32 * 32;

// `box` (inside `part`) grown by `margin` on every side and out to
// kCropAlign from the part's corner, within the part.
Box grown_within(const Box& box, uint64_t margin, const ScaledPart& part) {
    auto down = [](uint64_t v) { return v / kCropAlign * kCropAlign; };
    auto up = [](uint64_t v) { return (v + kCropAlign - 1) / kCropAlign * kCropAlign; };
    const uint64_t x0 = box.x - part.x, y0 = box.y - part.y;
    const uint64_t left = down(x0 > margin ? x0 - margin : 0), top = down(y0 > margin ? y0 - margin : 0);
    const uint64_t right = std::min(part.width, up(x0 + box.width + margin));
    const uint64_t bottom = std::min(part.height, up(y0 + box.height + margin));
    return Box{part.x + left, part.y + top, right - left, bottom - top};
}

// Whether a coarse peak a look at the change found would change which
// peaks the last search sent down the pyramid: it scores its map's bar, or
// its map had none. The edge pass's peaks count only where the edge pass
// ran.
bool seeds_anew(const SearchRecord& last, const SearchRecord::Peak& peak) {
    if (peak.edges && !last.edge_pass) return false;
    const auto bar = std::find_if(last.bars.begin(), last.bars.end(), [&](const SearchRecord::Peak& b) {
        return b.edges == peak.edges && b.grid_scale == peak.grid_scale;
    });
    return bar == last.bars.end() || peak.score >= bar->score;
}

Box intersection(const Box& b, const ScaledPart& p) {
    const uint64_t x0 = std::max(b.x, p.x), y0 = std::max(b.y, p.y);
    const uint64_t x1 = std::min(b.x + b.width, p.x + p.width), y1 = std::min(b.y + b.height, p.y + p.height);
    if (x1 <= x0 || y1 <= y0) return Box{};
    return Box{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<std::optional<ScaledMatch>> locate_each(const GrayImage& grey, const NeedleSearch& search) {
    const size_t n = search.needles.size();
    std::vector<std::optional<ScaledMatch>> found(n);
    ThreadPool& pool = ThreadPool::instance();
    if (search.use_scaled) {
        PartScreens screens(grey, parts_of(search, grey.width, grey.height));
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
    const std::vector<GrayImage> phases = phases_for(grey, search.needles);
    pool.parallel_for(0, n, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) found[i] = exact_best(grey, phases, search.needles[i], search.scaled.confidence);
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

ChangeSearch::ChangeSearch(const NeedleSearch& search, uint64_t width, uint64_t height)
    : search_(search), parts_(parts_of(search, width, height)), one_(search.scaled) {
    one_.max_results = 1;
    probe_ = one_;
    probe_.verify = false;
    probe_.max_results = search.use_scaled ? considered_count(one_) : 1;
    slots_.resize(search.needles.size() * parts_.size());
}

void ChangeSearch::mark_touched(const GrayImage& grey, size_t k, const Box& changed, std::vector<char>& redo) {
    const ScaledPart& part = parts_[k];
    const Box inside = intersection(changed, part);
    if (inside.empty()) return;
    const size_t n = search_.needles.size();
    // The needles the change reaches through what their last search read
    // or chose from; the others are looked for in the changed pixels.
    std::vector<size_t> probed;
    uint64_t reach = 0;
    for (size_t i = 0; i < n; ++i) {
        const SearchRecord& record = slot(i, k).record;
        const auto touched = [&](const auto& r) { return touches(r, inside); };
        if (std::any_of(record.considered.begin(), record.considered.end(), touched) ||
            std::any_of(record.read.begin(), record.read.end(), touched)) {
            redo[i * parts_.size() + k] = 1;
            continue;
        }
        probed.push_back(i);
        const GrayImage& needle = search_.needles[i];
        const double largest =
            static_cast<double>(std::max(needle.width, needle.height)) * (search_.use_scaled ? part.max_scale : 1.0);
        reach = std::max(reach, static_cast<uint64_t>(std::ceil(largest)) + kCropSlack);
    }
    if (probed.empty()) return;
    const Box crop = grown_within(inside, reach, part);
    // A change over much of the part costs as much to look at as to search
    // again, and a change the size of an element is most often the element
    // the wait is for: both are searched again at once.
    if (2 * crop.width * crop.height >= part.width * part.height || inside.width * inside.height > kLookedAtArea) {
        for (size_t i : probed) redo[i * parts_.size() + k] = 1;
        return;
    }
    // Whether a placement over the change would rank among those the
    // answer was chosen from: any does while they are fewer than the
    // search considers.
    auto reaches = [&](size_t i, const ScaledMatch& m) {
        const std::vector<ScaledMatch>& considered = slot(i, k).record.considered;
        if (!touches(m, inside)) return false;
        return considered.size() < probe_.max_results || m.score >= considered.back().score;
    };
    ThreadPool& pool = ThreadPool::instance();
    if (search_.use_scaled) {
        PartScreens screens(grey,
                            {ScaledPart{crop.x, crop.y, crop.width, crop.height, part.min_scale, part.max_scale}});
        // Only what the change brought: peaks elsewhere were there before,
        // and the maps the part's search made.
        ScaledSearch probe = probe_;
        probe.focus = Box{inside.x - crop.x, inside.y - crop.y, inside.width, inside.height};
        probe.maps_as_for = std::pair<uint64_t, uint64_t>{part.width, part.height};
        pool.parallel_for(0, probed.size(), 1, [&](size_t b, size_t e) {
            // A needle's look at a small area costs more in hand-offs than
            // it gains from the pool, and a wait pays for its CPU time.
            const ThreadPool::OnThisThread here;
            for (size_t j = b; j < e; ++j) {
                const size_t i = probed[j];
                if (screens.size() == 0) continue;
                SearchRecord looked;
                const std::vector<ScaledMatch> seen = screens.find_in(0, search_.needles[i], probe, &looked);
                if (std::any_of(seen.begin(), seen.end(), [&](const ScaledMatch& m) { return reaches(i, m); }) ||
                    std::any_of(looked.peaks.begin(), looked.peaks.end(),
                                [&](const SearchRecord::Peak& p) { return seeds_anew(slot(i, k).record, p); }))
                    redo[i * parts_.size() + k] = 1;
            }
        });
        return;
    }
    const GrayImage cut = sub_image(grey, crop.x, crop.y, crop.width, crop.height);
    std::vector<GrayImage> needles;
    for (size_t i : probed) needles.push_back(search_.needles[i]);
    const std::vector<GrayImage> phases = phases_for(cut, needles);
    pool.parallel_for(0, probed.size(), 1, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            const size_t i = probed[j];
            auto m = exact_best(cut, phases, search_.needles[i], search_.scaled.confidence);
            if (!m) continue;
            m->x += crop.x;
            m->y += crop.y;
            if (reaches(i, *m)) redo[i * parts_.size() + k] = 1;
        }
    });
}

void ChangeSearch::search_again(const GrayImage& grey, const std::vector<char>& redo) {
    std::vector<size_t> slots;
    for (size_t s = 0; s < redo.size(); ++s)
        if (redo[s]) slots.push_back(s);
    searched_ = slots.size();
    if (slots.empty()) return;
    const size_t parts = parts_.size();
    ThreadPool& pool = ThreadPool::instance();
    if (search_.use_scaled) {
        PartScreens screens(grey, parts_);
        pool.parallel_for(0, slots.size(), 1, [&](size_t b, size_t e) {
            for (size_t j = b; j < e; ++j) {
                Slot& s = slots_[slots[j]];
                s.answers = screens.find_in(slots[j] % parts, search_.needles[slots[j] / parts], one_, &s.record);
            }
        });
        return;
    }
    std::vector<GrayImage> needles;
    for (size_t s : slots) needles.push_back(search_.needles[s / parts]);
    const std::vector<GrayImage> phases = phases_for(grey, needles);
    pool.parallel_for(0, slots.size(), 1, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            Slot& s = slots_[slots[j]];
            const auto m = exact_best(grey, phases, search_.needles[slots[j] / parts], search_.scaled.confidence);
            s.answers.assign(m.has_value() ? 1 : 0, m.value_or(ScaledMatch{}));
            s.record.considered = s.answers;
        }
    });
}

std::vector<std::optional<ScaledMatch>> ChangeSearch::update(const GrayImage& grey, const Box& changed) {
    std::vector<char> redo(slots_.size(), started_ ? 0 : 1);
    if (started_)
        for (size_t k = 0; k < parts_.size(); ++k) mark_touched(grey, k, changed, redo);
    started_ = true;
    search_again(grey, redo);
    std::vector<std::optional<ScaledMatch>> found(search_.needles.size());
    for (size_t i = 0; i < found.size(); ++i) {
        std::vector<ScaledMatch> all;
        for (size_t k = 0; k < parts_.size(); ++k)
            all.insert(all.end(), slot(i, k).answers.begin(), slot(i, k).answers.end());
        const std::vector<ScaledMatch> best = rank_together(std::move(all), 1);
        if (!best.empty()) found[i] = best.front();
    }
    return found;
}

Result<AppearResult> wait_appear(const capture::CaptureRect& rect, const NeedleSearch& search, const WaitTiming& timing,
                                 const StopTest& stop) {
    FrameLoop frames(rect, timing, stop, true);
    ChangeSearch finder(search, frames.width(), frames.height());
    AppearResult result;
    for (;;) {
        auto more = frames.next();
        if (!more) return std::move(more).failure();
        if (!*more) {
            result.end = frames.end();
            return result;
        }
        if (frames.first() || !frames.changed().empty()) {
            result.found = best_found(finder.update(frames.grey(), frames.changed()));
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
    FrameLoop frames(rect, timing, stop, true);
    ChangeSearch finder(search, frames.width(), frames.height());
    for (;;) {
        auto more = frames.next();
        if (!more) return std::move(more).failure();
        if (!*more) return frames.end();
        if ((frames.first() || !frames.changed().empty()) && !finder.update(frames.grey(), frames.changed()).front())
            return WaitEnd::kDone;
        if (frames.stopped()) return frames.end();
    }
}

Result<WaitEnd> wait_still(const capture::CaptureRect& rect, input::Duration still_for, const WaitTiming& timing,
                           const StopTest& stop) {
    FrameLoop frames(rect, timing, stop, false);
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

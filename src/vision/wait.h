// Searching several needles on one frame, and waiting for what a script
// waits for: a needle to appear, one to vanish, the screen to settle.
//
// A wait captures its region on an absolute schedule, one frame every
// `interval`, and between frames sleeps on the high-resolution timer in
// slices of at most kWaitSlice, checking the fail-safe flag and the
// caller's own stop test (the Python layer's signal check) after each. A
// frame whose pixels are those of the frame before is not searched again,
// and a changed one only where the change can alter an answer
// (ChangeSearch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "vision/gray_image.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/parts.h"
#include "vision/scaled/read_log.h"
#include "win/capture/capture.h"
#include "win/input/waitable_timer.h"

namespace rc::vision {

// How the needles are searched: the scale-tolerant search with `scaled`'s
// settings (its max_results is 1), or exact matching at a similarity of
// `scaled.confidence`. The scale-tolerant search covers the whole frame at
// scaled's range, or, where `parts` are given, each part at its own.
struct NeedleSearch {
    std::vector<GrayImage> needles;
    bool use_scaled = true;
    ScaledSearch scaled;
    std::vector<ScaledPart> parts;  // in the frame's pixels
};

// Each needle's best placement on one grey frame, or nothing: what
// locate_scaled_on_screen_rust (or, exact, locate_on_screen_rust with its
// similarity as the score and scale 1) answers on that frame. The needles
// are searched at once, sharing the frame's pyramid.
std::vector<std::optional<ScaledMatch>> locate_each(const GrayImage& grey, const NeedleSearch& search);

// A rectangle of a frame, in its pixels.
using Box = PixelRect;

// The searches of a wait kept from frame to frame: each needle's answer in
// each part of the frame (the search's parts, or the whole frame at its
// range) with its record (SearchRecord). A search keeps a frame's best
// peaks and the check weighs a placement against the next best, so a
// change away from an answer can still alter it, but only through what the
// search read or chose from. So after a change, a needle's search of a
// part runs again where the change touches its record's rectangles, or
// where a look at the changed pixels alone (the part's coarse maps over a
// crop around them, only the peaks over them sent down) finds a coarse
// peak that scores its map's bar (it would change the beam) or a
// placement that would rank among the considered ones; elsewhere the
// answer stands, since pixels the change leaves alone score as before.
class ChangeSearch {
  public:
    // For width x height frames; `search` must outlive it.
    ChangeSearch(const NeedleSearch& search, uint64_t width, uint64_t height);

    // Each needle's answer on `grey` (what locate_each answers on it),
    // which differs from the frame of the call before only inside
    // `changed`; the first call searches it whole.
    std::vector<std::optional<ScaledMatch>> update(const GrayImage& grey, const Box& changed);

    // How many needle-and-part searches the last update ran again.
    size_t searched() const { return searched_; }

  private:
    struct Slot {
        std::vector<ScaledMatch> answers;
        SearchRecord record;
    };
    Slot& slot(size_t needle, size_t part) { return slots_[needle * parts_.size() + part]; }
    // Which needles' searches of part k the change can alter.
    void mark_touched(const GrayImage& grey, size_t k, const Box& changed, std::vector<char>& redo);
    void search_again(const GrayImage& grey, const std::vector<char>& redo);

    const NeedleSearch& search_;
    std::vector<ScaledPart> parts_;
    ScaledSearch one_;    // the answers' search: max_results 1
    ScaledSearch probe_;  // the changed pixels' search: unchecked, as many as are considered
    std::vector<Slot> slots_;
    bool started_ = false;
    size_t searched_ = 0;
};

// The first of the best: the needle whose placement scores highest, the
// lower index among equals; nothing when no needle was found.
std::optional<std::pair<size_t, ScaledMatch>> best_found(const std::vector<std::optional<ScaledMatch>>& found);

// The smallest box holding every pixel where two width x height BGRA
// frames differ (all four bytes compared); empty when they are the same.
Box changed_box(const uint8_t* a, const uint8_t* b, uint64_t width, uint64_t height);

// Longest sleep between two checks of the fail-safe and the stop test.
inline constexpr double kWaitSlice = 0.02;

// How a wait ended, when it did not fail.
enum class WaitEnd {
    kDone,         // what it waited for happened
    kTimeout,      // the timeout passed first
    kFailsafe,     // the fail-safe flag was up or went up
    kInterrupted,  // the stop test said so (an exception is pending in Python)
};

struct WaitTiming {
    input::Duration timeout;
    input::Duration interval;  // positive
};

// Returns true to stop the wait; called between frames and sleeps, from the
// waiting thread.
using StopTest = std::function<bool()>;

// Waits for any needle to be found. On kDone, `found` holds the needle's
// index and its placement in the frame (relative to `rect`).
struct AppearResult {
    WaitEnd end = WaitEnd::kTimeout;
    std::optional<std::pair<size_t, ScaledMatch>> found;
};
Result<AppearResult> wait_appear(const capture::CaptureRect& rect, const NeedleSearch& search, const WaitTiming& timing,
                                 const StopTest& stop);

// Waits for the needle (the first of `search`) not to be found.
Result<WaitEnd> wait_vanish(const capture::CaptureRect& rect, const NeedleSearch& search, const WaitTiming& timing,
                            const StopTest& stop);

// Waits until no pixel of the region has changed for `still_for`.
Result<WaitEnd> wait_still(const capture::CaptureRect& rect, input::Duration still_for, const WaitTiming& timing,
                           const StopTest& stop);

}  // namespace rc::vision

/*
 * Captures a screen rectangle as BGRA and converts it to grey levels, handing a failure of either
 * step to the caller.
 */
#include "vision/screen_grey.h"

#include <utility>

#include "vision/grayscale.h"

namespace rc::vision {

Result<ScreenGrey> capture_grey(const capture::CaptureRect& rect, bool with_phases) {
    auto bgra = capture::capture_view(rect.left, rect.top, rect.width, rect.height);
    if (!bgra) return std::move(bgra).failure();
    ScreenGrey screen;
    // The phases pointer aims into the result itself, so has_phases below must tell whether phases
    // were requested.
    auto grey = to_grayscale(bgra->data, bgra->size, static_cast<uint64_t>(rect.width),
                             static_cast<uint64_t>(rect.height), with_phases ? &screen.phases : nullptr);
    if (!grey) return os_error("captured BGRA buffer has an invalid length");
    screen.grey = std::move(*grey);
    screen.has_phases = with_phases;
    return screen;
}

}  // namespace rc::vision

// The grey image of a screen region, made straight from the capture
// surface's own pixels: the capture is not copied first.
#pragma once

#include <vector>

#include "common/result.h"
#include "vision/gray_image.h"
#include "win/capture/capture.h"

namespace rc::vision {

struct ScreenGrey {
    GrayImage grey;
    // The grey image's 16 phases reduced by 4, when asked for (made in the
    // same pass); empty otherwise.
    std::vector<GrayImage> phases;
    bool has_phases = false;

    const std::vector<GrayImage>* phases_or_null() const { return has_phases ? &phases : nullptr; }
};

// Captures `rect` on the calling thread and converts it. Call without the
// interpreter lock.
Result<ScreenGrey> capture_grey(const capture::CaptureRect& rect, bool with_phases);

}  // namespace rc::vision

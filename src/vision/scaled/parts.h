// A screen searched in parts, each at the scales it implies: the part of a
// region on each monitor, searched around that monitor's display scale over
// the scale at which the needle was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vision/gray_image.h"
#include "vision/scaled/find_scaled.h"

namespace rc::vision {

// A rectangle of the searched image and the scales to search it at.
struct ScaledPart {
    uint64_t x = 0, y = 0, width = 0, height = 0;
    double min_scale = 0.5, max_scale = 2.0;
};

// Windows draws an application again at another display scale rather than
// resampling it: text at the new font size, boxes in the font's dialog
// units, some parts (borders, icons, fixed-size buttons) not at all. So an
// element cut at `needle_scale` and shown at `monitor_scale` takes a size
// between its own and the ratio of the two: controls drawn at 120 DPI from
// 96 grow by 1.0 to 1.26 (1.25 nominal), at 144 DPI by 1.0 to 1.6 (1.5
// nominal). The range spans from its own size to the ratio, each end
// widened by kScaleSlack.
inline constexpr double kScaleSlack = 1.1;
std::pair<double, double> scales_for(double monitor_scale, double needle_scale);

// The answers of several parts ranked together: higher score first, then
// upper, then left, then smaller scale, none overlapping a better one, at
// most max_results.
std::vector<ScaledMatch> rank_together(std::vector<ScaledMatch> all, size_t max_results);

// The parts of one image, each cut out with its pyramid, for the searches
// of several needles to share. The image must outlive it.
class PartScreens {
  public:
    PartScreens(const GrayImage& image, const std::vector<ScaledPart>& parts);

    // find_scaled in each part (its own range; the search's other
    // settings), the answers of all parts ranked together (rank_together).
    // Placements are in the image's pixels. Searches may run at once.
    std::vector<ScaledMatch> find(const GrayImage& needle, const ScaledSearch& search);

    // The parts with a pixel, in the order given.
    size_t size() const { return parts_.size(); }
    // find_scaled in part k alone, in the image's pixels, and where
    // `record` is given, find_scaled's record of it, in the image's pixels
    // too; nothing where the needle fits the part at no scale of its range.
    std::vector<ScaledMatch> find_in(size_t k, const GrayImage& needle, const ScaledSearch& search,
                                     SearchRecord* record = nullptr);

  private:
    struct Cut {
        ScaledPart place;
        GrayImage crop;  // empty where the part is the whole image
        std::unique_ptr<ScaledScreen> screen;
    };
    std::vector<Cut> parts_;
};

}  // namespace rc::vision

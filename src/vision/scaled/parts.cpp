/*
 * Cuts an image into rectangles, searches each over its own scale range, and merges the answers
 * into one ranking. The constructor prepares one screen per part, which later searches reuse for
 * different needles. find runs find_in on the parts in parallel, then passes the joined matches to
 * rank_together.
 */
#include "vision/scaled/parts.h"

#include <algorithm>

#include "common/thread_pool.h"
#include "vision/scaled/scales.h"

namespace rc::vision {

namespace {

bool reported_before(const ScaledMatch& a, const ScaledMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.scale < b.scale;
}

}  // namespace

// needle_scale must not be zero. With monitor 1.5 and needle 1.0 the range is 1 / 1.1 = 0.91 to
// 1.65; swapped, it is 0.61 to 1.1.
std::pair<double, double> scales_for(double monitor_scale, double needle_scale) {
    const double ratio = monitor_scale / needle_scale;
    return {std::min(1.0, ratio) / kScaleSlack, std::max(1.0, ratio) * kScaleSlack};
}

PartScreens::PartScreens(const GrayImage& image, const std::vector<ScaledPart>& parts) {
    // Room for every part up front means no Cut moves as later ones are added, so a crop stays at
    // the address its screen was built from.
    parts_.reserve(parts.size());
    for (const ScaledPart& place : parts) {
        // Skipped parts take no index, so k in find_in can be lower than the position in `parts`.
        if (place.width == 0 || place.height == 0) continue;
        Cut& part = parts_.emplace_back();
        part.place = place;
        const bool whole = place.x == 0 && place.y == 0 && place.width == image.width && place.height == image.height;
        if (!whole) part.crop = sub_image(image, place.x, place.y, place.width, place.height);
        part.screen = std::make_unique<ScaledScreen>(whole ? image : part.crop);
    }
}

std::vector<ScaledMatch> PartScreens::find_in(size_t k, const GrayImage& needle, const ScaledSearch& search,
                                              SearchRecord* record) {
    // Cleared before the early return, so a reused record keeps nothing from an earlier search.
    if (record) *record = SearchRecord{};
    const ScaledPart& p = parts_[k].place;
    if (!fits_at_some_scale(needle.width, needle.height, p.width, p.height, p.min_scale, p.max_scale)) return {};
    ScaledSearch own = search;
    own.min_scale = p.min_scale;
    own.max_scale = p.max_scale;
    std::vector<ScaledMatch> found = find_scaled(*parts_[k].screen, needle, own, record);
    auto to_image = [&](auto& box) {
        box.x += p.x;
        box.y += p.y;
    };
    for (ScaledMatch& m : found) to_image(m);
    if (record) {
        for (ScaledMatch& m : record->considered) to_image(m);
        for (PixelRect& r : record->read) to_image(r);
    }
    return found;
}

std::vector<ScaledMatch> PartScreens::find(const GrayImage& needle, const ScaledSearch& search) {
    // The parts at once: each search has stretches of few tasks (a level's
    // last candidates, the check) that the others fill.
    std::vector<std::vector<ScaledMatch>> found(parts_.size());
    // Each task writes only its own found[k], so no lock is needed.
    ThreadPool::instance().parallel_for(0, parts_.size(), 1, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) found[k] = find_in(k, needle, search);
    });
    std::vector<ScaledMatch> all;
    for (const std::vector<ScaledMatch>& f : found) all.insert(all.end(), f.begin(), f.end());
    return rank_together(std::move(all), search.max_results);
}

std::vector<ScaledMatch> rank_together(std::vector<ScaledMatch> all, size_t max_results) {
    std::sort(all.begin(), all.end(), reported_before);
    std::vector<ScaledMatch> kept;
    for (const ScaledMatch& m : all) {
        if (kept.size() >= max_results) break;
        // Only kept matches block others: if A beats B and B beats C, with B overlapping both but
        // A and C apart, B goes and C stays.
        if (std::none_of(kept.begin(), kept.end(), [&](const ScaledMatch& k) { return overlaps(k, m); }))
            kept.push_back(m);
    }
    return kept;
}

}  // namespace rc::vision

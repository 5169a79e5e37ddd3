#include "vision/exact/search.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "common/thread_pool.h"
#include "vision/exact/score.h"

namespace rc::vision {

namespace {

bool product(uint64_t a, uint64_t b, uint64_t& out) {
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool by_rank(const MatchCandidate& a, const MatchCandidate& b) { return ranks_before(a, b); }

constexpr uint64_t kRowSumMinAreaAll = 512;

}  // namespace

std::vector<MatchCandidate> top_candidates(const GrayImage& haystack, const GrayImage& needle, float threshold,
                                           const std::optional<SearchWindow>& window, size_t limit, uint64_t ceiling) {
    const uint64_t W = haystack.width, H = haystack.height, w = needle.width, h = needle.height;
    uint64_t area = 0, needle_area = 0;
    if (!product(W, H, area) || !product(w, h, needle_area) || needle_area == 0) return {};
    if (haystack.pixels.size() < area || needle.pixels.size() < needle_area) return {};
    const SearchWindow win = window.value_or(SearchWindow{0, 0, W, H});
    if (win.width > UINT64_MAX - win.x || win.x + win.width > W) return {};
    if (win.height > UINT64_MAX - win.y || win.y + win.height > H) return {};
    if (win.width < w || win.height < h) return {};
    uint64_t norm = 0;
    if (!product(needle_area, 255, norm)) return {};

    // A row that holds `limit` candidates bounds the whole result: rows share that bound.
    std::atomic<uint64_t> full_row{UINT64_MAX};
    RowContext context{haystack.pixels.data(),
                       haystack.pixels.size(),
                       W,
                       needle.pixels.data(),
                       w,
                       h,
                       win.x,
                       win.x + win.width - w,
                       limit,
                       std::min(max_sad(norm, threshold), ceiling),
                       norm,
                       &full_row};
    const uint64_t y0 = win.y, y1 = win.y + win.height - h;
    const uint64_t columns = context.x1 - context.x0 + 1, rows = y1 - y0 + 1;
    uint64_t count = 0;
    // The best `limit` of the rows' candidates: the same set, whatever the
    // order of offers, as sorting their concatenation and keeping the first
    // `limit`, but without holding every row's candidates at once.
    TopCollection best(limit);
    if (product(columns, rows, count) && !worth_parallel(count, needle_area)) {
        RowScanner scanner;
        for (uint64_t y = y0; y <= y1; ++y)
            for (const MatchCandidate& c : scanner.scan(context, y)) best.offer(c);
    } else {
        std::vector<std::vector<MatchCandidate>> per_row(static_cast<size_t>(rows));
        ThreadPool& pool = ThreadPool::instance();
        const size_t n = static_cast<size_t>(rows);
        pool.parallel_for(0, n, pool.balanced_grain(n), [&](size_t b, size_t e) {
            RowScanner scanner;
            for (size_t i = b; i < e; ++i) per_row[i] = scanner.scan(context, y0 + i);
        });
        for (const auto& row : per_row)
            for (const MatchCandidate& c : row) best.offer(c);
    }
    std::vector<MatchCandidate> all = std::move(best.items());
    std::sort(all.begin(), all.end(), by_rank);
    return all;
}

std::vector<Match> find_all_matches(const GrayImage& haystack, const GrayImage& needle, float confidence,
                                    size_t max_results) {
    const uint64_t W = haystack.width, H = haystack.height, w = needle.width, h = needle.height;
    uint64_t area = 0;
    if (max_results == 0 || w == 0 || h == 0 || !product(W, H, area) || haystack.pixels.size() < area) return {};
    if (w > W || h > H) return {};
    const uint64_t max_x = W - w, max_y = H - h;
    uint64_t step_x = saturating_add(w, w), step_y = saturating_add(h, h);
    // At most 64 tiles, so every part of the region contributes candidates
    // and at most 64 x 16 of them are ranked.
    for (;;) {
        uint64_t tiles = 0;
        if (product(max_x / step_x + 1, max_y / step_y + 1, tiles) && tiles < 65) break;
        step_x = saturating_add(step_x, step_x);
        step_y = saturating_add(step_y, step_y);
    }
    const size_t per_tile = std::min<size_t>(2 * max_results, 16);
    // Each tile gets what top_candidates(haystack, needle, confidence, tile,
    // per_tile) gives, but the rows of all tiles are scanned in one pass
    // over the pool instead of one pass per tile.
    uint64_t needle_area = 0, norm = 0;
    if (!product(w, h, needle_area) || needle.pixels.size() < needle_area || !product(needle_area, 255, norm))
        return {};
    const uint64_t limit_sad = max_sad(norm, confidence);
    std::vector<RowContext> tiles;
    std::vector<uint64_t> tile_y0, first_row{0};  // tile t owns rows first_row[t] ... first_row[t + 1] - 1 of the pass
    uint64_t placements = 0;
    for (uint64_t tile_y = 0;; tile_y += step_y) {
        for (uint64_t tile_x = 0;; tile_x += step_x) {
            const uint64_t columns = std::min(max_x + 1 - tile_x, step_x), rows = std::min(max_y + 1 - tile_y, step_y);
            tiles.push_back(RowContext{haystack.pixels.data(), haystack.pixels.size(), W, needle.pixels.data(), w, h,
                                       tile_x, tile_x + columns - 1, per_tile, limit_sad, norm});
            tile_y0.push_back(tile_y);
            first_row.push_back(first_row.back() + rows);
            placements += columns * rows;  // at most the haystack's area
            if (step_x > max_x - tile_x) break;  // the next tile would start past max_x
        }
        if (step_y > max_y - tile_y) break;
    }
    // Row sums reject most placements before their differences are added.
    NeedleSums needle_sums;
    const bool parallel = worth_parallel(placements, needle_area);
    if (needle_area >= kRowSumMinAreaAll && parallel) needle_sums = NeedleSums::of(needle);
    for (RowContext& tile : tiles) needle_sums.attach(tile);
    // A full row bounds the other rows of its own tile only.
    std::unique_ptr<std::atomic<uint64_t>[]> full_rows(new std::atomic<uint64_t>[tiles.size()]);
    for (size_t t = 0; t < tiles.size(); ++t) {
        full_rows[t].store(UINT64_MAX, std::memory_order_relaxed);
        tiles[t].full_row = &full_rows[t];
    }
    // Each tile's best, whatever the order of offers: no two candidates share a position.
    std::vector<TopCollection> best(tiles.size(), TopCollection(per_tile));
    std::mutex best_mutex;
    auto scan = [&](size_t b, size_t e) {
        std::vector<std::pair<size_t, MatchCandidate>> found;
        RowScanner scanner;
        size_t t = static_cast<size_t>(std::upper_bound(first_row.begin(), first_row.end(), uint64_t{b}) -
                                       first_row.begin() - 1);
        for (size_t i = b; i < e; ++i) {
            while (i >= first_row[t + 1]) ++t;
            for (const MatchCandidate& c : scanner.scan(tiles[t], tile_y0[t] + (i - first_row[t])))
                found.emplace_back(t, c);
        }
        std::lock_guard<std::mutex> guard(best_mutex);
        for (const auto& [tile, c] : found) best[tile].offer(c);
    };
    const size_t total_rows = static_cast<size_t>(first_row.back());
    if (!parallel) {
        scan(0, total_rows);
    } else {
        ThreadPool& pool = ThreadPool::instance();
        pool.parallel_for(0, total_rows, pool.balanced_grain(total_rows), [&](size_t b, size_t e) { scan(b, e); });
    }
    std::vector<MatchCandidate> all;
    for (TopCollection& tile : best) all.insert(all.end(), tile.items().begin(), tile.items().end());
    std::sort(all.begin(), all.end(), by_rank);

    std::vector<MatchCandidate> accepted;
    accepted.reserve(max_results);
    for (const MatchCandidate& c : all) {
        if (accepted.size() == max_results) break;
        bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const MatchCandidate& a) {
            uint64_t dx = c.x > a.x ? c.x - a.x : a.x - c.x;
            uint64_t dy = c.y > a.y ? c.y - a.y : a.y - c.y;
            return dx < w && dy < h;  // needles that merely touch do not overlap
        });
        if (!overlaps) accepted.push_back(c);
    }
    std::vector<Match> matches;
    matches.reserve(accepted.size());
    for (const MatchCandidate& c : accepted) matches.push_back(Match{c.x, c.y, match_score(c.sad, c.norm)});
    return matches;
}

}  // namespace rc::vision

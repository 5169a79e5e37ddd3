// The scale-tolerant search on what the screen shows: a block pattern shown
// 1.25 times larger than the needle, in a window on the X screen, is
// captured through GDI, turned grey and found at its place and scale, in a
// region around it and on the whole primary display. On the simulated
// desktop the pattern is put on its screen directly.
//
// Then the search with the placement check, on a grey image made here: an
// exact copy of the needle among other blocks is found as without the
// check, and the check's features of that copy, and of its inverse, are the
// values an exact copy must give (the Windows build's maths, under Wine).
//
// Then an element inverted in parts (a theme change) found by its edges.
//
// Last, the waits on the same shown pattern: several needles on one
// capture, a wait that finds the pattern, one that times out looking for a
// needle that is not shown, and a wait for the region to stay still, on the
// screen's capture, the performance counter and the waitable timer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/edges.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/scales.h"
#include "vision/scaled/verify.h"
#include "vision/screen_grey.h"
#include "vision/wait.h"
#include "win/capture/capture.h"
#include "win/input/waitable_timer.h"
#if defined(RC_SIMULATED_PLATFORM)
#include "sim.h"
#endif

using rc::capture::CaptureRect;

namespace {

// The needle: 10 x 8 cells of 4 x 4 pixels, each of its own grey level. On
// the screen each cell is 5 x 5 pixels, so the shown copy is exactly the
// needle at 1.25 times, with no interpolated pixels to argue about.
constexpr int kColumns = 10, kRows = 8;
constexpr int kCell = 4, kShownCell = 5;
constexpr int kShownWidth = kColumns * kShownCell, kShownHeight = kRows * kShownCell;
constexpr int kLeft = 300, kTop = 250;

// A multiplicative hash of an index: levels spread over 0..255 with no
// pattern that a shifted or scaled placement could also fit.
uint8_t hashed_level(uint32_t index) {
    uint32_t v = index * 2654435761u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return static_cast<uint8_t>(v >> 24);
}

uint8_t cell_level(int column, int row) { return hashed_level(static_cast<uint32_t>(row * kColumns + column + 1)); }

rc::vision::GrayImage needle() {
    rc::vision::GrayImage image;
    image.width = kColumns * kCell;
    image.height = kRows * kCell;
    image.pixels.resize(image.width * image.height);
    for (uint64_t y = 0; y < image.height; ++y)
        for (uint64_t x = 0; x < image.width; ++x)
            image.pixels[y * image.width + x] = cell_level(static_cast<int>(x) / kCell, static_cast<int>(y) / kCell);
    return image;
}

uint8_t shown_level(int x, int y) { return cell_level(x / kShownCell, y / kShownCell); }

std::vector<uint32_t> shown_pixels() {  // 0x00RRGGBB, grey
    std::vector<uint32_t> pixels(static_cast<size_t>(kShownWidth) * kShownHeight);
    for (int y = 0; y < kShownHeight; ++y) {
        for (int x = 0; x < kShownWidth; ++x) {
            const uint32_t v = shown_level(x, y);
            pixels[static_cast<size_t>(y) * kShownWidth + static_cast<size_t>(x)] = v << 16 | v << 8 | v;
        }
    }
    return pixels;
}

#if defined(_WIN32)
LRESULT CALLBACK paint_scaled_pattern(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_PAINT) return DefWindowProcW(window, message, wparam, lparam);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    const std::vector<uint32_t> pixels = shown_pixels();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kShownWidth;
    info.bmiHeader.biHeight = -kShownHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, kShownWidth, kShownHeight, 0, 0, 0, kShownHeight, pixels.data(), &info, DIB_RGB_COLORS);
    EndPaint(window, &paint);
    return 0;
}

// A borderless topmost window showing the scaled pattern at (kLeft, kTop).
class ShownPattern {
  public:
    ShownPattern() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = paint_scaled_pattern;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"rc_wine_scaled_pattern";
        RegisterClassW(&window_class);  // fails harmlessly when already registered
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"rc_wine_scaled_pattern", L"",
                                  WS_POPUP | WS_VISIBLE, kLeft, kTop, kShownWidth, kShownHeight, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (window_ != nullptr) UpdateWindow(window_);
    }
    ~ShownPattern() {
        if (window_ != nullptr) DestroyWindow(window_);
        pump();
    }
    ShownPattern(const ShownPattern&) = delete;
    ShownPattern& operator=(const ShownPattern&) = delete;

    bool shown() const { return window_ != nullptr; }
    static void pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }

  private:
    HWND window_ = nullptr;
};
#else
// The scaled pattern put on the simulated screen at (kLeft, kTop), and
// black again when it goes.
class ShownPattern {
  public:
    ShownPattern() { paint(true); }
    ~ShownPattern() { paint(false); }
    ShownPattern(const ShownPattern&) = delete;
    ShownPattern& operator=(const ShownPattern&) = delete;

    bool shown() const { return true; }
    static void pump() {}

  private:
    static void paint(bool pattern) {
        const std::vector<uint32_t> pixels = shown_pixels();
        std::vector<uint8_t> bgra(pixels.size() * 4);
        for (size_t i = 0; i < pixels.size(); ++i) {
            const uint32_t colour = pattern ? pixels[i] : 0;
            bgra[i * 4] = static_cast<uint8_t>(colour);
            bgra[i * 4 + 1] = static_cast<uint8_t>(colour >> 8);
            bgra[i * 4 + 2] = static_cast<uint8_t>(colour >> 16);
            bgra[i * 4 + 3] = 0xFF;
        }
        sim_put_pixels(kLeft, kTop, kShownWidth, kShownHeight, bgra.data());
    }
};
#endif

// Captures `rect` as grey until the pattern shows in it (the X server draws
// the window asynchronously); empty text when it does, else what is wrong
// with the last capture.
std::string capture_shown(const CaptureRect& rect, rc::vision::ScreenGrey& out) {
    std::string mismatch = "no capture";
    wt::wait_until([&] {
        ShownPattern::pump();
        auto screen = rc::vision::capture_grey(rect, false);
        if (!screen.ok()) {
            mismatch = screen.failure().message;
            return false;
        }
        const rc::vision::GrayImage& grey = screen->grey;
        if (grey.width != static_cast<uint64_t>(rect.width) || grey.height != static_cast<uint64_t>(rect.height)) {
            mismatch = "wrong size";
            return false;
        }
        mismatch.clear();
        for (int y = 0; y < kShownHeight && mismatch.empty(); ++y) {
            for (int x = 0; x < kShownWidth; ++x) {
                const uint64_t gx = static_cast<uint64_t>(kLeft - rect.left + x);
                const uint64_t gy = static_cast<uint64_t>(kTop - rect.top + y);
                const uint8_t got = grey.pixels[gy * grey.width + gx];
                if (got != shown_level(x, y)) {
                    char text[100];
                    std::snprintf(text, sizeof text, "pixel (%d, %d) of the pattern is %d, expected %d", x, y, got,
                                  shown_level(x, y));
                    mismatch = text;
                    break;
                }
            }
        }
        if (mismatch.empty()) out = std::move(*screen);
        return mismatch.empty();
    });
    return mismatch;
}

std::string match_text(const rc::vision::ScaledMatch& m) {
    char text[120];
    std::snprintf(text, sizeof text, "%llux%llu at (%llu, %llu), scale %.4f, score %.4f",
                  static_cast<unsigned long long>(m.width), static_cast<unsigned long long>(m.height),
                  static_cast<unsigned long long>(m.x), static_cast<unsigned long long>(m.y), m.scale,
                  static_cast<double>(m.score));
    return text;
}

// The shown copy must be the one placement found in `rect`, at its place,
// 50 x 40 and scale 1.25.
void check_found_in(const CaptureRect& rect) {
    rc::vision::ScreenGrey screen;
    const std::string mismatch = capture_shown(rect, screen);
    WT_CHECK_MSG(mismatch.empty(), "the pattern did not show: " + mismatch);
    if (!mismatch.empty()) return;

    rc::vision::ScaledSearch search;
    search.confidence = 0.9f;
    search.min_scale = 0.5;
    search.max_scale = 2.0;
    search.max_results = 4;
    const std::vector<rc::vision::ScaledMatch> found = rc::vision::find_scaled(screen.grey, needle(), search);
    WT_REQUIRE(!found.empty());
    const rc::vision::ScaledMatch& best = found.front();
    WT_CHECK_EQ(found.size(), size_t{1});
    WT_CHECK_MSG(best.x == static_cast<uint64_t>(kLeft - rect.left) && best.y == static_cast<uint64_t>(kTop - rect.top),
                 match_text(best));
    WT_CHECK_MSG(best.width == kShownWidth && best.height == kShownHeight && best.scale == 1.25, match_text(best));
    WT_CHECK_MSG(best.score >= 0.95f, match_text(best));
}

}  // namespace

WT_TEST(scaled_search_finds_a_pattern_shown_larger_around_it) {
    ShownPattern pattern;
    WT_REQUIRE(pattern.shown());
    check_found_in(CaptureRect{kLeft - 57, kTop - 43, 200, 150});
}

WT_TEST(scaled_search_finds_a_pattern_shown_larger_on_the_whole_display) {
    ShownPattern pattern;
    WT_REQUIRE(pattern.shown());
    auto display = rc::capture::resolve_capture_rect(std::nullopt);
    WT_REQUIRE(display.ok());
    check_found_in(*display);
}

namespace {

using rc::vision::Feature;

// A 200 x 150 grey image of 3 x 3 blocks, each of a hashed level of its
// own, with the needle's own pixels at (kCopyX, kCopyY), inverted on
// request.
constexpr uint64_t kHaystackWidth = 200, kHaystackHeight = 150;
constexpr uint64_t kCopyX = 57, kCopyY = 43;

rc::vision::GrayImage haystack_with_copy(const rc::vision::GrayImage& copy, bool inverted) {
    rc::vision::GrayImage image;
    image.width = kHaystackWidth;
    image.height = kHaystackHeight;
    image.pixels.resize(image.width * image.height);
    for (uint64_t y = 0; y < image.height; ++y)
        for (uint64_t x = 0; x < image.width; ++x)
            image.pixels[y * image.width + x] = hashed_level(static_cast<uint32_t>(0x10000 + (y / 3) * 1000 + x / 3));
    for (uint64_t y = 0; y < copy.height; ++y) {
        for (uint64_t x = 0; x < copy.width; ++x) {
            const uint8_t v = copy.pixels[y * copy.width + x];
            image.pixels[(kCopyY + y) * image.width + kCopyX + x] = inverted ? static_cast<uint8_t>(255 - v) : v;
        }
    }
    return image;
}

double feature(const rc::vision::Features& f, Feature k) { return f[static_cast<size_t>(k)]; }

bool close_to(double value, double expected) { return std::fabs(value - expected) <= 1e-9; }

std::string features_text(const rc::vision::Features& f) {
    std::string text;
    for (size_t i = 0; i < f.size(); ++i) text += (i ? ", " : "") + std::to_string(f[i]);
    return text;
}

// The check's features of the needle over the copy at (kCopyX, kCopyY): the
// agreement of a placement with itself, up to rounding.
rc::vision::Features copy_features(const rc::vision::GrayImage& copy, const rc::vision::GrayImage& haystack) {
    const rc::vision::FloatImage resampled = rc::vision::resample(copy, copy.width, copy.height);
    return rc::vision::placement_features(rc::vision::summarise_needle(copy), resampled.pixels.data(), copy.width,
                                          copy.height, haystack, kCopyX, kCopyY, 1.0, 1.0,
                                          rc::vision::Standing{0, 1.0, 0.0});
}

void check_agrees_with_itself(const rc::vision::Features& f, bool inverted) {
    const std::string text = features_text(f);
    WT_CHECK_MSG(feature(f, Feature::kScore) == 1.0 && feature(f, Feature::kScale) == 1.0, text);
    WT_CHECK_MSG(feature(f, Feature::kInverted) == (inverted ? 1.0 : 0.0), text);
    WT_CHECK_MSG(feature(f, Feature::kWidth) == kColumns * kCell && feature(f, Feature::kHeight) == kRows * kCell,
                 text);
    for (Feature k : {Feature::kUnweighted, Feature::kContrast, Feature::kEdgeMagnitude, Feature::kEdgeVector})
        WT_CHECK_MSG(close_to(feature(f, k), 1.0), "feature " + std::to_string(static_cast<size_t>(k)) + ": " + text);
    // Every cell of a 2 x 2 to 4 x 4 grid holds several of the needle's
    // blocks, so every cell is judged, and agrees.
    for (Feature k : {Feature::kCellMin2, Feature::kCellMean2, Feature::kCellMin3, Feature::kCellMean3,
                      Feature::kCellMin4, Feature::kCellMean4})
        WT_CHECK_MSG(close_to(feature(f, k), 1.0), "feature " + std::to_string(static_cast<size_t>(k)) + ": " + text);
    const double p = rc::vision::placement_probability(f);
    WT_CHECK_MSG(p >= 0.0 && p <= 1.0, std::to_string(p));
}

}  // namespace

WT_TEST(scaled_search_with_the_placement_check_finds_an_exact_copy) {
    const rc::vision::GrayImage copy = needle();
    const rc::vision::GrayImage haystack = haystack_with_copy(copy, false);
    rc::vision::ScaledSearch search;
    search.confidence = 0.9f;
    search.min_scale = 0.5;
    search.max_scale = 2.0;
    search.allow_inverted = true;
    search.max_results = 4;
    const std::vector<rc::vision::ScaledMatch> plain = rc::vision::find_scaled(haystack, copy, search);
    search.verify = true;
    const std::vector<rc::vision::ScaledMatch> verified = rc::vision::find_scaled(haystack, copy, search);

    // The copy is the one placement at 0.9 or more, and an exact copy passes
    // the check.
    WT_REQUIRE(plain.size() == 1);
    WT_CHECK_MSG(plain[0].x == kCopyX && plain[0].y == kCopyY && plain[0].scale == 1.0 && plain[0].score >= 0.999f,
                 match_text(plain[0]));
    WT_REQUIRE(verified.size() == 1);
    const rc::vision::ScaledMatch& m = verified[0];
    WT_CHECK_MSG(m.x == plain[0].x && m.y == plain[0].y && m.width == plain[0].width && m.height == plain[0].height &&
                     m.scale == plain[0].scale && m.score == plain[0].score,
                 match_text(m) + " with the check, " + match_text(plain[0]) + " without");

    const rc::vision::Features f = copy_features(copy, haystack);
    check_agrees_with_itself(f, false);
    WT_CHECK_MSG(rc::vision::placement_probability(f) >= rc::vision::kAcceptProbability, features_text(f));
}

WT_TEST(placement_check_features_of_an_inverted_copy_and_of_the_background) {
    const rc::vision::GrayImage copy = needle();
    const rc::vision::GrayImage haystack = haystack_with_copy(copy, true);
    check_agrees_with_itself(copy_features(copy, haystack), true);

    // Away from the copy, over the background's blocks: features of a
    // placement that is not the needle, and a probability all the same.
    const rc::vision::FloatImage resampled = rc::vision::resample(copy, copy.width, copy.height);
    const rc::vision::Features f =
        rc::vision::placement_features(rc::vision::summarise_needle(copy), resampled.pixels.data(), copy.width,
                                       copy.height, haystack, 130, 90, 0.3, 1.0, rc::vision::Standing{1, 0.9, 0.2});
    const std::string text = features_text(f);
    for (double v : f) WT_CHECK_MSG(std::isfinite(v), text);
    WT_CHECK_MSG(feature(f, Feature::kUnweighted) < 0.5, text);
    const double p = rc::vision::placement_probability(f);
    WT_CHECK_MSG(p >= 0.0 && p <= 1.0, std::to_string(p));
}

WT_TEST(copies_show_the_same_content_and_thin_or_faint_needles_get_their_answers) {
    // The needle's copy against itself and its inverse elsewhere: the same
    // content; against the background's blocks: not.
    const rc::vision::GrayImage copy = needle();
    rc::vision::GrayImage haystack = haystack_with_copy(copy, false);
    const uint64_t other_x = 140, other_y = 90;
    for (uint64_t y = 0; y < copy.height; ++y)
        for (uint64_t x = 0; x < copy.width; ++x)
            haystack.pixels[(other_y + y) * haystack.width + other_x + x] =
                static_cast<uint8_t>(255 - copy.pixels[y * copy.width + x]);
    const rc::vision::PlacedBox first{kCopyX, kCopyY, copy.width, copy.height};
    WT_CHECK(
        rc::vision::same_content(haystack, first, rc::vision::PlacedBox{other_x, other_y, copy.width, copy.height}));
    WT_CHECK(!rc::vision::same_content(haystack, first, rc::vision::PlacedBox{5, 5, copy.width, copy.height}));
    // Both copies are answered with the check on.
    rc::vision::ScaledSearch search;
    search.min_scale = search.max_scale = 1.0;
    search.allow_inverted = true;
    search.verify = true;
    search.max_results = 4;
    const auto answers = rc::vision::find_scaled(haystack, copy, search);
    WT_CHECK_MSG(answers.size() == 2, std::to_string(answers.size()));

    // A needle one pixel wide is searched at its own width.
    std::vector<uint8_t> column(10);
    for (uint64_t y = 0; y < 10; ++y) column[y] = hashed_level(static_cast<uint32_t>(y));
    rc::vision::GrayImage thin;
    thin.width = 1;
    thin.height = 10;
    thin.pixels.assign(column.begin(), column.end());
    rc::vision::GrayImage screen = haystack_with_copy(thin, false);
    search.verify = false;
    search.max_results = 1;
    const auto found = rc::vision::find_scaled(screen, thin, search);
    WT_REQUIRE(found.size() == 1);
    WT_CHECK_MSG(found[0].x == kCopyX && found[0].y == kCopyY && found[0].width == 1, match_text(found[0]));

    // One level with one pixel a level off is too faint; a step is not.
    std::vector<uint8_t> levels(100, 100);
    levels[37] = 101;
    rc::vision::GrayImage faint;
    faint.width = faint.height = 10;
    faint.pixels.assign(levels.begin(), levels.end());
    WT_CHECK(rc::vision::is_faint(faint) && !rc::vision::is_flat(faint));
    levels[38] = 140;
    faint.pixels.assign(levels.begin(), levels.end());
    WT_CHECK(!rc::vision::is_faint(faint));
}

WT_TEST(scaled_search_finds_an_element_inverted_in_parts_by_its_edges) {
    // The edge image of a 0 to 255 step is 214 on both sides of it (the root
    // of 1020 times 255 / root(1020 root 2)) and 0 at the repeated border; of
    // one lit pixel of 5, 21 beside it (the root of 10, times the same).
    rc::vision::GrayImage step;
    step.width = 6;
    step.height = 3;
    step.pixels.assign(18, 0);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 3; x < 6; ++x) step.pixels[y * 6 + x] = 255;
    const rc::vision::GrayImage edges = rc::vision::edge_strength_border_repeated(step);
    for (uint64_t y = 0; y < 3; ++y)
        WT_CHECK(edges.pixels[y * 6 + 2] == 214 && edges.pixels[y * 6 + 3] == 214 && edges.pixels[y * 6] == 0 &&
                 edges.pixels[y * 6 + 5] == 0);
    rc::vision::GrayImage dot;
    dot.width = dot.height = 3;
    dot.pixels.assign(9, 0);
    dot.pixels[4] = 5;
    WT_CHECK(rc::vision::edge_strength_border_repeated(dot).pixels[3] == 21);

    // The needle's left half inverted on the screen and its right half not:
    // no sign of the grey correlation fits, the edges do.
    const rc::vision::GrayImage copy = needle();
    rc::vision::GrayImage haystack = haystack_with_copy(copy, false);
    for (uint64_t y = 0; y < copy.height; ++y)
        for (uint64_t x = 0; x < copy.width / 2; ++x) {
            uint8_t& p = haystack.pixels[(kCopyY + y) * haystack.width + kCopyX + x];
            p = static_cast<uint8_t>(255 - p);
        }
    rc::vision::ScaledSearch search;
    search.min_scale = 0.5;
    search.max_scale = 2.0;
    search.allow_inverted = true;
    const std::vector<rc::vision::ScaledMatch> found = rc::vision::find_scaled(haystack, copy, search);
    WT_REQUIRE(found.size() == 1);
    WT_CHECK_MSG(found[0].x == kCopyX && found[0].y == kCopyY && found[0].scale == 1.0 && found[0].score > 0.5f &&
                     found[0].score <= 0.95f,
                 match_text(found[0]));
}

namespace {

// A needle the screen does not show: the pattern's cells in another order.
rc::vision::GrayImage absent_needle() {
    rc::vision::GrayImage image = needle();
    for (uint64_t y = 0; y < image.height; ++y)
        for (uint64_t x = 0; x < image.width; ++x)
            image.pixels[y * image.width + x] =
                hashed_level(static_cast<uint32_t>(0x9000 + (y / kCell) * 97 + x / kCell));
    return image;
}

rc::vision::NeedleSearch wait_search(std::vector<rc::vision::GrayImage> needles) {
    rc::vision::NeedleSearch search;
    search.needles = std::move(needles);
    search.scaled.confidence = 0.9f;
    search.scaled.allow_inverted = true;
    return search;
}

double seconds_since(int64_t start) {
    return static_cast<double>(rc::input::performance_counter() - start) /
           static_cast<double>(rc::input::performance_frequency());
}

const CaptureRect kAround{kLeft - 57, kTop - 43, 200, 150};

// Captures kAround once the pattern shows there; false, with the check
// failed, when it does not.
bool shown_around(rc::vision::ScreenGrey& screen) {
    const std::string mismatch = capture_shown(kAround, screen);
    WT_CHECK_MSG(mismatch.empty(), "the pattern did not show: " + mismatch);
    return mismatch.empty();
}

}  // namespace

WT_TEST(several_needles_on_one_capture_answer_as_each_alone) {
    ShownPattern pattern;
    WT_REQUIRE(pattern.shown());
    rc::vision::ScreenGrey screen;
    if (!shown_around(screen)) return;
    const rc::vision::NeedleSearch search = wait_search({absent_needle(), needle()});
    const auto each = rc::vision::locate_each(screen.grey, search);
    WT_REQUIRE(each.size() == 2);
    for (size_t i = 0; i < 2; ++i) {
        const auto alone = rc::vision::find_scaled(screen.grey, search.needles[i], search.scaled);
        WT_CHECK_EQ(each[i].has_value(), !alone.empty());
        if (each[i] && !alone.empty())
            WT_CHECK_MSG(each[i]->x == alone[0].x && each[i]->y == alone[0].y && each[i]->score == alone[0].score,
                         match_text(*each[i]) + " against " + match_text(alone[0]));
    }
    WT_CHECK(each[1].has_value() && each[1]->scale == 1.25);
}

WT_TEST(waits_find_the_shown_pattern_time_out_on_an_absent_one_and_see_the_region_still) {
    ShownPattern pattern;
    WT_REQUIRE(pattern.shown());
    rc::vision::ScreenGrey screen;
    if (!shown_around(screen)) return;
    const rc::vision::WaitTiming timing{rc::input::Duration{2, 0}, rc::input::Duration{0, 50000000}};
    const rc::vision::StopTest never = [] { return false; };

    auto appeared = rc::vision::wait_appear(kAround, wait_search({absent_needle(), needle()}), timing, never);
    WT_REQUIRE(appeared.ok());
    WT_CHECK(appeared->end == rc::vision::WaitEnd::kDone);
    WT_CHECK(appeared->found.has_value() && appeared->found->first == 1);
    if (appeared->found)
        WT_CHECK_MSG(appeared->found->second.x == 57 && appeared->found->second.y == 43,
                     match_text(appeared->found->second));

    const rc::vision::WaitTiming short_wait{rc::input::Duration{0, 300000000}, rc::input::Duration{0, 50000000}};
    const int64_t start = rc::input::performance_counter();
    auto absent = rc::vision::wait_appear(kAround, wait_search({absent_needle()}), short_wait, never);
    const double waited = seconds_since(start);
    WT_REQUIRE(absent.ok());
    WT_CHECK(absent->end == rc::vision::WaitEnd::kTimeout && !absent->found);
    WT_CHECK_MSG(waited >= 0.29 && waited < 5.0, std::to_string(waited) + " s");

    auto still = rc::vision::wait_still(kAround, rc::input::Duration{0, 100000000}, timing, never);
    WT_REQUIRE(still.ok());
    WT_CHECK(*still == rc::vision::WaitEnd::kDone);

    // The stop test ends a wait between frames.
    int asked = 0;
    const rc::vision::StopTest third = [&] { return ++asked >= 3; };
    auto stopped = rc::vision::wait_vanish(kAround, wait_search({needle()}), timing, third);
    WT_REQUIRE(stopped.ok());
    WT_CHECK(*stopped == rc::vision::WaitEnd::kInterrupted);
}

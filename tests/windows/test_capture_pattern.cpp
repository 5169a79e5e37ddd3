// GDI capture against the real screen, pixel by pixel: a window in which
// every pixel has its own colour is put on the X screen, so that a capture
// shifted by one, mirrored or upside down cannot pass; also the whole
// display, and a rectangle reaching off the screen (where Windows copies the
// on-screen part and Wine 8 delivers all black, a difference marked below).
// On the simulated desktop the pattern is put on its screen directly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "win/capture/capture.h"
#if defined(RC_SIMULATED_PLATFORM)
#include "sim.h"
#endif

using namespace rc::capture;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

uint32_t colour_at(int x, int y) {  // 0x00RRGGBB
    return 0x800000u | (static_cast<uint32_t>(y * 5) << 8) | static_cast<uint32_t>(x * 4);
}

#if defined(_WIN32)
LRESULT CALLBACK paint_pattern(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_PAINT) return DefWindowProcW(window, message, wparam, lparam);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    std::vector<uint32_t> pixels(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) pixels[static_cast<size_t>(y * kWidth + x)] = colour_at(x, y);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = -kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, kWidth, kHeight, 0, 0, 0, kHeight, pixels.data(), &info, DIB_RGB_COLORS);
    EndPaint(window, &paint);
    return 0;
}

// A borderless topmost window showing the pattern at (left, top).
class PatternWindow {
  public:
    PatternWindow(int left, int top) : left_(left), top_(top) {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = paint_pattern;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"rc_wine_pattern";
        RegisterClassW(&window_class);  // fails harmlessly when already registered
        window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"rc_wine_pattern", L"", WS_POPUP | WS_VISIBLE,
                                  left, top, kWidth, kHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window_ != nullptr) UpdateWindow(window_);
    }
    ~PatternWindow() {
        if (window_ != nullptr) DestroyWindow(window_);
        pump();
    }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool created() const { return window_ != nullptr; }
    int left() const { return left_; }
    int top() const { return top_; }

    static void pump() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }

  private:
    int left_, top_;
    HWND window_ = nullptr;
};
#else
// The pattern put on the simulated screen at (left, top), and black again
// when it goes.
class PatternWindow {
  public:
    PatternWindow(int left, int top) : left_(left), top_(top) { paint(true); }
    ~PatternWindow() { paint(false); }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool created() const { return true; }
    int left() const { return left_; }
    int top() const { return top_; }
    static void pump() {}

  private:
    void paint(bool pattern) {
        std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint32_t colour = pattern ? colour_at(x, y) : 0;
                uint8_t* pixel = &bgra[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4];
                pixel[0] = static_cast<uint8_t>(colour);
                pixel[1] = static_cast<uint8_t>(colour >> 8);
                pixel[2] = static_cast<uint8_t>(colour >> 16);
                pixel[3] = 0xFF;
            }
        }
        sim_put_pixels(left_, top_, kWidth, kHeight, bgra.data());
    }
    int left_, top_;
};
#endif

uint32_t bgr_at(const std::vector<uint8_t>& pixels, int width, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return static_cast<uint32_t>(pixels[at]) | static_cast<uint32_t>(pixels[at + 1]) << 8 |
           static_cast<uint32_t>(pixels[at + 2]) << 16;
}

// Where a capture of (left, top, width, height) differs from the pattern
// inside the window; empty when it matches.
std::string pattern_mismatch(const std::vector<uint8_t>& pixels, const PatternWindow& window, int left, int top,
                             int width, int height) {
    if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return "wrong size";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int wx = left + x - window.left(), wy = top + y - window.top();
            if (wx < 0 || wy < 0 || wx >= kWidth || wy >= kHeight) continue;
            const uint32_t got = bgr_at(pixels, width, x, y);
            if (got != colour_at(wx, wy)) {
                char text[120];
                std::snprintf(text, sizeof text, "pixel (%d, %d) of the window is 0x%06X, expected 0x%06X", wx, wy,
                              static_cast<unsigned>(got), static_cast<unsigned>(colour_at(wx, wy)));
                return text;
            }
        }
    }
    return "";
}

// Captures until the pattern shows (the X server draws the window
// asynchronously); returns the last capture's mismatch.
std::string capture_pattern(const PatternWindow& window, int left, int top, int width, int height,
                            std::vector<uint8_t>* out = nullptr) {
    std::string mismatch = "no capture";
    wt::wait_until([&] {
        PatternWindow::pump();
        auto pixels = capture_bgra(left, top, width, height);
        if (!pixels.ok()) {
            mismatch = pixels.failure().message;
            return false;
        }
        mismatch = pattern_mismatch(*pixels, window, left, top, width, height);
        if (out != nullptr) *out = std::move(*pixels);
        return mismatch.empty();
    });
    return mismatch;
}

std::string rect_text(int left, int top, int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height) + " at (" + std::to_string(left) + ", " +
           std::to_string(top) + ")";
}

}  // namespace

WT_TEST(capture_reads_a_window_pixel_for_pixel) {
    PatternWindow window(300, 250);
    WT_REQUIRE(window.created());
    // The window alone, a larger size (a new cached surface), a single
    // pixel, and the first size again.
    const struct {
        int left, top, width, height;
    } rects[] = {
        {300, 250, kWidth, kHeight},
        {290, 240, kWidth + 20, kHeight + 21},
        {300 + kWidth - 1, 250 + kHeight - 1, 1, 1},
        {300, 250, kWidth, kHeight},
    };
    for (const auto& r : rects) {
        const std::string mismatch = capture_pattern(window, r.left, r.top, r.width, r.height);
        WT_CHECK_MSG(mismatch.empty(), rect_text(r.left, r.top, r.width, r.height) + ": " + mismatch);
    }
}

WT_TEST(the_primary_display_is_captured_whole) {
    auto rect = resolve_capture_rect(std::nullopt);
    WT_REQUIRE(rect.ok());
    WT_CHECK_EQ(rect->left, 0);
    WT_CHECK_EQ(rect->top, 0);
    WT_CHECK_EQ(rect->width, GetSystemMetrics(SM_CXSCREEN));
    WT_CHECK_EQ(rect->height, GetSystemMetrics(SM_CYSCREEN));
    PatternWindow window(rect->width - kWidth, rect->height - kHeight);  // the bottom-right corner
    WT_REQUIRE(window.created());
    const std::string mismatch = capture_pattern(window, rect->left, rect->top, rect->width, rect->height);
    WT_CHECK_MSG(mismatch.empty(), mismatch);

    // A rectangle reaching 8 pixels past the corner: Windows copies its
    // on-screen part (the pattern) and leaves the rest black; Wine 8
    // delivers the whole rectangle black.
    std::vector<uint8_t> past;
    const std::string reaching =
        capture_pattern(window, rect->width - kWidth, rect->height - kHeight, kWidth + 8, kHeight + 8, &past);
    bool all_black = !past.empty();
    for (size_t i = 0; i + 3 < past.size() && all_black; i += 4) all_black = (past[i] | past[i + 1] | past[i + 2]) == 0;
    WT_CHECK_MSG(reaching.empty() || wt::wine_differs(all_black), "past the corner: " + reaching);
}

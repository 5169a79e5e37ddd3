// GDI capture against the screen device context: a solid-coloured window
// is put on the screen and must come back through BitBlt into the module's
// DIB section, whose reuse must never change an earlier result. On the
// simulated desktop the colour is put on its screen directly. The locate path reads
// that DIB section in place.
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "vision/screen_grey.h"
#include "win/capture/capture.h"
#if defined(RC_SIMULATED_PLATFORM)
#include "sim.h"
#endif

using rc::capture::capture_bgra;
using rc::capture::capture_view;

namespace {

constexpr int kLeft = 200, kTop = 150, kWidth = 80, kHeight = 60;
constexpr BYTE kRed = 10, kGreen = 200, kBlue = 30;

#if defined(_WIN32)
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(window, message, wparam, lparam);
}

// A topmost popup window painted in one colour by its class brush.
class SolidWindow {
  public:
    SolidWindow() {
        WNDCLASSA window_class{};
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.hbrBackground = CreateSolidBrush(RGB(kRed, kGreen, kBlue));
        window_class.lpszClassName = "rc_capture_check";
        RegisterClassA(&window_class);
        window_ = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "rc_capture_check", "", WS_POPUP | WS_VISIBLE,
                                  kLeft, kTop, kWidth, kHeight, nullptr, nullptr, window_class.hInstance, nullptr);
        UpdateWindow(window_);
    }
    ~SolidWindow() {
        if (window_ != nullptr) DestroyWindow(window_);
        pump_messages();
    }
    SolidWindow(const SolidWindow&) = delete;
    SolidWindow& operator=(const SolidWindow&) = delete;
    bool shown() const { return window_ != nullptr; }

    static void pump_messages() {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }

  private:
    HWND window_ = nullptr;
};
#else
// The colour put on the simulated screen, and black again when it goes.
class SolidWindow {
  public:
    SolidWindow() { paint(kBlue, kGreen, kRed); }
    ~SolidWindow() { paint(0, 0, 0); }
    SolidWindow(const SolidWindow&) = delete;
    SolidWindow& operator=(const SolidWindow&) = delete;
    bool shown() const { return true; }
    static void pump_messages() {}

  private:
    static void paint(uint8_t blue, uint8_t green, uint8_t red) {
        std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = blue;
            bgra[i + 1] = green;
            bgra[i + 2] = red;
            bgra[i + 3] = 0xFF;
        }
        sim_put_pixels(kLeft, kTop, kWidth, kHeight, bgra.data());
    }
};
#endif

bool is_window_colour(const std::vector<uint8_t>& pixels, size_t index) {
    return pixels[4 * index] == kBlue && pixels[4 * index + 1] == kGreen && pixels[4 * index + 2] == kRed;
}

}  // namespace

WT_TEST(capture_copies_the_screen_and_keeps_earlier_results) {
    SolidWindow window;
    WT_REQUIRE(window.shown());
    std::vector<uint8_t> inside;
    const bool painted = wt::wait_until([&] {
        SolidWindow::pump_messages();
        auto pixels = capture_bgra(kLeft + 10, kTop + 10, 16, 16);
        if (!pixels.ok()) return false;
        inside = std::move(*pixels);
        return is_window_colour(inside, 0) && is_window_colour(inside, 255);
    });
    WT_CHECK_MSG(painted, "the window's colour never came back through BitBlt");
    WT_REQUIRE(inside.size() == 16u * 16 * 4);
    for (size_t i = 0; i < 256; ++i) WT_REQUIRE(is_window_colour(inside, i));

    // Same size elsewhere: the cached DIB section is reused and overwritten,
    // the first result is a separate buffer and stays as it was.
    const std::vector<uint8_t> first = inside;
    auto outside = capture_bgra(kLeft + kWidth + 20, kTop, 16, 16);
    WT_REQUIRE(outside.ok());
    WT_CHECK(inside == first);
    // A region straddling the window's left edge: columns 0-7 outside, 8-15 inside.
    auto edge = capture_bgra(kLeft - 8, kTop + 20, 16, 1);
    WT_REQUIRE(edge.ok());
    WT_CHECK(!is_window_colour(*edge, 7) || !is_window_colour(*outside, 0));
    WT_CHECK(is_window_colour(*edge, 8));
    WT_CHECK(is_window_colour(*edge, 15));

    // The locate path reads the DIB section itself: a view of the same
    // pixels, in the same layout, overwritten by the thread's next capture.
    auto view = capture_view(kLeft + 10, kTop + 10, 16, 16);
    WT_REQUIRE(view.ok());
    WT_REQUIRE(view->size == first.size());
    WT_CHECK(std::vector<uint8_t>(view->data, view->data + view->size) == first);
    const uint8_t* surface = view->data;
    auto moved = capture_view(kLeft + kWidth + 20, kTop, 16, 16);
    WT_REQUIRE(moved.ok());
    WT_CHECK(moved->data == surface);  // same size: the same surface
    WT_CHECK(std::vector<uint8_t>(moved->data, moved->data + moved->size) == *outside);
    auto grey = rc::vision::capture_grey(rc::capture::CaptureRect{kLeft + 10, kTop + 10, 16, 16}, true);
    WT_REQUIRE(grey.ok());
    const uint8_t level = static_cast<uint8_t>((29 * kBlue + 150 * kGreen + 77 * kRed) >> 8);
    WT_CHECK_EQ(grey->grey.pixels.front(), level);
    WT_CHECK_EQ(grey->grey.pixels.back(), level);
    WT_CHECK_EQ(grey->phases.size(), size_t{16});
    WT_CHECK_EQ(grey->phases[15].pixels.size(), size_t{16});
}

WT_TEST(capture_sizes_alternate_on_several_threads) {
    // Failures are collected per thread: a check must not throw out of a thread.
    std::vector<std::string> failures[4];
    auto capture_loop = [&failures](int seed) {
        for (int i = 0; i < 40; ++i) {
            const int32_t size = 8 + (i + seed) % 3 * 24;
            auto pixels = capture_bgra(i * 7 % 400, i * 5 % 300, size, size / 2);
            if (!pixels.ok()) {
                failures[seed].push_back(pixels.failure().message);
            } else if (pixels->size() != static_cast<size_t>(size) * (size / 2) * 4) {
                failures[seed].push_back("wrong size " + std::to_string(pixels->size()));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(capture_loop, t);
    capture_loop(3);
    for (auto& t : threads) t.join();
    for (const auto& list : failures) WT_CHECK_EQ(list.empty() ? std::string() : list.front(), std::string());
    // A region reaching off the screen still gives its full size.
    auto off_screen = capture_bgra(-10, -10, 20, 20);
    WT_REQUIRE(off_screen.ok());
    WT_CHECK_EQ(off_screen->size(), size_t{20 * 20 * 4});
}

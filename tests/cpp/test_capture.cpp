// GDI capture through the simulated desktop: reuse of the per-thread
// surface, every GDI failure, and release at thread exit.
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "win/capture/capture.h"

using namespace rc::capture;

namespace {

std::vector<uint8_t> pattern(int32_t width, int32_t height, uint8_t seed) {
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 31 + seed);
    return bgra;
}

uint64_t calls(const char* function) { return sim_call_count(function); }

}  // namespace

TEST_F(SimDesktop, ResolvesRegionsAndThePrimaryDisplay) {
    auto primary = resolve_capture_rect(std::nullopt);
    ASSERT_TRUE(primary.ok());
    EXPECT_EQ(primary->width, 1920);
    EXPECT_EQ(primary->height, 1080);
    auto negative = resolve_capture_rect(std::make_tuple(-1920, -5, 10, 3));
    ASSERT_TRUE(negative.ok());
    EXPECT_EQ(negative->left, -1920);
    auto empty = resolve_capture_rect(std::make_tuple(10, 10, -3, 5));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.failure().message, "capture dimensions must be positive, got -3x5");
    sim_set_primary_size(0, 1080);
    auto metrics = resolve_capture_rect(std::nullopt);
    ASSERT_FALSE(metrics.ok());
    EXPECT_EQ(metrics.failure().message, "invalid primary screen metrics: 0x1080");
    auto zero = capture_bgra(0, 0, 5, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.failure().message, "capture dimensions must be positive, got 5x0");
}

TEST_F(SimDesktop, OneSizeReusesTheSurfaceAndANewSizeReplacesIt) {
    auto screen = pattern(1920, 1080, 1);
    sim_put_pixels(0, 0, 1920, 1080, screen.data());
    ASSERT_TRUE(capture_bgra(0, 0, 3, 3).ok());  // this thread now holds a 3 x 3 surface
    const uint64_t alive = sim_gdi_objects_alive();
    const uint64_t built = calls("CreateDIBSection");

    auto first = capture_bgra(100, 200, 64, 32);
    auto first_copy = *first;
    auto second = capture_bgra(700, 5, 64, 32);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(calls("CreateDIBSection"), built + 1);
    EXPECT_EQ(calls("GetDC"), 2u);  // the screen DC is cached with the surface
    EXPECT_EQ(*first, first_copy) << "the second capture changed the first result";
    for (int32_t y : {0, 31}) {
        for (int32_t x : {0, 63}) {
            size_t at = (static_cast<size_t>(y) * 64 + x) * 4, src = ((5 + y) * 1920 + 700 + x) * 4;
            // All four bytes come through, the fourth one included.
            EXPECT_EQ(std::vector<uint8_t>(second->begin() + at, second->begin() + at + 4),
                      std::vector<uint8_t>(screen.begin() + src, screen.begin() + src + 4));
        }
    }
    // The old surface was released, in order, when the new one was installed.
    EXPECT_EQ(sim_gdi_objects_alive(), alive);
    EXPECT_EQ(calls("DeleteObject"), 1u);
    EXPECT_EQ(calls("DeleteDC"), 1u);
    EXPECT_EQ(calls("ReleaseDC"), 1u);
    EXPECT_EQ(sim_gdi_misuse_count(), 0u) << "a handle was used after release or released while selected";
}

TEST_F(SimDesktop, PartsOutsideTheVirtualDesktopAreBlack) {
    sim_set_virtual_desktop(-100, 0, 2020, 1080);  // a monitor left of the primary one
    auto screen = pattern(2020, 1080, 9);
    sim_put_pixels(-100, 0, 2020, 1080, screen.data());
    auto pixels = capture_bgra(-102, -1, 4, 2);
    ASSERT_TRUE(pixels.ok());
    // Row -1 and columns -102, -101 are outside; (-100, 0) is the desktop's first pixel.
    std::vector<uint8_t> expected(32, 0);
    std::copy(screen.begin(), screen.begin() + 8, expected.begin() + 24);
    EXPECT_EQ(*pixels, expected);
    // Rectangles wholly beside the desktop, as far out as 32 bits reach, on a row it covers.
    for (int32_t left : {INT32_MIN, -103, 1920, INT32_MAX - 3}) {
        auto beside = capture_bgra(left, 5, 3, 1);
        ASSERT_TRUE(beside.ok()) << left;
        EXPECT_EQ(*beside, std::vector<uint8_t>(12, 0)) << left;
    }
}

TEST_F(SimDesktop, EveryGdiFailureKeepsThePreviousSurface) {
    struct Case {
        const char* function;
        uint32_t code;
        std::string message;
    } cases[] = {
        {"GetDC", 1450,
         "GetDC failed (Windows error: Insufficient system resources exist to complete the requested service. (os "
         "error 1450))"},
        {"CreateCompatibleDC", 8,
         "CreateCompatibleDC failed (Windows error: Not enough memory resources are available to process this "
         "command. (os error 8))"},
        {"CreateDIBSection", 14,
         "CreateDIBSection failed (Windows error: Not enough memory resources are available to complete this "
         "operation. (os error 14))"},
        {"SelectObject", 6, "SelectObject failed (Windows error: The handle is invalid. (os error 6))"},
    };
    for (const Case& c : cases) {
        sim_reset();
        auto screen = pattern(40, 30, 3);
        sim_put_pixels(0, 0, 40, 30, screen.data());
        ASSERT_TRUE(capture_bgra(0, 0, 40, 30).ok());
        const uint64_t alive = sim_gdi_objects_alive();
        const uint64_t built = calls("CreateDIBSection");

        sim_fail(c.function, c.code, 0, 1, 0);
        auto failed = capture_bgra(0, 0, 41, 30);
        ASSERT_FALSE(failed.ok()) << c.function;
        EXPECT_EQ(failed.failure().message, c.message);
        EXPECT_EQ(sim_gdi_objects_alive(), alive) << c.function << ": the failed attempt leaked";

        // The 40 x 30 surface is still cached and works; the context is not left busy.
        auto again = capture_bgra(0, 0, 40, 30);
        ASSERT_TRUE(again.ok()) << c.function << ": " << again.failure().message;
        EXPECT_EQ(calls("CreateDIBSection"),
                  built + (std::string(c.function) == "CreateDIBSection" || std::string(c.function) == "SelectObject"));
        EXPECT_EQ(*again, screen);
        EXPECT_EQ(sim_gdi_misuse_count(), 0u) << c.function;
    }
}

TEST_F(SimDesktop, AViewIsTheSurfaceItselfAndACopyIsNot) {
    auto screen = pattern(1920, 1080, 9);
    sim_put_pixels(0, 0, 1920, 1080, screen.data());
    auto view = capture_view(10, 20, 30, 5);
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(view->size, 30u * 5 * 4);
    const uint8_t* surface = view->data;
    auto copy = capture_bgra(10, 20, 30, 5);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(std::vector<uint8_t>(surface, surface + view->size), *copy);
    EXPECT_NE(copy->data(), surface);
    EXPECT_EQ(std::vector<uint8_t>(copy->begin(), copy->begin() + 4),
              std::vector<uint8_t>(screen.begin() + (20 * 1920 + 10) * 4, screen.begin() + (20 * 1920 + 11) * 4));
    // The next capture of the same size overwrites the view, not the copy.
    auto moved = capture_view(500, 600, 30, 5);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved->data, surface);
    EXPECT_EQ(std::vector<uint8_t>(surface, surface + 4),
              std::vector<uint8_t>(screen.begin() + (600 * 1920 + 500) * 4, screen.begin() + (600 * 1920 + 501) * 4));
    EXPECT_EQ(std::vector<uint8_t>(copy->begin(), copy->begin() + 4),
              std::vector<uint8_t>(screen.begin() + (20 * 1920 + 10) * 4, screen.begin() + (20 * 1920 + 11) * 4));
}

TEST_F(SimDesktop, AFailedReleaseCallStrandsOnlyItsOwnObject) {
    // Replacing a surface releases the old one: reselecting the original
    // bitmap (the second SelectObject of the replacement), deleting our
    // bitmap, the memory DC and releasing the screen DC. When the reselect
    // fails, the bitmap must still go.
    struct Case {
        const char* function;
        uint32_t skip;
        uint64_t stranded;
    } cases[] = {{"SelectObject", 1, 0}, {"DeleteObject", 0, 1}, {"DeleteDC", 0, 1}, {"ReleaseDC", 0, 1}};
    for (const Case& c : cases) {
        for (bool at_thread_exit : {false, true}) {
            sim_reset();
            const uint64_t alive = sim_gdi_objects_alive();
            std::thread worker([&] {
                ASSERT_TRUE(capture_bgra(0, 0, 40, 30).ok());
                if (!at_thread_exit) {
                    sim_fail(c.function, 6, c.skip, 1, 0);
                    ASSERT_TRUE(capture_bgra(0, 0, 41, 30).ok()) << c.function;
                    EXPECT_EQ(sim_gdi_objects_alive(), alive + 3 + c.stranded) << c.function;
                } else {
                    sim_fail(c.function, 6, 0, 1, 0);  // the release is the first such call from here
                }
            });
            worker.join();
            EXPECT_EQ(sim_gdi_objects_alive(), alive + c.stranded)
                << c.function << " at thread exit " << at_thread_exit;
            EXPECT_EQ(sim_gdi_misuse_count(), 0u) << c.function << " at thread exit " << at_thread_exit;
        }
    }
}

TEST_F(SimDesktop, BitBltIsRetriedOnceWithoutCaptureBlt) {
    ASSERT_TRUE(capture_bgra(0, 0, 8, 8).ok());
    const uint64_t blits = calls("BitBlt");
    sim_fail("BitBlt", 5, 0, 1, 0);
    EXPECT_TRUE(capture_bgra(0, 0, 8, 8).ok());
    EXPECT_EQ(calls("BitBlt"), blits + 2);  // the refused call and its retry

    sim_fail("BitBlt", 5, 0, 2, 0);
    auto failed = capture_bgra(0, 0, 8, 8);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().message, "BitBlt failed (Windows error: Access is denied. (os error 5))");
    const uint64_t built = calls("CreateDIBSection");
    EXPECT_TRUE(capture_bgra(0, 0, 8, 8).ok());
    EXPECT_EQ(calls("CreateDIBSection"), built) << "the surface should stay cached after a BitBlt failure";
}

TEST_F(SimDesktop, HugeRegionsFailInGdiNotInTheModule) {
    auto failed = capture_bgra(0, 0, 100000, 100000);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().message.rfind("CreateDIBSection failed (Windows error: ", 0), 0u)
        << failed.failure().message;
}

TEST_F(SimDesktop, AThreadReleasesItsSurfaceWhenItExits) {
    const uint64_t alive = sim_gdi_objects_alive();
    std::thread worker([alive] {
        ASSERT_TRUE(capture_bgra(0, 0, 16, 16).ok());
        ASSERT_TRUE(capture_bgra(0, 0, 17, 16).ok());
        EXPECT_EQ(sim_gdi_objects_alive(), alive + 3);  // screen DC, memory DC, DIB section
    });
    worker.join();
    EXPECT_EQ(sim_gdi_objects_alive(), alive);
    EXPECT_EQ(sim_gdi_misuse_count(), 0u);
}

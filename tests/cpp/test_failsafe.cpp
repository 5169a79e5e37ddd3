#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "win/input/batch.h"
#include "win/input/failsafe.h"
#include "win/input/smooth.h"

using namespace rc;
using namespace rc::input;

namespace {

bool hook_sees_corner(int32_t x, int32_t y) {
    reset_failsafe_triggered();
    MSLLHOOKSTRUCT info{};
    info.pt = POINT{x, y};
    EXPECT_EQ(failsafe_hook_proc(HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&info)), 0);
    return failsafe_triggered();
}

}  // namespace

TEST_F(SimDesktop, OnlyTheFourCornerPixelsTrigger) {
    struct Case {
        int32_t left, top, width, height;
        int32_t x, y;
        bool corner;
    } cases[] = {
#define CORNER_CASE(left, top, width, height, x, y, corner) {left, top, width, height, x, y, corner != 0},
#include "cases/failsafe_corners.inc"
#undef CORNER_CASE
    };
    for (const Case& c : cases) {
        sim_set_virtual_desktop(c.left, c.top, c.width, c.height);
        EXPECT_EQ(hook_sees_corner(c.x, c.y), c.corner)
            << "(" << c.x << ", " << c.y << ") on " << c.left << "," << c.top << " " << c.width << "x" << c.height;
    }
    // Every event is passed on, whether it triggers or not.
    EXPECT_EQ(sim_call_count("CallNextHookEx"), std::size(cases));
}

TEST_F(SimDesktop, TheHookIgnoresWhatItMustNotReadAndTheFlagStaysSet) {
    MSLLHOOKSTRUCT corner{};
    reset_failsafe_triggered();
    failsafe_hook_proc(-1, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&corner));
    failsafe_hook_proc(HC_ACTION, WM_MOUSEMOVE, 0);
    EXPECT_FALSE(failsafe_triggered());
    EXPECT_EQ(sim_call_count("GetSystemMetrics"), 0u);
    EXPECT_EQ(sim_call_count("CallNextHookEx"), 2u);

    failsafe_hook_proc(HC_ACTION, WM_LBUTTONDOWN, reinterpret_cast<LPARAM>(&corner));
    MSLLHOOKSTRUCT middle{};
    middle.pt = POINT{960, 540};
    failsafe_hook_proc(HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&middle));
    EXPECT_TRUE(failsafe_triggered()) << "set until reset, wherever the mouse goes next";
    reset_failsafe_triggered();
    EXPECT_FALSE(failsafe_triggered());
}

TEST_F(SimDesktop, AFailedStartReportsWhy) {
    struct Case {
        const char* failing;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"CreateThread", 8,
         "failed to spawn failsafe hook thread: Not enough memory resources are available to process this "
         "command. (os error 8)"},
        {"SetWindowsHookExA", 1428,
         "SetWindowsHookExA failed (Windows error: Cannot set nonlocal hook without a module handle. (os error "
         "1428))"},
        // A fault on the new thread ends it before it reports.
        {"internal_fault", 0, "failsafe hook thread exited during startup: receiving on a closed channel"},
    };
    for (const Case& c : cases) {
        sim_reset();
        sim_fail(c.failing, c.code, 0, 1, 0);
        Status started = spawn_failsafe_thread();
        ASSERT_FALSE(started.ok()) << c.failing;
        EXPECT_EQ(started.failure().kind, ErrorKind::os);
        EXPECT_EQ(started.failure().message, c.message);
        EXPECT_EQ(sim_call_count("GetMessageA"), 0u) << "no message loop after a failed start";
    }
}

namespace {

std::mutex seen_mutex;
std::vector<std::pair<POINT, WPARAM>> seen;
std::atomic<DWORD> hook_thread_id{0};

LRESULT CALLBACK recording_hook(int code, WPARAM wparam, LPARAM lparam) {
    const auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    {
        std::lock_guard<std::mutex> guard(seen_mutex);
        seen.emplace_back(info->pt, wparam);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

DWORD WINAPI hook_thread(LPVOID ready) {
    HHOOK hook = SetWindowsHookExA(WH_MOUSE_LL, recording_hook, nullptr, 0);
    hook_thread_id = GetCurrentThreadId();
    static_cast<std::atomic<bool>*>(ready)->store(hook != nullptr);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    UnhookWindowsHookEx(hook);
    return 0;
}

std::vector<std::pair<POINT, WPARAM>> take_seen() {
    std::lock_guard<std::mutex> guard(seen_mutex);
    return std::exchange(seen, {});
}

}  // namespace

TEST_F(SimDesktop, InjectedMouseEventsReachHooksOnTheirThreadBeforeSendInputReturns) {
    std::atomic<bool> ready{false};
    HANDLE thread = CreateThread(nullptr, 0, hook_thread, &ready, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (hook_thread_id == 0) Sleep(1);
    ASSERT_TRUE(ready);
    take_seen();

    INPUT batch[3] = {};
    batch[0].type = INPUT_MOUSE;
    batch[0].mi.dx = 65535;
    batch[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    batch[1].type = INPUT_KEYBOARD;
    batch[1].ki.wScan = 0x1E;
    batch[2].type = INPUT_MOUSE;
    batch[2].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    ASSERT_EQ(SendInput(3, batch, sizeof(INPUT)), 3u);
    auto first = take_seen();
    ASSERT_EQ(first.size(), 2u) << "mouse events only";
    EXPECT_EQ(first[0].first.x, 1919);
    EXPECT_EQ(first[0].first.y, 0);
    EXPECT_EQ(first[0].second, static_cast<WPARAM>(WM_MOUSEMOVE));
    EXPECT_EQ(first[1].first.x, 1919) << "a click happens where the cursor is";
    EXPECT_EQ(first[1].second, static_cast<WPARAM>(WM_LBUTTONDOWN));

    sim_reset();  // keeps installed hooks
    ASSERT_EQ(SendInput(1, batch, sizeof(INPUT)), 1u);
    EXPECT_EQ(take_seen().size(), 1u);

    ASSERT_TRUE(PostThreadMessageA(hook_thread_id, WM_QUIT, 0, 0));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(thread));
    ASSERT_EQ(SendInput(1, batch, sizeof(INPUT)), 1u);
    EXPECT_TRUE(take_seen().empty()) << "the hook was removed when its loop ended";
}

namespace {

std::atomic<DWORD> failsafe_loop_thread{0};

// The fail-safe's own hook procedure on a thread of the test's, which can be
// ended (the module's hook thread runs until the process ends).
DWORD WINAPI failsafe_loop(LPVOID) {
    HHOOK hook = SetWindowsHookExA(WH_MOUSE_LL, failsafe_hook_proc, nullptr, 0);
    failsafe_loop_thread = GetCurrentThreadId();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    UnhookWindowsHookEx(hook);
    return 0;
}

}  // namespace

TEST_F(SimDesktop, GlidesBatchesAndFlagReadersRunTogether) {
    HANDLE hook_thread = CreateThread(nullptr, 0, failsafe_loop, nullptr, 0, nullptr);
    ASSERT_NE(hook_thread, nullptr);
    while (failsafe_loop_thread == 0) Sleep(1);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < 2; ++k) {
        workers.emplace_back([&, k] {
            for (int i = 0; i < 5; ++i)
                if (!move_to_smooth(100 * k, 100 + i, 0.004, 4).ok()) ++failures;
        });
        workers.emplace_back([&, k] {
            std::vector<BatchEvent> batch = {BatchEvent::mouse(10 * k, 10, 0, MOUSEEVENTF_MOVE),
                                             BatchEvent::keyboard(0x41, 0, 0), BatchEvent::mouse(0, 0, 0, 1)};
            for (int i = 0; i < 20; ++i)
                if (!send_batch(batch).ok()) ++failures;
        });
    }
    std::thread poller([&] {
        while (!stop) {
            (void)failsafe_triggered();
            reset_failsafe_triggered();
        }
    });
    for (auto& worker : workers) worker.join();
    stop = true;
    poller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sim_event_count(), 2u * 5 * 4 + 2u * 20 * 3);
    EXPECT_EQ(sim_call_count("hook:CallNextHookEx"), 2u * 5 * 4 + 2u * 20 * 2) << "every mouse event was hooked";

    reset_failsafe_triggered();
    ASSERT_TRUE(send_batch(std::vector<BatchEvent>{BatchEvent::mouse(1919, 1079, 0, MOUSEEVENTF_MOVE)}).ok());
    EXPECT_TRUE(failsafe_triggered());
    reset_failsafe_triggered();

    PostThreadMessageA(failsafe_loop_thread, WM_QUIT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(hook_thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(hook_thread);
}

// Runs in a process of its own (ctest starts one per test), so this is the
// process's first start.
TEST_F(SimDesktop, AHookWhoseLoopEndsFailsClosedAndIsStartedAgain) {
    reset_failsafe_triggered();
    sim_fail("GetMessageA", 6, 0, 1, 0);  // the hook thread's first wait fails
    ASSERT_TRUE(start_failsafe_hook().ok()) << "the hook was installed and reported before its loop";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!failsafe_triggered() && std::chrono::steady_clock::now() < deadline) Sleep(1);
    EXPECT_TRUE(failsafe_triggered()) << "a guard that stopped must not look alive";
    EXPECT_EQ(sim_call_count("UnhookWindowsHookEx"), 1u);

    ASSERT_TRUE(start_failsafe_hook().ok());
    EXPECT_EQ(sim_call_count("CreateThread"), 2u) << "a new hook thread replaces the stopped one";
    EXPECT_EQ(sim_call_count("SetWindowsHookExA"), 2u);
    ASSERT_TRUE(start_failsafe_hook().ok());
    EXPECT_EQ(sim_call_count("CreateThread"), 2u) << "while it runs, the start is not repeated";

    // The new hook watches the corners.
    reset_failsafe_triggered();
    ASSERT_TRUE(send_batch(std::vector<BatchEvent>{BatchEvent::mouse(960, 540, 0, MOUSEEVENTF_MOVE)}).ok());
    EXPECT_FALSE(failsafe_triggered());
    ASSERT_TRUE(send_batch(std::vector<BatchEvent>{BatchEvent::mouse(0, 1079, 0, MOUSEEVENTF_MOVE)}).ok());
    EXPECT_TRUE(failsafe_triggered());
    reset_failsafe_triggered();
}

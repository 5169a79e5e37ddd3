// The fail-safe's real hook thread: started once, named, seeing a move to a
// corner, and failing closed (then started anew) when its loop ends.
#include "check.h"  // windows.h first: tlhelp32.h relies on it

#if defined(_WIN32)
#include <tlhelp32.h>
#else
#include <dirent.h>

#include <fstream>
#endif

#include <string>
#include <vector>

#include "common/utf16.h"
#include "win/input/failsafe.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"

using namespace rc;
using namespace rc::input;

#if defined(__MINGW32__)
// Not declared by mingw-w64's headers before version 11 (see common/thread_name.cpp).
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#endif

namespace {

#if defined(_WIN32)
// How many threads of this process carry the given description.
int threads_described(const std::string& wanted) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int found = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(GetThreadDescription(thread, &description)) && description != nullptr) {
            if (utf16_to_utf8(description) == wanted) ++found;
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return found;
}
#else
// The simulated desktop gives the description to the host thread as its
// name, of which the host keeps 15 bytes.
int threads_described(const std::string& wanted) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int found = 0;
    while (const dirent* task = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted.substr(0, 15)) ++found;
    }
    closedir(tasks);
    return found;
}
#endif

void move_to(const DesktopMetrics& metrics, int32_t x, int32_t y) {
    auto point = absolute_point(metrics, x, y);
    WT_REQUIRE(point.ok());
    INPUT event = make_mouse_event(point->x, point->y, 0, MOUSEEVENTF_MOVE | kAbsoluteVirtualDesk);
    WT_REQUIRE(send_input_all(&event, 1).ok());
    POINT cursor{};
    wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == x && cursor.y == y; });
}

}  // namespace

WT_TEST(failsafe_hook_thread_starts_once_and_sees_a_corner) {
    for (int i = 0; i < 3; ++i) {
        Status started = start_failsafe_hook();
        WT_REQUIRE(started.ok());
    }
    WT_CHECK_EQ(threads_described(kFailsafeThreadName), 1);

    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    move_to(*metrics, metrics->width / 2, metrics->height / 2);
    reset_failsafe_triggered();
    move_to(*metrics, 0, metrics->height / 2);  // an edge alone does not trigger
    WT_CHECK(!failsafe_triggered());
    move_to(*metrics, metrics->left + metrics->width - 1, metrics->top);
    WT_CHECK(wt::wait_until([] { return failsafe_triggered(); }));
    move_to(*metrics, metrics->width / 2, metrics->height / 2);
    WT_CHECK(failsafe_triggered());  // stays set until reset
    reset_failsafe_triggered();
    WT_CHECK(!failsafe_triggered());
}

// Runs after the test above (tests run in file order): ends the hook
// thread's message loop with WM_QUIT, the way GetMessageA returns 0.
WT_TEST(failsafe_hook_whose_loop_ends_fails_closed_and_starts_again) {
    WT_REQUIRE(start_failsafe_hook().ok());
    const DWORD before = failsafe_hook_thread_id();
    WT_REQUIRE(before != 0);
    reset_failsafe_triggered();
    WT_REQUIRE(PostThreadMessageA(before, WM_QUIT, 0, 0));
    WT_CHECK_MSG(wt::wait_until([] { return failsafe_triggered(); }), "a stopped hook must raise the flag");
    WT_CHECK_EQ(failsafe_hook_thread_id(), DWORD{0});
    WT_CHECK(wt::wait_until([] { return threads_described(kFailsafeThreadName) == 0; }));

    reset_failsafe_triggered();
    WT_REQUIRE(start_failsafe_hook().ok());
    WT_CHECK(failsafe_hook_thread_id() != 0 && failsafe_hook_thread_id() != before);
    WT_CHECK_EQ(threads_described(kFailsafeThreadName), 1);
    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    move_to(*metrics, metrics->width / 2, metrics->height / 2);
    WT_CHECK(!failsafe_triggered());
    move_to(*metrics, metrics->left, metrics->top + metrics->height - 1);
    WT_CHECK(wt::wait_until([] { return failsafe_triggered(); }));
    reset_failsafe_triggered();
}

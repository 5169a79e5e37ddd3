// A smooth glide through the real SendInput, watched by a real low-level
// mouse hook, and the timer calls it rests on.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/input/smooth.h"
#include "win/input/waitable_timer.h"

using namespace rc::input;

namespace {

// Records the positions of injected mouse events through a WH_MOUSE_LL hook
// on its own thread, passing every event on.
class MouseRecorder {
  public:
    MouseRecorder() {
        active_ = this;
        thread_ = std::thread([this] { run(); });
        wt::wait_until([this] { return started(); }, 5000);
    }
    ~MouseRecorder() {
        if (thread_id_ != 0) PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
        active_ = nullptr;
    }
    MouseRecorder(const MouseRecorder&) = delete;
    MouseRecorder& operator=(const MouseRecorder&) = delete;

    bool hooked() const { return hook_ != nullptr; }
    std::vector<POINT> moves() {
        std::lock_guard lock(mutex_);
        return moves_;
    }

  private:
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    void run() {
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread its queue
        hook_ = SetWindowsHookExA(WH_MOUSE_LL, &MouseRecorder::hook, GetModuleHandleA(nullptr), 0);
        {
            std::lock_guard lock(mutex_);
            thread_id_ = GetCurrentThreadId();
            started_ = true;
        }
        if (hook_ == nullptr) return;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
        UnhookWindowsHookEx(hook_);
    }

    static LRESULT CALLBACK hook(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && wparam == WM_MOUSEMOVE && active_ != nullptr) {
            const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
            if (event->flags & LLMHF_INJECTED) {
                std::lock_guard lock(active_->mutex_);
                active_->moves_.push_back(event->pt);
            }
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    static inline MouseRecorder* active_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool started_ = false;
    DWORD thread_id_ = 0;
    HHOOK hook_ = nullptr;
    std::vector<POINT> moves_;
};

int64_t elapsed_ns(int64_t since) {
    return (performance_counter() - since) * 1000000000 / performance_frequency();
}

}  // namespace

WT_TEST(glide_events_arrive_in_order_and_end_on_the_target) {
    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    // Start from a known pixel: an immediate move.
    WT_REQUIRE(move_to_smooth(100, 200, 0.0, 1).ok());
    POINT cursor{};
    WT_REQUIRE(wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == 100 && cursor.y == 200; }));

    MouseRecorder recorder;
    WT_REQUIRE(recorder.hooked());
    const int64_t started = performance_counter();
    WT_REQUIRE(move_to_smooth(500, 400, 0.2, 20).ok());
    WT_CHECK_MSG(elapsed_ns(started) >= 200000000, "the glide took " + std::to_string(elapsed_ns(started)) + " ns");
    wt::wait_until([&] { return recorder.moves().size() >= 20; });
    const auto moves = recorder.moves();
    WT_REQUIRE(moves.size() == 20);
    for (size_t i = 0; i < moves.size(); ++i) {
        // Step i+1 of 20 from (100, 200) to (500, 400).
        const LONG x = static_cast<LONG>(100 + 20 * (i + 1)), y = static_cast<LONG>(200 + 10 * (i + 1));
        WT_CHECK_MSG(moves[i].x == x && moves[i].y == y,
                     "step " + std::to_string(i + 1) + " at (" + std::to_string(moves[i].x) + ", " +
                         std::to_string(moves[i].y) + "), expected (" + std::to_string(x) + ", " +
                         std::to_string(y) + ")");
    }
    WT_CHECK(wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == 500 && cursor.y == 400; }));
}

WT_TEST(timer_periods_and_waits) {
    WT_CHECK_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    WT_CHECK_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    WT_CHECK_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));

    // The high-resolution waitable timer exists here and is what wait_for uses.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x2, TIMER_ALL_ACCESS);
    WT_CHECK_MSG(timer != nullptr, "CreateWaitableTimerExW error " + std::to_string(GetLastError()));
    if (timer != nullptr) CloseHandle(timer);

    const struct {
        const char* name;
        void (*wait)(const Duration&);
    } ways[] = {{"wait_for", wait_for}, {"sleep_fallback", sleep_fallback}};
    for (const auto& way : ways) {
        const int64_t started = performance_counter();
        way.wait(Duration{0, 15000000});
        const int64_t waited = elapsed_ns(started);
        WT_CHECK_MSG(waited >= 15000000, std::string(way.name) + " waited " + std::to_string(waited) + " ns");
        WT_CHECK_MSG(waited < 1000000000, std::string(way.name) + " waited " + std::to_string(waited) + " ns");
    }
}

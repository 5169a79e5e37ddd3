// Timer resolution requests, waitable timers, waits, Sleep and the
// performance counter, over the host's monotonic clock.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <thread>

#include "sim_state.h"
#include "sim_threads.h"

namespace sim {

namespace {

// The largest period winmm accepts (timeGetDevCaps' wPeriodMax on Windows 10).
constexpr UINT kMaxPeriod = 1000000;
// The counter ticks in 100-ns units, as on most Windows machines.
constexpr int64_t kCounterFrequency = 10000000;
// FILETIME of the Unix epoch, in 100-ns units since 1601.
constexpr int64_t kUnixEpochFiletime = 116444736000000000;

std::map<UINT, uint64_t> period_requests;  // only with lock() held

struct PeriodReset {
    PeriodReset() {
        on_reset([] { period_requests.clear(); });
    }
} period_reset;

std::chrono::steady_clock::time_point steady_at(uint64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

class WaitableTimer : public KernelObject {
  public:
    explicit WaitableTimer(bool manual_reset) : manual_reset_(manual_reset) {}

    void set(uint64_t due_ns) {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
        signalled_ = false;
        due_ns_ = due_ns;
        changed_.notify_all();
    }

    bool wait_until(uint64_t deadline_ns) override {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            uint64_t now = monotonic_ns();
            if (armed_ && now >= due_ns_) {
                armed_ = false;
                signalled_ = true;
            }
            if (signalled_) {
                // A synchronization timer releases one waiter and resets.
                if (!manual_reset_) signalled_ = false;
                return true;
            }
            if (now >= deadline_ns) return false;
            uint64_t wake = armed_ ? std::min(due_ns_, deadline_ns) : deadline_ns;
            if (wake == UINT64_MAX) {
                changed_.wait(guard);
            } else {
                changed_.wait_until(guard, steady_at(wake));
            }
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const bool manual_reset_;
    bool armed_ = false;
    bool signalled_ = false;
    uint64_t due_ns_ = 0;
};

uint64_t unix_time_100ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" {

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    Call call("timeBeginPeriod");
    // winmm reports by its result, not the last error.
    if (call.failing) return call.code != 0 ? call.code : TIMERR_NOCANDO;
    if (uPeriod == 0 || uPeriod > kMaxPeriod) return TIMERR_NOCANDO;
    ++period_requests[uPeriod];
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
    Call call("timeEndPeriod");
    if (call.failing) return call.code != 0 ? call.code : TIMERR_NOCANDO;
    auto it = period_requests.find(uPeriod);
    if (it == period_requests.end() || it->second == 0) return TIMERR_NOCANDO;
    --it->second;
    return TIMERR_NOERROR;
}

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD dwDesiredAccess) {
    (void)lpTimerAttributes;
    (void)dwDesiredAccess;
    Call call("CreateWaitableTimerExW");
    if (call.failing) return call.fail<HANDLE>(nullptr);
    call.release();  // kernel objects have locks of their own
    // Named timers are not simulated; neither are flags Windows does not know.
    if (lpTimerName != nullptr ||
        (dwFlags & ~static_cast<DWORD>(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)))
        return call.fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    return open_handle(std::make_shared<WaitableTimer>((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0));
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume) {
    (void)lpArgToCompletionRoutine;
    (void)fResume;
    Call call("SetWaitableTimer");
    if (call.failing) return call.fail(FALSE);
    call.release();
    auto timer = std::dynamic_pointer_cast<WaitableTimer>(object_of(hTimer));
    if (!timer) return call.fail(FALSE, ERROR_INVALID_HANDLE);
    // Periodic timers and completion routines are not simulated.
    if (lpDueTime == nullptr || lPeriod != 0 || pfnCompletionRoutine != nullptr)
        return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    const int64_t due = lpDueTime->QuadPart;
    const uint64_t now = monotonic_ns();
    uint64_t due_ns;
    if (due < 0) {
        const uint64_t relative = due == INT64_MIN ? UINT64_MAX : static_cast<uint64_t>(-due);
        due_ns = relative > (UINT64_MAX - now) / 100 ? UINT64_MAX - 1 : now + relative * 100;
    } else {
        const int64_t unix_due = due - kUnixEpochFiletime;
        const int64_t ahead = unix_due - static_cast<int64_t>(unix_time_100ns());
        due_ns = ahead <= 0 ? now : now + static_cast<uint64_t>(ahead) * 100;
    }
    timer->set(due_ns);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Call call("WaitForSingleObject");
    if (call.failing) return call.fail<DWORD>(WAIT_FAILED);
    call.release();  // it blocks
    auto object = object_of(hHandle);
    if (!object) return call.fail<DWORD>(WAIT_FAILED, ERROR_INVALID_HANDLE);
    uint64_t deadline = dwMilliseconds == INFINITE ? UINT64_MAX : monotonic_ns() + uint64_t{dwMilliseconds} * 1000000;
    return object->wait_until(deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    Call call("CloseHandle");
    if (call.failing) return call.fail(FALSE);
    call.release();
    if (!close_handle(hObject)) return call.fail(FALSE, ERROR_INVALID_HANDLE);
    return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    Call call("Sleep");
    call.release();
    // An armed failure makes the sleep return at once, as Windows' Sleep can
    // return before the time asked for at a coarse timer resolution.
    if (call.failing) return;
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
    } else if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    }
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    Call call("QueryPerformanceCounter");
    if (lpPerformanceCount == nullptr) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    if (call.failing) return call.fail(FALSE);
    call.release();
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(monotonic_ns() / (1000000000 / kCounterFrequency));
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    Call call("QueryPerformanceFrequency");
    if (lpFrequency == nullptr) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    if (call.failing) return call.fail(FALSE);
    lpFrequency->QuadPart = kCounterFrequency;
    return TRUE;
}

}  // extern "C"

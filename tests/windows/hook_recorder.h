// A low-level hook (WH_MOUSE_LL or WH_KEYBOARD_LL) on a thread of its own
// with its message loop, recording what `pick` takes from each event.
#pragma once

#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "check.h"

namespace wt {

template <class Record>
class HookRecorder {
  public:
    // Fills `out` from one event and returns true to record it, false to
    // let it pass unrecorded.
    using Pick = bool (*)(WPARAM wparam, LPARAM lparam, Record& out);

    // `swallow`: recorded events stop here instead of going on down the
    // hook chain (so injected keys never reach whatever window has focus).
    HookRecorder(int hook_type, Pick pick, bool swallow) : hook_type_(hook_type), pick_(pick), swallow_(swallow) {
        active_ = this;
        thread_ = std::thread([this] { run(); });
        wait_until([this] { return started(); }, 5000);
    }
    ~HookRecorder() {
        if (thread_id_ != 0) PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
        active_ = nullptr;
    }
    HookRecorder(const HookRecorder&) = delete;
    HookRecorder& operator=(const HookRecorder&) = delete;

    bool hooked() const { return hook_ != nullptr; }
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    bool started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    void run() {
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread its queue
        hook_ = SetWindowsHookExA(hook_type_, &HookRecorder::hook, GetModuleHandleA(nullptr), 0);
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
        if (code == HC_ACTION && active_ != nullptr) {
            Record record{};
            if (active_->pick_(wparam, lparam, record)) {
                {
                    std::lock_guard lock(active_->mutex_);
                    active_->records_.push_back(record);
                }
                if (active_->swallow_) return 1;
            }
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    static inline HookRecorder* active_ = nullptr;
    const int hook_type_;
    const Pick pick_;
    const bool swallow_;
    std::thread thread_;
    std::mutex mutex_;
    bool started_ = false;
    DWORD thread_id_ = 0;
    HHOOK hook_ = nullptr;
    std::vector<Record> records_;
};

}  // namespace wt

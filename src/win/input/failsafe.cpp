#include "win/input/failsafe.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/fault.h"
#include "common/thread_name.h"
#include "win/os_error.h"

namespace rc::input {

namespace {

// Written true by the hook, false by reset; plain loads and stores only, so a
// reset racing a corner event may be overwritten at once, which is intended.
std::atomic<bool> triggered{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// True from the hook's installation until its thread leaves the message
// loop. A start whose thread has since stopped watching counts as no start.
std::atomic<bool> hook_running{false};
std::atomic<DWORD> hook_thread{0};

// The hook thread's one start-up report: empty for success, else the message.
using StartReport = std::optional<std::string>;

// A channel of capacity 1 carrying the start-up report from the hook thread to
// the starting thread. Either end may go away first.
class ReportChannel {
  public:
    // False when nobody is waiting for the report any more.
    bool send(StartReport report) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!receiver_alive_ || report_) return false;
        report_ = std::move(report);
        changed_.notify_all();
        return true;
    }
    // Blocks until a report arrives; empty if the sender went away without one.
    std::optional<StartReport> receive() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return report_.has_value() || !sender_alive_; });
        return std::move(report_);
    }
    void drop_sender() {
        std::lock_guard<std::mutex> guard(mutex_);
        sender_alive_ = false;
        changed_.notify_all();
    }
    void drop_receiver() {
        std::lock_guard<std::mutex> guard(mutex_);
        receiver_alive_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StartReport> report_;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

// The sending end, owned by the hook thread; dropping it closes the channel.
class ReportSender {
  public:
    explicit ReportSender(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
    ~ReportSender() { close(); }
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;
    bool send(StartReport report) { return channel_ && channel_->send(std::move(report)); }
    void close() {
        if (channel_) channel_->drop_sender();
        channel_.reset();
    }

  private:
    std::shared_ptr<ReportChannel> channel_;
};

void failsafe_thread_main(ReportSender& sender) {
    HHOOK hook = SetWindowsHookExA(WH_MOUSE_LL, failsafe_hook_proc, nullptr, 0);
    if (hook == nullptr) {
        sender.send(win::call_failed_last_error("SetWindowsHookExA"));
        return;
    }
    hook_thread.store(GetCurrentThreadId());
    hook_running.store(true);
    if (!sender.send(std::nullopt)) {
        hook_running.store(false);
        hook_thread.store(0);
        UnhookWindowsHookEx(hook);
        return;
    }
    sender.close();
    // Windows calls the hook procedure on this thread from inside GetMessageA:
    // the loop is what keeps the hook alive. Nothing posts WM_QUIT to this
    // thread, so it normally runs until the process ends.
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // GetMessageA failed (-1) or a WM_QUIT arrived (0): from here on nothing
    // watches the corners. Fail closed: raise the flag, so that the caller's
    // next check stops the automation. It is raised last, so whoever sees it
    // also sees the hook gone and a new start allowed.
    UnhookWindowsHookEx(hook);
    hook_thread.store(0);
    hook_running.store(false);
    triggered.store(true);
}

DWORD WINAPI failsafe_thread_entry(LPVOID parameter) {
    std::unique_ptr<ReportSender> sender(static_cast<ReportSender*>(parameter));
    // Nothing may escape the thread: a fault is reported and ends the thread,
    // which closes the channel if the report was not sent yet.
    try {
        set_current_thread_name(kFailsafeThreadName);
        if (take_injected_fault() != 0) internal_fault("fault injected at the start of the failsafe hook thread");
        failsafe_thread_main(*sender);
    } catch (const InternalFaultError& fault) {
        report_internal_fault(fault.message(), fault.where());
    } catch (...) {
        report_internal_fault(kGenericFaultText, std::source_location::current());
    }
    return 0;
}

}  // namespace

Status spawn_failsafe_thread() {
    auto channel = std::make_shared<ReportChannel>();
    // The thread owns the sending end once it runs.
    auto* sender = new ReportSender(channel);
    HANDLE thread = CreateThread(nullptr, 0, failsafe_thread_entry, sender, 0, nullptr);
    if (thread == nullptr) {
        const DWORD code = GetLastError();
        delete sender;
        return os_error("failed to spawn failsafe hook thread: " + win::os_error_text(code));
    }
    CloseHandle(thread);  // detached: never joined
    std::optional<StartReport> report = channel->receive();
    channel->drop_receiver();
    if (!report) return os_error("failsafe hook thread exited during startup: receiving on a closed channel");
    if (*report) return os_error(std::move(**report));
    return {};
}

Status start_failsafe_hook() {
    // The outcome of the last start attempt; a second caller arriving
    // meanwhile waits on the mutex and then reads it. A failed start is kept
    // and never retried; a successful one only while its thread still runs
    // the message loop, so that a hook that stopped never looks alive.
    static std::mutex start_mutex;
    static std::optional<Status> outcome;
    std::lock_guard<std::mutex> guard(start_mutex);
    if (!outcome || (outcome->ok() && !hook_running.load())) outcome = spawn_failsafe_thread();
    return *outcome;
}

DWORD failsafe_hook_thread_id() { return hook_thread.load(); }

bool failsafe_triggered() { return triggered.load(); }

void reset_failsafe_triggered() { triggered.store(false); }

LRESULT CALLBACK failsafe_hook_proc(int code, WPARAM wparam, LPARAM lparam) noexcept {
    if (code >= 0 && lparam != 0) {
        const int64_t left = GetSystemMetrics(SM_XVIRTUALSCREEN);
        const int64_t top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const int64_t width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        const int64_t height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        if (width > 0 && height > 0) {
            const POINT pt = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam)->pt;
            const bool on_column = pt.x == left || pt.x == left + width - 1;
            const bool on_row = pt.y == top || pt.y == top + height - 1;
            if (on_column && on_row) triggered.store(true);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace rc::input

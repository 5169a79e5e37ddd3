// Thread message queues, GetMessageA and low-level mouse hooks.
//
// Windows calls a low-level hook procedure on the thread that installed it,
// from inside that thread's GetMessageA, while the thread that injected the
// event waits. Here each thread gets a queue on first use; run_mouse_hooks
// hands a hook call to the installing thread's queue and waits for its
// result. A thread's hooks are removed when it ends, as on Windows.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "sim_state.h"
#include "sim_threads.h"

namespace sim {

namespace {

// How long an injecting thread waits for a hook procedure before passing the
// event on without it (Windows' LowLevelHooksTimeout is of this order).
constexpr uint64_t kHookTimeoutNs = 1000000000;

struct HookCall {
    HOOKPROC proc;
    WPARAM message;
    MSLLHOOKSTRUCT info;
    LRESULT result = 0;
    bool called_next = false;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};

struct MessageQueue {
    DWORD thread_id;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<HookCall>> hook_calls;
    std::deque<MSG> posted;
};

struct Hook {
    uintptr_t id;
    HOOKPROC proc;
    std::shared_ptr<MessageQueue> owner;
};

struct Registry {
    std::mutex mutex;
    std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
    std::vector<Hook> hooks;  // newest first
    uintptr_t next_hook = 0x7000;
};

// Never destroyed: the module's hook thread waits in GetMessageA until the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Set by CallNextHookEx while a hook procedure runs on this thread.
thread_local bool called_next_hook = false;

struct QueueOwner {
    std::shared_ptr<MessageQueue> queue;
    ~QueueOwner() {
        if (!queue) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.queues.erase(queue->thread_id);
        std::erase_if(r.hooks, [&](const Hook& hook) { return hook.owner == queue; });
    }
};
thread_local QueueOwner this_thread_queue;

std::shared_ptr<MessageQueue> current_queue() {
    if (!this_thread_queue.queue) {
        auto queue = std::make_shared<MessageQueue>();
        queue->thread_id = current_thread_id();
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.queues[queue->thread_id] = queue;
        this_thread_queue.queue = queue;
    }
    return this_thread_queue.queue;
}

void run_call(HookCall& call) {
    called_next_hook = false;
    in_hook_procedure = true;
    call.result = call.proc(HC_ACTION, call.message, reinterpret_cast<LPARAM>(&call.info));
    in_hook_procedure = false;
    call.called_next = called_next_hook;
}

// Runs a hook call on its owner's thread and waits for it; false on timeout.
bool call_on_owner(const Hook& hook, const std::shared_ptr<HookCall>& call) {
    if (hook.owner == this_thread_queue.queue) {
        run_call(*call);
        return true;
    }
    MessageQueue& queue = *hook.owner;
    std::unique_lock<std::mutex> guard(queue.mutex);
    queue.hook_calls.push_back(call);
    queue.changed.notify_all();
    auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonic_ns() + kHookTimeoutNs));
    if (queue.changed.wait_until(guard, deadline, [&] { return call->done; })) return true;
    if (call->started) {
        // A procedure that has started is waited for: it reads the event.
        queue.changed.wait(guard, [&] { return call->done; });
        return true;
    }
    call->abandoned = true;
    return false;
}

// Runs the hook calls waiting in `queue`; `guard` holds its mutex.
void run_hook_calls(MessageQueue& queue, std::unique_lock<std::mutex>& guard) {
    while (!queue.hook_calls.empty()) {
        auto hook_call = std::move(queue.hook_calls.front());
        queue.hook_calls.pop_front();
        if (hook_call->abandoned) continue;
        hook_call->started = true;
        guard.unlock();
        run_call(*hook_call);
        guard.lock();
        hook_call->done = true;
        queue.changed.notify_all();
    }
}

}  // namespace

bool mouse_hooks_installed() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return !r.hooks.empty();
}

bool run_mouse_hooks(WPARAM message, const MSLLHOOKSTRUCT& info) {
    std::vector<Hook> hooks;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        hooks = r.hooks;
    }
    for (const Hook& hook : hooks) {
        auto call = std::make_shared<HookCall>();
        call->proc = hook.proc;
        call->message = message;
        call->info = info;
        if (!call_on_owner(hook, call)) continue;  // timed out: the event goes on without it
        if (call->result != 0) return false;
        if (!call->called_next) return true;  // the chain ends here
    }
    return true;
}

}  // namespace sim

using namespace sim;

extern "C" {

HHOOK WINAPI SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId) {
    (void)hmod;
    Call call("SetWindowsHookExA");
    if (call.failing) return call.fail<HHOOK>(nullptr);
    call.release();  // the hook registry has a lock of its own
    // Only global low-level mouse hooks are simulated.
    if (idHook != WH_MOUSE_LL || dwThreadId != 0) return call.fail<HHOOK>(nullptr, ERROR_INVALID_HOOK_FILTER);
    if (lpfn == nullptr) return call.fail<HHOOK>(nullptr, ERROR_INVALID_FILTER_PROC);
    auto queue = current_queue();
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    uintptr_t id = r.next_hook;
    r.next_hook += 4;
    r.hooks.insert(r.hooks.begin(), Hook{id, lpfn, queue});
    return reinterpret_cast<HHOOK>(id);
}

LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam) {
    (void)hhk;
    (void)nCode;
    (void)wParam;
    (void)lParam;
    Call call("CallNextHookEx");  // counted; it cannot fail
    call.release();
    called_next_hook = true;
    return 0;
}

BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk) {
    Call call("UnhookWindowsHookEx");
    if (call.failing) return call.fail(FALSE);
    call.release();
    Registry& r = registry();
    std::unique_lock<std::mutex> guard(r.mutex);
    auto it = std::find_if(r.hooks.begin(), r.hooks.end(),
                           [&](const Hook& hook) { return hook.id == reinterpret_cast<uintptr_t>(hhk); });
    if (it == r.hooks.end()) {
        guard.unlock();
        return call.fail(FALSE, ERROR_INVALID_HOOK_HANDLE);
    }
    r.hooks.erase(it);
    return TRUE;
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    (void)hWnd;
    (void)wMsgFilterMin;
    (void)wMsgFilterMax;
    {
        Call call("GetMessageA");
        if (lpMsg == nullptr) return call.fail(BOOL{-1}, ERROR_INVALID_PARAMETER);
        if (call.failing) return call.fail(BOOL{-1});
    }
    auto queue = current_queue();
    std::unique_lock<std::mutex> guard(queue->mutex);
    for (;;) {
        run_hook_calls(*queue, guard);
        if (!queue->posted.empty()) {
            *lpMsg = queue->posted.front();
            queue->posted.pop_front();
            return lpMsg->message == WM_QUIT ? 0 : 1;
        }
        queue->changed.wait(guard);
    }
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    (void)hWnd;
    (void)wMsgFilterMin;
    (void)wMsgFilterMax;
    {
        Call call("PeekMessageA");
        if (lpMsg == nullptr) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
        if (call.failing) return call.fail(FALSE);
    }
    auto queue = current_queue();
    std::unique_lock<std::mutex> guard(queue->mutex);
    run_hook_calls(*queue, guard);
    if (queue->posted.empty()) return FALSE;
    *lpMsg = queue->posted.front();
    if (wRemoveMsg & PM_REMOVE) queue->posted.pop_front();
    return TRUE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    Call call("TranslateMessage");  // counted; only key messages translate
    (void)lpMsg;
    return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg) {
    Call call("DispatchMessageA");  // counted; thread messages have no window to go to
    (void)lpMsg;
    return 0;
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Call call("PostThreadMessageA");
    if (call.failing) return call.fail(FALSE);
    call.release();
    std::shared_ptr<MessageQueue> queue;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        auto it = r.queues.find(idThread);
        if (it != r.queues.end()) queue = it->second;
    }
    if (!queue) return call.fail(FALSE, 1444);  // ERROR_INVALID_THREAD_ID
    MSG msg{};
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->posted.push_back(msg);
    queue->changed.notify_all();
    return TRUE;
}

}  // extern "C"

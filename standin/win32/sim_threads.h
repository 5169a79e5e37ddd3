// Kernel objects, thread message queues and low-level hook dispatch of the
// simulated desktop, shared by desktop.cpp, hooks.cpp, threads.cpp and
// timers.cpp.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace sim {

// Something a HANDLE can name: a thread or a waitable timer.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // Blocks until the object is signalled (true) or the host monotonic clock
    // reaches deadline_ns (false); UINT64_MAX waits without limit.
    virtual bool wait_until(uint64_t deadline_ns) = 0;
};

// The handle table. A handle keeps its object alive until CloseHandle; the
// object may live on (a thread keeps running after its handle is closed).
HANDLE open_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> object_of(HANDLE handle);  // null for no live handle
bool close_handle(HANDLE handle);
uint64_t open_handle_count();

// The calling thread's id, as GetCurrentThreadId gives it, without counting
// a call (for the simulation's own bookkeeping).
DWORD current_thread_id();

// Without lock() held: passes one injected mouse event through the installed
// WH_MOUSE_LL hooks, newest first, each on its installing thread inside that
// thread's GetMessageA, and returns once they have all returned. False when a
// hook swallowed the event (returned non-zero, or stopped the chain without
// calling CallNextHookEx and returned non-zero).
bool run_mouse_hooks(WPARAM message, const MSLLHOOKSTRUCT& info);

// True on a thread while it runs a hook procedure for an injected event: its
// Win32 calls are then counted and failed as "hook:{function}".
extern thread_local bool in_hook_procedure;
bool mouse_hooks_installed();

}  // namespace sim

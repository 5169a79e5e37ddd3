// The fail-safe: a low-level mouse hook on a thread of its own raises a
// process-wide flag when a mouse event lands on a corner pixel of the
// virtual desktop. The module never acts on the flag; callers poll and reset it.
#pragma once

#include <windows.h>

#include "common/result.h"

namespace rc::input {

// The hook thread's description. It is fixed because it is an interface, not
// a label: debuggers and process tools show it, and people and scripts find
// the fail-safe of a running process by it; renaming it would break them,
// not the module. One such thread per process, so no number (unlike the
// pool's "rc-pool-{n}"). Hosts that keep 15 bytes show "marlin-failsafe".
inline constexpr const char* kFailsafeThreadName = "marlin-failsafe-hook";

// Starts the hook thread once per process and waits for it to report. Later
// calls return the first outcome without trying again.
Status start_failsafe_hook();

// One start attempt, outside the once-per-process cell: spawns the hook
// thread and waits for its report. start_failsafe_hook() runs it once.
Status spawn_failsafe_thread();

bool failsafe_triggered();
void reset_failsafe_triggered();

// The LowLevelMouseProc: sets the flag for an event on one of the four corner
// pixels (the desktop read afresh for each event) and always passes the event on.
LRESULT CALLBACK failsafe_hook_proc(int code, WPARAM wparam, LPARAM lparam) noexcept;

}  // namespace rc::input

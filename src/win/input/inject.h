// The one path by which synthetic events reach SendInput, and the rules that
// build single mouse and keyboard events.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace rc::input {

inline constexpr DWORD kAbsoluteVirtualDesk = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;

// Inserts all `count` events, calling SendInput again for the remainder after
// a partial insertion. Events inserted before a failure stay inserted.
Result<size_t> send_input_all(INPUT* events, size_t count);

INPUT make_mouse_event(int32_t dx, int32_t dy, uint32_t mouse_data, uint32_t flags);

// A scan-code keyboard event: `scan`, or the virtual key's scan code when
// `scan` is 0; KEYEVENTF_SCANCODE always, KEYEVENTF_EXTENDEDKEY for extended
// keys.
Result<INPUT> make_key_event(uint8_t vk, uint8_t scan, uint32_t flags);

bool is_extended_key(uint8_t vk);

}  // namespace rc::input

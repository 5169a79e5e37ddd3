// Batches of mouse and keyboard events, validated as a whole and inserted
// by one SendInput call (repeated only for a remainder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace rc::input {

enum class BatchKind : uint8_t { mouse = 0, keyboard = 1 };

// One event of a batch, parsed from the caller's record and not yet mapped.
struct BatchEvent {
    BatchKind kind;
    uint8_t vk;      // keyboard: virtual key
    uint8_t scan;    // keyboard: scan code, 0 to map it from vk
    int32_t x;       // mouse: virtual-desktop pixel
    int32_t y;
    uint32_t data;   // mouse: mouseData
    uint32_t flags;  // MOUSEEVENTF_* or KEYEVENTF_* bits

    static BatchEvent mouse(int32_t x, int32_t y, uint32_t data, uint32_t flags) {
        return {BatchKind::mouse, 0, 0, x, y, data, flags};
    }
    static BatchEvent keyboard(uint8_t vk, uint8_t scan, uint32_t flags) {
        return {BatchKind::keyboard, vk, scan, 0, 0, 0, flags};
    }
};

// Builds every INPUT record first (reading the desktop metrics once, and
// only if the batch holds a mouse event), then sends them all. Nothing is
// sent when building fails. Returns the number inserted.
Result<size_t> send_batch(std::span<const BatchEvent> events);

}  // namespace rc::input

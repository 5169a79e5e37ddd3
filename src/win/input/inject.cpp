#include "win/input/inject.h"

#include <cstdio>
#include <string>

#include "win/os_error.h"

namespace rc::input {

Result<size_t> send_input_all(INPUT* events, size_t count) {
    if (count == 0) return size_t{0};
    if (count > UINT32_MAX) {
        return os_error("SendInput batch of " + std::to_string(count) +
                        " events holds more events than an unsigned 32-bit count can express");
    }
    size_t sent = 0;
    for (;;) {
        const size_t remaining = count - sent;
        SetLastError(0);
        const UINT inserted = SendInput(static_cast<UINT>(remaining), events + sent, static_cast<int>(sizeof(INPUT)));
        if (inserted == 0 || inserted > remaining) {
            const DWORD code = GetLastError();
            return os_error("SendInput inserted " + std::to_string(sent) + " of " + std::to_string(count) +
                            " events (Windows error: " + win::os_error_text(code) + ")");
        }
        sent += inserted;
        if (sent == count) return sent;
    }
}

INPUT make_mouse_event(int32_t dx, int32_t dy, uint32_t mouse_data, uint32_t flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = mouse_data;
    input.mi.dwFlags = flags;
    return input;
}

bool is_extended_key(uint8_t vk) {
    return vk == 0x03 || (vk >= 0x21 && vk <= 0x2E) || (vk >= 0x5B && vk <= 0x5D) || vk == 0x6F || vk == 0x90 ||
           vk == 0xA3 || vk == 0xA5;
}

Result<INPUT> make_key_event(uint8_t vk, uint8_t scan, uint32_t flags) {
    WORD scan_code = scan;
    if (scan_code == 0) {
        scan_code = static_cast<WORD>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC) & 0xFFFF);
        if (scan_code == 0) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", vk);
            return os_error(std::string("virtual key 0x") + hex + " has no scan-code mapping");
        }
    }
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 0;
    input.ki.wScan = scan_code;
    input.ki.dwFlags =
        flags | (is_extended_key(vk) ? (KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY) : KEYEVENTF_SCANCODE);
    return input;
}

}  // namespace rc::input

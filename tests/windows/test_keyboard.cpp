// Keyboard events by scan code, seen by a real low-level keyboard hook, and
// the key maps of the real VkKeyScanA and MapVirtualKeyA (US layout).
#include <string>
#include <vector>

#include "check.h"
#include "hook_recorder.h"
#include "win/input/inject.h"

using namespace rc::input;

namespace {

// Injected key events; swallowed, so that no key stays pressed in the
// session and nothing is typed into whatever window has the focus.
bool pick_injected_key(WPARAM, LPARAM lparam, KBDLLHOOKSTRUCT& out) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (!(event->flags & LLKHF_INJECTED)) return false;
    out = *event;
    return true;
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

WT_TEST(key_events_by_scan_code_reach_the_hook_as_their_keys) {
    // scan 0 means "mapped from the virtual key". The events carry wVk 0, so
    // the system knows the key from the scan code and the extended bit alone:
    // without the extended bit, 0x4B would be numpad 4, not the left arrow.
    const struct {
        uint8_t vk, scan;
        uint32_t flags;
        DWORD hook_vk, hook_scan;
        bool extended, up;
    } cases[] = {
        {0x41, 0, 0, 0x41, 0x1E, false, false},                 // A
        {0x41, 0, KEYEVENTF_KEYUP, 0x41, 0x1E, false, true},
        {0x41, 0x30, 0, 0x42, 0x30, false, false},              // explicit scan code: B's
        {0x41, 0x30, KEYEVENTF_KEYUP, 0x42, 0x30, false, true},
        {VK_LEFT, 0, 0, VK_LEFT, 0x4B, true, false},            // extended: not numpad 4
        {VK_LEFT, 0, KEYEVENTF_KEYUP, VK_LEFT, 0x4B, true, true},
        {VK_DELETE, 0, 0, VK_DELETE, 0x53, true, false},
        {VK_DELETE, 0, KEYEVENTF_KEYUP, VK_DELETE, 0x53, true, true},
        {VK_RETURN, 0, 0, VK_RETURN, 0x1C, false, false},
        {VK_RETURN, 0, KEYEVENTF_KEYUP, VK_RETURN, 0x1C, false, true},
    };
    wt::HookRecorder<KBDLLHOOKSTRUCT> recorder(WH_KEYBOARD_LL, pick_injected_key, true);
    WT_REQUIRE(recorder.hooked());
    std::vector<INPUT> batch;
    for (const auto& c : cases) {
        auto event = make_key_event(c.vk, c.scan, c.flags);
        WT_REQUIRE(event.ok());
        WT_CHECK_EQ(event->ki.wVk, 0);
        batch.push_back(*event);
    }
    auto sent = send_input_all(batch.data(), batch.size());
    WT_REQUIRE(sent.ok());
    WT_CHECK_EQ(*sent, batch.size());
    const size_t count = std::size(cases);
    wt::wait_until([&] { return recorder.records().size() >= count; });
    const auto seen = recorder.records();
    WT_REQUIRE(seen.size() == count);
    for (size_t i = 0; i < count; ++i) {
        const auto& c = cases[i];
        const KBDLLHOOKSTRUCT& e = seen[i];
        const std::string what = "event " + std::to_string(i) + " (vk " + hex(c.vk) + ", scan " + hex(c.scan) +
                                 "): hook saw vk " + hex(e.vkCode) + ", scan " + hex(e.scanCode) + ", flags " +
                                 hex(e.flags);
        // Wine 8 hands the hook the event's wVk (0) instead of the key the
        // scan code stands for; Windows reports the key.
        WT_CHECK_MSG(e.vkCode == c.hook_vk || e.vkCode == 0, what);
        WT_CHECK_MSG(e.scanCode == c.hook_scan, what);
        WT_CHECK_MSG(((e.flags & LLKHF_EXTENDED) != 0) == c.extended, what);
        WT_CHECK_MSG(((e.flags & LLKHF_UP) != 0) == c.up, what);
    }
}

WT_TEST(map_virtual_key_gives_set_1_scan_codes) {
    const struct {
        uint8_t vk;
        WORD scan;
        DWORD flags;
    } cases[] = {
        {0x41, 0x1E, 0x8}, {0x5A, 0x2C, 0x8}, {0x31, 0x02, 0x8}, {VK_ESCAPE, 0x01, 0x8}, {VK_SPACE, 0x39, 0x8},
        {VK_RETURN, 0x1C, 0x8}, {VK_LEFT, 0x4B, 0x9}, {VK_DELETE, 0x53, 0x9}, {VK_RCONTROL, 0x1D, 0x9},
        {VK_RSHIFT, 0x36, 0x8}, {VK_F1, 0x3B, 0x8},
    };
    for (const auto& c : cases) {
        auto event = make_key_event(c.vk, 0, 0);
        WT_CHECK_MSG(event.ok(), "vk " + hex(c.vk));
        if (!event.ok()) continue;
        WT_CHECK_MSG(event->ki.wScan == c.scan, "vk " + hex(c.vk) + " mapped to scan " + hex(event->ki.wScan));
        WT_CHECK_MSG(event->ki.dwFlags == c.flags, "vk " + hex(c.vk) + " flags " + hex(event->ki.dwFlags));
    }
    // Mouse buttons have no scan code.
    for (uint8_t vk : {uint8_t{VK_LBUTTON}, uint8_t{VK_RBUTTON}}) {
        auto event = make_key_event(vk, 0, 0);
        WT_REQUIRE(!event.ok());
        WT_CHECK_EQ(event.failure().message, "virtual key " + hex(vk) + " has no scan-code mapping");
    }
}

WT_TEST(vk_key_scan_gives_key_and_shift_state) {
    const struct {
        char c;
        SHORT expected;
    } cases[] = {
        {'a', 0x041}, {'A', 0x141}, {'z', 0x05A}, {'0', 0x030}, {'!', 0x131},
        {' ', 0x020}, {'/', 0x0BF}, {'?', 0x1BF}, {'~', 0x1C0}, {'\r', 0x00D},
    };
    for (const auto& c : cases) {
        const SHORT got = VkKeyScanA(c.c);
        WT_CHECK_MSG(got == c.expected, std::string("VkKeyScanA('") + (c.c == '\r' ? std::string("\\r") : std::string(1, c.c)) +
                                            "') = " + hex(static_cast<uint16_t>(got)));
    }
}

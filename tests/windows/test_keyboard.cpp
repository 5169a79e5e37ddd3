// Keyboard events by scan code, seen by a real low-level keyboard hook, and
// the key maps of the real VkKeyScanA and MapVirtualKeyA (US layout).
#include <string>
#include <vector>

#include "check.h"
#if defined(_WIN32)
#include "hook_recorder.h"
#endif
#include "win/input/inject.h"

using namespace rc::input;

namespace {

#if defined(_WIN32)
// Windows and Wine only: the simulated desktop has no low-level keyboard
// hooks. Injected key events; swallowed, so that no key stays pressed in the
// session and nothing is typed into whatever window has the focus.
bool pick_injected_key(WPARAM, LPARAM lparam, KBDLLHOOKSTRUCT& out) {
    const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (!(event->flags & LLKHF_INJECTED)) return false;
    out = *event;
    return true;
}
#endif

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

#if defined(_WIN32)
// Windows and Wine only, as its hook above.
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
        WT_CHECK_MSG(e.vkCode == c.hook_vk || wt::wine_differs(e.vkCode == 0), what);
        WT_CHECK_MSG(e.scanCode == c.hook_scan, what);
        WT_CHECK_MSG(((e.flags & LLKHF_EXTENDED) != 0) == c.extended, what);
        WT_CHECK_MSG(((e.flags & LLKHF_UP) != 0) == c.up, what);
    }
}

#endif  // _WIN32

WT_TEST(key_events_carry_set_1_scan_codes) {
    const struct {
        uint8_t vk, scan;
        uint32_t flags;
        WORD expected_scan;
        DWORD expected_flags;
    } cases[] = {
#define KEYSTROKE_CASE(vk, scan, flags, expected_scan, expected_flags) {vk, scan, flags, expected_scan, expected_flags},
#include "cases/key_events.inc"
#undef KEYSTROKE_CASE
    };
    for (const auto& c : cases) {
        auto event = make_key_event(c.vk, c.scan, c.flags);
        WT_CHECK_MSG(event.ok(), "vk " + hex(c.vk));
        if (!event.ok()) continue;
        WT_CHECK_MSG(event->ki.wVk == 0, "vk " + hex(c.vk));
        // Wine 8 maps VK_CANCEL to 0x68; Windows (and the simulated
        // desktop) to 0x46, the scan code of Break.
        WT_CHECK_MSG(event->ki.wScan == c.expected_scan || wt::wine_differs(c.vk == 0x03 && event->ki.wScan == 0x68),
                     "vk " + hex(c.vk) + " mapped to scan " + hex(event->ki.wScan));
        WT_CHECK_MSG(event->ki.dwFlags == c.expected_flags, "vk " + hex(c.vk) + " flags " + hex(event->ki.dwFlags));
    }
    // Mouse buttons have no scan code.
    for (uint8_t vk : {uint8_t{0x01}, uint8_t{0x02}}) {  // VK_LBUTTON, VK_RBUTTON
        auto event = make_key_event(vk, 0, 0);
        WT_REQUIRE(!event.ok());
        WT_CHECK_EQ(event.failure().message, "virtual key " + hex(vk) + " has no scan-code mapping");
    }
}

WT_TEST(vk_key_scan_gives_key_and_shift_state) {
    const struct {
        int c;
        SHORT expected;
    } cases[] = {
#define KEY_SCAN_CASE(character, expected) {character, expected},
#include "cases/key_scans.inc"
#undef KEY_SCAN_CASE
    };
    for (const auto& c : cases) {
        const SHORT got = VkKeyScanA(static_cast<CHAR>(c.c));
        WT_CHECK_MSG(got == c.expected,
                     "VkKeyScanA(" + hex(static_cast<unsigned>(c.c)) + ") = " + hex(static_cast<uint16_t>(got)));
    }
}

// The US keyboard layout: virtual keys to set-1 scan codes, characters to
// virtual keys with their shift state.
#include <array>

#include "sim_state.h"

namespace {

// Builds the table at compile time, indexed by virtual key. Entries not assigned here stay 0,
// which MapVirtualKeyA passes on as "no translation".
constexpr std::array<uint8_t, 256> make_scan_codes() {
    std::array<uint8_t, 256> t{};
    t[0x03] = 0x46;  // VK_CANCEL (Ctrl+Break)
    t[0x08] = 0x0E;
    t[0x09] = 0x0F;
    t[0x0C] = 0x4C;
    t[0x0D] = 0x1C;
    t[0x10] = 0x2A;
    t[0x11] = 0x1D;
    t[0x12] = 0x38;
    t[0x13] = 0x45;
    t[0x14] = 0x3A;
    t[0x1B] = 0x01;
    t[0x20] = 0x39;
    t[0x21] = 0x49;
    t[0x22] = 0x51;
    t[0x23] = 0x4F;
    t[0x24] = 0x47;
    t[0x25] = 0x4B;
    t[0x26] = 0x48;
    t[0x27] = 0x4D;
    t[0x28] = 0x50;
    t[0x2C] = 0x54;
    t[0x2D] = 0x52;
    t[0x2E] = 0x53;
    // Indexed by digit. The 0 key sits to the right of 9, so its code 0x0B is the highest although
    // it comes first here.
    const uint8_t digits[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    for (int i = 0; i < 10; ++i) t[0x30 + i] = digits[i];
    // Scan codes follow the physical rows, not the alphabet, hence a list in A to Z order: A is
    // 0x1E, B is 0x30, and Q, at the start of its row, is 0x10.
    const uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) t[0x41 + i] = letters[i];
    t[0x5B] = 0x5B;
    t[0x5C] = 0x5C;
    t[0x5D] = 0x5D;
    t[0x5F] = 0x5F;
    // The numeric pad shares its codes with the navigation keys: pad 0 (0x60) and Insert (0x2D)
    // both give 0x52. The table has no extended-key mark to tell them apart.
    const uint8_t numpad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    for (int i = 0; i < 10; ++i) t[0x60 + i] = numpad[i];
    t[0x6A] = 0x37;
    t[0x6B] = 0x4E;
    t[0x6D] = 0x4A;
    t[0x6E] = 0x53;
    t[0x6F] = 0x35;
    for (int i = 0; i < 10; ++i) t[0x70 + i] = static_cast<uint8_t>(0x3B + i);  // F1..F10
    // F11 and F12 do not continue the run above, which ends at 0x44 for F10, so they are set one
    // by one.
    t[0x7A] = 0x57;
    t[0x7B] = 0x58;
    for (int i = 0; i < 12; ++i) t[0x7C + i] = static_cast<uint8_t>(0x64 + i);  // F13..F24
    t[0x90] = 0x45;
    t[0x91] = 0x46;
    // The left and right Shift keys have codes of their own, while both Ctrl keys share 0x1D and
    // both Alt keys 0x38. The generic keys 0x10 to 0x12 carry the left-hand codes.
    t[0xA0] = 0x2A;
    t[0xA1] = 0x36;
    t[0xA2] = 0x1D;
    t[0xA3] = 0x1D;
    t[0xA4] = 0x38;
    t[0xA5] = 0x38;
    t[0xBA] = 0x27;
    t[0xBB] = 0x0D;
    t[0xBC] = 0x33;
    t[0xBD] = 0x0C;
    t[0xBE] = 0x34;
    t[0xBF] = 0x35;
    t[0xC0] = 0x29;
    t[0xDB] = 0x1A;
    t[0xDC] = 0x2B;
    t[0xDD] = 0x1B;
    t[0xDE] = 0x28;
    t[0xE2] = 0x56;
    return t;
}

constexpr std::array<uint8_t, 256> kScanCodes = make_scan_codes();

// Character (0..127) to VkKeyScan result; 0xFFFF (-1) where the layout has no key.
constexpr std::array<uint16_t, 128> make_key_scans() {
    std::array<uint16_t, 128> t{};
    // The "no key" mark has to be in place first; the assignments below replace it for the
    // characters the layout has.
    for (auto& v : t) v = 0xFFFF;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint16_t>(0x41 + (c - 'a'));
    // Virtual keys of letters equal their uppercase ASCII codes, and 0x100 is the Shift bit: 'a'
    // becomes 0x41 and 'A' 0x141.
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint16_t>(0x100 | (0x41 + (c - 'A')));
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint16_t>(c);
    // Control characters: Ctrl with a letter.
    for (int c = 1; c <= 26; ++c) t[c] = static_cast<uint16_t>(0x200 | (0x40 + c));
    // Must come after the control character loop, which has just set 0x08 to 0x248 (Ctrl+H).
    // Backspace, Tab, Enter and Escape have keys of their own, and those win.
    t[0x08] = 0x08;
    t[0x09] = 0x09;
    t[0x0A] = 0x20D;  // Ctrl+Enter
    t[0x0D] = 0x0D;
    t[0x1B] = 0x1B;
    t[0x1C] = 0x2DC;
    t[0x1D] = 0x2DD;
    // High byte 3 is Shift and Ctrl together: this one is Ctrl+Shift+6.
    t[0x1E] = 0x336;
    t[0x1F] = 0x3BD;
    t[0x7F] = 0x208;
    t[' '] = 0x20;
    // The position in the string is the digit on the same key: '!' is at index 1 and gives 0x131,
    // ')' at index 0 gives 0x130.
    const char* shifted_digits = ")!@#$%^&*(";
    for (int i = 0; i < 10; ++i) t[static_cast<unsigned char>(shifted_digits[i])] = static_cast<uint16_t>(0x130 + i);
    struct Pair {
        char plain, shifted;
        uint8_t vk;
    };
    const Pair oem[] = {{';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
                        {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
                        {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
    for (const Pair& p : oem) {
        t[static_cast<unsigned char>(p.plain)] = p.vk;
        t[static_cast<unsigned char>(p.shifted)] = static_cast<uint16_t>(0x100 | p.vk);
    }
    return t;
}

constexpr std::array<uint16_t, 128> kKeyScans = make_key_scans();

}  // namespace

extern "C" {

UINT WINAPI MapVirtualKeyA(UINT uCode, UINT uMapType) {
    sim::Call call("MapVirtualKeyA");
    // The tables are constant, so nothing below needs the simulator's lock.
    call.release();
    if (call.failing) return 0;  // reported as "no translation", the only failure it has
    // The range check also keeps the index inside the 256 entries.
    if (uMapType != MAPVK_VK_TO_VSC || uCode > 0xFF) return 0;
    return kScanCodes[uCode];
}

SHORT WINAPI VkKeyScanA(CHAR ch) {
    sim::Call call("VkKeyScanA");
    call.release();
    if (call.failing) return -1;  // reported as "no key for it", the only failure it has
    auto c = static_cast<unsigned char>(ch);
    if (c >= 128) return -1;
    // The 0xFFFF entries turn into -1 in the signed 16-bit result.
    return static_cast<SHORT>(kKeyScans[c]);
}

}  // extern "C"

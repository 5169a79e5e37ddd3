// What the CPU device reads from a PTX text: its ISA version, target and
// address size, and the .entry names with their parameter widths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cudasim {

struct PtxEntry {
    std::string name;
    std::vector<uint8_t> parameter_bytes;  // width of each .param, in order
};

struct PtxText {
    int version_major = 0;
    int version_minor = 0;
    int target_sm = 0;  // sm_86 -> 86
    int address_size = 64;
    std::vector<PtxEntry> entries;
};

// Empty when the text lacks .version or .target, or a declaration is
// malformed.
std::optional<PtxText> parse_ptx(std::string_view text);

}  // namespace cudasim

"""Reads the kernels' PTX text and checks what the module relies on.

    python3 kernels/check_ptx.py [kernels/tln_kernels.ptx]

The header (.version 7.8, .target sm_50, .address_size 64: the text NVRTC
of CUDA 11.8 makes for compute_50, which every device from compute
capability 5.0 runs under every driver from CUDA 11.8 on); the six entry
points with their parameters in order and of the right widths (8-byte
device addresses, 32-bit integers); the approximate instructions each kernel
must use; and no IEEE-rounded (precise) division, reciprocal or square root,
no double precision and no float arithmetic without flush-to-zero anywhere.
Prints every problem found and exits 1 if there is any.
"""

import re
import sys

P, I = "u64", "u32"
ENTRIES = {
    "tln_conv2d": [P] * 4 + [I] * 11,
    "tln_add": [P] * 3 + [I],
    "tln_channel_mean": [P] * 2 + [I] * 3,
    "tln_channel_multiply": [P] * 3 + [I] * 2,
    "tln_l2_normalize": [P] + [I] * 2,
    "tln_fuse_correlation": [P] * 3 + [I] * 2,
}
# Instructions each kernel's arithmetic must appear as.
REQUIRED = {
    "tln_conv2d": ["fma.rn.ftz.f32", "ex2.approx.ftz.f32", "rcp.approx.ftz.f32", "div.approx.ftz.f32"],
    "tln_add": ["add.ftz.f32"],
    "tln_channel_mean": ["add.ftz.f32", "div.approx.ftz.f32", "cvt.rn.f32.s32"],
    "tln_channel_multiply": ["mul.ftz.f32"],
    "tln_l2_normalize": ["fma.rn.ftz.f32", "rsqrt.approx.ftz.f32", "mul.ftz.f32"],
    "tln_fuse_correlation": ["fma.rn.ftz.f32"],
}
PRECISE = re.compile(r"\b(div|rcp|sqrt)\.(rn|rz|rm|rp|full)\b|\bsqrt\.approx\b")
FLOAT_OP = re.compile(r"^\s*(add|sub|mul|fma|mad|div|rcp|rsqrt|sqrt|ex2|lg2|min|max|neg|abs)\.[a-z0-9.]*f32\b")


def entry_bodies(text):
    """(name, parameter declaration list, body) of every .entry."""
    pattern = re.compile(r"\.entry\s+(\w+)\s*\(([^)]*)\)\s*(?:\.[^{]*)?\{", re.S)
    found = []
    for match in pattern.finditer(text):
        depth, at = 1, match.end()
        while depth and at < len(text):
            depth += {"{": 1, "}": -1}.get(text[at], 0)
            at += 1
        found.append((match.group(1), match.group(2), text[match.end():at]))
    return found


def check(text):
    problems = []
    for directive, expected in ((".version", "7.8"), (".target", "sm_50"), (".address_size", "64")):
        values = re.findall(r"^\s*" + re.escape(directive) + r"\s+(\S+)", text, re.M)
        if values != [expected]:
            problems.append(f"{directive}: expected {expected}, found {values}")

    entries = entry_bodies(text)
    names = [name for name, _, _ in entries]
    if sorted(names) != sorted(ENTRIES):
        problems.append(f"entries: expected {sorted(ENTRIES)}, found {names}")
    for name, parameters, body in entries:
        declared = re.findall(r"\.param\s+\.(\w+)\s+(\w+)", parameters)
        widths = [kind for kind, _ in declared]
        if name in ENTRIES and widths != ENTRIES[name]:
            problems.append(f"{name}: parameters {widths}, expected {ENTRIES[name]}")
        for instruction in REQUIRED.get(name, []):
            if not re.search(r"\b" + re.escape(instruction) + r"\b", body):
                problems.append(f"{name}: no {instruction}")

    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//")[0]
        if PRECISE.search(code):
            problems.append(f"line {number}: precise division, reciprocal or square root: {line.strip()}")
        if re.search(r"\.f64\b", code):
            problems.append(f"line {number}: double precision: {line.strip()}")
        if FLOAT_OP.search(code) and ".ftz" not in code:
            problems.append(f"line {number}: float arithmetic without flush-to-zero: {line.strip()}")
    return problems, entries


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "kernels/tln_kernels.ptx"
    with open(path, encoding="ascii") as file:
        text = file.read()
    problems, entries = check(text)
    for problem in problems:
        print(f"  {path}: {problem}")
    if problems:
        return 1
    print(f"  {path}: {len(entries)} entries, parameters, numeric mode and header as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

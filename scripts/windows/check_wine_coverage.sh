#!/usr/bin/env bash
# Fails when the module imports a Win32 function that the Wine test program
# does not: new Windows-facing code must come with a check in tests/windows
# that reaches it. The test program links only the rc_native objects its
# checks use, so its import table shows which calls the checks can make
# (linked, not necessarily executed: a coarse gate, not a coverage report).
#   check_wine_coverage.sh path/to/_rust_core.pyd path/to/rc_wine_tests.exe
set -euo pipefail
pyd=${1:?usage: check_wine_coverage.sh module.pyd tests.exe}
exe=${2:?usage: check_wine_coverage.sh module.pyd tests.exe}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

# "DLL: function" for every imported function, python3.dll left out.
imports() {
    "$objdump" -p "$1" | awk -F'\t' '
        /DLL Name:/ { split($2, words, " "); dll = tolower(words[3]); next }
        dll != "" && NF == 3 && $2 ~ /^[0-9a-f]+$/ { n = split($3, words, " "); print dll ": " words[n] }' |
        grep -v '^python3\.dll:' | sort -u
}

missing=$(comm -23 <(imports "$pyd") <(imports "$exe"))
if [ -n "$missing" ]; then
    echo "Win32 calls of the module that no check in tests/windows reaches:"
    sed 's/^/  /' <<<"$missing"
    echo "add a check for them to tests/windows (see its README)"
    exit 1
fi
echo "every Win32 import of $(basename "$pyd") is linked into $(basename "$exe")"

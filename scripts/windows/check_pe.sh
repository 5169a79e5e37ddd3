#!/usr/bin/env bash
# Checks a cross-built _rust_core.pyd: a PE32+ x86-64 DLL whose only export is
# PyInit__rust_core and which imports from python3.dll and Windows system
# DLLs only (no python3XY.dll, no mingw runtime DLL). The CUDA driver
# (nvcuda.dll) is loaded at run time: the module imports nothing from it,
# names it, and imports LoadLibraryExW and GetProcAddress to load it.
#   check_pe.sh path/to/_rust_core.pyd
set -euo pipefail
pyd=${1:?usage: check_pe.sh path/to/_rust_core.pyd}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

headers=$("$objdump" -p "$pyd")
problems=()

grep -q "file format pei-x86-64" <<<"$headers" || problems+=("not a PE file for x86-64")
grep -Eq "^Magic[[:space:]]+020b" <<<"$headers" || problems+=("optional header is not PE32+ (magic 020b)")
characteristics=$(awk '/^Characteristics/ {print $2; exit}' <<<"$headers")
if [ -z "$characteristics" ] || (( (16#${characteristics#0x} & 0x2000) == 0 )); then
    problems+=("image is not a DLL (characteristics ${characteristics:-missing})")
fi

# Export names: the lines after "[Ordinal/Name Pointer] Table".
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {names=1; next} names && /^\t\[/ {print $NF; next} names {names=0}' <<<"$headers")
if [ "$exports" != "PyInit__rust_core" ]; then
    problems+=("exports must be exactly PyInit__rust_core, found: $(tr '\n' ' ' <<<"${exports:-nothing}")")
fi

# Imported DLLs: python3.dll and the system's own. msvcrt.dll is the C
# runtime every mingw program uses; it ships with Windows.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers")
grep -qx "python3.dll" <<<"$imports" || problems+=("does not import python3.dll")
while read -r dll; do
    [ -n "$dll" ] || continue
    case "${dll,,}" in
        python3.dll | kernel32.dll | user32.dll | gdi32.dll | winmm.dll | advapi32.dll | ntdll.dll | \
            msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | shell32.dll | ole32.dll) ;;
        *) problems+=("imports $dll, which is neither python3.dll nor a Windows system DLL") ;;
    esac
done <<<"$imports"

# nvcuda.dll falls under the system DLL rule above only if it is imported at
# all, which it must not be: machines without an NVIDIA driver would then
# fail to import the module.
grep -qix "nvcuda.dll" <<<"$imports" && problems+=("imports nvcuda.dll instead of loading it at run time")
# The compiler may build the short name from immediates, so only its stem
# is sure to appear whole.
grep -aq "nvcuda" "$pyd" || problems+=("does not name nvcuda.dll, so cannot load the CUDA driver")
for function in LoadLibraryExW GetProcAddress; do
    grep -Eq "[[:space:]]$function[[:space:]]*$" <<<"$headers" ||
        problems+=("does not import $function, which loads the CUDA driver")
done

echo "$pyd"
echo "  exports: $(tr '\n' ' ' <<<"$exports")"
echo "  imports: $(tr '\n' ' ' <<<"$imports")"
if [ ${#problems[@]} -gt 0 ]; then
    printf '  FAILED: %s\n' "${problems[@]}"
    exit 1
fi
echo "  PE checks passed"

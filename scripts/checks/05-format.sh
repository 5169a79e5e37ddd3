#!/usr/bin/env bash
# The C++ sources in the checked-in style (.clang-format at the root):
# clang-format, pinned in requirements-dev.txt, would change nothing.
# `.venv/bin/clang-format -i FILE...` applies the style.
set -euo pipefail
cd "$(dirname "$0")/../.."
mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
    'standin/*.cpp' 'standin/*.h' 'bench/*.cpp' 'fuzz/*.cpp' 'fuzz/*.h')
.venv/bin/clang-format --dry-run --Werror "${files[@]}"
echo "05-format: ${#files[@]} files in the style of .clang-format"

#!/usr/bin/env bash
# Fuzzes the TLN parser with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: replays the seed corpus, then mutates for a
# bounded time (TLN_FUZZ_SECONDS, default 60). Any crash, sanitizer report,
# broken invariant, allocation above 2 MB (inputs are at most 16 KB) or
# input slower than 10 s fails the check; the input is left in
# build/fuzz/artifacts/. Extra arguments (meant for pytest) are ignored.
set -euo pipefail
cd "$(dirname "$0")/../.."

fuzzer_runtime() { compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; }
if ! command -v clang++-14 >/dev/null || ! fuzzer_runtime; then
    echo "40-fuzz: installing clang-14 and libclang-rt-14-dev"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
fi

out=build/fuzz
mkdir -p "$out/objects" "$out/artifacts"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Isrc
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
sources=(fuzz/tln_fuzz.cpp src/tln/tln_model.cpp src/tln/half.cpp
         src/tln/model_file_posix.cpp src/tln/file_buffer.cpp src/common/utf8.cpp
         src/common/cpu_features.cpp)
objects=()
for source in "${sources[@]}"; do
    object="$out/objects/$(basename "${source%.cpp}").o"
    clang++-14 "${flags[@]}" -c "$source" -o "$object"
    objects+=("$object")
done
clang++-14 "${flags[@]}" -mf16c -mavx -c src/tln/half_f16c.cpp -o "$out/objects/half_f16c.o"
objects+=("$out/objects/half_f16c.o")
clang++-14 "${flags[@]}" "${objects[@]}" -o "$out/tln_fuzz"

# A smaller quarantine than ASan's 256 MB keeps the process well under the
# RSS limit, which is there to catch leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
limits=(-max_len=16384 -malloc_limit_mb=2 -rss_limit_mb=512 -timeout=10)

echo "40-fuzz: replaying the seed corpus"
"$out/tln_fuzz" "${limits[@]}" -artifact_prefix="$out/artifacts/" fuzz/corpus/*.tln >"$out/replay.log" 2>&1 || {
    tail -n 60 "$out/replay.log"
    echo "40-fuzz: a seed input fails"
    exit 1
}
echo "40-fuzz: $(grep -c '^Executed' "$out/replay.log") seed inputs ran clean"

# Fuzz on a scratch copy so that new inputs never land in the repository.
rm -rf "$out/corpus"
cp -r fuzz/corpus "$out/corpus"
seconds="${TLN_FUZZ_SECONDS:-60}"
echo "40-fuzz: fuzzing for ${seconds}s"
"$out/tln_fuzz" "${limits[@]}" -dict=fuzz/tln.dict -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" "$out/corpus" >"$out/fuzz.log" 2>&1 || {
    tail -n 60 "$out/fuzz.log"
    echo "40-fuzz: the fuzzer found a failing input (see $out/artifacts/)"
    exit 1
}
grep -E "DONE|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$out/fuzz.log" || true
echo "40-fuzz: corpus grew to $(ls "$out/corpus" | wc -l) inputs"

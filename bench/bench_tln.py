"""TLN parse throughput and model-cache hit cost.

    python bench/bench_tln.py [--repeats N] [--sizes 10,100]

Writes random models of the given sizes (MB) with tools/tln_writer.py into a
scratch directory, builds bench/tln_bench_main.cpp against the parser's
sources (g++ -O2), and reports medians of N runs:

  parse      the parser on bytes already in memory (hash, checks, copies)
  hash       the FNV-1a content hash alone, the parser's serial floor
  load       read the file (from the page cache) and parse it
  model_info the Python call tinylocate_model_info (stat, read, parse)
  memcpy     numpy copying the same bytes, a memory-bandwidth yardstick
  hit        a model-cache hit (canonicalise, stat, compare keys)
  canonical  canonicalisation and stat alone

Before timing, every side's tensor and parameter counts are checked against
the writer's.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import tln_writer  # noqa: E402

SOURCES = [
    "bench/tln_bench_main.cpp",
    "src/tln/tln_model.cpp",
    "src/tln/half.cpp",
    "src/tln/model_file_posix.cpp",
    "src/tln/model_cache.cpp",
    "src/tln/file_time.cpp",
    "src/common/utf8.cpp",
]


def build_driver(out_dir: pathlib.Path) -> pathlib.Path:
    exe = out_dir / "tln_bench_main"
    flags = ["-std=c++20", "-O2", "-DNDEBUG", f"-I{ROOT / 'src'}"]
    f16c = out_dir / "half_f16c.o"
    subprocess.run(["g++", *flags, "-mf16c", "-mavx", "-c", str(ROOT / "src/tln/half_f16c.cpp"),
                    "-o", str(f16c)], check=True)
    subprocess.run(["g++", *flags, *[str(ROOT / s) for s in SOURCES], str(f16c), "-pthread", "-o", str(exe)],
                   check=True)
    return exe


def driver(exe, mode, path, repeats):
    out = subprocess.run([str(exe), mode, str(path), str(repeats)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def median_ns(samples):
    return statistics.median(samples)


def time_python(repeats, fn):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn()
        samples.append(time.perf_counter_ns() - start)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--sizes", default="10,100", help="model sizes in MB")
    args = parser.parse_args()

    import _rust_core as rc

    with tempfile.TemporaryDirectory(prefix="bench-tln-") as scratch:
        scratch = pathlib.Path(scratch)
        exe = build_driver(scratch)
        print(f"{'file':>8} {'operation':>11} {'median':>12} {'throughput':>12}")
        for megabytes in (float(s) for s in args.sizes.split(",")):
            path = scratch / f"model-{megabytes:g}mb.tln"
            tensors = tln_writer.filler_tensors(megabytes, tensors=64, seed=1)
            size = tln_writer.write_tln(path, tensors)
            want = (len(tensors), sum(t.size for t in tensors.values()))

            # Same answer everywhere before any timing.
            results = {mode: driver(exe, mode, path, args.repeats) for mode in ("parse", "hash", "load")}
            for mode, result in results.items():
                assert (result["tensors"], result["parameters"]) == want, (mode, result, want)
            assert rc.tinylocate_model_info(str(path)) == (*want, size)

            data = np.fromfile(path, dtype=np.uint8)
            target = np.empty_like(data)
            results["model_info"] = {"ns": time_python(args.repeats, lambda: rc.tinylocate_model_info(str(path)))}
            results["memcpy"] = {"ns": time_python(args.repeats, lambda: np.copyto(target, data))}
            for mode in ("parse", "hash", "load", "model_info", "memcpy"):
                ns = median_ns(results[mode]["ns"])
                print(f"{megabytes:>6g}MB {mode:>11} {ns / 1e6:>9.2f} ms {size / ns:>8.2f} GB/s")

        small = scratch / "small.tln"
        tln_writer.write_tinylocate_model(small, seed=0)
        # Cache hits on the file's own path and through a link that the
        # canonicalisation must resolve.
        link = scratch / "link.tln"
        os.symlink(small, link)
        for label, path in (("direct", small), ("via link", link)):
            for mode in ("hit", "canonical"):
                ns = median_ns(driver(exe, mode, path, max(args.repeats, 1001))["ns"])
                print(f"{'model':>8} {mode + ' ' + label:>20} {ns / 1e3:>9.2f} us")


if __name__ == "__main__":
    main()

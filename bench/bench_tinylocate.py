"""One TinyLocate inference on the CPU device, next to PyTorch.

Per call, the figures that carry over to a real GPU: driver calls, kernel
launches, allocations, bytes copied each way and host waits, for the first
call on a thread (runtime creation and weight uploads) and for a later one.
Then the wall time of a later call next to PyTorch (CPU) running the same
network on the same images, after checking that both found the same boxes.
The CPU device runs every kernel work item by work item on one thread, so
its time says nothing about a GPU's.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_tinylocate.py --repeats 5
"""

import argparse
import pathlib
import statistics
import sys
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _rust_core as rc  # noqa: E402
import torch_oracle  # noqa: E402
from cudasim import CUDASIM  # noqa: E402

DRIVER_FUNCTIONS = [
    "cuInit", "cuDeviceGet", "cuDeviceGetAttribute", "cuDevicePrimaryCtxRetain", "cuCtxGetCurrent",
    "cuCtxSetCurrent", "cuModuleLoadData", "cuModuleGetFunction", "cuMemAllocAsync", "cuMemFreeAsync",
    "cuMemAlloc_v2", "cuMemFree_v2", "cuMemsetD8Async", "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2",
    "cuLaunchKernel", "cuStreamSynchronize", "cuGetErrorString",
]
KERNELS = ["tln_conv2d", "tln_add", "tln_channel_mean", "tln_channel_multiply", "tln_l2_normalize",
           "tln_fuse_correlation"]


def figures():
    return {
        "driver calls": sum(CUDASIM.count(f) for f in DRIVER_FUNCTIONS),
        "launches": sum(CUDASIM.count("launch:" + k) for k in KERNELS),
        "allocations": CUDASIM.count("cuMemAllocAsync") + CUDASIM.count("cuMemAlloc_v2"),
        "bytes to device": CUDASIM.count("bytes_to_device"),
        "bytes to host": CUDASIM.count("bytes_to_host"),
        "host waits": CUDASIM.count("host_waits"),
    }


def case(model, search_size, block):
    from PIL import Image

    rgb = np.asarray(Image.open(ROOT / "data" / "screens" / "desktop_b.png").convert("RGB"))
    sw, sh = search_size
    bx, by, bw, bh = block
    search = np.ascontiguousarray(rgb[474 : 474 + sh, 714 : 714 + sw])
    reference = np.ascontiguousarray(search[by : by + bh, bx : bx + bw])
    return (reference.tobytes(), bw, bh, search.tobytes(), sw, sh)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--model", default=str(ROOT / "data" / "models" / "tinylocate_ui.tln"))
    parser.add_argument("--threads", type=int, default=1, help="PyTorch intra-op threads (the CPU device uses one)")
    args = parser.parse_args()
    torch_oracle.torch.set_num_threads(args.threads)
    oracle = torch_oracle.TinyLocate(args.model)

    for search_size, block in [((224, 160), (68, 72, 62, 44)), ((320, 240), (68, 72, 62, 44))]:
        arguments = case(args.model, search_size, block)
        label = f"search {search_size[0]}x{search_size[1]}, reference {block[2]}x{block[3]}"

        out = {}

        def session():
            # On a thread of its own: its first call creates the runtime.
            per_call, times, results = [], [], []
            for i in range(args.repeats + 1):
                CUDASIM.reset()
                start = time.perf_counter()
                results.append(rc.tinylocate_infer_all(args.model, *arguments, 0.0, 1024))
                times.append(time.perf_counter() - start)
                per_call.append(figures())
            out.update(per_call=per_call, times=times[1:], results=results)

        thread = threading.Thread(target=session)
        thread.start()
        thread.join()

        torch_times = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            objectness, boxes = oracle.heads(*arguments)
            torch_times.append(time.perf_counter() - start)
        engine = out["results"][-1]
        assert all(r == engine for r in out["results"]), "the engine's answers differ between calls"
        torch_oracle.assert_detections_agree(engine, objectness, boxes, 0.0, 1024, 1e-5)
        expected = torch_oracle.decode(objectness, boxes, 0.0, 1024)
        difference = float(np.abs(np.array(engine[:2]) - np.array(expected[:2])).max())

        print(f"\n{label}: {len(engine)} detections, same as PyTorch's within 1e-5 (the two best differ by "
              f"{difference:.1e})")
        print(f"{'per call':<16}{'first':>12}{'later':>12}")
        first, later = out["per_call"][0], out["per_call"][-1]
        for name in first:
            print(f"{name:<16}{first[name]:>12,}{later[name]:>12,}")
        engine_ms = statistics.median(out["times"]) * 1000
        torch_ms = statistics.median(torch_times) * 1000
        print(f"wall time, median of {args.repeats}: CPU device {engine_ms:.0f} ms, "
              f"PyTorch ({args.threads} thread{'s' if args.threads > 1 else ''}, forward only) {torch_ms:.1f} ms, "
              f"ratio {engine_ms / torch_ms:.0f}x")


if __name__ == "__main__":
    main()

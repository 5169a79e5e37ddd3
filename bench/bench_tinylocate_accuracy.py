"""How often a TinyLocate model finds a reference, next to exact SAD matching.

Held-out screens only (the synthetic layouts of tools/screens/generate.py's
heldout/ folder and data/screens/desktop_b.png, which training never sees):
a block of 16 to 128 pixels is searched for in a 320 x 240 crop at 100 %
scale, the reference changed per condition (rescaled, brightness and
contrast, inverted). Half the cases are widgets of synthetic screens (exact
boxes), half are blocks with content from the screenshot.

- hit: the centre of the top detection's box lies inside the true box;
  IoU>=0.5 beside it.
- the model: the bulk runs in PyTorch (tools/train/network.py), which
  tests/python/test_tinylocate_training.py shows equal to the module; a
  sample of cases also goes through the module (CPU device) and must agree.
- exact SAD: the module's locate_on_screen_rust with the crop painted on the
  simulated screen, the reference converted to grey as the module converts
  the screen, confidence 0 (the best placement, whatever its score).

    .venv/bin/python bench/bench_tinylocate_accuracy.py --model data/models/tinylocate_ui_v2.tln
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import threading
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tools" / "train"), str(ROOT / "tests" / "python")]

import data  # noqa: E402
import network  # noqa: E402
import train  # noqa: E402
# The module's grey conversion, and RGB as the desktop's BGRA pixels.
from greylevels import bgra, grey  # noqa: E402


def sad_detections(rc, sim, cases):
    out = []
    for c in cases:
        search, ref = c["search"], c["reference"]
        h, w = search.shape[:2]
        sim.put_pixels(0, 0, w, h, bgra(search).tobytes())
        rh, rw = ref.shape[:2]
        found = rc.locate_on_screen_rust(grey(ref).tobytes(), rw, rh, 0.0, (0, 0, w, h))
        out.append(None if found is None else (found[0], found[1], found[0] + found[2], found[1] + found[3]))
    return out


def scored(detections, cases):
    rows = []
    for d, c in zip(detections, cases):
        if d is None:
            rows.append((False, 0.0))
        else:
            rows.append(train.hit_and_iou(d, c["target"]))
    return np.array([h for h, _ in rows]), np.array([iou >= 0.5 for _, iou in rows])


def on_thread(function, *args):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", function(*args)))
    t.start()
    t.join()
    return out["r"]


def module_agreement(rc, model, net, cases, count):
    """The module's best detection against PyTorch's on `count` cases."""
    agree, worst, times = 0, 0.0, []
    sample = cases[:: max(1, len(cases) // count)][:count]
    predictions = train.predict(net, sample)

    def session():
        out = []
        for c in sample:
            ref, search = c["reference"], c["search"]
            start = time.perf_counter()
            d = rc.tinylocate_infer(model, ref.tobytes(), ref.shape[1], ref.shape[0], search.tobytes(),
                                    search.shape[1], search.shape[0])
            out.append((d, time.perf_counter() - start))
        return out

    results = on_thread(session)
    for (d, seconds), p in zip(results, predictions):
        w, h = 320, 240
        ours = np.array([d[0] * w, d[1] * h, d[2] * w, d[3] * h, d[4]])
        difference = float(np.abs(ours - p).max() / 320)
        worst = max(worst, difference)
        agree += difference <= 1e-4
        times.append(seconds)
    return agree, len(sample), worst, times


def answers(net, cases):
    """From one forward pass per batch: the best detection (pixels) for every
    case, and whether the cell where the correlation channel alone peaks lies
    inside the true box (what the one reference vector tells the heads)."""
    detections, peak_hits = [], []
    for chunk, o, b, corr in train.outputs(net, cases):
        height, width = chunk[0]["search"].shape[:2]
        detections.extend(network.decode_top(o, b, width, height).numpy())
        gw = corr.shape[-1]
        for k, c in zip(corr.reshape(len(chunk), -1).argmax(1).tolist(), chunk):
            x, y = (k % gw + 0.5) * network.GRID, (k // gw + 0.5) * network.GRID
            t = c["target"]
            peak_hits.append(t[0] <= x < t[2] and t[1] <= y < t[3])
    return detections, np.array(peak_hits)


def auc(scores, hits):
    pos, neg = scores[hits], scores[~hits]
    if len(pos) == 0 or len(neg) == 0:
        return float("nan")
    order = np.argsort(np.concatenate([pos, neg]), kind="stable")
    ranks = np.empty(len(order))
    ranks[order] = np.arange(1, len(order) + 1)
    return float((ranks[: len(pos)].sum() - len(pos) * (len(pos) + 1) / 2) / (len(pos) * len(neg)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default=str(ROOT / "data" / "models" / "tinylocate_ui_v2.tln"))
    parser.add_argument("--cases", type=int, default=300, help="cases per condition")
    parser.add_argument("--module-sample", type=int, default=6, help="cases per condition also run through the module")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--log", default=str(ROOT / "tools" / "train" / "runs" / "v2-apps" / "log.jsonl"),
                        help="a training log, printed as the learning curve")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    import _rust_core as rc
    from simdesktop import SIM

    SIM.reset()
    net = network.TinyLocateNet()
    network.load_tln(net, args.model)
    net.eval()
    heldout = data.SyntheticSet(ROOT / "data" / "generated" / "synth" / "heldout")
    screens = data.real_screens(data.REAL_HELDOUT)
    train_synthetic = data.SyntheticSet(ROOT / "data" / "generated" / "synth" / "train")
    train_screens = data.real_screens(data.REAL_TRAIN)
    print(f"model {args.model}; {args.cases} held-out cases per condition; the model's figures from PyTorch, "
          f"checked against the module on {args.module_sample} cases per condition")

    figures, pooled = {}, dict(score=[], hit=[], size=[], source=[], condition=[], error=[], iou_hit=[])
    agreement = [0, 0, 0.0, []]
    print("\n| condition | model hit | model IoU>=0.5 | exact SAD hit | SAD IoU>=0.5 | model hit: synthetic / screenshot |")
    print("|---|---|---|---|---|---|")
    for condition in data.CONDITIONS:
        cases = data.evaluation_cases(args.seed, args.cases, condition, heldout, screens)
        predictions, peak_hits = answers(net, cases)
        hits, ious = scored(predictions, cases)
        sad_hits, sad_ious = scored(sad_detections(rc, SIM, cases), cases)
        synthetic = np.array([c["source"] == "synthetic" for c in cases])
        if args.module_sample:
            a, n, worst, times = module_agreement(rc, args.model, net, cases, args.module_sample)
            agreement[0] += a
            agreement[1] += n
            agreement[2] = max(agreement[2], worst)
            agreement[3].extend(times)
        # What limits the model: the same figures on screens it was trained
        # on (near the held-out ones: more fitting, not more data, is the
        # lever), and the hit rate of the correlation channel's own peak (near
        # the model's: the heads add little to the one reference vector's
        # similarity map). Printed after this table.
        seen = data.evaluation_cases(args.seed, args.cases, condition, train_synthetic, train_screens)
        seen_hits, _ = scored(train.predict(net, seen), seen)
        figures[condition] = dict(hit=hits.mean(), iou50=ious.mean(), sad_hit=sad_hits.mean(), sad_iou50=sad_ious.mean(),
                                  hit_synthetic=hits[synthetic].mean(), hit_screenshot=hits[~synthetic].mean(),
                                  hit_training_screens=seen_hits.mean(),
                                  correlation_peak_hit=peak_hits.mean())
        f = figures[condition]
        print(f"| {condition} | {f['hit']:.2f} | {f['iou50']:.2f} | {f['sad_hit']:.2f} | {f['sad_iou50']:.2f} | "
              f"{f['hit_synthetic']:.2f} / {f['hit_screenshot']:.2f} |", flush=True)
        pooled["error"].extend(float(np.hypot((p[0] + p[2]) / 2 - (c["target"][0] + c["target"][2]) / 2,
                                              (p[1] + p[3]) / 2 - (c["target"][1] + c["target"][3]) / 2))
                               for p, c in zip(predictions, cases))
        pooled["iou_hit"].extend(i for h, i in zip(hits, ious) if h)
        pooled["score"].extend(float(p[4]) for p in predictions)
        pooled["hit"].extend(hits)
        pooled["size"].extend(max(c["reference"].shape[:2]) for c in cases)
        pooled["condition"].extend([condition] * len(cases))

    print("\nThe same conditions on training screens, and the correlation channel's peak alone:")
    print("| condition | model hit, held-out | model hit, training screens | correlation peak hit, held-out |")
    print("|---|---|---|---|")
    for condition, f in figures.items():
        print(f"| {condition} | {f['hit']:.2f} | {f['hit_training_screens']:.2f} | {f['correlation_peak_hit']:.2f} |")

    score, hit, size = (np.array(pooled[k]) for k in ("score", "hit", "size"))
    print("\nModel hit rate by reference size (longer side), all conditions:")
    print("| size | cases | hit |")
    print("|---|---|---|")
    for label, lo, hi in (("below 24 px", 0, 24), ("24-48 px", 24, 49), ("above 48 px", 49, 10**9)):
        m = (size >= lo) & (size < hi)
        print(f"| {label} | {m.sum()} | {hit[m].mean():.2f} |")

    error = np.array(pooled["error"])
    print(f"\nMisses: median distance from the box centre to the true centre {np.median(error[~hit]):.0f} px. "
          f"Hits: {np.mean(pooled['iou_hit']):.2f} of them also reach IoU>=0.5.")
    print(f"\nTop score as a hit/miss separator, all conditions: AUC {auc(score, hit):.2f} "
          f"(median score of hits {np.median(score[hit]):.2f}, of misses {np.median(score[~hit]):.2f})")
    print("| threshold | answers kept | hit rate of kept | hits lost |")
    print("|---|---|---|---|")
    for t in np.quantile(score, [0.1, 0.25, 0.5, 0.75, 0.9]):
        kept = score >= t
        print(f"| {t:.2f} | {kept.mean():.2f} | {hit[kept].mean():.2f} | {1 - hit[kept].sum() / max(1, hit.sum()):.2f} |")

    if agreement[1]:
        print(f"\nModule against PyTorch: {agreement[0]} of {agreement[1]} sampled cases give the same best box "
              f"(largest difference {agreement[2]:.1e} of the width)")
        # Timing of one call on the same images: the module on its CPU device, PyTorch.
        c = data.evaluation_cases(args.seed, 1, "same", heldout, screens)[0]
        ref = network.to_tensor(c["reference"])
        search = network.to_tensor(c["search"])[None]
        torch_times = []
        with torch.no_grad():
            for _ in range(5):
                start = time.perf_counter()
                net([ref], search)
                torch_times.append(time.perf_counter() - start)
        module_times = sorted(agreement[3])
        print(f"Time per inference (320 x 240 search): module on the CPU device median {np.median(module_times):.2f} s "
              f"over {len(module_times)} calls; PyTorch ({args.threads} threads) median {np.median(torch_times) * 1000:.0f} ms")

    log = pathlib.Path(args.log)
    if log.exists():
        print(f"\nLearning curve ({log.relative_to(ROOT) if log.is_relative_to(ROOT) else log}; "
              "hit rate of the averaged weights on the training program's own held-out sample):")
        print("| step | CPU hours | hit | IoU>=0.5 |")
        print("|---|---|---|---|")
        for line in log.read_text().splitlines():
            r = json.loads(line)
            print(f"| {r['step']} | {r['cpu_hours']:.2f} | {r['hit']:.2f} | {r['iou50']:.2f} |")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({k: {a: float(b) for a, b in v.items()} for k, v in figures.items()}, indent=1))


if __name__ == "__main__":
    main()

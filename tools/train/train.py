"""Trains the TinyLocate network on the CPU, reproducibly from a seed.

    # from scratch (writes RUN/last.pt every few minutes, RUN/best.tln and RUN/log.jsonl)
    python tools/train/train.py new RUN --seed 1 --minutes 60
    # go on from RUN/last.pt with the settings it was started with
    python tools/train/train.py resume RUN --minutes 60
    # the exported model of a checkpoint
    python tools/train/train.py export RUN/last.pt OUT.tln

Both training commands print progress (step, loss, held-out hit rate) and
stop at the first of --minutes and --steps. Batch k is drawn from a
Generator seeded with (seed, k), so a run split by resumes trains on the
same batches as an unbroken one; with one thread it ends with the same
weights.

Data: the synthetic screen set of tools/screens/generate.py (its train/
folder; heldout/ is only evaluated), the application captures of
tools/screens/capture_apps.py and the screenshots data/screens/desktop_a,
_c and _d (desktop_b is held out).
"""

from __future__ import annotations

import argparse
import copy
import json
import math
import pathlib
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data  # noqa: E402
import network  # noqa: E402

DEFAULTS = dict(
    seed=1,
    batch=16,
    lr=2e-3,
    weight_decay=1e-4,
    warmup=150,
    schedule_steps=6000,  # learning rate decays (cosine) to 5 % over this many steps
    ema=0.998,
    synthetic=str(data.ROOT / "data" / "generated" / "synth"),
    synthetic_share=0.7,
    apps=str(data.ROOT / "data" / "generated" / "apps"),
    app_share=0.5,  # share of the screenshot cases taken from application captures
    eval_cases=96,
    eval_every=10.0,  # minutes
    checkpoint_every=4.0,  # minutes
    # One thread: on a machine shared with other work, PyTorch's second thread
    # spends most of its time waiting at barriers (a step took 20 to 60 times
    # longer with two threads than with one while compilers ran).
    threads=1,
    tau=0.1,  # temperature of the correlation channel's softmax
    corr_weight=0.5,  # weight of the loss on the correlation channel itself
    small_boost=3.0,  # most a small target's loss is multiplied by
    single_cell=0,  # 1: one positive cell per target instead of all inside ones
)


# ---- targets and loss -----------------------------------------------------------------


def cell_targets(target, gw, gh, single_cell=False):
    """Per-cell weights of a target box: cells whose centre lies inside get
    their centre-ness (1 at the middle, falling to the edges); a box that
    holds no cell centre gives its weight to the cell under its middle.
    With single_cell, only that middle cell is positive."""
    x0, y0, x1, y1 = target
    px = (torch.arange(gw, dtype=torch.float32) + 0.5) * network.GRID
    py = (torch.arange(gh, dtype=torch.float32) + 0.5) * network.GRID
    left, right = px[None, :] - x0, x1 - px[None, :]
    top, bottom = py[:, None] - y0, y1 - py[:, None]
    inside = (left > 0) & (right > 0) & (top > 0) & (bottom > 0)
    cx = torch.minimum(left, right).clamp(min=0) / torch.maximum(left, right).clamp(min=1e-3)
    cy = torch.minimum(top, bottom).clamp(min=0) / torch.maximum(top, bottom).clamp(min=1e-3)
    weight = torch.sqrt(cx * cy) * inside
    if single_cell or weight.sum() <= 0:
        col = min(gw - 1, int((x0 + x1) / 2 // network.GRID))
        row = min(gh - 1, int((y0 + y1) / 2 // network.GRID))
        weight = torch.zeros(gh, gw)
        weight[row, col] = 1.0
    return weight


def box_extents(target, gw, gh):
    """Distances (left, top, right, bottom) in pixels from every cell centre to the box edges."""
    x0, y0, x1, y1 = target
    px = (torch.arange(gw, dtype=torch.float32) + 0.5) * network.GRID
    py = (torch.arange(gh, dtype=torch.float32) + 0.5) * network.GRID
    return torch.stack([
        (px[None, :] - x0).expand(gh, gw),
        (py[:, None] - y0).expand(gh, gw),
        (x1 - px[None, :]).expand(gh, gw),
        (y1 - py[:, None]).expand(gh, gw),
    ])


def losses(objectness, boxes, corr, targets, tau, corr_weight=0.5, small_boost=3.0, single_cell=False):
    """Loss terms for a batch: ranking softmax and focal objectness, box GIoU
    and log-extent L1 on the positive cells, and a softmax on the
    correlation channel itself."""
    n, gh, gw = objectness.shape
    # Box extents are fractions of the search image; they are taught as
    # fractions of the 320 x 240 search that the model is made for, whatever
    # the size of the training crop (the network cannot see that size).
    width, height = data.SEARCH_W, data.SEARCH_H
    weights = torch.stack([cell_targets(t, gw, gh, single_cell) for t in targets])  # n x gh x gw
    extents = torch.stack([box_extents(t, gw, gh) for t in targets])  # n x 4 x gh x gw
    sizes = torch.tensor([math.sqrt((t[2] - t[0]) * (t[3] - t[1])) for t in targets])
    small = (40.0 / sizes.clamp(min=8)).clamp(1.0, max(1.0, small_boost))  # small targets count more

    q = weights.reshape(n, -1)
    q = q / q.sum(1, keepdim=True)
    rank = -(q * F.log_softmax(objectness.reshape(n, -1), 1)).sum(1)
    corr_rank = -(q * F.log_softmax(corr.reshape(n, -1) / tau, 1)).sum(1)

    p = torch.sigmoid(objectness)
    bce = F.binary_cross_entropy_with_logits(objectness, weights, reduction="none")
    focal = ((weights - p).abs() ** 2 * bce).reshape(n, -1).sum(1) / weights.reshape(n, -1).sum(1).clamp(min=1)

    scale = torch.tensor([width, height, width, height], dtype=torch.float32)[None, :, None, None]
    pred = torch.sigmoid(boxes) * scale
    positive = weights > 0
    w = weights[positive]
    pe = pred.permute(0, 2, 3, 1)[positive]  # m x 4
    te = extents.permute(0, 2, 3, 1)[positive].clamp(min=1.0)
    l1 = (torch.log(pe.clamp(min=0.5)) - torch.log(te)).abs().sum(1)
    # GIoU of boxes sharing the cell centre as origin.
    inter = (torch.minimum(pe[:, 0], te[:, 0]) + torch.minimum(pe[:, 2], te[:, 2])) * (
        torch.minimum(pe[:, 1], te[:, 1]) + torch.minimum(pe[:, 3], te[:, 3]))
    area_p = (pe[:, 0] + pe[:, 2]) * (pe[:, 1] + pe[:, 3])
    area_t = (te[:, 0] + te[:, 2]) * (te[:, 1] + te[:, 3])
    union = area_p + area_t - inter
    hull = (torch.maximum(pe[:, 0], te[:, 0]) + torch.maximum(pe[:, 2], te[:, 2])) * (
        torch.maximum(pe[:, 1], te[:, 1]) + torch.maximum(pe[:, 3], te[:, 3]))
    giou = inter / union - (hull - union) / hull
    sample = torch.arange(n)[:, None, None].expand(n, gh, gw)[positive]
    box_term = torch.zeros(n).index_add(0, sample, w * ((1 - giou) + 0.5 * l1))
    box_term = box_term / torch.zeros(n).index_add(0, sample, w).clamp(min=1e-6)

    terms = dict(rank=rank, focal=focal, box=box_term, corr=corr_rank)
    total = ((rank + 2.0 * focal + box_term + corr_weight * corr_rank) * small).mean()
    return total, {k: float(v.detach().mean()) for k, v in terms.items()}


# ---- evaluation -----------------------------------------------------------------------


def hit_and_iou(detection, target):
    x0, y0, x1, y1 = (float(v) for v in detection[:4])
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hit = target[0] <= cx < target[2] and target[1] <= cy < target[3]
    iw = max(0.0, min(x1, target[2]) - max(x0, target[0]))
    ih = max(0.0, min(y1, target[3]) - max(y0, target[1]))
    inter = iw * ih
    union = (x1 - x0) * (y1 - y0) + (target[2] - target[0]) * (target[3] - target[1]) - inter
    return hit, inter / max(union, 1e-6)


@torch.no_grad()
def outputs(net, cases, batch=16):
    """The network's objectness, boxes and correlation channel for the
    cases, a batch at a time: (cases of the batch, o, b, corr)."""
    net.eval()
    for i in range(0, len(cases), batch):
        chunk = cases[i : i + batch]
        refs = [network.to_tensor(c["reference"]) for c in chunk]
        search = torch.stack([network.to_tensor(c["search"]) for c in chunk])
        yield (chunk, *net(refs, search))


def predict(net, cases, batch=16):
    """The best detection (pixels) for every case, by the network in PyTorch."""
    out = []
    for chunk, o, b, _ in outputs(net, cases, batch):
        height, width = chunk[0]["search"].shape[:2]
        out.extend(network.decode_top(o, b, width, height).numpy())
    return out


def evaluate(net, cases):
    detections = predict(net, cases)
    results = [hit_and_iou(d, c["target"]) for d, c in zip(detections, cases)]
    hits = float(np.mean([h for h, _ in results]))
    ious = float(np.mean([iou >= 0.5 for _, iou in results]))
    return hits, ious


def held_out_cases(count, seed=12345):
    heldout = data.SyntheticSet(pathlib.Path(DEFAULTS["synthetic"]) / "heldout")
    screens = data.real_screens(data.REAL_HELDOUT)
    per = max(1, count // len(data.CONDITIONS))
    return [c for cond in data.CONDITIONS for c in data.evaluation_cases(seed, per, cond, heldout, screens)]


# ---- training -------------------------------------------------------------------------


# Training crop sizes and their shares: small crops are cheap and teach the
# same local decisions; the full size keeps the global channel attention used
# to its real input.
CROPS = ((128, 96, 0.4), (192, 144, 0.4), (320, 240, 0.2))


def make_batch(config, step, synthetic, screens):
    rng = np.random.default_rng([config["seed"], step])
    shares = np.array([c[2] for c in CROPS])
    crop = CROPS[int(rng.choice(len(CROPS), p=shares / shares.sum()))][:2]
    cases = [data.training_case(rng, synthetic, screens, config["synthetic_share"], crop) for _ in range(config["batch"])]
    refs = [network.to_tensor(r) for r, _, _ in cases]
    search = torch.stack([network.to_tensor(s) for _, s, _ in cases])
    return refs, search, [t for _, _, t in cases]


def learning_rate(config, step):
    if step < config["warmup"]:
        return config["lr"] * (step + 1) / config["warmup"]
    progress = min(1.0, (step - config["warmup"]) / max(1, config["schedule_steps"] - config["warmup"]))
    return config["lr"] * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress)))


def new_state(config, synthetic, screens):
    torch.manual_seed(config["seed"])
    net = network.TinyLocateNet()
    network.zero_residual_branches(net)
    with torch.no_grad():
        net.objectness[1].bias.fill_(-4.0)  # a low prior: almost every cell is background
    refs, search, _ = make_batch(config, 10**9, synthetic, screens)
    network.calibrate(net, search, refs)
    decay, plain = [], []
    for name, p in net.named_parameters():
        (plain if p.dim() <= 1 else decay).append(p)
    opt = torch.optim.AdamW([dict(params=decay, weight_decay=config["weight_decay"]), dict(params=plain, weight_decay=0.0)],
                            lr=config["lr"])
    ema = copy.deepcopy(net)
    return dict(config=config, step=0, net=net, ema=ema, opt=opt, cpu_seconds=0.0, best=None, history=[])


def save(state, path):
    payload = dict(
        config=state["config"], step=state["step"], cpu_seconds=state["cpu_seconds"], best=state["best"],
        history=state["history"], net=state["net"].state_dict(), ema=state["ema"].state_dict(),
        opt=state["opt"].state_dict(),
    )
    tmp = pathlib.Path(str(path) + ".tmp")
    torch.save(payload, tmp)
    tmp.replace(path)


def load(path, synthetic=None, screens=None):
    payload = torch.load(path, weights_only=False)
    config = payload["config"]
    state = dict(config=config, step=payload["step"], cpu_seconds=payload["cpu_seconds"], best=payload["best"],
                 history=payload["history"])
    state["net"] = network.TinyLocateNet()
    state["net"].load_state_dict(payload["net"])
    state["ema"] = network.TinyLocateNet()
    state["ema"].load_state_dict(payload["ema"])
    decay, plain = [], []
    for name, p in state["net"].named_parameters():
        (plain if p.dim() <= 1 else decay).append(p)
    state["opt"] = torch.optim.AdamW([dict(params=decay, weight_decay=config["weight_decay"]),
                                      dict(params=plain, weight_decay=0.0)], lr=config["lr"])
    state["opt"].load_state_dict(payload["opt"])
    return state


def train_step(state, synthetic, screens):
    config, net, opt = state["config"], state["net"], state["opt"]
    step = state["step"]
    refs, search, targets = make_batch(config, step, synthetic, screens)
    net.train()
    for group in opt.param_groups:
        group["lr"] = learning_rate(config, step)
    o, b, c = net(refs, search)
    total, terms = losses(o, b, c, targets, config["tau"], config.get("corr_weight", 0.5),
                          config.get("small_boost", 3.0), config.get("single_cell", 0) == 1)
    opt.zero_grad(set_to_none=True)
    total.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
    opt.step()
    with torch.no_grad():
        decay = min(config["ema"], (1 + step) / (10 + step))
        for e, p in zip(state["ema"].state_dict().values(), net.state_dict().values()):
            if e.is_floating_point():
                e.mul_(decay).add_(p, alpha=1 - decay)
            else:
                e.copy_(p)
    state["step"] = step + 1
    return total.item(), terms


def run(state, folder: pathlib.Path, minutes: float, steps: int | None, eval_cases=None, quiet=False):
    config = state["config"]
    torch.set_num_threads(config["threads"])
    synthetic = data.SyntheticSet(pathlib.Path(config["synthetic"]) / "train")
    screens = data.training_screens(config.get("apps"), config.get("app_share"))
    if eval_cases is None and config["eval_cases"]:
        eval_cases = held_out_cases(config["eval_cases"])
    folder.mkdir(parents=True, exist_ok=True)
    log = open(folder / "log.jsonl", "a")
    start = time.monotonic()
    cpu0 = time.process_time()
    last_ckpt = last_eval = start
    losses_seen = []
    stop_step = None if steps is None else state["step"] + steps

    def checkpoint():
        state["cpu_seconds"] += time.process_time() - checkpoint.cpu
        checkpoint.cpu = time.process_time()
        save(state, folder / "last.pt")

    checkpoint.cpu = cpu0

    def evaluation():
        hits, ious = evaluate(state["ema"], eval_cases)
        cpu_h = (state["cpu_seconds"] + time.process_time() - checkpoint.cpu) / 3600
        record = dict(step=state["step"], cpu_hours=round(cpu_h, 3), hit=hits, iou50=ious,
                      loss=float(np.mean(losses_seen[-50:])) if losses_seen else None)
        state["history"].append(record)
        log.write(json.dumps(record) + "\n")
        log.flush()
        if not quiet:
            print(f"eval step {state['step']}: held-out hit {hits:.3f}, IoU>=0.5 {ious:.3f} "
                  f"({len(eval_cases)} cases, {cpu_h:.2f} CPU h)", flush=True)
        if state["best"] is None or hits > state["best"]["hit"]:
            state["best"] = record
            shadow = copy.deepcopy(state["ema"])
            network.export_tln(shadow, folder / "best.tln")
        network.export_tln(state["ema"], folder / "last.tln")

    while True:
        if stop_step is not None and state["step"] >= stop_step:
            break
        if time.monotonic() - start >= minutes * 60:
            break
        total, terms = train_step(state, synthetic, screens)
        losses_seen.append(total)
        if not quiet and state["step"] % 10 == 0:
            rate = (time.monotonic() - start) / max(1, len(losses_seen))
            print(f"step {state['step']}: loss {np.mean(losses_seen[-10:]):.4f} "
                  + " ".join(f"{k} {v:.3f}" for k, v in terms.items())
                  + f" lr {learning_rate(config, state['step']):.2e} ({rate:.2f} s/step)", flush=True)
        now = time.monotonic()
        if eval_cases and now - last_eval >= config["eval_every"] * 60:
            evaluation()
            last_eval = now
        if now - last_ckpt >= config["checkpoint_every"] * 60:
            checkpoint()
            last_ckpt = now
    if eval_cases:
        evaluation()
    checkpoint()
    log.close()
    return state


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    new = sub.add_parser("new", help="train from scratch")
    new.add_argument("folder")
    for key, value in DEFAULTS.items():
        new.add_argument("--" + key.replace("_", "-"), type=type(value), default=value)
    for p in (new, sub.add_parser("resume", help="go on from FOLDER/last.pt")):
        if p is not new:
            p.add_argument("folder")
        p.add_argument("--minutes", type=float, default=60.0)
        p.add_argument("--steps", type=int, default=None)
        if p is not new:
            p.add_argument("--schedule-steps", type=int, help="a new length for the learning-rate schedule")
            p.add_argument("--threads", type=int, help="another PyTorch thread count")
            p.add_argument("--app-share", type=float, help="another share of application captures among the screenshots")
    exp = sub.add_parser("export", help="write the averaged weights of a checkpoint as a TLN file")
    exp.add_argument("checkpoint")
    exp.add_argument("out")
    args = parser.parse_args(argv)

    if args.command == "export":
        state = load(args.checkpoint)
        size = network.export_tln(state["ema"], args.out)
        print(f"{args.out}: {size} bytes, step {state['step']}")
        return
    folder = pathlib.Path(args.folder)
    if args.command == "new":
        config = {key: getattr(args, key) for key in DEFAULTS}
        torch.set_num_threads(config["threads"])
        synthetic = data.SyntheticSet(pathlib.Path(config["synthetic"]) / "train")
        state = new_state(config, synthetic, data.training_screens(config["apps"], config["app_share"]))
    else:
        state = load(folder / "last.pt")
        if args.schedule_steps:
            state["config"]["schedule_steps"] = args.schedule_steps
        if args.threads:
            state["config"]["threads"] = args.threads
        if args.app_share is not None:
            state["config"]["app_share"] = args.app_share
        state["config"].setdefault("apps", DEFAULTS["apps"])
        print(f"resuming at step {state['step']} ({state['cpu_seconds'] / 3600:.2f} CPU h so far)")
    run(state, folder, args.minutes, args.steps)


if __name__ == "__main__":
    main()

"""An independent forward pass of a TinyLocate model in PyTorch (CPU).

Reads the TLN file itself, runs the network with PyTorch's own operators
(grouped convolution, batch normalisation in evaluation mode, hard-swish,
sigmoid, channel mean, L2 normalisation) without folding anything, and
decodes the heads the way the engine documents it. Tests compare the
module's outputs with it; it shares no code with the module.
"""

from __future__ import annotations

import struct

import numpy as np
import torch
import torch.nn.functional as F

BLOCKS = (
    ("encoder.stage1.0", 2, 32),
    ("encoder.stage1.1", 1, 32),
    ("encoder.stage2.0", 2, 64),
    ("encoder.stage2.1", 1, 64),
    ("encoder.stage2.2", 1, 64),
    ("encoder.stage3.0", 1, 96),
    ("encoder.stage3.1", 1, 96),
)


def read_tln(path) -> dict[str, torch.Tensor]:
    """Every tensor of a TLN file, widened to float32."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"TLN1", "not a TLN file"
    (count,) = struct.unpack_from("<I", data, 6)
    offset, tensors = 10, {}
    for _ in range(count):
        name_length, rank, _dtype = struct.unpack_from("<HBB", data, offset)
        offset += 4
        name = data[offset : offset + name_length].decode("utf-8")
        offset += name_length
        dims = struct.unpack_from(f"<{rank}I", data, offset)
        offset += 4 * rank
        (byte_length,) = struct.unpack_from("<Q", data, offset)
        offset += 8
        values = np.frombuffer(data, "<f2", byte_length // 2, offset).astype(np.float32).reshape(dims)
        offset += byte_length
        tensors[name] = torch.from_numpy(values.copy())
    return tensors


class TinyLocate:
    def __init__(self, path):
        self.t = read_tln(path)

    # ---- layers --------------------------------------------------------------
    def conv_weight(self, prefix, in_channels, groups):
        w = self.t[prefix + ".weight"]
        k = w.shape[2] if w.dim() >= 3 else 1
        return w.reshape(w.shape[0], in_channels // groups, k, k)

    def conv_bn(self, x, conv, norm, stride, groups, act):
        w = self.conv_weight(conv, x.shape[0], groups)
        k = w.shape[2]
        y = F.conv2d(x[None], w, None, stride, k // 2, 1, groups)
        y = F.batch_norm(
            y,
            self.t[norm + ".running_mean"],
            self.t[norm + ".running_var"],
            self.t[norm + ".weight"],
            self.t[norm + ".bias"],
            training=False,
            eps=1e-5,
        )[0]
        return act(y) if act else y

    def conv_bias(self, x, prefix, act):
        w = self.conv_weight(prefix, x.shape[0], 1)
        y = F.conv2d(x[None], w, self.t[prefix + ".bias"], 1, w.shape[2] // 2)[0]
        return act(y) if act else y

    @staticmethod
    def l2_normalize(x):
        # The engine's rule: x / sqrt(1e-12 + sum of squares), over channels.
        return x * torch.rsqrt((x * x).sum(0, keepdim=True) + 1e-12)

    # ---- network -------------------------------------------------------------
    @staticmethod
    def input_tensor(rgb: bytes, width: int, height: int) -> torch.Tensor:
        pixels = np.frombuffer(rgb, np.uint8, 3 * width * height).reshape(height, width, 3)
        return torch.from_numpy(pixels.transpose(2, 0, 1).astype(np.float32)) / 255.0

    def encode(self, x):
        hs = F.hardswish
        x = self.conv_bn(x, "encoder.stem.0", "encoder.stem.1", 2, 1, hs)
        for prefix, stride, nominal in BLOCKS:
            block_input = x
            e = self.conv_bn(x, prefix + ".expand.0", prefix + ".expand.1", 1, 1, hs)
            d = self.conv_bn(e, prefix + ".depthwise.0", prefix + ".depthwise.1", stride, e.shape[0], hs)
            m = d.mean((1, 2), keepdim=True)
            r = self.conv_bias(m, prefix + ".attention.reduce", hs)
            a = self.conv_bias(r, prefix + ".attention.expand", torch.sigmoid)
            p = self.conv_bn(d * a, prefix + ".project.0", prefix + ".project.1", 1, 1, None)
            x = block_input + p if stride == 1 and block_input.shape[0] == nominal else p
        w = self.t["encoder.project.weight"]
        x = F.conv2d(x[None], w.reshape(w.shape[0], -1, 1, 1))[0]
        return self.l2_normalize(x)

    @torch.no_grad()
    def heads(self, reference, rw, rh, search, sw, sh):
        """(objectness logits H x W, box logits 4 x H x W) as numpy float32."""
        r = self.encode(self.input_tensor(reference, rw, rh))
        s = self.encode(self.input_tensor(search, sw, sh))
        v = self.l2_normalize(r.mean((1, 2), keepdim=True))
        fused = torch.cat([s, (s * v).sum(0, keepdim=True)])
        hs = F.hardswish
        o = self.conv_bn(fused, "objectness.0.0", "objectness.0.1", 1, 1, hs)
        o = self.conv_bias(o, "objectness.1", None)
        b = self.conv_bn(fused, "box.0.0", "box.0.1", 1, 1, hs)
        b = self.conv_bias(b, "box.1", None)
        return o[0].numpy(), b.numpy()


# ---- decoding -------------------------------------------------------------------
def sigmoid32(t):
    t = np.float32(t)
    return np.float32(1.0) / (np.exp(-t, dtype=np.float32) + np.float32(1.0))


SUPPRESSION_IOU = np.float32(0.45)


def decoded_cells(objectness, boxes):
    """Every grid cell's detection (x0, y0, x1, y1, score) as binary32 values,
    in grid order, before any threshold, ranking or suppression."""
    h, w = objectness.shape
    one, zero = np.float32(1), np.float32(0)
    cells = []
    for i in range(h * w):
        row, col = divmod(i, w)
        score = sigmoid32(objectness[row, col])
        cx = (np.float32(col) + np.float32(0.5)) / np.float32(w)
        cy = (np.float32(row) + np.float32(0.5)) / np.float32(h)
        left, top, right, bottom = (sigmoid32(boxes[c, row, col]) for c in range(4))
        cells.append(
            (min(one, max(zero, cx - left)), min(one, max(zero, cy - top)), min(one, right + cx), min(one, bottom + cy), score)
        )
    return cells


def decode(objectness, boxes, confidence=0.0, limit=128):
    """Detections (x0, y0, x1, y1, score), best first, as the engine defines them."""
    candidates = [c for c in decoded_cells(objectness, boxes) if not np.float32(confidence) > c[4]]
    candidates.sort(key=lambda d: -d[4])  # stable: ties keep grid order
    kept = []
    for c in candidates:
        if all(iou(c, k) <= SUPPRESSION_IOU for k in kept):
            kept.append(c)
            if len(kept) == limit:
                break
    return [tuple(float(v) for v in d) for d in kept]


def assert_detections_agree(engine, objectness, boxes, confidence=0.0, limit=128, tolerance=1e-5, iou_margin=1e-3):
    """Checks the engine's ranked detections against the oracle's heads.

    Every value is compared within `tolerance`; the discontinuous decisions
    (the confidence threshold, the order of near-equal scores, suppression
    at an IoU of 0.45) may fall either way where the two sides differ by
    rounding alone, so the list is checked to be a result of greedy
    suppression over the oracle's cells rather than equal to the oracle's
    own list: every detection is a cell of the oracle, best first; no two
    kept detections overlap beyond the threshold; and every cell left out
    is below the threshold, covered by a kept detection that ranks above
    it, or beyond the limit. `iou_margin` is how far from 0.45 an overlap
    still counts as a near tie, and `tolerance` how close two scores or a
    score and the threshold must be to trade places."""
    cells = decoded_cells(objectness, boxes)
    values = np.array(cells, dtype=np.float64).reshape(-1, 5)
    got = np.array(engine, dtype=np.float64).reshape(-1, 5)
    assert len(engine) <= limit, f"{len(engine)} detections, limit {limit}"
    assert all(np.diff(got[:, 4]) <= 0), "detections are not ranked by score"

    # Each detection is one cell of the oracle's, within the tolerance.
    matched = []
    for rank, detection in enumerate(got):
        near = np.flatnonzero(np.abs(values - detection).max(axis=1) <= tolerance)
        free = [i for i in near if i not in matched]
        assert free, f"detection {rank} {tuple(detection)} is no cell of the oracle's within {tolerance}"
        matched.append(free[0])
    kept = [cells[i] for i in matched]

    for rank, d in enumerate(kept):
        assert d[4] >= confidence - tolerance, f"detection {rank} is below the threshold: {d}"
        for other in kept[:rank]:
            assert iou(d, other) <= SUPPRESSION_IOU + iou_margin, f"detection {rank} overlaps one ranked above it: {d}"
    lowest = min((d[4] for d in kept), default=np.inf)
    for i, cell in enumerate(cells):
        if i in matched or cell[4] < confidence - tolerance:
            continue
        covered = any(k[4] >= cell[4] - tolerance and iou(cell, k) > SUPPRESSION_IOU - iou_margin for k in kept)
        beyond_limit = len(kept) == limit and cell[4] <= lowest + tolerance
        near_threshold = cell[4] <= confidence + tolerance
        assert covered or beyond_limit or near_threshold, f"cell {divmod(i, objectness.shape[1])} {cell} is missing"


def iou(a, b):
    zero = np.float32(0)
    iw = max(zero, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(zero, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    area_a = max(zero, a[2] - a[0]) * max(zero, a[3] - a[1])
    area_b = max(zero, b[2] - b[0]) * max(zero, b[3] - b[1])
    return inter / max((area_b + area_a) - inter, np.float32(1e-6))

"""The TinyLocate network as a trainable PyTorch module.

Layers, order and parameter names are the engine's, so that the state dict
maps one to one onto the tensors of a TLN file: a stride-2 stem, seven
inverted-residual blocks (expand, depthwise, channel attention, project), a
1 x 1 projection to unit-length features; the reference reduced to its mean
feature (unit length), a correlation channel appended to the search
features, and two heads (objectness, box extents) on that fused map.

Batch normalisation is used with fixed statistics: its running mean and
variance are measured once on data before training (`calibrate`) and then
frozen, and only its scale and shift learn. Training therefore runs the very
function the engine computes (which folds the same four tensors into the
convolution), references of different sizes can be encoded one at a time,
and the exported file needs no recalibration.
"""

from __future__ import annotations

import importlib.util
import pathlib

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

ROOT = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("tln_writer", ROOT / "tools" / "tln_writer.py")
tln_writer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tln_writer)

# (name, depthwise stride, nominal channels, output channels, expansion ratio)
BLOCKS = (
    ("stage1.0", 2, 32, 32, 2),
    ("stage1.1", 1, 32, 32, 2),
    ("stage2.0", 2, 64, 64, 2),
    ("stage2.1", 1, 64, 64, 2),
    ("stage2.2", 1, 64, 64, 2),
    ("stage3.0", 1, 96, 96, 3),
    ("stage3.1", 1, 96, 96, 3),
)
STEM = 16
FEATURES = 64
HEAD = 32
GRID = 8  # pixels per feature cell


def conv_bn(cin, cout, k, stride=1, groups=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, stride, k // 2, groups=groups, bias=False), nn.BatchNorm2d(cout))


class Attention(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.reduce = nn.Conv2d(channels, channels // 4, 1)
        self.expand = nn.Conv2d(channels // 4, channels, 1)

    def forward(self, x):
        a = x.mean((2, 3), keepdim=True)
        return x * torch.sigmoid(self.expand(F.hardswish(self.reduce(a))))


class Block(nn.Module):
    def __init__(self, cin, cout, stride, nominal, ratio):
        super().__init__()
        ce = cin * ratio
        self.expand = conv_bn(cin, ce, 1)
        self.depthwise = conv_bn(ce, ce, 3, stride, ce)
        self.attention = Attention(ce)
        self.project = conv_bn(ce, cout, 1)
        self.residual = stride == 1 and cin == nominal

    def forward(self, x):
        y = F.hardswish(self.depthwise(F.hardswish(self.expand(x))))
        y = self.project(self.attention(y))
        return x + y if self.residual else y


class Stages(nn.Module):
    """Holds the blocks under the names encoder.stage1.0 ... stage3.1."""

    def __init__(self):
        super().__init__()
        groups: dict = {}
        cin = STEM
        for name, stride, nominal, cout, ratio in BLOCKS:
            stage, index = name.split(".")
            groups.setdefault(stage, []).append(Block(cin, cout, stride, nominal, ratio))
            cin = cout
        for stage, blocks in groups.items():
            setattr(self, stage, nn.Sequential(*blocks))

    def blocks(self):
        return [b for stage in ("stage1", "stage2", "stage3") for b in getattr(self, stage)]


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = conv_bn(3, STEM, 3, 2)
        stages = Stages()
        self.stage1, self.stage2, self.stage3 = stages.stage1, stages.stage2, stages.stage3
        self.project = nn.Conv2d(BLOCKS[-1][3], FEATURES, 1, bias=False)

    def forward(self, x):
        x = F.hardswish(self.stem(x))
        x = self.stage3(self.stage2(self.stage1(x)))
        return l2_normalize(self.project(x))


def l2_normalize(x):
    # The engine's rule: x / sqrt(1e-12 + sum of squares) over channels.
    return x * torch.rsqrt((x * x).sum(1, keepdim=True) + 1e-12)


class Head(nn.Sequential):
    def __init__(self, outputs):
        super().__init__(conv_bn(FEATURES + 1, HEAD, 3), nn.Conv2d(HEAD, outputs, 1))

    def forward(self, x):
        return self[1](F.hardswish(self[0](x)))


class TinyLocateNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.encoder = Encoder()
        self.objectness = Head(1)
        self.box = Head(4)
        self.freeze_statistics()

    def freeze_statistics(self):
        for m in self.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.eval()

    def train(self, mode=True):
        super().train(mode)
        self.freeze_statistics()
        return self

    def reference_vectors(self, references):
        """One unit vector per reference image (each 3 x h x w, any size)."""
        vs = [self.encoder(r[None]).mean((2, 3)) for r in references]
        return l2_normalize(torch.cat(vs)[:, :, None, None])

    def fused(self, references, search):
        s = self.encoder(search)
        v = self.reference_vectors(references)
        corr = (s * v).sum(1, keepdim=True)
        return torch.cat([s, corr], 1), corr

    def forward(self, references, search):
        """(objectness logits N x H' x W', box logits N x 4 x H' x W', correlation N x H' x W')."""
        f, corr = self.fused(references, search)
        return self.objectness(f)[:, 0], self.box(f), corr[:, 0]


# ---- initialisation ---------------------------------------------------------------


@torch.no_grad()
def calibrate(net: TinyLocateNet, images: torch.Tensor, references) -> None:
    """Sets every batch normalisation's statistics to those of its input on
    the given images (layer by layer, so each layer sees normalised input),
    then freezes them. Deterministic."""
    norms = [m for m in net.modules() if isinstance(m, nn.BatchNorm2d)]
    for norm in norms:
        norm.reset_running_stats()
        norm.momentum = None  # cumulative average
    heads = {id(m) for m in net.objectness.modules()} | {id(m) for m in net.box.modules()}
    for norm in norms:
        # Only this layer measures its statistics in this pass; earlier ones are fixed.
        norm.train()
        if id(norm) in heads:
            net(references, images)
        else:
            net.encoder(images)
        norm.eval()
    for norm in norms:
        norm.running_var.clamp_(min=1e-4)
        norm.momentum = 0.1
    net.freeze_statistics()


def zero_residual_branches(net: TinyLocateNet) -> None:
    """Blocks that add their input back start as the identity."""
    for block in net.encoder.stage1 + net.encoder.stage2 + net.encoder.stage3:
        if block.residual:
            nn.init.zeros_(block.project[1].weight)


# ---- TLN files --------------------------------------------------------------------


def tln_tensors(net: TinyLocateNet) -> dict[str, np.ndarray]:
    """The model file's tensors: every parameter and statistic as binary16."""
    out = {}
    for name, value in net.state_dict().items():
        if name.endswith("num_batches_tracked"):
            continue
        out[name] = value.detach().cpu().numpy().astype("<f2")
    return out


def export_tln(net: TinyLocateNet, path) -> int:
    return tln_writer.write_tln(path, tln_tensors(net))


def load_tln(net: TinyLocateNet, path) -> None:
    """Loads a model file's tensors (widened from binary16) into the network."""
    tensors = {name: torch.from_numpy(v.astype(np.float32)) for name, v in tln_writer.read_tln(path).items()}
    state = net.state_dict()
    missing = [k for k in state if k not in tensors and not k.endswith("num_batches_tracked")]
    if missing:
        raise ValueError(f"model file lacks {missing[:3]}")
    net.load_state_dict({**state, **tensors})


def round_to_half(net: TinyLocateNet) -> None:
    """Rounds every parameter and statistic to binary16 in place: the network
    then computes what its exported file computes."""
    with torch.no_grad():
        for name, value in net.state_dict().items():
            if value.is_floating_point():
                value.copy_(value.half().float())


# ---- decoding ---------------------------------------------------------------------


def decode_top(objectness: torch.Tensor, boxes: torch.Tensor, width: int, height: int):
    """The engine's best detection for each sample, in pixels of the search
    image: (x0, y0, x1, y1, score) per row. Ties go to the first cell in
    row-major order, as in the engine's stable sort."""
    n, gh, gw = objectness.shape
    flat = objectness.reshape(n, -1)
    index = flat.argmax(1)
    row, col = index // gw, index % gw
    cx = (col.float() + 0.5) / gw
    cy = (row.float() + 0.5) / gh
    b = torch.sigmoid(boxes.reshape(n, 4, -1)[torch.arange(n), :, index])
    x0 = (cx - b[:, 0]).clamp(0, 1) * width
    y0 = (cy - b[:, 1]).clamp(0, 1) * height
    x1 = (cx + b[:, 2]).clamp(max=1) * width
    y1 = (cy + b[:, 3]).clamp(max=1) * height
    score = torch.sigmoid(flat[torch.arange(n), index])
    return torch.stack([x0, y0, x1, y1, score], 1)


def to_tensor(rgb: np.ndarray) -> torch.Tensor:
    """H x W x 3 uint8 to 3 x H x W in 0..1, as the engine uploads it."""
    return torch.from_numpy(np.ascontiguousarray(rgb.transpose(2, 0, 1))).float() / 255.0

"""What answers a search, every side on the same cases:

- the module: locate_scaled_on_screen_rust(needle, w, h, 0.0, region, 0.5,
  2.0, allow_inverted, verify), the search image painted on the simulated
  desktop at (0, 0) and region its rectangle;
- the OpenCV recipe (recipe());
- TinyLocate: the shipped model in PyTorch (tools/train/network.py), 320 x
  240 crops only;
- exact SAD: locate_on_screen_rust(needle, w, h, 0.0, region), one scale.

An answer is (x0, y0, x1, y1, score, scale), None for none.
"""

from __future__ import annotations

import hashlib
import pathlib
import time

import cv2
import numpy as np

from .cases import GTK, GTK_SCALE, WIN, WIN_SCREEN

# tools/ and tools/train/, on sys.path by the package's __init__
from greylevels import bgra, grey

SCALES = tuple(0.5 * 4 ** (k / 18) for k in range(19))
MIN_SCALE, MAX_SCALE = 0.5, 2.0

SIDES = ("module", "module_inv", "module_ver", "recipe_abs", "recipe", "tinylocate", "sad")
LABELS = {"module": "module", "module_inv": "module, inverted allowed", "module_ver": "module, defaults (checked)",
          "recipe_abs": "recipe abs(r)", "recipe": "recipe r", "tinylocate": "TinyLocate", "sad": "exact SAD"}
SCORED = ("module", "module_inv", "module_ver", "recipe_abs", "recipe")
# The module's calls: (allow_inverted, verify). module_ver is the call with the defaults, the
# placement check on; its hits kept are counted against the unchecked search's hits (module_inv).
MODULE_CALLS = {"module": (False, False), "module_inv": (True, False), "module_ver": (True, True)}
KEPT_BASE = {"module_ver": "module_inv"}


def recipe(haystack, needle):
    """What a user writes with OpenCV, on grey images: the needle resized with
    cv2.resize (default interpolation) to each of SCALES (skipped where it
    falls below 4 px or outgrows the haystack), cv2.matchTemplate
    (TM_CCOEFF_NORMED) and cv2.minMaxLoc at each. Returns (best by r, best
    by |r|), each (x, y, w, h, score, scale) or None when no scale fits."""
    hh, hw = haystack.shape
    nh, nw = needle.shape
    signed = absolute = None
    for s in SCALES:
        w, h = round(nw * s), round(nh * s)
        if min(w, h) < 4 or w > hw or h > hh:
            continue
        result = cv2.matchTemplate(haystack, cv2.resize(needle, (w, h)), cv2.TM_CCOEFF_NORMED)
        lo, hi, lo_at, hi_at = cv2.minMaxLoc(result)
        if signed is None or hi > signed[4]:
            signed = (hi_at[0], hi_at[1], w, h, hi, s)
        best, at = (hi, hi_at) if hi >= -lo else (-lo, lo_at)
        if absolute is None or best > absolute[4]:
            absolute = (at[0], at[1], w, h, best, s)
    return signed, absolute


class StandIn:
    """The recipe behind the module's call shape, for developing this bench
    before the module has the scaled locator: captures the region from the
    simulated desktop, converts it with the module's grey formula."""

    def __init__(self, rc):
        self.rc = rc

    def locate_scaled_on_screen_rust(self, needle, nw, nh, confidence, region=None, min_scale=MIN_SCALE,
                                     max_scale=MAX_SCALE, allow_inverted=False, verify=False):
        if region is None:
            region = (0, 0, self.rc.get_system_metrics(0), self.rc.get_system_metrics(1))
        left, top, width, height = region
        shot = np.frombuffer(self.rc.capture_screen_gdi(region), np.uint8).reshape(height, width, 4)
        signed, absolute = recipe(grey(shot[..., 2::-1]), np.frombuffer(needle, np.uint8).reshape(nh, nw))
        best = absolute if allow_inverted else signed
        if best is None or best[4] < confidence:
            return None
        return (best[0] + left, best[1] + top, *best[2:])

    def locate_all_scaled_on_screen_rust(self, *args, max_results=16):
        found = self.locate_scaled_on_screen_rust(*args)
        return [] if found is None else [found]


def load_module(stand_in=False):
    """(the module, the scaled locator to measure, whether that is the
    module's own, and the build's file, time and sha256 prefix)."""
    import _rust_core as rc

    real = hasattr(rc, "locate_scaled_on_screen_rust") and not stand_in
    built = pathlib.Path(rc.__file__)
    build = dict(module=rc.__file__, module_sha256=hashlib.sha256(built.read_bytes()).hexdigest()[:12],
                 module_built=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(built.stat().st_mtime)),
                 stand_in=not real)
    return rc, rc if real else StandIn(rc), real, build


def box_of(answer):
    """(x0, y0, x1, y1, score, scale) from an (x, y, w, h, score, scale) answer."""
    x, y, w, h, score, scale = answer
    return (x, y, x + w, y + h, float(score), float(scale))


class Runner:
    """Runs the sides on a case's search image, painted on the simulated
    desktop. A call that raises counts as no answer; errors counts them by
    side and message."""

    def __init__(self, rc, locator, sim):
        self.rc, self.locator, self.sim = rc, locator, sim
        self.errors: dict = {}

    def call(self, side, function, *args):
        try:
            return function(*args)
        except Exception as e:  # recorded and reported: a raising case counts as no answer
            key = (side, f"{type(e).__name__}: {e}")
            self.errors[key] = self.errors.get(key, 0) + 1
            return None

    def paint(self, search):
        """Puts the search image on the simulated desktop at (0, 0); returns its BGRA pixels."""
        h, w = search.shape[:2]
        shot = bgra(search)
        self.sim.put_pixels(0, 0, w, h, shot.tobytes())
        return shot

    def scaled(self, side, reference, region, inverted, verify):
        """The module's scaled locator (or the stand-in) on the painted screen, as a box."""
        found = self.call(side, self.locator.locate_scaled_on_screen_rust, grey(reference).tobytes(),
                          reference.shape[1], reference.shape[0], 0.0, region, MIN_SCALE, MAX_SCALE, inverted, verify)
        return None if found is None else box_of(found)

    def run(self, images, case):
        """Every side's answer but TinyLocate's (exact SAD for present searches only)."""
        search = images.search(case)
        h, w = search.shape[:2]
        shot = self.paint(search)
        region = (0, 0, w, h)
        ref = case.reference
        answers = {side: self.scaled(side, ref, region, inverted, verify)
                   for side, (inverted, verify) in MODULE_CALLS.items()}
        signed, absolute = recipe(cv2.cvtColor(shot, cv2.COLOR_BGRA2GRAY), cv2.cvtColor(ref, cv2.COLOR_RGB2GRAY))
        answers["recipe"] = None if signed is None else box_of(signed)
        answers["recipe_abs"] = None if absolute is None else box_of(absolute)
        if case.present:
            rh, rw = ref.shape[:2]
            found = self.call("sad", self.rc.locate_on_screen_rust, grey(ref).tobytes(), rw, rh, 0.0, region)
            answers["sad"] = None if found is None else (found[0], found[1], found[0] + found[2], found[1] + found[3])
        return answers


def tinylocate_answers(images, cases, model, threads):
    """TinyLocate's best box for every case given (320 x 240 crops), by the network in PyTorch."""
    import torch

    import network
    import train

    torch.set_num_threads(threads)
    net = network.TinyLocateNet()
    network.load_tln(net, model)
    net.eval()
    out = []
    for i in range(0, len(cases), 32):
        chunk = [dict(reference=c.reference, search=images.search(c)) for c in cases[i:i + 32]]
        out.extend(tuple(float(v) for v in p) for p in train.predict(net, chunk))
    return out


def run_all(runner, images, cases, model, threads, progress):
    """Fills every case's answers: the module's calls, the recipe and exact
    SAD on every case, TinyLocate on the present 320 x 240 crops of the
    synthetic set and desktop_b ("n/a" on the other present searches: it
    learnt from the application captures, the widget factory's and Wine's
    own programs' among them). Returns the calls that raised,
    {(side, message): count}."""
    for i, c in enumerate(cases):
        c.answers = runner.run(images, c)
        if (i + 1) % 200 == 0:
            progress(f"{i + 1} of {len(cases)} searches")
    present = [c for c in cases if c.present]
    crops = [c for c in present if c.origin is not None and c.group not in (GTK, GTK_SCALE, WIN, WIN_SCREEN)]
    for c, a in zip(crops, tinylocate_answers(images, crops, model, threads) if crops else []):
        c.answers["tinylocate"] = a
    for c in present:
        c.answers.setdefault("tinylocate", "n/a")
    progress("TinyLocate done")
    return dict(runner.errors)


def all_agrees(rc, runner, images, cases):
    """On about 40 present searches: [how many have locate_all_scaled_on_screen_rust's
    first answer equal to locate_scaled_on_screen_rust's (inverted allowed,
    unchecked), how many were asked]."""
    present = [c for c in cases if c.present]
    sample = present[:: max(1, len(present) // 40)]
    same = 0
    for c in sample:
        search = images.search(c)
        h, w = search.shape[:2]
        runner.paint(search)
        ref = c.reference
        args = (grey(ref).tobytes(), ref.shape[1], ref.shape[0], 0.0, (0, 0, w, h), MIN_SCALE, MAX_SCALE, True)
        one = rc.locate_scaled_on_screen_rust(*args, False)
        every = rc.locate_all_scaled_on_screen_rust(*args, 16, False)
        same += bool(every) and one is not None and tuple(every[0][:4]) == tuple(one[:4])
    return [same, len(sample)]


def answers_record(build, seed, cases):
    """Every case's answers of every side, keyed by case index, with what
    names the case (group, condition, search image key, crop origin, true
    box; a Windows control's dialog and element key too), for comparing two
    module builds case by case."""
    def named(c):
        what = dict(group=c.group, condition=c.condition, key=c.key, origin=c.origin, target=c.target)
        if c.dialog is not None:  # a Windows control: the needle's dialog and element
            what.update(dialog=c.dialog, element=c.element)
        return dict(what, answers=c.answers)

    return dict(build, seed=seed, cases={str(i): named(c) for i, c in enumerate(cases)})

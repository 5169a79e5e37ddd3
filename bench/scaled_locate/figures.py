"""Every accuracy figure of a run, from the answered cases, into a plain dict
that JSON holds (string keys, lists for tuples): report.py renders the
tables from it alone. Nothing here prints or calls the module.

A hit is the centre of the top answer (confidence 0.0) inside the true box,
or inside a copy of the reference at its own size elsewhere (Case.right).
A confidence meets the criterion when at most MAX_FALSE of the absent
searches of every group answer at or above it and at least MIN_KEPT of the
hits of every REQUIRED condition still do. The Windows controls' absent
searches join the criterion only in a line of their own (with their hits
kept too), so that their coming leaves the others' verdicts as they were.
"""

from __future__ import annotations

import collections

import numpy as np

from .cases import GROUPS, GTK, SHOT, SYNTH, SYNTH_CROP, WIN, WIN_SCREEN
from .misses import PEERS, missed
from .sides import KEPT_BASE, SCORED, SIDES

# The conditions a recommended confidence must keep MIN_KEPT of the hits of (both synthetic groups pooled).
REQUIRED = (("synthetic", "125 %"), ("synthetic", "150 %"), ("synthetic", "other theme"), (SHOT, "1.25x"),
            (SHOT, "inverted"))
MAX_FALSE, MIN_KEPT = 0.02, 0.9
CONFIDENCES = tuple(round(0.5 + 0.05 * k, 2) for k in range(10))
SIZE_ROWS = (("reference below 24 px", 0, 24), ("reference 24-48 px", 24, 49), ("reference above 48 px", 49, 10**9))


def label(*parts):
    """A dict key for a (group, condition) pair: "group / condition"."""
    return " / ".join(parts)


def condition_key(case):
    group = "synthetic" if case.group in (SYNTH, SYNTH_CROP) else case.group
    return group, case.condition


def by_condition(cases):
    """The present searches by (group, condition), in the order the cases first name them."""
    rows = {}
    for c in cases:
        if c.present:
            rows.setdefault((c.group, c.condition), []).append(c)
    return rows


def present_groups(cases):
    return [g for g in GROUPS if any(c.group == g for c in cases)]


def header(build, opencv, opencv_threads, count, seed):
    """The run's module build, OpenCV and draw."""
    return dict(build, opencv=opencv, opencv_threads=opencv_threads, cases=count, seed=seed)


def accuracy(drawn, theme_pairs, errors, agrees=None, saved=None, controls=None):
    """Every accuracy figure of the drawn, answered and probed cases. errors:
    {(side, message): calls} of the calls that raised; agrees: all_agrees'
    [same, asked] when measured; saved: (folder, lines) of the saved misses;
    controls: the Windows controls' folder asked for."""
    cases = drawn.cases
    present = [c for c in cases if c.present]
    absent = [c for c in cases if not c.present]
    rows = by_condition(cases)
    out = dict(theme_pairs=str(theme_pairs), have_pairs=drawn.have_pairs, have_doubled=drawn.have_doubled,
               groups=list(drawn.groups), windows=drawn.windows, windows_folder=str(controls),
               drawn=dict(references=drawn.references, layouts=drawn.layouts, skipped=drawn.skipped,
                          present=len(present), absent=len(absent)))
    out["absent_twins"] = {g: sum(c.twin for c in absent if c.group == g) for g in GROUPS}
    out["present_copies"] = dict(collections.Counter(label(c.group, c.condition) for c in present if c.copies))
    out["errors"] = [[side, message, n] for (side, message), n in errors.items()]
    out["none_answers"] = {side: sum(c.answers.get(side, 0) is None for c in cases) for side in SCORED}
    out["none_answers_split"] = {side: [sum(c.answers[side] is None for c in present),
                                        sum(c.answers[side] is None for c in absent)] for side in SCORED}
    out["conditions"] = [[group, condition, len(rs)] for (group, condition), rs in rows.items()]
    out["hit"] = hit_rates(rows)
    out["hit_quality"] = hit_quality(rows)
    out["exact_box"] = exact_box(rows)
    out.update(absent_quantiles(cases))
    out.update(confidences(cases))
    # [misses where the recipe of the same kind hits, of which search faults] (misses.probe).
    out["misses"] = {label(group, condition): {side: [sum(missed(c, side, peer) for c in rs),
                                                      sum(side in c.faults for c in rs)] for side, peer in PEERS}
                     for (group, condition), rs in rows.items()}
    if agrees is not None:
        out["all_agrees"] = agrees
    if saved is not None:
        out["misses_saved"] = dict(folder=str(saved[0]), lines=saved[1])
    return out


def hit_rates(rows):
    """{condition: {side: share of right answers}}; a side with no answers there (TinyLocate off its crops) left out."""
    out = {}
    for (group, condition), rs in rows.items():
        for side in SIDES:
            got = [r.answers.get(side, "n/a") for r in rs]
            if not any(isinstance(g, str) for g in got):
                out.setdefault(label(group, condition), {})[side] = float(np.mean([r.right(g) for g, r in zip(got, rs)]))
    return out


def hit_quality(rows):
    """Among hits on the true box: the score (median, 10th percentile) and how
    often the scale found is within 10 % of the true one."""
    out = {}
    for (group, condition), rs in rows.items():
        for side in SCORED:
            hs = [r for r in rs if r.hit(r.answers[side])]
            if hs:
                score = np.array([r.answers[side][4] for r in hs])
                scale_ok = np.mean([abs(np.log(r.answers[side][5] / r.true_scale())) <= np.log(1.1) for r in hs])
                out.setdefault(label(group, condition), {})[side] = dict(
                    median=float(np.median(score)), p10=float(np.quantile(score, 0.1)), scale_within_10=float(scale_ok))
    return out


def exact_box(rows):
    """For the exact copies (condition same): the share of answers that are the true box itself."""
    return {label(group, condition): {side: float(np.mean([r.answers[side] is not None
                                                          and tuple(r.answers[side][:4]) == tuple(r.target)
                                                          for r in rs])) for side in SCORED + ("sad",)}
            for (group, condition), rs in rows.items() if condition == "same"}


def absent_quantiles(cases):
    """The top scores' 95th / 98th / 99th percentiles on the absent searches
    (twins left out; no answer scores 0), by group, reference kind and size."""
    absent = [c for c in cases if not c.present and not c.twin]
    selections = {g: [c for c in absent if c.group == g] for g in present_groups(absent)}
    selections["all"] = absent
    selections["two-tone references"] = [c for c in absent if c.two_tone]
    selections["other references"] = [c for c in absent if not c.two_tone]
    for name, lo, hi in SIZE_ROWS:
        selections[name] = [c for c in absent if lo <= max(c.reference.shape[:2]) < hi]
    quantiles = {}
    for name, rs in selections.items():
        for side in SCORED:
            score = np.array([r.answers[side][4] if r.answers[side] else 0.0 for r in rs])
            q = np.quantile(score, [0.95, 0.98, 0.99]) if len(score) else [float("nan")] * 3
            quantiles.setdefault(name, {})[side] = [float(v) for v in q]
    return dict(absent_quantiles=quantiles, absent_cases={name: len(rs) for name, rs in selections.items()})


def meeting(rows, required, groups=None):
    """The confidences of rows ({str(confidence): {"false": {group: share},
    "kept": {label: share}}}) that meet the criterion over the required
    conditions and the absent searches of `groups` (None: every group)."""
    return [float(conf) for conf, row in rows.items()
            if max((v for g, v in row["false"].items() if groups is None or g in groups), default=0.0) <= MAX_FALSE
            and all(row["kept"].get(label(*k), 0.0) >= MIN_KEPT for k in required)]


def confidences(cases):
    """For every scored side and confidence: the share of the absent searches
    of each group answered at or above it (false), and of each condition's
    hits that still stand (kept: still right, scoring that much; module_ver's
    against module_inv's hits); the confidences that meet the criterion, over
    REQUIRED, with the GTK conditions too, with the Windows controls' absent
    searches and hits too, and over references that are not two-tone."""
    present = [c for c in cases if c.present]
    absent = [c for c in cases if not c.present and not c.twin]
    with_twins = [c for c in cases if not c.present]
    kept_columns = list(dict.fromkeys(condition_key(c) for c in present))
    groups = present_groups(absent)
    gtk = tuple(k for k in kept_columns if k[0] == GTK)
    windows = tuple(k for k in kept_columns if k[0] in (WIN, WIN_SCREEN))
    judged = [g for g in groups if g not in (WIN, WIN_SCREEN)]  # the absent groups of the criterion
    out = dict(absent_groups=groups, criterion_groups=judged, kept_columns=[list(k) for k in kept_columns],
               confidence={}, recommended={}, recommended_with_gtk={}, recommended_with_windows={},
               false_with_twins={}, confidence_without_two_tone={}, recommended_without_two_tone={})
    for side in SCORED:
        base = KEPT_BASE.get(side, side)
        hits_of = {k: [c for c in present if condition_key(c) == k and c.right(c.answers[base])] for k in kept_columns}

        def stands(c, conf):
            """The side's answer to a search that its base hits: still the element, scoring conf or more."""
            a = c.answers[side]
            return c.right(a) and a[4] >= conf

        def answered(rs, conf):
            return float(np.mean([bool(r.answers[side]) and r.answers[side][4] >= conf for r in rs]))

        rows = {str(conf): dict(false={g: answered([c for c in absent if c.group == g], conf) for g in groups},
                                kept={label(*k): (float(np.mean([stands(c, conf) for c in hs])) if hs else 0.0)
                                      for k, hs in hits_of.items()})
                for conf in CONFIDENCES}
        met = meeting(rows, REQUIRED, judged)
        for conf, row in rows.items():
            row["meets"] = float(conf) in met
        out["confidence"][side] = rows
        out["recommended"][side] = met
        at = met[0] if met else 0.8
        out["false_with_twins"][side] = dict(at=at, false={g: answered([r for r in with_twins if r.group == g], at)
                                                           for g in groups})
        if gtk:
            out["recommended_with_gtk"][side] = meeting(rows, REQUIRED + gtk, judged)
        if windows:
            out["recommended_with_windows"][side] = meeting(rows, REQUIRED + windows)
        # The same criterion over references that are not two-tone (present and absent alike).
        rows = {str(conf): dict(false={g: answered([r for r in absent if r.group == g and not r.two_tone], conf)
                                       for g in groups},
                                kept={label(*k): float(np.mean([stands(c, conf) for c in hs if not c.two_tone]))
                                      for k, hs in hits_of.items() if any(not c.two_tone for c in hs)})
                for conf in CONFIDENCES}
        out["confidence_without_two_tone"][side] = rows
        out["recommended_without_two_tone"][side] = meeting(rows, REQUIRED, judged)
    return out

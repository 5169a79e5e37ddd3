"""The text of every table, rendered from a run's figures dict alone (as
figures.py and speed.py make it, or as --json saved it): a live run and
--report print the same text for the same dict. Each function returns one
section's lines."""

from __future__ import annotations

from .cases import GTK, SHORT, SYNTH, WIN, WIN_SCREEN
from .figures import CONFIDENCES, MAX_FALSE, MIN_KEPT, REQUIRED, label
from .sides import LABELS, MAX_SCALE, MIN_SCALE, SCORED, SIDES

SPEED_LABELS = dict(LABELS, recipe="recipe abs(r)")


def sections(figures):
    """Every section the figures hold, in the order a run prints them."""
    out = [header(figures)]
    if "drawn" in figures:
        out.append(accuracy(figures))
    if "speed" in figures:
        out.append(speed(figures))
    return out


def header(f):
    return (f"module {f['module']} (built {f['module_built']}, sha256 {f['module_sha256']}); scaled locator: "
            f"{'STAND-IN (the recipe through the capture)' if f['stand_in'] else 'the module'}")


def drew(f, group):
    """Whether the run drew the group (a run saved before --groups drew them all)."""
    return group in f.get("groups", [group])


def accuracy(f):
    lines = []
    if drew(f, GTK) and not f["have_pairs"]:
        lines.append(f"no GTK theme pairs in {f['theme_pairs']} (bench/capture_theme_pairs.py makes them): left out")
    if drew(f, GTK) and not f["have_doubled"]:
        lines.append(f"no GTK captures at GDK_SCALE=2 in {f['theme_pairs']} (bench/capture_theme_pairs.py makes them): "
                     "left out")
    if "windows" in f and drew(f, WIN) and f["windows"] is None:
        lines.append(f"no held-out Windows control captures in {f['windows_folder']} "
                     "(tools/screens/wine_controls/capture.py makes them): left out")
    lines += drawn(f)
    if f["errors"]:
        lines.append("\nCalls that raised (counted as no answer):")
        lines += [f"- {LABELS[side]}: {message} ({n} calls)" for side, message, n in f["errors"]]
    lines.append("\nSearches answered None at confidence 0.0 (present / absent): " + ", ".join(
        f"{LABELS[side]} {p} / {a}" for side, (p, a) in f["none_answers_split"].items()))
    lines += hit_table(f) + hit_quality_table(f) + absent_table(f)
    lines += confidence_tables(f) + miss_table(f)
    if "all_agrees" in f:
        same, asked = f["all_agrees"]
        lines.append(f"\nlocate_all_scaled_on_screen_rust's first answer equals locate_scaled_on_screen_rust's on "
                     f"{same} of {asked} sampled cases (inverted allowed, unchecked)")
    if "misses_saved" in f:
        saved = f["misses_saved"]
        lines.append(f"\n{len(saved['lines'])} cases the module misses and the recipe hits saved to {saved['folder']}:")
        lines += ["- " + line for line in saved["lines"]]
    return "\n".join(lines)


def drawn(f):
    d, twins, copies = f["drawn"], f["absent_twins"], f["present_copies"]
    skipped = d["skipped"]
    synthetic = (f"{d['references']} synthetic references from {d['layouts']} held-out layouts (passed over: "
                 f"{skipped['size']} by size, {skipped['flat']} nearly flat, {skipped['elsewhere']} found elsewhere); "
                 if drew(f, SYNTH) else "")
    lines = [synthetic + f"{d['present']} present and {d['absent']} absent searches, of which "
            f"{sum(twins.values())} hold the reference up to brightness and contrast (correlation 0.99 or more at its "
            f"own size, in its own rendering) and are left out of the false answers: "
            + ", ".join(f"{SHORT[g]} {n}" for g, n in twins.items() if n),
            f"{sum(copies.values())} present searches hold the reference up to brightness and contrast (correlation "
            f"0.99 or more at its own size) clear of the true box as well; an answer there counts as a hit: "
            + (", ".join(f"{k} {n}" for k, n in copies.items()) or "none")]
    w = f.get("windows")
    if w:
        s, lost = w["skipped"], w["lost"]
        kinds = ", ".join(f"{k} {n}" for k, n in sorted(w["kinds"].items()))
        lines.append(f"{w['needles']} Windows-control needles cut from the held-out dialogs ({', '.join(w['dialogs'])}) "
                     f"at 96 DPI in classic colours, of kinds {kinds}"
                     + f" (passed over: {s['size']} smaller than 8 px, {s['flat']} nearly flat, {s['elsewhere']} found "
                     f"elsewhere in their own capture); searches left out: {lost['hidden']} where the element is not "
                     f"visible, {lost['elsewhere']} where the searched image holds the element or the needle elsewhere "
                     f"as well, {lost['crop']} where no 320 x 240 crop holds the element")
    return lines


def table_head(first, sides):
    """A table's header lines: the leading columns, then a column per side."""
    return ["| " + " | ".join(list(first) + [LABELS[s] for s in sides]) + " |", "|" + "---|" * (len(first) + len(sides))]


def hit_table(f):
    lines = ["\n### Hit rate (top answer at confidence 0.0; centre inside the true box, or inside a copy of the "
             "reference at its own size elsewhere)\n"]
    lines += table_head(("search", "condition", "cases"), SIDES)
    for group, condition, n in f["conditions"]:
        rates = f["hit"].get(label(group, condition), {})
        lines.append(f"| {group} | {condition} | {n} | "
                     + " | ".join(f"{rates[s]:.2f}" if s in rates else "n/a" for s in SIDES) + " |")
    return lines


def hit_quality_table(f):
    lines = ["\n### Hits: score median / 10th percentile, share with the scale within 10 %\n"]
    lines += table_head(("search", "condition"), SCORED)
    for group, condition, _ in f["conditions"]:
        quality = f["hit_quality"].get(label(group, condition), {})
        cells = [f"{q['median']:.2f} / {q['p10']:.2f}, {q['scale_within_10']:.2f}" if q else "-"
                 for q in (quality.get(s) for s in SCORED)]
        lines.append(f"| {group} | {condition} | " + " | ".join(cells) + " |")
    lines.append("\nExact copies (condition same): share of answers that are the true box itself\n")
    lines += table_head(("search", "cases"), SCORED + ("sad",))
    for group, condition, n in f["conditions"]:
        if condition == "same":
            share = f["exact_box"][label(group, condition)]
            lines.append(f"| {group} | {n} | " + " | ".join(f"{share[s]:.2f}" for s in SCORED + ("sad",)) + " |")
    return lines


def absent_table(f):
    lines = ["\n### Absent searches: top score quantiles (95th / 98th / 99th)\n"]
    lines += table_head(("absent searches", "cases"), SCORED)
    for name, n in f["absent_cases"].items():
        q = f["absent_quantiles"][name]
        lines.append(f"| {name} | {n} | " + " | ".join(" / ".join(f"{v:.2f}" for v in q[s]) for s in SCORED) + " |")
    return lines


def verdict(rows, met, required, groups):
    """A sentence on the confidences that meet the criterion (over the absent
    searches of `groups`); when none does, on the two ends that cannot both
    be had: the lowest confidence with few false answers, and the highest
    that keeps the hits."""
    if met:
        return f"{met[0]:.2f}" + (f" (met up to {met[-1]:.2f})" if len(met) > 1 else "")
    safe = [c for c, row in rows.items() if max((row["false"][g] for g in groups), default=0.0) <= MAX_FALSE]
    keeping = [c for c, row in rows.items() if all(row["kept"].get(label(*r), 0.0) >= MIN_KEPT for r in required)]
    parts = []
    if safe:
        k = rows[safe[0]]["kept"]
        parts.append(f"at most {MAX_FALSE:.0%} false answers from {float(safe[0]):.2f}, which keeps "
                     + ", ".join(f"{k.get(label(*r), 0.0):.2f} of {SHORT[r[0]]} {r[1]}" for r in required))
    else:
        parts.append(f"no confidence up to {CONFIDENCES[-1]} gives at most {MAX_FALSE:.0%} false answers")
    if keeping:
        false = rows[keeping[-1]]["false"]
        parts.append(f"{MIN_KEPT} of the hits kept up to {float(keeping[-1]):.2f}, with false answers "
                     + " / ".join(f"{false[g]:.3f}" for g in groups))
    else:
        parts.append(f"no confidence from {CONFIDENCES[0]} keeps {MIN_KEPT} of the hits")
    return "none (" + "; ".join(parts) + ")"


def confidence_tables(f):
    groups, kept_columns = f["absent_groups"], [tuple(k) for k in f["kept_columns"]]
    gtk = tuple(k for k in kept_columns if k[0] == GTK)
    windows = tuple(k for k in kept_columns if k[0] in (WIN, WIN_SCREEN))
    judged_groups = f.get("criterion_groups", groups)
    every = "every absent group" + (" but the Windows controls'" if judged_groups != groups else "")
    # A run of some groups only (--groups) may hold none of the criterion's conditions.
    criterion_drawn = any(tuple(k) in kept_columns for k in REQUIRED)
    lines = []
    for side in SCORED:
        lines.append(f"\n### {LABELS[side]}: false answers on absent searches and hits kept, by confidence\n")
        head = ["confidence"] + [f"false: {SHORT[g]}" for g in groups]
        head += [f"kept: {SHORT[g]} {cnd}" for g, cnd in kept_columns] + ["meets"]
        lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        rows, met = f["confidence"][side], f["recommended"][side]
        for conf, row in rows.items():
            lines.append(f"| {float(conf):.2f} | " + " | ".join(f"{row['false'][g]:.3f}" for g in groups) + " | "
                         + " | ".join(f"{row['kept'][label(*k)]:.2f}" for k in kept_columns)
                         + f" | {'yes' if row['meets'] else ''} |")
        twins = f["false_with_twins"][side]
        lines.append(f"(With the absent searches that hold the reference up to brightness and contrast counted as absent "
                     f"too, false answers at {twins['at']:.2f}: " + " / ".join(f"{twins['false'][g]:.3f}" for g in groups)
                     + ")")
        plain = f["confidence_without_two_tone"][side]
        if not criterion_drawn:
            lines.append("\nNo confidence judged: the run drew none of the conditions whose hits the criterion keeps. "
                         "False answers over references that are not two-tone at "
                         + ", ".join(f"{c:.2f}: " + " / ".join(f"{plain[str(c)]['false'][g]:.3f}" for g in groups)
                                     for c in (0.8, 0.85, 0.9)))
            continue
        lines.append(f"\nLowest confidence with at most {MAX_FALSE:.0%} false answers in {every} and at least "
                     f"{MIN_KEPT} of the hits kept on {', '.join(f'{SHORT[g]} {c}' for g, c in REQUIRED)}: "
                     + verdict(rows, met, REQUIRED, judged_groups))
        if gtk:
            lines.append("The same with the GTK pairs' hits also kept: "
                         + verdict(rows, f["recommended_with_gtk"][side], REQUIRED + gtk, judged_groups))
        if windows and "recommended_with_windows" in f:
            lines.append("The same with the Windows controls' absent searches counted and their hits kept: "
                         + verdict(rows, f["recommended_with_windows"][side], REQUIRED + windows, groups))
        lines.append(f"The same over references that are not two-tone: "
                     f"{verdict(plain, f['recommended_without_two_tone'][side], REQUIRED, judged_groups)}; "
                     f"false answers at "
                     + ", ".join(f"{c:.2f}: " + " / ".join(f"{plain[str(c)]['false'][g]:.3f}" for g in groups)
                                 for c in (0.8, 0.85, 0.9)))
    if not criterion_drawn:
        return lines
    recommended = f["recommended"]
    lines.append(f"\nverify: with the placement check (the defaults) the criterion is met at "
                 f"{recommended['module_ver'] or 'no confidence'}; "
                 f"without it (inverted allowed) at {recommended['module_inv'] or 'no confidence'}")
    a, b = recommended["module"], recommended["module_inv"]
    if a or b:
        choice = "True" if b and (not a or b[0] <= a[0]) else "False"
        lines.append(f"\nallow_inverted default the figures support: {choice} "
                     f"(met without inversion: {a or 'never'}; with: {b or 'never'})")
    else:
        lines.append("\nallow_inverted: the criterion is met neither with nor without inversion")
    return lines


def miss_table(f):
    lines = ["\n### Module misses where the recipe hits (in brackets, search faults: the true place scores above "
             "the module's answer)\n",
             "| search | condition | module misses, recipe r hits | inverted allowed misses, recipe abs hits |",
             "|---|---|---|---|"]
    for group, condition, n in f["conditions"]:
        misses = f["misses"][label(group, condition)]
        lines.append(f"| {group} | {condition} | "
                     + " | ".join(f"{m} of {n} ({faults})" for m, faults in misses.values()) + " |")
    return lines


def answer(a):
    """An answer as the run printed it: the module's or the recipe's tuple, or None."""
    return "None" if a is None else str(tuple(a))


def speed(f):
    runs = f["speed_runs"]
    lines = [f"\n### Speed: 1920 x 1080 screens, scales {MIN_SCALE}..{MAX_SCALE}, median of {runs} runs each "
             f"(OpenCV {f['opencv']}, {f['opencv_threads']} threads)\n",
             "| screen | needle | module ms | module, inverted allowed ms | module, defaults (checked) ms | recipe ms "
             "| exact SAD, one scale ms | recipe / module | recipe / module, inverted | recipe / module, defaults "
             "| module / SAD |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in f["speed"]:
        name, n = row["screen"], row["needle"]
        if not row["agree"]:
            x, y = row["place"][:2]
            lines.append(f"| {name} | {n} x {n} cut at ({x}, {y}) | not timed, answers differ: "
                         + "; ".join(f"{SPEED_LABELS[k]} {answer(v)}" for k, v in row["answers"].items())
                         + " | | | | | | | | |")
            continue
        t = row["ms"]
        lines.append(f"| {name} | {n} x {n} | {t['module']:.1f} | {t['module_inv']:.1f} | {t['module_ver']:.1f} "
                     f"| {t['recipe']:.1f} | {t['sad']:.2f} | {t['recipe'] / t['module']:.1f}x "
                     f"| {t['recipe'] / t['module_inv']:.1f}x | {t['recipe'] / t['module_ver']:.1f}x "
                     f"| {t['module'] / t['sad']:.1f}x |")
    for k, r in f["speed_ratio"].items():
        lines.append(f"\nRecipe / {LABELS[k]} over {r['needles']} needles: median {r['median']:.1f}x, "
                     f"worst {r['worst']:.1f}x")
    lines += [f"\n### Speed, a needle that is not on the screen (cut from the other screen): median of {runs} runs each\n",
              "| screen | needle | module, inverted allowed ms | module, defaults (checked) ms | recipe ms "
              "| recipe / module, inverted | recipe / module, defaults | top score, inverted allowed |",
              "|---|---|---|---|---|---|---|---|"]
    for row in f["speed_absent"]:
        name, n, t, top = row["screen"], row["needle"], row["ms"], row["top"]
        lines.append(f"| {name} | {n} x {n} | {t['module_inv']:.1f} | {t['module_ver']:.1f} | {t['recipe']:.1f} "
                     f"| {t['recipe'] / t['module_inv']:.1f}x | {t['recipe'] / t['module_ver']:.1f}x "
                     f"| {'none' if top is None else f'{top[4]:.2f}'} |")
    for k, r in f["speed_absent_ratio"].items():
        lines.append(f"\nRecipe / {LABELS[k]}, needle not on the screen, over {r['needles']} needles: "
                     f"median {r['median']:.1f}x, worst {r['worst']:.1f}x")
    return "\n".join(lines)


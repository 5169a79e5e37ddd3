"""Trains the placement check on the searches of tools/verify/cases.py and
writes it out as the C++ table the module compiles in.

Every placement of a search gets the features of features.py; the label is
1 for the top placement of a present search when it lands on the element,
0 for every placement of an absent search (the other placements of present
searches are left out: they may be lookalikes or a second copy). A
gradient-boosted tree ensemble (scikit-learn's HistGradientBoosting) is fit
to them. The accept probability is chosen on out-of-fold predictions
(5 folds, by search): the lowest at which, with the module's rule (the
best of the top three placements that passes is the answer), at most
--false of the absent searches get an answer (all sources together, or each
of them with --each: synthetic whole renderings, their crops, screenshots,
application captures).

    python tools/verify/fit.py /tmp/verify/cases-*.pkl --out src/vision/verify_model.inc

Needs scikit-learn (not a dependency of the module or its tests).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import pickle
import sys
from multiprocessing import Pool

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import features as V  # noqa: E402

KEEP = 3


def search_features(s):
    fixed = V.needle_features(s["needle"])
    answers = s["answers"]
    return [V.features(s["needle"], s["grey"], *a, fixed=fixed, rank=k, best=answers[0][4],
                       following=answers[k + 1][4] if k + 1 < len(answers) else 0.0)
            for k, a in enumerate(answers[:KEEP])]


def hit(answer, target):
    x, y, w, h = answer[:4]
    return target is not None and target[0] <= x + w / 2 < target[2] and target[1] <= y + h / 2 < target[3]


def group_of(s):
    if s["source"] in ("screenshot", "application"):
        return s["source"]
    return "synthetic, whole" if s["grey"].shape[:2] != (240, 320) else "synthetic, crop"


def labelled(searches, feats):
    X, y, owner = [], [], []
    for i, (s, fs) in enumerate(zip(searches, feats)):
        for k, f in enumerate(fs):
            if s["target"] is None:
                label = 0
            elif k == 0 and hit(s["answers"][0], s["target"]):
                label = 1
            else:
                continue
            X.append(f)
            y.append(label)
            owner.append(i)
    return np.array(X), np.array(y), np.array(owner)


def model(args):
    from sklearn.ensemble import HistGradientBoostingClassifier

    return HistGradientBoostingClassifier(max_iter=args.trees, learning_rate=args.rate, max_leaf_nodes=args.leaves,
                                          l2_regularization=1.0, random_state=0)


def answers(searches, probs, p0):
    """Per search: the index of the first of its placements at p0 or above, or None."""
    out = []
    for s, p in zip(searches, probs):
        ok = [k for k in range(len(p)) if p[k] >= p0]
        out.append(ok[0] if ok else None)
    return out


def rates(searches, probs, p0):
    first = answers(searches, probs, p0)
    false, kept = {}, {}
    for g in sorted({group_of(s) for s in searches}):
        absent = [f is not None for s, f in zip(searches, first) if group_of(s) == g and s["target"] is None]
        hits = [f is not None and hit(s["answers"][f], s["target"]) for s, f in zip(searches, first)
                if group_of(s) == g and s["target"] is not None and s["answers"] and hit(s["answers"][0], s["target"])]
        false[g], kept[g] = float(np.mean(absent)), float(np.mean(hits))
    return false, kept


def export(clf, p0, names, path):
    """The trees as C++ initialisers: kBaseline, kTreeNodes, kTreeRoots,
    kTrainedAcceptProbability. Doubles in hexadecimal, exact."""
    nodes, roots = [], []
    for (tree,) in clf._predictors:
        base = len(nodes)
        roots.append(base)
        for nd in tree.nodes:
            if nd["is_leaf"]:
                nodes.append((-1, 0.0, 0, 0, float(nd["value"])))
            else:
                nodes.append((int(nd["feature_idx"]), float(nd["num_threshold"]), base + int(nd["left"]),
                              base + int(nd["right"]), 0.0))
    baseline = float(np.ravel(clf._baseline_prediction)[0])
    lines = [
        "// Made by tools/verify/fit.py: do not edit. The placement check's trees",
        f"// ({len(roots)} trees, {len(nodes)} nodes) over the features {', '.join(names)}.",
        f"constexpr double kBaseline = {baseline.hex()};",
        f"constexpr double kTrainedAcceptProbability = {float(p0).hex()};",
        "constexpr TreeNode kTreeNodes[] = {",
    ]
    for f, t, left, right, v in nodes:
        lines.append(f"    {{{f}, {t.hex()}, {left}, {right}, {v.hex()}}},")
    lines += ["};", "constexpr int kTreeRoots[] = {"]
    lines += ["    " + ", ".join(str(r) for r in roots[i:i + 16]) + "," for i in range(0, len(roots), 16)]
    lines += ["};", ""]
    pathlib.Path(path).write_text("\n".join(lines))
    return dict(baseline=baseline, accept=p0, roots=roots, nodes=nodes, names=list(names))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="+")
    parser.add_argument("--out", default=str(HERE.parents[1] / "src" / "vision" / "verify_model.inc"))
    parser.add_argument("--json", default=str(HERE.parents[1] / "tests" / "python" / "data" / "placement_check.json"),
                        help="the same trees for the tests' numpy evaluation")
    parser.add_argument("--trees", type=int, default=200)
    parser.add_argument("--leaves", type=int, default=12)
    parser.add_argument("--rate", type=float, default=0.07)
    parser.add_argument("--false", type=float, default=0.02, help="largest out-of-fold false-answer rate")
    parser.add_argument("--each", dest="pooled", action="store_false",
                        help="hold --false in each source (default: over all absent searches together)")
    args = parser.parse_args(argv)

    searches, feats = [], []
    for path in args.cases:
        part = pickle.loads(pathlib.Path(path).read_bytes())
        # The features of a cases file are kept beside it: they take minutes.
        cached = pathlib.Path(path + ".features")
        if cached.exists():
            part_feats = pickle.loads(cached.read_bytes())
        else:
            with Pool() as pool:
                part_feats = pool.map(search_features, part, chunksize=16)
            cached.write_bytes(pickle.dumps(part_feats))
        searches += part
        feats += part_feats
    X, y, owner = labelled(searches, feats)
    print(f"{len(searches)} searches, {len(y)} placements, {int(y.sum())} positive")

    # Out-of-fold probabilities for every placement of every search.
    fold = np.random.default_rng(0).integers(0, 5, len(searches))
    every = np.array([f for fs in feats for f in fs])
    search_of = np.repeat(np.arange(len(feats)), [len(fs) for fs in feats])
    flat = np.zeros(len(every))
    for k in range(5):
        clf = model(args).fit(X[fold[owner] != k], y[fold[owner] != k])
        part = fold[search_of] == k
        flat[part] = clf.predict_proba(every[part])[:, 1]
    probs = np.split(flat, np.cumsum([len(fs) for fs in feats])[:-1])
    for shown in (0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95):
        false, kept = rates(searches, probs, shown)
        print(f"  out of fold at {shown:.2f}: false " + ", ".join(f"{g} {v:.3f}" for g, v in false.items())
              + "; kept " + ", ".join(f"{g} {v:.3f}" for g, v in kept.items()))
    absent = [s["target"] is None for s in searches]

    def pooled(p0):
        first = answers(searches, probs, p0)
        return float(np.mean([f is not None for f, a in zip(first, absent) if a]))

    p0 = None
    for candidate in np.round(np.arange(0.30, 0.991, 0.01), 2):
        false, kept = rates(searches, probs, candidate)
        if (pooled(candidate) if args.pooled else max(false.values())) <= args.false:
            p0 = float(candidate)
            break
    if p0 is None:
        raise SystemExit("no accept probability up to 0.99 meets --false")
    false, kept = rates(searches, probs, p0)
    print(f"accept probability {p0:.2f}: out-of-fold false answers {pooled(p0):.3f} of all absent searches, "
          + ", ".join(f"{g} {v:.3f}" for g, v in false.items()) + "; hits kept "
          + ", ".join(f"{g} {v:.3f}" for g, v in kept.items()))
    clf = model(args).fit(X, y)
    table = export(clf, p0, V.NAMES, args.out)
    pathlib.Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.json).write_text(json.dumps(table))
    print(f"wrote {args.out} and {args.json}")


if __name__ == "__main__":
    main()

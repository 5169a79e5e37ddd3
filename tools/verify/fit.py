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
application captures, Windows controls).

    .venv/bin/pip install -r tools/verify/requirements.txt
    .venv/bin/python tools/verify/fit.py /tmp/verify/*.pkl

writes src/vision/scaled/verify_model.inc (--out) and the same table as
JSON, tests/python/data/placement_check.json (--json), for the tests' numpy
evaluation. Both carry the run's provenance: the module build the searches
ran through and the cases files (their sha256 and what cases.py drew, from
the provenance each holds), the library versions, this run's arguments and
the out-of-fold figures printed. The .inc is rendered from the JSON table
(render_inc), and a test holds the committed two together.

Training needs scikit-learn at the version tools/verify/requirements.txt
pins (not a dependency of the module or its tests): the export reads the
private attributes of its fitted ensemble (_predictors,
_baseline_prediction), whose layout is that version's, and fit.py stops if
another version is installed. Rendering needs only the standard library.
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
import provenance  # noqa: E402

ROOT = HERE.parents[1]
REQUIREMENTS = HERE / "requirements.txt"
UNRECORDED = "not recorded in this cases file (made before cases.py recorded it)"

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
    if s["source"] in ("screenshot", "application", "windows"):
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


def pinned(name, requirements=REQUIREMENTS):
    """The version requirements.txt pins `name` to (name==version)."""
    for line in pathlib.Path(requirements).read_text().splitlines():
        pin = line.split("#")[0].strip()
        if pin.partition("==")[0].strip().lower() == name:
            return pin.partition("==")[2].strip()
    raise SystemExit(f"{requirements} pins no version of {name}")


def pinned_sklearn():
    """scikit-learn, after checking that it is the pinned version: the export
    reads private attributes whose layout another version may change."""
    want = pinned("scikit-learn")
    install = f".venv/bin/pip install -r {REQUIREMENTS.relative_to(ROOT)}"
    try:
        import sklearn
    except ImportError:
        raise SystemExit(f"fit.py needs scikit-learn {want}, which is not installed: {install}") from None
    if sklearn.__version__ != want:
        raise SystemExit(f"scikit-learn {sklearn.__version__} is installed, fit.py is written for {want}: it exports "
                         "the trees from HistGradientBoostingClassifier's private _predictors and "
                         f"_baseline_prediction as {want} lays them out. To install it: {install}")
    return sklearn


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


def trained_table(clf, p0, names):
    """The fitted ensemble as the table the module compiles in: the baseline,
    the accept probability, each tree's root and every node as [feature
    (-1 for a leaf), threshold, left, right, leaf value]."""
    pinned_sklearn()  # the private attributes below are this version's
    nodes, roots = [], []
    for (tree,) in clf._predictors:
        base = len(nodes)
        roots.append(base)
        for nd in tree.nodes:
            if nd["is_leaf"]:
                nodes.append([-1, 0.0, 0, 0, float(nd["value"])])
            else:
                nodes.append([int(nd["feature_idx"]), float(nd["num_threshold"]), base + int(nd["left"]),
                              base + int(nd["right"]), 0.0])
    baseline = float(np.ravel(clf._baseline_prediction)[0])
    return dict(baseline=baseline, accept=float(p0), names=list(names), roots=roots, nodes=nodes)


def readable(value, depth=0):
    """JSON text, an entry of an object or of a list of objects a line, a list
    of plain values on one line."""
    inner, outer = "  " * (depth + 1), "  " * depth
    if isinstance(value, dict) and value:
        entries = [f"{inner}{json.dumps(k)}: {readable(v, depth + 1)}" for k, v in value.items()]
        return "{\n" + ",\n".join(entries) + "\n" + outer + "}"
    if isinstance(value, list) and any(isinstance(v, (dict, list)) for v in value):
        return "[\n" + ",\n".join(inner + readable(v, depth + 1) for v in value) + "\n" + outer + "]"
    return json.dumps(value)


def render_json(table):
    """The table as JSON text: the provenance indented, a node a line (the
    floats as Python writes them, which read back exactly)."""
    lines = ["{"]
    if "provenance" in table:
        indented = readable(table["provenance"]).replace("\n", "\n ")
        lines.append(f' "provenance": {indented},')
    for key in ("baseline", "accept", "names", "roots"):
        lines.append(f' "{key}": {json.dumps(table[key])},')
    lines.append(' "nodes": [')
    lines += [f"  {json.dumps(n)}," for n in table["nodes"][:-1]] + [f"  {json.dumps(table['nodes'][-1])}"]
    lines += [" ]", "}", ""]
    return "\n".join(lines)


def render_inc(table):
    """The table as C++ initialisers (kBaseline, kTrainedAcceptProbability,
    kTreeNodes, kTreeRoots; doubles in hexadecimal, exact) under a comment
    header carrying its provenance."""
    nodes, roots = table["nodes"], table["roots"]
    lines = [
        "// Made by tools/verify/fit.py: do not edit. The placement check's trees",
        f"// ({len(roots)} trees, {len(nodes)} nodes) over the features {', '.join(table['names'])}.",
    ]
    if "provenance" in table:
        # JSON's lines never end in a backslash, which would carry a // comment onto the next line.
        lines.append('// Provenance (the "provenance" of tests/python/data/placement_check.json):')
        lines += [f"//   {line}" for line in readable(table["provenance"]).splitlines()]
    lines += [
        f"constexpr double kBaseline = {float(table['baseline']).hex()};",
        f"constexpr double kTrainedAcceptProbability = {float(table['accept']).hex()};",
        "constexpr TreeNode kTreeNodes[] = {",
    ]
    for f, t, left, right, v in nodes:
        lines.append(f"    {{{int(f)}, {float(t).hex()}, {int(left)}, {int(right)}, {float(v).hex()}}},")
    lines += ["};", "constexpr int kTreeRoots[] = {"]
    lines += ["    " + ", ".join(str(r) for r in roots[i:i + 16]) + "," for i in range(0, len(roots), 16)]
    lines += ["};", ""]
    return "\n".join(lines)


def load_cases(path):
    """A cases file's searches and the provenance cases.py wrote beside them
    (None for a file of cases.py before it did: a bare list of searches)."""
    held = pickle.loads(pathlib.Path(path).read_bytes())
    if isinstance(held, list):
        return held, None
    return held["searches"], held["provenance"]


def cases_record(path, made, searches, features_from):
    """What the provenance says of one cases file."""
    made = made or {}
    return dict(file=str(path), sha256=provenance.sha256_of(path), searches=len(searches),
                present=sum(s["target"] is not None for s in searches),
                absent=sum(s["target"] is None for s in searches),
                drawn=made.get("arguments", UNRECORDED), rng=made.get("rng", UNRECORDED),
                by_source=made.get("searches", UNRECORDED), module=made.get("module", UNRECORDED),
                screenshots=made.get("screenshots", "none read" if made else UNRECORDED),
                captures=made.get("captures", "none read" if made else UNRECORDED),
                windows_controls=made.get("windows_controls", "none read" if made else UNRECORDED),
                made=made.get("made", UNRECORDED), tree=made.get("tree", UNRECORDED),
                libraries=made.get("libraries", UNRECORDED), features=features_from)


def common_module(cases):
    """The module build of the searches: one if every cases file names the
    same, else a note to look at each file's."""
    builds = {json.dumps(c["module"], sort_keys=True) for c in cases}
    if len(builds) == 1:
        return cases[0]["module"]
    return "differs between the cases files: see each file's module"


def json_safe(value):
    return value if isinstance(value, (bool, int, float, str, type(None))) else repr(value)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="+")
    parser.add_argument("--out", default=str(ROOT / "src" / "vision" / "scaled" / "verify_model.inc"))
    parser.add_argument("--json", default=str(ROOT / "tests" / "python" / "data" / "placement_check.json"),
                        help="the same trees for the tests' numpy evaluation")
    parser.add_argument("--trees", type=int, default=200)
    parser.add_argument("--leaves", type=int, default=12)
    parser.add_argument("--rate", type=float, default=0.07)
    parser.add_argument("--false", type=float, default=0.02, help="largest out-of-fold false-answer rate")
    parser.add_argument("--each", dest="pooled", action="store_false",
                        help="hold --false in each source (default: over all absent searches together)")
    args = parser.parse_args(argv)
    sklearn = pinned_sklearn()  # before the hours of work, not after

    searches, feats, cases = [], [], []
    for path in args.cases:
        part, made = load_cases(path)
        # The features of a cases file are kept beside it: they take minutes.
        cached = pathlib.Path(path + ".features")
        if cached.exists():
            part_feats = pickle.loads(cached.read_bytes())
            features_from = f"read from {cached} (sha256 {provenance.sha256_of(cached)})"
        else:
            with Pool() as pool:
                part_feats = pool.map(search_features, part, chunksize=16)
            cached.write_bytes(pickle.dumps(part_feats))
            features_from = "computed by this run"
        cases.append(cases_record(path, made, part, features_from))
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
    absent = [s["target"] is None for s in searches]

    def pooled(p0):
        first = answers(searches, probs, p0)
        return float(np.mean([f is not None for f, a in zip(first, absent) if a]))

    def figures(false, kept):
        return dict(false_answers={g: round(v, 4) for g, v in false.items()},
                    hits_kept={g: round(v, 4) for g, v in kept.items()})

    shown_figures = {}
    for shown in (0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95):
        false, kept = rates(searches, probs, shown)
        shown_figures[f"{shown:.2f}"] = dict(false_answers_of_all_absent=round(pooled(shown), 4), **figures(false, kept))
        print(f"  out of fold at {shown:.2f}: false " + ", ".join(f"{g} {v:.3f}" for g, v in false.items())
              + "; kept " + ", ".join(f"{g} {v:.3f}" for g, v in kept.items()))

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
    clf = model(args)
    parameters = {k: json_safe(v) for k, v in clf.get_params().items()}
    clf.fit(X, y)

    table = trained_table(clf, p0, V.NAMES)
    table["provenance"] = dict(
        made_by="tools/verify/fit.py", made=provenance.utc(), tree=provenance.tree(),
        module=common_module(cases), cases=cases,
        searches=len(searches), placements=len(y), positive=int(y.sum()),
        libraries=provenance.libraries({"numpy": np, "scikit-learn": sklearn}),
        arguments=dict(cases=list(args.cases), trees=args.trees, leaves=args.leaves, rate=args.rate,
                       false=args.false, pooled=args.pooled),
        estimator=dict(name="sklearn.ensemble.HistGradientBoostingClassifier", parameters=parameters,
                       trees_fitted=len(table["roots"])),
        out_of_fold=dict(folds=5, fold_rng="numpy.random.default_rng(0)", accept=p0,
                         false_answers_of_all_absent=round(pooled(p0), 4), **figures(false, kept),
                         at=shown_figures),
    )
    text = render_json(table)
    pathlib.Path(args.json).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.json).write_text(text)
    # The .inc is rendered from the JSON as read back, as the test renders it.
    pathlib.Path(args.out).write_text(render_inc(json.loads(text)))
    print(f"wrote {args.out} and {args.json}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Trains the built-in project-context random forest.

Reads the labelled language breakdowns of ml/project_context/examples.tsv
(see make_examples.py there), turns each into the eight features that
internal/langdetect/predictor.cpp computes, grows 100 CART trees (Gini
impurity, bootstrap samples, a random subset of features per split) and
writes internal/langdetect/models/context_forest.json, which the build embeds
into the executable. Standard library only; seeded, so reruns give the same
file.

    python3 ml/train_context_forest.py

The features must stay exactly those of predictor.cpp, in this order.
"""

import json
import math
import os
import random
import sys

CLASSES = ["data_science", "documentation", "infrastructure",
           "polyglot_balanced", "polyglot_scripted", "pure_code"]
FEATURES = ["language_count", "primary_ratio", "secondary_ratio", "has_docs",
            "has_tests", "has_scripts", "has_infrastructure", "has_data"]
N_TREES = 100
MAX_DEPTH = 6
MIN_LEAF = 3
MAX_FEATURES = 3
SEED = 7

# Breakdowns whose label a caller relies on; training fails if the forest
# gets one of them wrong.
CHECKS = [
    ({"Go": 1.0}, "pure_code"),
    ({"Go": 0.75, "Shell": 0.25}, "polyglot_scripted"),
    ({"HCL": 0.7, "Shell": 0.3}, "infrastructure"),
]


def has(shares, fragments):
    return 1.0 if any(f in name.lower() for name in shares for f in fragments) else 0.0


def features(shares):
    ordered = sorted(shares.values(), reverse=True)
    return [
        float(sum(1 for v in shares.values() if v > 0.01)),
        ordered[0] if ordered else 0.0,
        ordered[1] if len(ordered) > 1 else 0.0,
        has(shares, ["markdown", "rst", "asciidoc"]),
        has(shares, ["test"]),
        has(shares, ["shell", "bash", "makefile", "powershell"]),
        has(shares, ["dockerfile", "terraform", "hcl"]),
        has(shares, ["csv", "json", "yaml", "toml", "xml"]),
    ]


def load(path):
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            label, text = line.split("\t")
            if label not in CLASSES:
                sys.exit(f"{path}:{n}: unknown label {label}")
            shares = {}
            for part in text.split(";"):
                name, value = part.rsplit("=", 1)
                shares[name] = float(value)
            rows.append((features(shares), CLASSES.index(label)))
    return rows


def fractions(rows):
    counts = [0] * len(CLASSES)
    for _, y in rows:
        counts[y] += 1
    return [c / len(rows) for c in counts]


def gini(counts, n):
    return 1.0 - sum((c / n) ** 2 for c in counts)


def best_split(rows, rng):
    n = len(rows)
    best = None
    for f in rng.sample(range(len(FEATURES)), MAX_FEATURES):
        ordered = sorted(rows, key=lambda r: r[0][f])
        left = [0] * len(CLASSES)
        right = [0] * len(CLASSES)
        for _, y in ordered:
            right[y] += 1
        for i in range(n - 1):
            y = ordered[i][1]
            left[y] += 1
            right[y] -= 1
            a, b = ordered[i][0][f], ordered[i + 1][0][f]
            if a == b or i + 1 < MIN_LEAF or n - i - 1 < MIN_LEAF:
                continue
            score = (i + 1) * gini(left, i + 1) + (n - i - 1) * gini(right, n - i - 1)
            if best is None or score < best[0] - 1e-12:
                best = (score, f, round((a + b) / 2, 4))
    return best


def grow(rows, depth, rng, tree):
    node = len(tree["feature"])
    for key, leaf in (("feature", -2), ("threshold", -2.0), ("children_left", -1), ("children_right", -1)):
        tree[key].append(leaf)
    tree["value"].append([[round(v, 6) for v in fractions(rows)]])
    if depth >= MAX_DEPTH or len(set(y for _, y in rows)) == 1 or len(rows) < 2 * MIN_LEAF:
        return node
    split = best_split(rows, rng)
    if split is None:
        return node
    _, f, t = split
    left = [r for r in rows if r[0][f] <= t]
    right = [r for r in rows if r[0][f] > t]
    if not left or not right:
        return node
    tree["feature"][node] = f
    tree["threshold"][node] = t
    tree["children_left"][node] = grow(left, depth + 1, rng, tree)
    tree["children_right"][node] = grow(right, depth + 1, rng, tree)
    return node


def predict(tree, x):
    node = 0
    while tree["children_left"][node] != -1:
        node = tree["children_left"][node] if x[tree["feature"][node]] <= tree["threshold"][node] else tree["children_right"][node]
    row = tree["value"][node][0]
    return row.index(max(row))


def votes(forest, x):
    counts = [0] * len(CLASSES)
    for tree in forest:
        counts[predict(tree, x)] += 1
    return counts


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rows = load(os.path.join(root, "ml", "project_context", "examples.tsv"))
    rng = random.Random(SEED)
    forest = []
    for _ in range(N_TREES):
        sample = [rows[rng.randrange(len(rows))] for _ in rows]
        tree = {"feature": [], "threshold": [], "value": [], "children_left": [], "children_right": []}
        grow(sample, 0, rng, tree)
        forest.append(tree)

    correct = sum(1 for x, y in rows if max(range(len(CLASSES)), key=votes(forest, x).__getitem__) == y)
    print(f"training accuracy {correct / len(rows):.3f} over {len(rows)} examples")
    sizes = [len(t["feature"]) for t in forest]
    print(f"nodes per tree {min(sizes)}..{max(sizes)}, {sum(sizes)} in all")
    failed = False
    for shares, want in CHECKS:
        v = votes(forest, features(shares))
        got = CLASSES[v.index(max(v))]
        print(f"{shares}: {got} ({max(v)} votes)")
        if got != want:
            print(f"  want {want}", file=sys.stderr)
            failed = True
    if failed:
        sys.exit(1)

    doc = {
        "type": "random_forest",
        "n_estimators": N_TREES,
        "classes": CLASSES,
        "feature_names": FEATURES,
        "trees": forest,
    }
    out = os.path.join(root, "internal", "langdetect", "models", "context_forest.json")
    with open(out + ".tmp", "w") as f:
        json.dump(doc, f, indent=2)
    os.replace(out + ".tmp", out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

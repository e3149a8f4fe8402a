#!/usr/bin/env python3
"""Writes ml/project_context/examples.tsv: labelled language breakdowns.

Each line is a context label, a tab, and the breakdown as
"Name=share;Name=share" with shares summing to 1. The breakdowns are drawn
from a few hand-made archetypes per label (what the language mix of such a
project tends to look like), with seeded noise, so the file is the same on
every run. Edit ARCHETYPES and rerun, then retrain with
ml/train_context_forest.py.
"""

import os
import random

CODE = ["Go", "Python", "JavaScript", "TypeScript", "Ruby", "Elixir", "Rust", "Java", "C++", "C"]
SCRIPTS = ["Shell", "Makefile", "PowerShell"]
DATA = ["JSON", "CSV", "YAML", "TOML", "XML"]
DOCS = ["Markdown", "reStructuredText", "AsciiDoc"]
INFRA = ["HCL", "Dockerfile"]

# label -> list of archetypes; an archetype is a list of (choices, low, high):
# one name picked from choices gets a weight drawn from [low, high]; the
# weights are normalised afterwards.
ARCHETYPES = {
    "pure_code": [
        [(CODE, 1.0, 1.0)],
        [(CODE, 0.9, 1.0), (DOCS[:1], 0.0, 0.05)],
        [(CODE, 0.88, 0.98), (DATA, 0.01, 0.06)],
        [(CODE, 0.9, 0.97), (SCRIPTS[:2], 0.0, 0.04)],
    ],
    "polyglot_scripted": [
        [(CODE, 0.55, 0.85), (SCRIPTS, 0.15, 0.45)],
        [(CODE, 0.5, 0.8), (SCRIPTS, 0.1, 0.3), (DOCS[:1], 0.0, 0.08)],
        [(CODE, 0.6, 0.8), ["Shell"], (SCRIPTS[1:2], 0.05, 0.15)],
    ],
    "polyglot_balanced": [
        [(CODE, 0.35, 0.6), (CODE, 0.25, 0.45)],
        [(CODE, 0.3, 0.5), (CODE, 0.2, 0.35), (CODE, 0.1, 0.3)],
        [(CODE, 0.3, 0.45), (CODE, 0.25, 0.4), (DOCS[:1], 0.02, 0.08), (DATA, 0.01, 0.05)],
    ],
    "infrastructure": [
        [(INFRA[:1], 0.5, 0.85), (SCRIPTS[:1], 0.15, 0.4)],
        [(INFRA, 0.4, 0.7), (DATA[2:3], 0.2, 0.5), (SCRIPTS[:1], 0.0, 0.15)],
        [(INFRA[:1], 0.6, 0.95), (DATA[2:3], 0.05, 0.3)],
        [(INFRA[1:], 0.3, 0.6), (SCRIPTS, 0.2, 0.5), (DATA[2:3], 0.05, 0.2)],
    ],
    "documentation": [
        [(DOCS, 0.7, 1.0), (CODE, 0.0, 0.2)],
        [(DOCS[:1], 0.55, 0.9), (["HTML", "CSS"], 0.05, 0.3)],
        [(DOCS, 0.6, 0.85), (DATA[2:3], 0.05, 0.2), (CODE, 0.02, 0.15)],
    ],
    "data_science": [
        [(["Jupyter Notebook"], 0.5, 0.85), (["Python"], 0.1, 0.4), (DATA[:2], 0.02, 0.15)],
        [(["Python"], 0.4, 0.7), (DATA[:2], 0.2, 0.5)],
        [(["Python", "R", "Julia"], 0.35, 0.6), (["CSV"], 0.25, 0.5), (DOCS[:1], 0.0, 0.08)],
    ],
}

PER_ARCHETYPE = 40


def draw(rng, archetype):
    weights = {}
    for part in archetype:
        if isinstance(part, list):  # a name that is always there with a small weight
            name, low, high = part[0], 0.05, 0.15
        else:
            choices, low, high = part
            free = [c for c in choices if c not in weights] or choices
            name = rng.choice(free)
        weights[name] = weights.get(name, 0) + rng.uniform(low, high)
    total = sum(weights.values())
    return {k: v / total for k, v in weights.items() if v > 0}


def main():
    rng = random.Random(20240611)
    lines = []
    for label, archetypes in ARCHETYPES.items():
        for archetype in archetypes:
            for _ in range(PER_ARCHETYPE):
                shares = draw(rng, archetype)
                text = ";".join(f"{k}={v:.4f}" for k, v in sorted(shares.items()))
                lines.append(f"{label}\t{text}")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples.tsv")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(lines)} examples to {out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Predicts with the trained complexity classifier: the query given, else a few examples."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
import train_classifier as tc  # noqa: E402

NAME = "complexity"
EXAMPLES = ["fix typo in readme", "explain how the auth flow works", "refactor the payment module and add tests"]


def main():
    spec = tc.MODELS[NAME]
    with open(os.path.join(tc.ROOT, spec["out"]), encoding="utf-8") as f:
        doc = json.load(f)
    for text in sys.argv[1:2] or EXAMPLES:
        label, probs = tc.predict(doc, NAME, text)
        shown = ", ".join(f"{c}={p:.4f}" for c, p in zip(spec["classes"], probs))
        print(f"{text!r}: {label} ({shown})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Evaluates the trained intent classifier on a CSV file with the columns message,label."""

import csv
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
import train_classifier as tc  # noqa: E402

NAME = "intent"


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: eval.py <file.csv>  (columns: message,label)")
    spec = tc.MODELS[NAME]
    with open(os.path.join(tc.ROOT, spec["out"]), encoding="utf-8") as f:
        doc = json.load(f)
    right = total = 0
    with open(sys.argv[1], newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            total += 1
            right += tc.predict(doc, NAME, row["message"])[0] == row["label"]
    if total == 0:
        sys.exit("no rows in " + sys.argv[1])
    print(f"accuracy: {right}/{total} = {right / total:.4f}")


if __name__ == "__main__":
    main()

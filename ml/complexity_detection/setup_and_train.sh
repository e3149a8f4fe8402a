#!/usr/bin/env bash
# Builds this model's virtual environment from the standard library alone
# (nothing is downloaded) and retrains the built-in complexity classifier.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x venv/bin/python ]; then
  python3 -m venv --without-pip venv
fi
venv/bin/python ../train_classifier.py complexity

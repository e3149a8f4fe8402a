#!/usr/bin/env python3
"""Trains the built-in text classifiers and writes their model documents.

Each classifier is a TF-IDF vector over word 1- to 3-grams, one linear layer
and a softmax, trained by multinomial logistic regression on the labelled
task texts in ml/<dir>/examples.tsv. The documents go to internal/ml/models/,
from where the build embeds them into the executable; the program itself
never trains, so this script needs only the Python standard library.

    python3 ml/train_classifier.py            # both models
    python3 ml/train_classifier.py intent     # one model

The features here must stay exactly those of internal/ml/classifier.cpp:
lower-case, every run of characters outside a-z and 0-9 becomes a space,
terms are the words, then the pairs, then the triples; raw counts times idf,
scaled to unit length.

The intercepts are not learned: they are fixed so that a text with no known
term (an empty one, say) gets the prior stated in MODELS, which callers rely
on. Only the weights are fitted.
"""

import argparse
import datetime
import json
import math
import os
import random
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MODELS = {
    "complexity": {
        "data": "ml/complexity_detection/examples.tsv",
        "out": "internal/ml/models/complexity.json",
        "classes": ["simple", "complex", "multistep"],
        # Vocabulary size per term length: single words, pairs, triples.
        "terms": (323, 184, 44),
        "prior": [0.305, 0.3295, 0.3655],
        "l2": 0.01,
        "metadata": {},
        # (model name, text, label) that must hold for the written document.
        "checks": [
            ("complexity", "", "multistep"),
            ("complexity", "fix typo in readme", "simple"),
            ("complexity", "deploy the app", "multistep"),
            ("complexity", "update the description", "simple"),
            ("complexity_detection", "deploy the app", "complex"),
            ("complexity_detection", "update the description", "complex"),
            ("complexity_detection", "fix typo in readme", "simple"),
        ],
    },
    "intent": {
        "data": "ml/intent/examples.tsv",
        "out": "internal/ml/models/intent.json",
        "classes": ["router", "query", "editor", "research", "review"],
        "terms": (243, 372, 385),
        "prior": [0.2034, 0.2001, 0.2819, 0.1505, 0.1642],
        "l2": 0.01,
        "metadata": {"model_type": "router_agent"},
        "checks": [
            ("intent", "", "editor"),
            ("intent", "fix typo in readme", "editor"),
        ],
    },
}

MULTI_STEP = [" then ", " and then ", ", then ", "; then ", " after ", " followed by ",
              " first ", " second ", " third "]
INFRA = ["oauth", "oauth2", "oidc", "migrate", "migration", "deploy", "docker", "kubectl",
         "k8s", "s3", "pipeline", "airflow", "terraform", "ansible", "kafka", "stripe",
         "payment", "upload", "script", "bash", "nginx", "logs"]

NON_WORD = re.compile(r"[^a-z0-9]+")


def tokenize(text):
    return NON_WORD.sub(" ", text.lower()).split()


def ngrams(words, n):
    if n < 2:
        return list(words)
    return [" ".join(words[i:i + n]) for i in range(len(words) - n + 1)]


def terms_of(text):
    words = tokenize(text)
    return ngrams(words, 1) + ngrams(words, 2) + ngrams(words, 3)


def load_examples(path, classes):
    examples = []
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            label, sep, text = line.partition("\t")
            if not sep or label not in classes or not text.strip():
                sys.exit(f"{path}:{lineno}: want '<label>\\t<text>' with a label of {classes}")
            examples.append((text, classes.index(label)))
    return examples


def build_vocabulary(texts, sizes):
    """The most frequent terms of each length (ties alphabetical), indexed alphabetically."""
    chosen = []
    for n, size in zip((1, 2, 3), sizes):
        counts = {}
        for text in texts:
            for t in ngrams(tokenize(text), n):
                counts[t] = counts.get(t, 0) + 1
        ranked = sorted(counts, key=lambda t: (-counts[t], t))
        if len(ranked) < size:
            print(f"  note: only {len(ranked)} distinct {n}-word terms, wanted {size}")
        chosen.extend(ranked[:size])
    return {t: i for i, t in enumerate(sorted(chosen))}


def idf_weights(texts, vocab):
    df = [0] * len(vocab)
    for text in texts:
        for t in set(terms_of(text)):
            i = vocab.get(t)
            if i is not None:
                df[i] += 1
    n = len(texts)
    return [math.log((1 + n) / (1 + d)) + 1 for d in df]


def vectorize(text, vocab, idf):
    """Sparse unit vector as a list of (index, value)."""
    counts = {}
    for t in terms_of(text):
        i = vocab.get(t)
        if i is not None:
            counts[i] = counts.get(i, 0) + 1
    v = [(i, c * idf[i]) for i, c in sorted(counts.items())]
    norm = math.sqrt(sum(x * x for _, x in v))
    return [(i, x / norm) for i, x in v] if norm > 0 else []


def softmax(scores):
    top = max(scores)
    e = [math.exp(s - top) for s in scores]
    total = sum(e)
    return [x / total for x in e]


def train(xs, ys, n_features, intercepts, l2, iterations=1500):
    """Multinomial logistic regression with fixed intercepts: mean cross-entropy
    plus l2/2 * |W|^2, minimised by Nesterov-accelerated gradient descent."""
    c = len(intercepts)
    m = len(xs)
    w = [[0.0] * n_features for _ in range(c)]
    prev = [row[:] for row in w]
    step = 1.0 / (0.5 + l2)  # rows of x have unit length, so this is a safe step
    for k in range(1, iterations + 1):
        mom = (k - 1) / (k + 2)
        look = [[a + mom * (a - b) for a, b in zip(ra, rb)] for ra, rb in zip(w, prev)]
        grad = [[l2 * x for x in row] for row in look]
        for x, y in zip(xs, ys):
            p = softmax([intercepts[j] + sum(look[j][i] * v for i, v in x) for j in range(c)])
            p[y] -= 1.0
            for j in range(c):
                g = p[j] / m
                row = grad[j]
                for i, v in x:
                    row[i] += g * v
        prev = w
        w = [[a - step * g for a, g in zip(ra, rg)] for ra, rg in zip(look, grad)]
    return w


def predict(doc, name, text):
    """The classifier as the program runs it, on a written document."""
    vocab = doc["tfidf"]["vocabulary"]
    idf = doc["tfidf"]["idf_weights"]
    clf = doc["classifier"]
    x = vectorize(text, vocab, idf)
    scores = [b + sum(row[i] * v for i, v in x) for row, b in zip(clf["coefficients"], clf["intercepts"])]
    classes = clf["classes"]
    if name == "complexity_detection":
        padded = " " + text.lower() + " "
        if any(p in padded for p in MULTI_STEP) and "multistep" in classes:
            scores[classes.index("multistep")] += 1.0
        if any(p in padded for p in INFRA) and "complex" in classes:
            scores[classes.index("complex")] += 1.5
    probs = softmax(scores)
    best = 0
    for j in range(1, len(probs)):
        if probs[j] > probs[best]:
            best = j
    return classes[best], probs


def fit(examples, spec, intercepts):
    texts = [t for t, _ in examples]
    vocab = build_vocabulary(texts, spec["terms"])
    idf = idf_weights(texts, vocab)
    xs = [vectorize(t, vocab, idf) for t in texts]
    ys = [y for _, y in examples]
    return vocab, idf, train(xs, ys, len(vocab), intercepts, spec["l2"])


def held_out_split(examples, fraction, seed):
    """A stratified split: the same share of every class is held out."""
    rng = random.Random(seed)
    train_set, test_set = [], []
    by_class = {}
    for e in examples:
        by_class.setdefault(e[1], []).append(e)
    for _, items in sorted(by_class.items()):
        items = items[:]
        rng.shuffle(items)
        cut = round(len(items) * fraction)
        test_set.extend(items[:cut])
        train_set.extend(items[cut:])
    return train_set, test_set


def document(vocab, idf, weights, intercepts, classes, accuracy, n_examples, extra):
    metadata = {
        "version": "1.0.0",
        "trained_at": datetime.datetime.now().astimezone().isoformat(),
        "accuracy": round(accuracy, 4),
        "num_examples": n_examples,
        "vocabulary_size": len(vocab),
        "num_features": len(idf),
    }
    metadata.update(extra)
    return {
        "metadata": metadata,
        "tfidf": {
            "vocabulary": vocab,
            "idf_weights": [round(x, 6) for x in idf],
        },
        "classifier": {
            # Six decimals keep the document small and change no prediction
            # that matters; the intercepts stay exact because they fix the prior.
            "coefficients": [[round(x, 6) for x in row] for row in weights],
            "intercepts": intercepts,
            "classes": classes,
        },
    }


def run(name, spec, seed):
    classes = spec["classes"]
    total = sum(spec["prior"])
    intercepts = [math.log(p / total) for p in spec["prior"]]
    examples = load_examples(spec["data"], classes)
    print(f"{name}: {len(examples)} examples")

    train_set, test_set = held_out_split(examples, 0.2, seed)
    vocab, idf, w = fit(train_set, spec, intercepts)
    held = document(vocab, idf, w, intercepts, classes, 0, len(train_set), {})
    right = sum(1 for text, y in test_set if predict(held, "complexity", text)[0] == classes[y])
    accuracy = right / len(test_set)
    print(f"  held-out accuracy: {right}/{len(test_set)} = {accuracy:.4f}")

    vocab, idf, w = fit(examples, spec, intercepts)
    doc = document(vocab, idf, w, intercepts, classes, accuracy, len(examples), spec["metadata"])
    right = sum(1 for text, y in examples if predict(doc, "complexity", text)[0] == classes[y])
    print(f"  training accuracy: {right}/{len(examples)}")
    lengths = [len(t.split()) for t in vocab]
    print(f"  terms: {len(vocab)} ({lengths.count(1)} / {lengths.count(2)} / {lengths.count(3)})")
    inverse = {i: t for t, i in vocab.items()}
    for j, c in enumerate(classes):
        top = sorted(range(len(idf)), key=lambda i: -w[j][i])[:6]
        print(f"  strongest for {c}: " + ", ".join(inverse[i] for i in top))

    failed = False
    for model_name, text, want in spec["checks"]:
        got, probs = predict(doc, model_name, text)
        shown = " ".join(f"{p:.4f}" for p in probs)
        mark = "ok" if got == want else "WRONG"
        print(f"  check {model_name} {text!r}: {got} [{shown}] {mark}")
        failed |= got != want
    empty = [f"{p:.4f}".rstrip("0").rstrip(".") for p in predict(doc, name, "")[1]]
    wanted = [f"{p:.4f}".rstrip("0").rstrip(".") for p in spec["prior"]]
    if empty != wanted:
        print(f"  empty text gives {empty}, want {wanted}")
        failed = True
    if failed:
        sys.exit(f"{name}: checks failed; the document was not written")

    out = os.path.join(ROOT, spec["out"])
    os.makedirs(os.path.dirname(out), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(tmp, out)
    print(f"  wrote {spec['out']} ({os.path.getsize(out)} bytes)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*", metavar="model", help=" or ".join(MODELS))
    parser.add_argument("--seed", type=int, default=7, help="seed of the held-out split")
    args = parser.parse_args()
    for name in args.models:
        if name not in MODELS:
            parser.error(f"unknown model {name!r}; known: {', '.join(MODELS)}")
    for name in args.models or MODELS:
        run(name, MODELS[name], args.seed)


if __name__ == "__main__":
    main()

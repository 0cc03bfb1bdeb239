"""Record stores and self-tuning.

    .venv/bin/python bench/records.py [--quick] [--only stores,self_tune]

stores: appends per second to a feedback store that already holds 100,000 lines, and loading
that store, against the same lines appended and read with Python's json module and a plain file
(open, write, close per record, as a store append does). Ratios above 1.0 favour korvane.
self_tune: one run_self_tune iteration on 2,000 concepts in 20 categories against one pipeline
build of a corpus of the same size and dimension.

The stores live under a temporary HOME; the real home folder is not touched.
"""

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of  # noqa: E402

import korvane as kv  # noqa: E402


def event(i):
    return {"corpus_id": f"corpus-{i % 50}", "query_id": f"q-{i}", "score": (i % 97) / 96, "timestamp": str(1_700_000_000 + i)}


def stores(lines, appends):
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        folder = os.path.join(home, ".korvane")
        os.makedirs(folder)
        ours = os.path.join(folder, "feedback_events.json")
        plain = os.path.join(home, "plain.jsonl")
        body = "".join(json.dumps(event(i), separators=(",", ":")) + "\n" for i in range(lines))
        for path in (ours, plain):
            with open(path, "w") as f:
                f.write(body)

        new = [event(lines + i) for i in range(appends)]
        objects = [kv.FeedbackEvent(**e) for e in new]

        start = time.perf_counter()
        for e in objects:
            e.append_to_default_store()
        korvane_append = time.perf_counter() - start

        start = time.perf_counter()
        for e in new:
            with open(plain, "a") as f:
                f.write(json.dumps(e, separators=(",", ":")) + "\n")
        python_append = time.perf_counter() - start

        korvane_load, agg = best_of(lambda: kv.FeedbackAggregator.load(ours))
        python_load, rows = best_of(lambda: [json.loads(line) for line in open(plain)])
        assert len(agg) == len(rows) == lines + appends

        print(f"\nstore of {lines:,} lines, {appends:,} appends from one process")
        print(f"  appends/s   korvane {appends / korvane_append:10,.0f}   python json + file {appends / python_append:10,.0f}"
              f"   ratio {python_append / korvane_append:5.2f}")
        print(f"  load        korvane {korvane_load * 1e3:8.1f} ms   python json + file {python_load * 1e3:8.1f} ms"
              f"   ratio {python_load / korvane_load:5.2f}")


def concepts(n, categories, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        c = i % categories
        features = [[c * 6 + k, float(rng.uniform(0.5, 1.0))] for k in range(3)]
        features.append([int(rng.integers(0, 128)), float(rng.uniform(0.0, 0.5))])
        out.append({"label": f"x{i}", "category": f"cat{c}", "features": features,
                    "quality": float(rng.uniform(0.1, 1.0)), "axis_coherence": 0.5, "bridge_degree": 0,
                    "source_confidence": float(rng.uniform(0.3, 1.0)), "home_affinity": float(rng.uniform(0.3, 1.0))})
    return out


def dense(corpus, seed=0):
    """Vectors of the synthetic embedder's shape (128 values, the features plus small noise)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-0.02, 0.02, size=(len(corpus), 128))
    for row, c in zip(x, corpus):
        for axis, weight in c["features"]:
            row[axis] = weight
    return x, [c["category"] for c in corpus]


def self_tune(n, categories):
    corpus = concepts(n, categories)
    # Pruning off, so every iteration works on the whole corpus.
    cfg = {"plateau_epsilon": 0.0, "min_quality_to_keep": 0.0}
    one, _ = best_of(lambda: kv.run_self_tune(corpus, cfg=dict(cfg, max_iterations=1)), repeat=1)
    four, (_, report) = best_of(lambda: kv.run_self_tune(corpus, cfg=dict(cfg, max_iterations=4)), repeat=1)
    assert len(report["iterations"]) == 4
    per_iteration = (four - one) / 3
    x, cats = dense(corpus)
    build, _ = best_of(lambda: kv.Pipeline(cats, x))
    print(f"\nrun_self_tune, {n:,} concepts in {categories} categories")
    print(f"  one iteration {per_iteration * 1e3:8.1f} ms   one pipeline build {build * 1e3:8.1f} ms"
          f"   ratio {per_iteration / build:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="stores,self_tune")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if "stores" in only:
        stores(20_000 if args.quick else 100_000, 1_000 if args.quick else 5_000)
    if "self_tune" in only:
        self_tune(500 if args.quick else 2_000, 20)


if __name__ == "__main__":
    main()

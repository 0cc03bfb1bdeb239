"""Glob detection: `Pipeline.detect_globs()` (k chosen by silhouette from 2 to max_k) against
scikit-learn doing the same job on the same unit vectors, in one run, from 1,000 to 20,000 items.

    .venv/bin/python -m pip install -r bench/requirements.txt
    .venv/bin/python bench/globs.py [--sizes 1000,2000,4000,10000,20000] [--max-k 10] [--repeat N]

The peer, per candidate k: `KMeans(k)` on the unit vectors, started from the same centres
(points floor(j n / k)) with the same 50-round limit, then `silhouette_score` of its labels.
The reference row scores with metric="haversine" on (latitude, longitude): the great-circle
distance, which is the angle between the directions that korvane uses, one trigonometric
distance per pair as korvane's acos. A metric="cosine" row (1 - cos, matrix products, no
trigonometry) is shown for context: cheaper, but not the same distance.

The peer runs single-threaded: on the shared 2-core machine its threads made it slower (KMeans'
OpenMP 40x at 1,000 items, n_jobs=2 for the distances 3x at 4,000). korvane runs on both cores,
and once more in a child process pinned to one core, for a per-core comparison. Ratios below 1.0
mean korvane is faster than the haversine row.
"""

import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, clustered, report  # noqa: E402

import korvane as kv  # noqa: E402


def unit_positions(pipeline):
    points = pipeline.exported_points()
    xyz = np.array([[p["x"], p["y"], p["z"]] for p in points])
    return xyz / np.linalg.norm(xyz, axis=1, keepdims=True)


ONE_CORE_CHILD = r"""
import os, sys, time
os.sched_setaffinity(0, {0})
sys.path.insert(0, sys.argv[1])
from common import clustered
import korvane as kv
n, max_k, repeat = (int(a) for a in sys.argv[2:5])
x, labels = clustered(n, 32, centres=20, seed=n)
pipeline = kv.Pipeline([f"topic-{c}" for c in labels], x)
best = float("inf")
for _ in range(repeat):
    start = time.perf_counter()
    pipeline.detect_globs(max_k=max_k)
    best = min(best, time.perf_counter() - start)
print(best)
"""


def one_core_seconds(n, max_k, repeat):
    out = subprocess.run([sys.executable, "-c", ONE_CORE_CHILD, os.path.dirname(os.path.abspath(__file__)),
                          str(n), str(max_k), str(repeat)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def sklearn_job(unit, max_k, metric):
    """The best silhouette over k = 2..max_k, as korvane chooses it (the smaller k on ties)."""
    from sklearn.cluster import KMeans
    from sklearn.metrics import silhouette_score
    from threadpoolctl import threadpool_limits

    n = len(unit)
    data = unit
    if metric == "haversine":
        data = np.column_stack([np.arcsin(np.clip(unit[:, 2], -1.0, 1.0)), np.arctan2(unit[:, 1], unit[:, 0])])
    best = (-np.inf, 0)
    with threadpool_limits(1):
        for k in range(2, min(n, max_k) + 1):
            init = unit[np.arange(k) * n // k]
            labels = KMeans(n_clusters=k, init=init, n_init=1, max_iter=50).fit(unit).labels_
            if metric is not None:
                score = silhouette_score(data, labels, metric=metric)
                best = max(best, (score, -k))
    return best[0], -best[1]


def bench_size(n, max_k, repeat, context):
    x, labels = clustered(n, 32, centres=20, seed=n)
    pipeline = kv.Pipeline([f"topic-{c}" for c in labels], x)
    unit = unit_positions(pipeline)

    rows = []
    seconds, globs = best_of(lambda: pipeline.detect_globs(max_k=max_k), repeat=repeat)
    rows.append((f"korvane detect_globs(max_k={max_k})", seconds))
    rows.append(("korvane detect_globs, pinned to one core", one_core_seconds(n, max_k, repeat)))
    seconds, (score, k) = best_of(lambda: sklearn_job(unit, max_k, "haversine"), repeat=repeat)
    rows.append(("sklearn KMeans + silhouette_score haversine", seconds))
    seconds, _ = best_of(lambda: sklearn_job(unit, max_k, None), repeat=repeat)
    rows.append(("  of which KMeans (k = 2..max_k)", seconds))
    if context:
        seconds, _ = best_of(lambda: sklearn_job(unit, max_k, "cosine"), repeat=repeat)
        rows.append(("sklearn KMeans + silhouette_score cosine (context)", seconds))
    report(f"detect_globs on {n} items (clustered 32-d, 20 topics)", rows,
           "sklearn KMeans + silhouette_score haversine")
    print(f"  korvane found {len(globs)} globs; sklearn (Euclidean k-means, haversine) k={k}, "
          f"silhouette {score:.4f}")
    return dict(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,2000,4000,10000,20000", help="comma-separated item counts")
    parser.add_argument("--max-k", type=int, default=10)
    parser.add_argument("--context-max-n", type=int, default=10000,
                        help="largest size for the cosine context row (it adds minutes at 20,000)")
    parser.add_argument("--repeat", type=int, default=None, help="repeats per timing (best of); default 3, 1 above 4000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {}
    for n in sizes:
        repeat = args.repeat or (3 if n <= 4000 else 1)
        results[n] = bench_size(n, args.max_k, repeat, n <= args.context_max_n)

    print("\ngrowth (time at n / time at the smallest n; quadratic would be (n / n0)^2)")
    n0 = sizes[0]
    korvane, peer = "korvane detect_globs(max_k=%d)" % args.max_k, "sklearn KMeans + silhouette_score haversine"
    for n in sizes:
        print(f"  n={n:6}  korvane {results[n][korvane]:8.3f} s  x{results[n][korvane] / results[n0][korvane]:7.1f}"
              f"   sklearn {results[n][peer]:8.3f} s  x{results[n][peer] / results[n0][peer]:7.1f}"
              f"   (n/n0)^2 = {(n / n0) ** 2:6.1f}   ratio {results[n][korvane] / results[n][peer]:5.2f}")


if __name__ == "__main__":
    main()

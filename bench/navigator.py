"""Navigator and quality metrics on the pipeline benchmark's corpus, each timed against a pipeline
build in the same run; the centroid silhouette against scikit-learn's silhouette_score.

    .venv/bin/python -m pip install -r bench/requirements.txt
    .venv/bin/python bench/navigator.py [--quick] [--only navigator,metrics,scaling,sklearn] [--repeat R]

Ratios are against the pipeline build of the same size (1.0 = as long as a build). One pipeline
is built per size and every section reuses it; the metrics run through korvane's test hooks, as
they have no public binding yet, so this needs the build scripts/test.sh makes (KORVANE_TEST_HOOKS=ON).
"""

import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, report, test_hooks  # noqa: E402
from pipeline import corpus  # noqa: E402

import korvane as kv  # noqa: E402

hooks = test_hooks()  # the quality metrics have no public binding yet
METRICS = ["territorial_health", "bridge_coherence", "bridge_diversity", "cluster_silhouette", "graph_modularity",
           "default_composite", "connectivity_composite"]


def build(n):
    """One pipeline of n items and its build time; every section of a size reuses it."""
    x, categories = corpus(n)
    seconds, pipeline = best_of(lambda: kv.Pipeline(categories, x), repeat=1)
    return seconds, pipeline


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def bench_navigator(n, build_s, pipeline, repeat):
    rows = [(f"Pipeline build ({n} x 384, 20 categories)", build_s)]
    seconds, result = best_of(lambda: kv.run_navigator(pipeline), repeat=repeat)
    rows.append(("run_navigator (default NavigatorConfig)", seconds))
    for threads in (1, 2):
        hooks.set_thread_count(threads)
        seconds, _ = best_of(lambda: kv.run_navigator(pipeline), repeat=repeat)
        rows.append((f"  run_navigator, {threads} thread(s)", seconds))
    hooks.set_thread_count(0)
    light = kv.NavigatorConfig(coverage_samples=0, voronoi_samples=0, exclusivity_samples=0)
    seconds, _ = best_of(lambda: kv.run_navigator(pipeline, config=light), repeat=repeat)
    rows.append(("  of which unsampled (antipodal, curvature, lunes)", seconds))
    report("run_navigator against a pipeline build", rows, rows[0][0])
    print(f"  coverage {result.coverage.coverage_fraction:.4f}, {len(result.top_curvature_triples)} triples, "
          f"{len(result.lunes)} lunes")


def bench_metrics(n, build_s, pipeline, repeat):
    """The first layout metric on a pipeline also fills its metric points; the rest reuse them."""
    rows = [(f"Pipeline build ({n} x 384, 20 categories)", build_s)]
    first, _ = timed(lambda: hooks.score_metric(pipeline, "cluster_silhouette"))
    rows.append(("cluster_silhouette, first (fills metric points)", first))
    scores = {}
    for name in METRICS:
        seconds, (score, _) = best_of(lambda: hooks.score_metric(pipeline, name), repeat=repeat)
        scores[name] = score
        rows.append((name, seconds))
    report("Quality metrics against a pipeline build", rows, rows[0][0])
    print("  scores: " + ", ".join(f"{k} {v:.4f}" for k, v in scores.items()))


def bench_scaling(built, repeat):
    sizes = sorted(built)
    for name in ("cluster_silhouette", "graph_modularity"):
        rows = []
        for n in sizes:
            build_s, pipeline = built[n]
            seconds, _ = best_of(lambda: hooks.score_metric(pipeline, name), repeat=repeat)
            rows.append((f"n={n}: build", build_s))
            rows.append((f"n={n}: {name}", seconds))
        report(f"{name}: cost from {sizes[0]} to {sizes[-1]} items", rows, rows[0][0])
        small, large = dict(rows)[f"n={sizes[0]}: {name}"], dict(rows)[f"n={sizes[-1]}: {name}"]
        print(f"  growth x{large / small:.1f} for x{sizes[-1] / sizes[0]:.0f} items")


def unit_points(pipeline):
    points = pipeline.exported_points()
    theta = np.array([p["theta"] for p in points])
    phi = np.array([p["phi"] for p in points])
    xyz = np.stack([np.sin(phi) * np.cos(theta), np.sin(phi) * np.sin(theta), np.cos(phi)], axis=1)
    return xyz, [p["category"] for p in points]


def centroid_silhouette_numpy(pipeline, xyz, labels):
    """The centroid silhouette written with NumPy, as a check of the value and a speed peer."""
    stats = pipeline.category_stats()[0]
    names = [s.name for s in stats]
    c_theta = np.array([s.centroid_theta for s in stats])
    c_phi = np.array([s.centroid_phi for s in stats])
    centres = np.stack([np.sin(c_phi) * np.cos(c_theta), np.sin(c_phi) * np.sin(c_theta), np.cos(c_phi)], axis=1)
    index = {name: i for i, name in enumerate(names)}
    own = np.array([index[label] for label in labels])
    cross = np.linalg.norm(np.cross(xyz[:, None, :], centres[None, :, :]), axis=2)
    angles = np.arctan2(cross, xyz @ centres.T)
    a = angles[np.arange(len(own)), own]
    angles[np.arange(len(own)), own] = np.inf
    b = angles.min(axis=1)
    keep = a >= 1e-12
    s = (b[keep] - a[keep]) / np.maximum(np.maximum(a[keep], b[keep]), 2.220446049250313e-16)
    return (s.mean() + 1) / 2


def bench_sklearn(n, pipeline, sample):
    from sklearn.metrics import silhouette_score

    xyz, labels = unit_points(pipeline)
    rows = []
    seconds, (ours, _) = best_of(lambda: hooks.score_metric(pipeline, "cluster_silhouette"), repeat=3)
    rows.append(("korvane cluster_silhouette (centroids, angles)", seconds))
    seconds, numpy_value = best_of(lambda: centroid_silhouette_numpy(pipeline, xyz, labels), repeat=3)
    rows.append(("NumPy centroid silhouette (same definition)", seconds))
    rng = np.random.default_rng(0)
    subset = rng.choice(n, size=min(sample, n), replace=False)
    sub_labels = [labels[i] for i in subset]
    seconds, sk_chord = best_of(lambda: silhouette_score(xyz[subset], sub_labels, metric="euclidean"), repeat=1)
    rows.append((f"sklearn silhouette_score, {len(subset)} items, chord", seconds))

    def angular():
        d = np.arccos(np.clip(xyz[subset] @ xyz[subset].T, -1.0, 1.0))
        np.fill_diagonal(d, 0.0)
        return silhouette_score(d, sub_labels, metric="precomputed")

    seconds, sk_angle = best_of(angular, repeat=1)
    rows.append((f"sklearn silhouette_score, {len(subset)} items, angles", seconds))
    report(f"Silhouette on {n} projected points, 20 categories", rows, rows[0][0])
    print(f"  korvane {ours:.6f}   NumPy same definition {numpy_value:.6f} (|diff| {abs(ours - numpy_value):.1e})")
    print(f"  sklearn (mapped to [0, 1] as (s + 1) / 2): chord {(sk_chord + 1) / 2:.6f}, angles {(sk_angle + 1) / 2:.6f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller data, for a smoke run")
    parser.add_argument("--only", default="navigator,metrics,scaling,sklearn", help="comma-separated subset to run")
    parser.add_argument("--repeat", type=int, default=None, help="repeats per timing (best of)")
    args = parser.parse_args()
    only = set(args.only.split(","))
    repeat = args.repeat or 2
    print(f"korvane navigator benchmark, {os.cpu_count()} CPUs")
    sizes = [1_000, 10_000] if args.quick else [10_000, 100_000]
    built = {n: build(n) for n in (sizes if "scaling" in only else sizes[-1:])}
    n = sizes[-1]
    build_s, pipeline = built[n]
    if "navigator" in only:
        bench_navigator(n, build_s, pipeline, repeat)
    if "metrics" in only:
        bench_metrics(n, build_s, pipeline, repeat)
    if "scaling" in only:
        bench_scaling(built, repeat)
    if "sklearn" in only:
        bench_sklearn(n, pipeline, 5_000)


if __name__ == "__main__":
    main()

"""How faithful korvane's sphere is to real text against the peers' maps, on the same vectors in
the same run: WordNet noun definitions (korvane.wordnet), embedded offline with all-MiniLM-L6-v2
(korvane.text) and cached as .npy under /work/cache-embeddings.

    .venv/bin/python bench/map_quality.py [--sizes 4000 20000] [--skip NAME ...]

Every layout gets the same vectors and no labels (korvane's UMAP sphere with category_weight 0;
the PCA default balances by the labels, as a user's build does). One NumPy implementation scores
them all, on korvane's own sample of query items (evenly spaced, at most 2,000): recall@10 (share
of an item's 10 nearest by cosine in the input kept among its 10 nearest on the layout),
trustworthiness@10 (Venna and Kaski) and label agreement (share of the 10 nearest on the layout
with the item's own category) as a share of the input space's own. A sphere's neighbours are by
angle, a plane's by Euclidean distance. korvane's own Pipeline.faithfulness is checked against it.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from wordnet_text import load  # noqa: E402

import korvane as kv  # noqa: E402

CACHE = Path("/work/cache-embeddings")
K = 10


def sample_of(n):
    """korvane's query sample: evenly spaced, as many as its distance budget allows."""
    m = min(n, max(100, min(2000, (1 << 24) // n)))
    return np.array([s * n // m for s in range(m)])


def nearest(distances, k):
    """Each row's k smallest, ascending, equal values to the lower index."""
    part = np.argpartition(distances, k, axis=1)[:, : k + 1]
    rows = np.arange(len(distances))[:, None]
    order = np.lexsort((part, distances[rows, part]), axis=1)
    return part[rows, order][:, :k]


def input_neighbours(x, queries, k):
    unit = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-300)
    distances = -(unit[queries] @ unit.T)
    distances[np.arange(len(queries)), queries] = np.inf
    return distances, nearest(distances, k)


def layout_distances(y, queries):
    """Angles on a sphere (three columns), Euclidean distances on a plane (two)."""
    if y.shape[1] == 3:
        unit = y / np.linalg.norm(y, axis=1, keepdims=True)
        chord = ((unit[queries][:, None, :] - unit[None, :, :]) ** 2).sum(axis=2)
        return chord
    return ((y[queries][:, None, :] - y[None, :, :]) ** 2).sum(axis=2)


def scores(x, labels, y, reference):
    distances, truth = reference
    n = len(x)
    queries = sample_of(n)
    on_layout = np.empty((len(queries), n))
    for start in range(0, len(queries), 64):
        block = queries[start : start + 64]
        on_layout[start : start + 64] = layout_distances(y, block)
    on_layout[np.arange(len(queries)), queries] = np.inf
    near = nearest(on_layout, K)
    labels = np.asarray(labels)
    kept = sum(len(set(t) & set(l)) for t, l in zip(truth, near))
    same = int((labels[near] == labels[queries][:, None]).sum())
    same_input = int((labels[truth] == labels[queries][:, None]).sum())
    sorted_rows = np.sort(distances, axis=1)
    penalty = 0
    for row, (t, l) in enumerate(zip(truth, near)):
        outside = np.array(sorted(set(l) - set(t)), dtype=np.int64)
        if len(outside):
            ranks = np.searchsorted(sorted_rows[row], distances[row, outside], side="left") + 1
            penalty += int(np.maximum(ranks - K, 0).sum())
    largest = sum(r - K for r in range(max(K + 1, n - K), n))
    total = len(queries) * K
    return {"recall": kept / total, "trust": 1.0 - penalty / (len(queries) * largest),
            "labels": same / total, "input_labels": same_input / total}


def sphere(pipe):
    return np.array([[p["x"], p["y"], p["z"]] for p in pipe.exported_points()])


def korvane_layout(config):
    def run(x, labels):
        pipe = kv.Pipeline(labels, x, config=config)
        return sphere(pipe), pipe
    return run


def open_tsne(x, labels):
    from openTSNE import TSNE

    return TSNE(n_components=2, metric="cosine", n_jobs=2, random_state=0).fit(x), None


def umap_learn(components, output_metric="euclidean"):
    def run(x, labels):
        import umap

        y = umap.UMAP(n_components=components, metric="cosine", output_metric=output_metric,
                      random_state=0, n_jobs=1).fit_transform(x)
        if output_metric == "haversine":
            # umap-learn's haversine output is (latitude, longitude) in radians.
            lat, lon = y[:, 0], y[:, 1]
            y = np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=1)
        return y, None
    return run


def pacmap_3d(x, labels):
    import pacmap

    return pacmap.PaCMAP(n_components=3, distance="angular", random_state=0).fit_transform(x), None


LAYOUTS = [
    ("korvane PCA sphere (default)", korvane_layout(None)),
    ("korvane UMAP sphere, category_weight 0", korvane_layout({"projection_kind": "UmapSphere",
                                                               "umap": {"category_weight": 0.0}})),
    ("korvane NeighborSphere", korvane_layout({"projection_kind": "NeighborSphere"})),
    ("openTSNE 2-D", open_tsne),
    ("umap-learn 2-D", umap_learn(2)),
    ("umap-learn 3-D", umap_learn(3)),
    ("umap-learn haversine (sphere)", umap_learn(2, "haversine")),
    ("PaCMAP 3-D", pacmap_3d),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[4000, 20000])
    parser.add_argument("--skip", nargs="*", default=[], help="layouts whose name contains any of these")
    args = parser.parse_args()
    for size in args.sizes:
        _, labels, x = load(size, cache=CACHE)
        x = np.ascontiguousarray(x, dtype=np.float32)
        queries = sample_of(len(x))
        reference = input_neighbours(x.astype(np.float64), queries, K)
        print(f"\nWordNet nouns: {len(x):,} definitions x {x.shape[1]}, {len(set(labels))} categories, "
              f"{len(queries):,} sampled queries, k = {K}")
        print(f"  {'layout':40} {'recall@10':>9} {'trust@10':>9} {'labels':>7} {'of input':>8} {'seconds':>8}"
              f" {'vs openTSNE':>11}")
        rows = []
        for name, fit in LAYOUTS:
            if any(word in name for word in args.skip):
                continue
            try:
                # The peers compile their kernels on first use; that is not what is timed. Every
                # category is in the warm-up sample (the corpus is ordered by category).
                step = max(1, len(x) // 400)
                fit(np.ascontiguousarray(x[::step]), list(labels)[::step])
            except ValueError:
                pass
            start = time.perf_counter()
            try:
                y, pipe = fit(x, labels)
            except ValueError as error:  # a projection kind this build does not know
                print(f"  {name:40} skipped: {error}")
                continue
            seconds = time.perf_counter() - start
            s = scores(x, labels, np.asarray(y, dtype=np.float64), reference)
            if pipe is not None:
                own = pipe.faithfulness(x)
                assert abs(own["neighbor_recall"] - s["recall"]) < 1e-9, (own, s)
                assert abs(own["trustworthiness"] - s["trust"]) < 1e-9, (own, s)
            rows.append((name, s, seconds))
        tsne = next((seconds for name, _, seconds in rows if name.startswith("openTSNE")), None)
        for name, s, seconds in rows:
            ratio = f"{seconds / tsne:11.2f}" if tsne else f"{'':11}"
            print(f"  {name:40} {s['recall']:9.3f} {s['trust']:9.3f} {s['labels']:7.3f} "
                  f"{s['labels'] / s['input_labels']:8.2f} {seconds:8.1f} {ratio}")
        print(f"  input space's own label agreement: {rows[0][1]['input_labels']:.3f}")


if __name__ == "__main__":
    main()

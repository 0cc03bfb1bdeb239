"""The neighbour sphere's formulations against the peers, on the same real text in the same run:
WordNet noun definitions embedded with all-MiniLM-L6-v2 (cached under /work/cache-embeddings by
bench/wordnet_text.py's loader), a stratified sample of --size items.

    .venv/bin/python bench/neighbor_sphere.py [--size 4000] [--only korvane-tree openTSNE ...]

Figures per layout, no labels given to any: recall@10 (share of an item's 10 nearest by cosine
kept among its 10 nearest on the layout, over an evenly spaced sample of up to 2,000 items),
label agreement@10 as a share of the input space's own, and wall time (one run; ratios are
against openTSNE in the same run).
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

K = 10


def knn(points, queries, k, angular):
    if angular:
        u = points / np.linalg.norm(points, axis=1, keepdims=True)
        d = -(u[queries] @ u.T)
    else:
        d = ((points[queries][:, None, :] - points[None, :, :]) ** 2).sum(axis=2)
    d[np.arange(len(queries)), queries] = np.inf
    part = np.argpartition(d, k, axis=1)[:, :k]
    return part


def scores(x, labels, y, queries, truth):
    found = knn(y, queries, K, angular=y.shape[1] == 3)
    recall = np.mean([len(set(a) & set(b)) / K for a, b in zip(truth, found)])
    agree = np.mean(labels[found] == labels[queries][:, None])
    return recall, agree


def korvane_layout(**options):
    def run(x):
        p = kv.NeighborSphereProjection.fit(x, **options)
        return p.project_array(x, cartesian=True)
    return run


def opentsne(x):
    from openTSNE import TSNE
    return np.asarray(TSNE(n_components=2, metric="cosine", n_jobs=2, random_state=0).fit(x))


def umap_3d(x):
    import umap
    return umap.UMAP(n_components=3, metric="cosine", random_state=0, n_jobs=1).fit_transform(x)


LAYOUTS = {
    "korvane-tree": korvane_layout(),
    "korvane-sampled": korvane_layout(negative_samples=10),
    "openTSNE": opentsne,
    "umap-3d": umap_3d,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--only", nargs="*", default=list(LAYOUTS))
    args = parser.parse_args()
    _, categories, x = load(args.size, cache=Path("/work/cache-embeddings"))
    x = np.asarray(x, dtype=np.float64)
    labels = np.unique(categories, return_inverse=True)[1]
    m = min(len(x), 2000)
    queries = np.array([s * len(x) // m for s in range(m)])
    truth = knn(x, queries, K, angular=True)
    own = np.mean(labels[truth] == labels[queries][:, None])
    print(f"{len(x)} items x {x.shape[1]}, {labels.max() + 1} categories; input-space label agreement {own:.3f}")
    base = None
    for name in args.only:
        start = time.perf_counter()
        y = LAYOUTS[name](x)
        seconds = time.perf_counter() - start
        recall, agree = scores(x, labels, y, queries, truth)
        if name == "openTSNE":
            base = seconds
        print(f"  {name:18} recall@10 {recall:.3f}  label agreement {agree / own:.3f} of exact  {seconds:7.1f} s",
              flush=True)
    if base:
        print(f"  (openTSNE {base:.1f} s)")


if __name__ == "__main__":
    main()

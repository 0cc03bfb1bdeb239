"""The neighbour sphere's formulations against the peers, on the same real text in the same run:
WordNet noun definitions embedded with all-MiniLM-L6-v2 (cached under /work/cache-embeddings by
bench/wordnet_text.py's loader), a stratified sample of --size items.

    .venv/bin/python bench/neighbor_sphere.py [--size 4000] [--only korvane-tree openTSNE ...]
    .venv/bin/python bench/neighbor_sphere.py --growth 100000 1000000 [--dim 64]

Figures per layout, no labels given to any: recall@10 (share of an item's 10 nearest by cosine
kept among its 10 nearest on the layout, over an evenly spaced sample of up to 2,000 items),
label agreement@10 as a share of the input space's own, and wall time (one run; ratios are
against openTSNE in the same run).

--growth fits the default layout on synthetic clustered data of each size, each in a fresh
process, and reports the wall time, the growth exponent between consecutive sizes
(log time ratio over log size ratio) and the peak memory the fit adds beyond the input, against
the neighbour graph plus positions (n x (16 k + 24) bytes, k = 90 neighbours at perplexity 30).
"""

import argparse
import math
import os
import resource
import subprocess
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


GRAPH_NEIGHBOURS = 90


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def growth_point(n, dim):
    """One size in this process: seconds, peak bytes added by the fit, input bytes."""
    from common import clustered

    x, _ = clustered(n, dim, centres=40, dtype=np.float64)
    before = peak_rss()
    start = time.perf_counter()
    kv.NeighborSphereProjection.fit(x)
    seconds = time.perf_counter() - start
    print(seconds, max(peak_rss() - before, 0), x.nbytes)


def growth(sizes, dim):
    print(f"neighbour sphere growth, clustered data x {dim}, one fresh process per size")
    print(f"  {'items':>10} {'seconds':>9} {'exponent':>8} {'extra MB':>9} {'graph+pos MB':>12} {'input MB':>9}")
    previous = None
    for n in sizes:
        out = subprocess.run([sys.executable, __file__, "--growth-point", str(n), "--dim", str(dim)],
                             check=True, capture_output=True, text=True).stdout.split()
        seconds, extra, nbytes = float(out[0]), int(out[1]), int(out[2])
        exponent = f"{math.log(seconds / previous[1]) / math.log(n / previous[0]):8.2f}" if previous else f"{'':8}"
        budget = n * (16 * GRAPH_NEIGHBOURS + 24)
        print(f"  {n:10,} {seconds:9.1f} {exponent} {extra / 2**20:9.0f} {budget / 2**20:12.0f} {nbytes / 2**20:9.0f}",
              flush=True)
        previous = (n, seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--only", nargs="*", default=list(LAYOUTS))
    parser.add_argument("--growth", type=int, nargs="+", help="synthetic sizes to time instead")
    parser.add_argument("--growth-point", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--dim", type=int, default=64)
    args = parser.parse_args()
    if args.growth_point:
        return growth_point(args.growth_point, args.dim)
    if args.growth:
        return growth(args.growth, args.dim)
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

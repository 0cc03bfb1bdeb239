"""Pipeline build time and peak memory as the number of categories grows over a fixed corpus.

    .venv/bin/python bench/categories.py                          # 20 / 2,000 / 20,000 over 20,000 items
    .venv/bin/python bench/categories.py --items 5000 --counts 20 500 5000

Each build runs in its own process, so the peak resident size (ru_maxrss) is that build's own.
Ratios are against the first count in the same run. Two label shapes: "nearest" labels every
item by the nearest of `count` items drawn as category seeds (categories nest inside the
topics, as product categories or authors do); "singletons" is one item per category over
`count` Gaussian rows, as a text column taken for labels gives (its item count is `count`).
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {bench!r})
from common import clustered
import korvane as kv
items, dim, count = {items}, {dim}, {count}
import numpy as np
if {shape!r} == "singletons":
    x = np.random.default_rng(1).normal(size=(count, dim))
    labels = [f"c{{i}}" for i in range(count)]
else:
    x, _ = clustered(items, dim, seed=1)
    seeds = x[np.random.default_rng(2).choice(items, size=count, replace=False)]
    nearest = np.concatenate([np.argmax(block @ seeds.T, axis=1) for block in np.array_split(x, max(1, items // 1000))])
    labels = [f"c{{i}}" for i in nearest]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
p = kv.Pipeline(labels, x)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({{"seconds": seconds, "peak_mb": peak / 1024, "build_mb": (peak - before) / 1024,
                  "categories": len(p.unique_categories())}}))
"""


def run(items: int, dim: int, count: int, shape: str) -> dict:
    code = CHILD.format(bench=str(Path(__file__).resolve().parent), items=items, dim=dim, count=count, shape=shape)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--items", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=32)
    parser.add_argument("--counts", type=int, nargs="+", default=[20, 2_000, 20_000])
    parser.add_argument("--shape", choices=["nearest", "singletons"], default="nearest")
    args = parser.parse_args()

    rows = [(count, run(args.items, args.dim, count, args.shape)) for count in args.counts]
    base = rows[0][1]
    print(f"{args.shape}: {args.items:,} items x {args.dim}; ratios against {rows[0][0]:,} categories")
    for count, r in rows:
        print(f"  {count:>7,} categories  {r['seconds']:8.2f} s  ratio {r['seconds'] / base['seconds']:6.2f}   "
              f"peak {r['peak_mb']:8.1f} MB  ratio {r['peak_mb'] / base['peak_mb']:5.2f}")


if __name__ == "__main__":
    main()

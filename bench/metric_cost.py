"""What a faithfulness metric costs against a pipeline build, in the same run: the build of the
default PCA sphere and of the UMAP sphere, then Pipeline.faithfulness (the exact input neighbours
of korvane's query sample, searched against every item, plus the layout's) on the built pipeline.

    .venv/bin/python bench/metric_cost.py [--n 100000] [--dim 384] [--repeat 2]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, clustered, report  # noqa: E402

import korvane as kv  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--projection", nargs="+", default=["Pca", "UmapSphere"])
    args = parser.parse_args()
    x, labels = clustered(args.n, args.dim, centres=40)
    categories = [f"c{c}" for c in labels]
    rows = []
    for kind in args.projection:
        seconds, pipe = best_of(lambda: kv.Pipeline(categories, x, config={"projection_kind": kind}),
                                repeat=args.repeat)
        rows.append((f"pipeline build, {kind}", seconds))
    seconds, figures = best_of(lambda: pipe.faithfulness(x), repeat=args.repeat)
    rows.append((f"faithfulness, {figures['sample_size']:,} queries", seconds))
    for reference, _ in rows[:-1]:
        report(f"{args.n:,} x {args.dim}: a faithfulness metric against a build", rows, reference)


if __name__ == "__main__":
    main()

"""What `korvane tune` picks on real text: its default metric and search space, budget 20, on the
WordNet noun definitions, against every fixed layout of that space built with korvane's defaults,
all scored by the same NumPy recall@10 as bench/map_quality.py.

    .venv/bin/python bench/tune_faithful.py [--size 4000] [--budget 20] [--seed 0]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from map_quality import CACHE, input_neighbours, sample_of, scores, sphere, K  # noqa: E402
from wordnet_text import load  # noqa: E402

import korvane as kv  # noqa: E402
from korvane.cli.tune import DEFAULT_METRIC, DEFAULT_SPACE  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--budget", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    _, labels, x = load(args.size, cache=CACHE)
    reference = input_neighbours(x, sample_of(len(x)), K)

    fixed = {}
    for kind in DEFAULT_SPACE["projection_kinds"]:
        start = time.perf_counter()
        pipe = kv.Pipeline(labels, x, config={"projection_kind": kind})
        fixed[kind] = scores(x, labels, sphere(pipe), reference)["recall"]
        print(f"fixed {kind:16} recall@10 {fixed[kind]:.3f}  ({time.perf_counter() - start:.1f} s)")

    start = time.perf_counter()
    pipe, report = kv.auto_tune(labels, x, metric=DEFAULT_METRIC, strategy="random", budget=args.budget,
                                seed=args.seed, search_space=DEFAULT_SPACE)
    tuned = scores(x, labels, sphere(pipe), reference)["recall"]
    best = max(fixed.values())
    print(f"tuned ({report['best_config']['projection_kind']}, {DEFAULT_METRIC}, budget {args.budget}) "
          f"recall@10 {tuned:.3f}  ({time.perf_counter() - start:.1f} s)")
    print(f"tuned / best fixed: {tuned / best:.2f} (target at least 0.9)")


if __name__ == "__main__":
    main()

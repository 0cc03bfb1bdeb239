"""korvane tune: the auto-tuner on a file of labelled vectors; writes the best configuration."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import korvane as kv
from korvane.cli import common
from korvane.cli.outputs import dumps, make_folder, read_json_object, write_text
from korvane.cli.progress import Progress
from korvane.errors import InvalidArgument, PipelineError

NAME = "tune"
HELP = "search pipeline configurations for the best-scoring one; write it as JSON for --config"
METRICS = ("faithful_composite", "neighbor_recall", "trustworthiness", "label_agreement", "label_agreement_share",
           "default_composite",
           "connectivity_composite", "territorial_health", "bridge_coherence", "bridge_diversity",
           "cluster_silhouette", "graph_modularity")
DEFAULT_METRIC = "faithful_composite"
# The families that can keep the input's neighbourhoods, against the linear default; the Laplacian
# eigenmap is left out because it keeps almost none of them. Candidate values are korvane's own.
DEFAULT_SPACE: dict[str, list[Any]] = {
    "projection_kinds": ["Pca", "UmapSphere", "NeighborSphere"],
    "laplacian_k_neighbors": [10, 15, 25], "laplacian_active_threshold": [0.03, 0.05, 0.1],
    "umap_n_neighbors": [10, 15, 30], "umap_n_epochs": [150, 250], "umap_category_weight": [0.0, 1.5, 3.0],
    "umap_min_dist": [0.0, 0.1, 0.25], "num_domain_groups": [3, 5, 7], "low_evr_threshold": [0.25, 0.35, 0.45],
    "overlap_artifact_territorial": [0.2, 0.3, 0.4], "threshold_base": [0.4, 0.5, 0.6],
    "threshold_evr_penalty": [0.2, 0.4, 0.6], "min_evr_improvement": [0.05, 0.1, 0.15],
    # The neighbour sphere without labels: pulling categories together buys label agreement with
    # the input's own neighbours, which is what this default search is for.
    "neighbor_perplexity": [15.0, 30.0, 50.0], "neighbor_category_weight": [0.0],
}
DESCRIPTION = f"""\
Runs the auto-tuner on the labelled vectors of INPUT: it builds a pipeline per candidate
configuration, scores each with --metric and writes the best configuration to --out as a JSON
object, ready for 'korvane build --config'. --config gives the base configuration: the knobs the
search does not vary keep its values, and it is the first trial of a random or Bayesian search.

metrics: {", ".join(METRICS[:4])},
  {", ".join(METRICS[4:8])},
  {", ".join(METRICS[8:])}
  faithful_composite (the default) weighs how many of each item's 10 nearest neighbours in the
  input space stay its neighbours on the sphere (0.6), and how often its neighbours on the
  sphere share its category, as a share of the input space's own up to 1 (0.15), with the
  categories' shape on the sphere
search space: by default {", ".join(DEFAULT_SPACE["projection_kinds"])} with korvane's candidate values
strategies: random (--budget trials), bayesian (--budget trials, the first --warmup of them
random), grid (every candidate of the search space, --budget ignored; the default space holds
thousands, so narrow it with --search-space)

example:
  korvane tune vectors.npy --labels labels.txt --strategy bayesian --budget 30 --out best.json
  korvane build vectors.npy --labels labels.txt --config best.json --out map/
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    common.add_input_options(parser)
    group = parser.add_argument_group("tuning")
    group.add_argument("--strategy", choices=("random", "bayesian", "grid"), default="random",
                       help="how candidates are chosen (default random)")
    group.add_argument("--budget", type=common.whole_number(0), default=24, metavar="N",
                       help="trials of a random or Bayesian search (default 24)")
    group.add_argument("--metric", default=DEFAULT_METRIC, metavar="NAME",
                       help=f"the quality metric to maximise (default {DEFAULT_METRIC})")
    group.add_argument("--seed", type=common.whole_number(0), default=0, metavar="N", help="seed of the search (default 0)")
    group.add_argument("--warmup", type=common.whole_number(0), default=4, metavar="N",
                       help="random trials before a Bayesian search proposes (default 4)")
    group.add_argument("--gamma", type=float, default=0.25,
                       help="share of the trials a Bayesian search counts as good (default 0.25)")
    group.add_argument("--search-space", type=Path, metavar="FILE.json",
                       help="the candidate lists as a JSON object with all 13 keys (default: "
                            + ", ".join(DEFAULT_SPACE["projection_kinds"]) + " with korvane's candidate values)")
    group.add_argument("--out", type=Path, required=True, metavar="FILE.json",
                       help="where the best configuration is written")
    group.add_argument("--report", type=Path, metavar="FILE.json",
                       help="also write the tuner's report (best score, trial and failure counts, mean score)")
    common.add_run_options(parser)


def run(args: argparse.Namespace, progress: Progress) -> int:
    base = common.read_config(args.config)
    space = read_json_object(args.search_space, "a search space") if args.search_space is not None else DEFAULT_SPACE
    corpus = common.read_input(args, progress)
    trials = "every grid candidate" if args.strategy == "grid" else f"{args.budget} trials"
    with progress.step(f"tuning ({args.strategy} search, {trials}, metric {args.metric})"):
        try:
            _, report = kv.auto_tune(corpus.categories, corpus.embeddings, metric=args.metric,
                                     strategy=args.strategy, budget=args.budget, seed=args.seed,
                                     warmup=args.warmup, gamma=args.gamma, base_config=base, search_space=space)
        except ValueError as error:
            argument = error.argument if isinstance(error, InvalidArgument) else None
            if args.search_space is not None and argument == "search_space":
                raise common.InputError(f"{args.search_space}: {error}") from None
            if argument in ("metric", "strategy") or (isinstance(error, PipelineError)
                                                       and error.kind == "invalid_search_space"):
                raise common.InputError(f"korvane tune: {error}") from None
            raise common.korvane_error(error, corpus, args.config) from None
    best: dict[str, Any] = report["best_config"]  # type: ignore[assignment]
    make_folder(args.out.parent)
    write_text(args.out, dumps(best))
    if args.report is not None:
        make_folder(args.report.parent)
        write_text(args.report, dumps(report))
    print(f"{report['trials_count']} trials, {report['failures_count']} failed; metric {report['metric_name']}: "
          f"best {report['best_score']:.4f}, mean {report['mean_score']:.4f}")
    changes = _differences(base_config(base), best)
    print(f"best configuration: projection {best['projection_kind']}"
          + (", " + ", ".join(changes) if changes else ", the base configuration unchanged"))
    print(f"written to {args.out}" + (f" (report: {args.report})" if args.report is not None else ""))
    return 0


def base_config(given: dict[str, Any] | None) -> dict[str, Any]:
    """The full base configuration: korvane's defaults with the given fields over them."""
    return _merged(kv._native._default_config(), given or {})


def _merged(defaults: dict[str, Any], given: dict[str, Any]) -> dict[str, Any]:
    merged = dict(defaults)
    for key, value in given.items():
        if key in merged:
            merged[key] = (_merged(merged[key], value) if isinstance(merged[key], dict) and isinstance(value, dict)
                           else value)
    return merged


def _differences(base: dict[str, Any], best: dict[str, Any], prefix: str = "") -> list[str]:
    changes = []
    for key, value in best.items():
        if key == "projection_kind" and not prefix:
            continue
        old = base.get(key)
        if isinstance(value, dict) and isinstance(old, dict):
            changes += _differences(old, value, f"{prefix}{key}.")
        elif value != old:
            changes.append(f"{prefix}{key} {old} -> {value}")
    return changes

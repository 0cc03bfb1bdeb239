"""Auto-tuner: its own cost against the same builds done one by one, and the Bayesian search's best
score against Optuna's TPE sampler over the same knobs, candidates and metric.

    .venv/bin/python -m pip install -r bench/requirements.txt   (optuna is optional)
    .venv/bin/python bench/tuner.py [--quick] [--only cost,search]

Cost ratios below 1.0 mean one auto_tune call is cheaper than the builds it stands for.
"""

import argparse
import copy
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import clustered, report  # noqa: E402

import korvane as kv  # noqa: E402

SPACE = {
    "projection_kinds": ["Pca", "LaplacianEigenmap"],
    "laplacian_k_neighbors": [10, 15, 25],
    "laplacian_active_threshold": [0.03, 0.05, 0.1],
    "umap_n_neighbors": [10, 15, 30],
    "umap_n_epochs": [150, 250],
    "umap_category_weight": [0.0, 1.5, 3.0],
    "umap_min_dist": [0.0, 0.1, 0.25],
    "num_domain_groups": [3, 5, 7],
    "low_evr_threshold": [0.25, 0.35, 0.45],
    "overlap_artifact_territorial": [0.2, 0.3, 0.4],
    "threshold_base": [0.4, 0.5, 0.6],
    "threshold_evr_penalty": [0.2, 0.4, 0.6],
    "min_evr_improvement": [0.05, 0.1, 0.15],
}
# Where each knob lives in a config dict.
KNOBS = {
    "laplacian_k_neighbors": ("laplacian", "k_neighbors"),
    "laplacian_active_threshold": ("laplacian", "active_threshold"),
    "umap_n_neighbors": ("umap", "n_neighbors"),
    "umap_n_epochs": ("umap", "n_epochs"),
    "umap_category_weight": ("umap", "category_weight"),
    "umap_min_dist": ("umap", "min_dist"),
    "num_domain_groups": ("routing", "num_domain_groups"),
    "low_evr_threshold": ("routing", "low_evr_threshold"),
    "overlap_artifact_territorial": ("bridges", "overlap_artifact_territorial"),
    "threshold_base": ("bridges", "threshold_base"),
    "threshold_evr_penalty": ("bridges", "threshold_evr_penalty"),
    "min_evr_improvement": ("inner_sphere", "min_evr_improvement"),
}
SHARED = ["num_domain_groups", "low_evr_threshold", "threshold_base", "threshold_evr_penalty",
          "overlap_artifact_territorial", "min_evr_improvement"]
OWN = {"LaplacianEigenmap": ["laplacian_k_neighbors", "laplacian_active_threshold"],
       "UmapSphere": ["umap_n_neighbors", "umap_n_epochs", "umap_category_weight", "umap_min_dist"]}
MASK = (1 << 64) - 1


class SplitMix64:
    """The tuner's generator, to replay its random candidates from Python."""

    def __init__(self, seed):
        self.state = seed & MASK

    def index(self, length):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        u = (z >> 11) * 2.0**-53
        length = max(length, 1)
        return min(length - 1, int(length * u))


def with_knobs(base, choice):
    config = copy.deepcopy(base)
    config["projection_kind"] = choice["projection_kinds"]
    for knob, value in choice.items():
        if knob in KNOBS:
            section, field = KNOBS[knob]
            config.setdefault(section, {})[field] = value
    return config


def random_candidates(base, budget, seed):
    rng = SplitMix64(seed)
    out = [base]
    for _ in range(budget - 1):
        choice = {"projection_kinds": SPACE["projection_kinds"][rng.index(len(SPACE["projection_kinds"]))]}
        for knob in SHARED + OWN.get(choice["projection_kinds"], []):
            choice[knob] = SPACE[knob][rng.index(len(SPACE[knob]))]
        out.append(with_knobs(base, choice))
    return out


def bench_cost(name, x, cats, base, budget=20, seed=0):
    start = time.perf_counter()
    kv.auto_tune(cats, x, strategy="random", budget=budget, seed=seed, base_config=base)
    tuned = time.perf_counter() - start
    candidates = random_candidates(base, budget, seed)
    start = time.perf_counter()
    for config in candidates:
        kv.Pipeline(cats, x, config=config)
    one_by_one = time.perf_counter() - start
    report(f"auto_tune random budget={budget} on {name} ({len(cats)} x {x.shape[1]})",
           [(f"{budget} builds one by one", one_by_one), ("auto_tune", tuned)], f"{budget} builds one by one")


def single_point_score(x, cats, base, metric, choice):
    """The metric's score of one configuration, through a one-point grid."""
    space = {key: [] for key in SPACE}
    kind = choice["projection_kinds"]
    space["projection_kinds"] = [kind]
    for knob in SHARED + OWN.get(kind, []):
        space[knob] = [choice[knob]]
    try:
        return kv.auto_tune(cats, x, metric=metric, strategy="grid", base_config=base, search_space=space)[1]["best_score"]
    except ValueError:
        return 0.0


def bench_search(name, x, cats, base, budgets, seeds, metric="default_composite"):
    try:
        import optuna
    except ImportError:
        optuna = None
        print("\noptuna is not installed: korvane's curve only")
    print(f"\nbest score by budget on {name} (metric {metric})")
    for seed in seeds:
        for budget in budgets:
            ours = kv.auto_tune(cats, x, metric=metric, strategy="bayesian", budget=budget, seed=seed,
                                base_config=base)[1]["best_score"]
            line = f"  seed {seed} budget {budget:3}: korvane bayesian {ours:.4f}"
            if optuna is not None:
                optuna.logging.set_verbosity(optuna.logging.WARNING)

                def objective(trial):
                    kind = trial.suggest_categorical("projection_kinds", SPACE["projection_kinds"])
                    choice = {"projection_kinds": kind}
                    for knob in SHARED + OWN.get(kind, []):
                        choice[knob] = trial.suggest_categorical(knob, SPACE[knob])
                    return single_point_score(x, cats, base, metric, choice)

                study = optuna.create_study(direction="maximize", sampler=optuna.samplers.TPESampler(seed=seed))
                study.optimize(objective, n_trials=budget)
                line += f"   optuna TPE {study.best_value:.4f}"
            print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="cost,search")
    args = parser.parse_args()
    only = set(args.only.split(","))
    base = {"spatial": {"coverage_samples": 20000, "exclusivity_samples": 5000, "voronoi_samples": 20000}}
    from sklearn.datasets import load_digits

    digits = load_digits()
    digits_x = np.ascontiguousarray(digits.data)
    digits_cats = [f"d{t}" for t in digits.target]
    if "cost" in only:
        bench_cost("digits", digits_x, digits_cats, base)
        n = 2000 if args.quick else 20000
        x, labels = clustered(n, 384, centres=20, dtype=np.float32)
        bench_cost("clustered", x, [f"topic-{c}" for c in labels], base)
    if "search" in only:
        budgets = [10] if args.quick else [10, 20, 40]
        bench_search("digits", digits_x, digits_cats, base, budgets, seeds=[0] if args.quick else [0, 1, 2])


if __name__ == "__main__":
    main()

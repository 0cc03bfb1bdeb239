import math

import numpy as np
import pytest

import korvane as kv
import support

CONCEPT_KEYS = ["label", "category", "features", "quality", "axis_coherence", "bridge_degree", "source_confidence",
                "home_affinity", "source", "openalex_id"]
ITERATION_KEYS = ["iteration", "n_concepts", "composite_score", "n_pruned", "mean_quality", "mean_quality_delta",
                  "evr", "bridge_coherence", "curvature_health", "category_balance", "composite"]
FAST = {**support.FAST, "routing": {"num_domain_groups": 2}}


def make_concepts(categories=4, per_category=30, seed=0, quality=None):
    """Each category owns a few feature axes; concepts mix in a shared axis and random noise axes."""
    rng = np.random.default_rng(seed)
    out = []
    for c in range(categories):
        own = [c * 10 + k for k in range(4)]
        for i in range(per_category):
            features = [[axis, float(rng.uniform(0.5, 1.0))] for axis in own]
            features.append([100, float(rng.uniform(0.0, 0.4))])
            features.append([int(rng.integers(40, 100)), float(rng.uniform(0.0, 0.6))])
            out.append({
                "label": f"c{c}-{i}",
                "category": f"cat{c}",
                "features": features,
                "quality": float(rng.uniform(0.1, 1.0)) if quality is None else quality,
                "axis_coherence": 0.5,
                "bridge_degree": i % 3,
                "source_confidence": float(rng.uniform(0.3, 1.0)),
                "home_affinity": float(rng.uniform(0.3, 1.0)),
                "source": "curated" if i % 2 else None,
            })
    return out


@pytest.fixture(scope="module")
def concepts():
    return make_concepts()


@pytest.mark.parametrize("kwargs, message", [
    (dict(cfg={"max_iterations": 0}), "max_iterations must be >= 1"),
    (dict(cfg={"home_affinity_smoothing": 1.5}), "home_affinity_smoothing must be in [0, 1], got 1.5"),
    (dict(cfg={"bridge_genuine_boost": 0.9}), "bridge_genuine_boost must be >= 1.0, got 0.9"),
    (dict(cfg={"max_iterations": -1}), "invalid cfg dict: invalid value: integer `-1`, expected u64"),
    (dict(weights={"w_evr": 0, "w_bridge": 0, "w_curvature": 0, "w_balance": 0}), "invalid weights: all weights are zero"),
    (dict(weights={"w_bridge": -0.1}), "invalid weights: negative weight: -0.1"),
    (dict(weights={"w_evr": "x"}), "invalid weights dict: invalid type: string \"x\", expected f64"),
    (dict(base_config={"projection_kind": "pca"}), "invalid base_config dict: unknown variant `pca`"),
])
def test_rejections(concepts, kwargs, message):
    with pytest.raises(ValueError) as info:
        kv.run_self_tune(concepts, **kwargs)
    assert str(info.value).startswith(message)


def test_concept_fields(concepts):
    missing = {k: v for k, v in concepts[0].items() if k != "home_affinity"}
    with pytest.raises(ValueError, match=r"^invalid concepts list: missing field `home_affinity`$"):
        kv.run_self_tune([missing] + concepts[1:])
    with pytest.raises(ValueError, match=r"^invalid concepts list: .*u8"):
        kv.run_self_tune([dict(concepts[0], bridge_degree=300)] + concepts[1:])
    # `source` may be missing, features may be tuples; what comes back has every key.
    first = {k: v for k, v in concepts[0].items() if k != "source"}
    first["features"] = [tuple(f) for f in first["features"]]
    tuned, report = kv.run_self_tune([first] + concepts[1:], base_config=FAST, cfg={"max_iterations": 1})
    assert list(tuned[0]) == CONCEPT_KEYS
    assert tuned[0]["source"] is None and tuned[0]["openalex_id"] is None
    assert tuned[0]["features"] == [tuple(f) for f in concepts[0]["features"]]
    assert all(isinstance(f, tuple) for f in tuned[0]["features"])
    assert list(report) == ["iterations", "stopped_reason", "final_composite"]
    assert list(report["iterations"][0]) == ITERATION_KEYS
    assert report["stopped_reason"] == "max_iterations" and len(report["iterations"]) == 1


def test_two_concepts_stop_at_once_and_three_run(concepts):
    tuned, report = kv.run_self_tune(concepts[:2])
    assert report == {"iterations": [], "stopped_reason": "prune_floor_hit", "final_composite": None}
    assert tuned == [{**{k: None for k in CONCEPT_KEYS}, **c, "features": [tuple(f) for f in c["features"]]}
                     for c in concepts[:2]]
    three = [concepts[0], concepts[30], concepts[60]]
    _, report = kv.run_self_tune(three, cfg={"max_iterations": 2, "min_concepts_per_category": 0}, base_config=FAST)
    assert report["iterations"][0]["n_concepts"] == 3


def test_equal_inputs_give_equal_results(concepts):
    cfg = {"max_iterations": 3, "min_concepts_per_category": 20, "plateau_epsilon": 0.0}
    first = kv.run_self_tune(concepts, FAST, cfg, None, 7)
    second = kv.run_self_tune(concepts=concepts, base_config=FAST, cfg=cfg, seed=7)
    assert first == second
    tuned, report = first
    assert [it["iteration"] for it in report["iterations"]] == [0, 1, 2]
    assert report["stopped_reason"] == "max_iterations"
    assert 0.0 <= report["final_composite"] <= 1.0
    for it in report["iterations"]:
        assert it["composite_score"] == it["composite"]
        assert all(0.0 <= it[k] <= 1.0 for k in ITERATION_KEYS[6:])
    # Pruning never takes a category to 20 or below, and the counts add up.
    assert len(tuned) == len(concepts) - sum(it["n_pruned"] for it in report["iterations"])
    for c in range(4):
        assert sum(t["category"] == f"cat{c}" for t in tuned) >= 20
    # Another seed embeds differently.
    assert kv.run_self_tune(concepts, FAST, cfg, None, 8) != first


def test_plateau_keeps_the_corpus_of_the_previous_iteration(concepts):
    cfg = {"max_iterations": 5, "plateau_epsilon": 2.0, "min_concepts_per_category": 25}
    tuned, report = kv.run_self_tune(concepts, FAST, cfg)
    assert report["stopped_reason"] == "plateau"
    assert len(report["iterations"]) == 2
    last = report["iterations"][-1]
    assert (last["n_pruned"], last["mean_quality_delta"]) == (0, 0.0)
    after_one, first_report = kv.run_self_tune(concepts, FAST, dict(cfg, max_iterations=1))
    assert tuned == after_one
    assert last["n_concepts"] == len(after_one)
    total = 0.0
    for c in after_one:  # in corpus order, as the loop sums (Python's sum() compensates)
        total += c["quality"]
    assert last["mean_quality"] == total / len(after_one)
    assert report["iterations"][0] == first_report["iterations"][0]


def test_neutral_factors_leave_base_qualities_clamped():
    concepts = make_concepts(categories=3, per_category=20, seed=3)
    concepts[0]["quality"], concepts[1]["quality"] = 1.3, -0.1
    cfg = {"max_iterations": 3, "home_affinity_smoothing": 1, "source_confidence_smoothing": 1,
           "bridge_genuine_boost": 1, "bridge_artifact_penalty": 1, "curvature_z_threshold": math.inf,
           "min_quality_to_keep": 0, "plateau_epsilon": 0}
    tuned, report = kv.run_self_tune(concepts, FAST, cfg)
    assert [t["quality"] for t in tuned] == [min(max(c["quality"], 0.0), 1.0) for c in concepts]
    assert [it["n_pruned"] for it in report["iterations"]] == [0, 0, 0]


def test_metric_components():
    two = make_concepts(categories=2, per_category=50, seed=1)
    _, report = kv.run_self_tune(two, FAST, {"max_iterations": 1})
    it = report["iterations"][0]
    assert (it["curvature_health"], it["category_balance"]) == (1.0, 1.0)

    one = [dict(c, category="only") for c in make_concepts(categories=2, per_category=10, seed=2)]
    _, report = kv.run_self_tune(one, FAST, {"max_iterations": 1},
                                 {"w_evr": 1, "w_bridge": 0, "w_curvature": 0, "w_balance": 0})
    it = report["iterations"][0]
    assert it["category_balance"] == 0.0
    assert it["composite"] == min(max(it["evr"], 0.0), 1.0)


def test_other_projection_kinds_build_with_their_own_fit(concepts):
    base = dict(FAST, projection_kind="LaplacianEigenmap")
    first = kv.run_self_tune(concepts, base, {"max_iterations": 2, "min_concepts_per_category": 20})
    assert first == kv.run_self_tune(concepts, base, {"max_iterations": 2, "min_concepts_per_category": 20})
    _, report = first
    assert len(report["iterations"]) == 2 and report["final_composite"] is not None
    # Only the PCA fit weights concepts by quality: other qualities move its axes, not the eigenmap's.
    requalified = [dict(c, quality=0.05 + 0.9 * (i % 2)) for i, c in enumerate(concepts)]
    _, other = kv.run_self_tune(requalified, base, {"max_iterations": 1})
    assert other["iterations"][0]["evr"] == report["iterations"][0]["evr"]
    _, pca = kv.run_self_tune(concepts, FAST, {"max_iterations": 1})
    _, pca_other = kv.run_self_tune(requalified, FAST, {"max_iterations": 1})
    assert pca["iterations"][0]["evr"] != pca_other["iterations"][0]["evr"]

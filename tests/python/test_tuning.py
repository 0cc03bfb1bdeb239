import logging

import pytest

import korvane as kv
import support
from support import FAST

FEATURE_KEYS = ["n_items", "n_categories", "dim", "mean_members_per_category", "category_size_entropy",
                "mean_sparsity", "axis_utilization_entropy", "noise_estimate", "mean_intra_category_similarity",
                "mean_inter_category_similarity", "category_separation_ratio"]
SPACE_KEYS = ["projection_kinds", "laplacian_k_neighbors", "laplacian_active_threshold", "umap_n_neighbors",
              "umap_n_epochs", "umap_category_weight", "umap_min_dist", "num_domain_groups", "low_evr_threshold",
              "overlap_artifact_territorial", "threshold_base", "threshold_evr_penalty", "min_evr_improvement"]


def clustered(n=90, d=8, centres=3, seed=0):
    return support.clustered(n, d, centres, seed, spread=0.5, scale=2.0, balanced=True)


@pytest.fixture(scope="module")
def corpus():
    return clustered()


def small_space():
    return {"projection_kinds": ["Pca", "LaplacianEigenmap"], "laplacian_k_neighbors": [8, 12],
            "laplacian_active_threshold": [0.05], "umap_n_neighbors": [], "umap_n_epochs": [],
            "umap_category_weight": [], "umap_min_dist": [], "num_domain_groups": [3, 5],
            "low_evr_threshold": [0.35], "overlap_artifact_territorial": [0.3], "threshold_base": [0.4, 0.6],
            "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1]}


def test_length_mismatch():
    with pytest.raises(ValueError, match=r"^categories length \(2\) != embeddings length \(1\)$"):
        kv.auto_tune(["a", "b"], [[1.0, 0.0, 0.0]])


@pytest.mark.parametrize("kwargs, message", [
    (dict(strategy="Random"), 'unknown strategy "Random"; expected one of: grid, random, bayesian'),
    (dict(metric="nope", strategy="Random"), 'unknown metric "nope"; expected one of: territorial_health, '
     "bridge_coherence, bridge_diversity, cluster_silhouette, graph_modularity, default_composite, "
     "connectivity_composite, neighbor_recall, trustworthiness, label_agreement, label_agreement_share, faithful_composite"),
    (dict(strategy="random", budget=0), "invalid search space: Random search requires budget >= 1"),
    (dict(strategy="bayesian", budget=5, warmup=1), "invalid search space: Bayesian search requires warmup >= 2 (got 1)"),
    (dict(search_space={"projection_kinds": ["Pca"]}), "invalid search_space dict: missing field `laplacian_k_neighbors`"),
    (dict(base_config={"projection_kind": "pca"}), "invalid base_config dict: unknown variant `pca`"),
])
def test_rejections(corpus, kwargs, message):
    x, cats = corpus
    with pytest.raises(ValueError) as info:
        kv.auto_tune(cats, x, **kwargs)
    assert str(info.value).startswith(message)


def test_keyword_only_and_types(corpus):
    x, cats = corpus
    with pytest.raises(TypeError):
        kv.auto_tune(cats, x, "default_composite")
    with pytest.raises((TypeError, OverflowError)):
        kv.auto_tune(cats, x, budget=-1)


def test_random_report_and_round_trip(corpus):
    x, cats = corpus
    pipe, report = kv.auto_tune(cats, x, strategy="random", budget=5, seed=3, base_config=FAST,
                                search_space=small_space())
    assert list(report) == ["metric_name", "best_score", "best_config", "trials_count", "failures_count",
                            "mean_score"]
    assert report["metric_name"] == "default_composite"
    assert report["trials_count"] + report["failures_count"] == 5
    assert report["best_config"] == pipe.config()
    assert 0.0 <= report["mean_score"] <= report["best_score"] <= 1.0
    rebuilt = kv.Pipeline(cats, x, config=pipe.config())
    assert rebuilt.config() == pipe.config()
    assert rebuilt.to_json() == pipe.to_json()
    assert len(pipe.nearest(x[0], k=3)) == 3


def test_grid_ignores_budget(corpus):
    x, cats = corpus
    space = small_space()
    space["projection_kinds"] = ["Pca"]
    _, report = kv.auto_tune(cats, x, strategy="grid", budget=0, base_config=FAST, search_space=space)
    assert report["trials_count"] + report["failures_count"] == 4  # 2 groups x 2 threshold_base


def test_runs_repeat_exactly(corpus):
    x, cats = corpus
    runs = [kv.auto_tune(cats, x, strategy="bayesian", budget=6, warmup=3, seed=9, base_config=FAST,
                         search_space=small_space())[1] for _ in range(2)]
    assert runs[0] == runs[1]


def test_one_debug_event_per_trial(corpus, caplog):
    x, cats = corpus
    with caplog.at_level(logging.DEBUG, logger="korvane_embed"):
        _, report = kv.auto_tune(cats, x, strategy="random", budget=3, base_config=FAST, search_space=small_space())
    events = [r for r in caplog.records if r.name == "korvane_embed.tuner"]
    assert [r.trial for r in events] == [1, 2, 3]
    assert all(r.levelno == logging.DEBUG and r.strategy == "random" for r in events)
    assert all(r.projection_kind in ("Pca", "LaplacianEigenmap") and r.elapsed_ms >= 0 for r in events)
    assert max(r.score for r in events if hasattr(r, "score")) == report["best_score"]


def test_corpus_features(corpus):
    x, cats = corpus
    f = kv.corpus_features(cats, x)
    assert list(f) == FEATURE_KEYS
    assert (f["n_items"], f["n_categories"], f["dim"]) == (90, 3, 8)
    assert f["mean_members_per_category"] == 30.0
    assert f["mean_intra_category_similarity"] > f["mean_inter_category_similarity"]
    with pytest.raises(ValueError, match=r"^categories length \(1\) != embeddings length \(2\)$"):
        kv.corpus_features(["a"], [[1.0], [2.0]])
    with pytest.raises(TypeError):
        kv.corpus_features("ab", [[1.0], [2.0]])


def record(features, groups, metric="default_composite", score=0.5, lift=None):
    config = {"routing": {"num_domain_groups": groups}}
    r = {"corpus_id": f"c{groups}", "features": features, "best_config": config, "best_score": score,
         "metric_name": metric, "strategy": "random", "timestamp": "0"}
    if lift is not None:
        r["score_lift"] = lift
    return r


@pytest.mark.parametrize("cls, name", [(kv.NearestNeighborMetaModel, "nearest_neighbor"),
                                       (kv.DistanceWeightedMetaModel, "distance_weighted")])
def test_meta_models(cls, name):
    x1, c1 = clustered(60, 4, 3, seed=1)
    x2, c2 = clustered(300, 16, 6, seed=2)
    f1, f2 = kv.corpus_features(c1, x1), kv.corpus_features(c2, x2)
    model = cls()
    assert model.name == name
    with pytest.raises(Exception, match=rf"^{cls.__name__}::predict called before fit\(\); call \.fit\(records\) "
                                        r"with at least one record first$"):
        model.predict(f1)
    model.fit([record(f1, 3), record(f2, 7)])
    assert repr(model) == f"{cls.__name__}(records=2)"
    assert model.predict(f1)["routing"]["num_domain_groups"] == 3
    assert model.predict(f2)["routing"]["num_domain_groups"] == 7
    predicted = model.predict(f2)
    assert kv.Pipeline(c2, x2, config={**predicted, **FAST}).config()["routing"]["num_domain_groups"] == 7

    with pytest.raises(ValueError, match="^invalid training records: missing field `timestamp`"):
        model.fit([{k: v for k, v in record(f1, 3).items() if k != "timestamp"}])
    assert repr(model) == f"{cls.__name__}(records=2)"  # a failed fit keeps the records
    with pytest.raises(ValueError, match="^invalid CorpusFeatures dict: missing field `dim`"):
        model.predict({k: v for k, v in f1.items() if k != "dim"})
    model.fit([])
    assert repr(model) == f"{cls.__name__}(records=0)"


def test_distance_weighted_epsilon_is_keyword_only_and_clamped():
    with pytest.raises(TypeError):
        kv.DistanceWeightedMetaModel(0.5)
    x, c = clustered(30, 4, 3, seed=3)
    f = kv.corpus_features(c, x)
    model = kv.DistanceWeightedMetaModel(epsilon=0)
    # Same profile, distance 0: the lift (0.4) ranks below the other record's plain score (0.9).
    model.fit([record(f, 3, score=0.9, lift=0.4), record(f, 5, score=0.9)])
    assert model.predict(f)["routing"]["num_domain_groups"] == 5
    model.fit([record(f, 3), record(f, 5, metric="other")])  # a tie of names goes to the greatest
    assert repr(model) == "DistanceWeightedMetaModel(records=1)"
    assert model.predict(f)["routing"]["num_domain_groups"] == 5


def test_conflicting_use_raises_at_once():
    x, c = clustered(30, 4, 3, seed=4)
    f = kv.corpus_features(c, x)
    model = kv.NearestNeighborMetaModel()
    model.fit([record(f, 3)])
    seen = []

    class Sneaky:
        # Converted while fit holds the model: a predict from here must not wait.
        def __index__(self):
            try:
                model.predict(f)
            except RuntimeError as error:
                seen.append(str(error))
            return 1

    model.fit([record(f, 4, score=Sneaky())])
    assert len(seen) == 1
    assert model.predict(f)["routing"]["num_domain_groups"] == 4


@pytest.mark.parametrize("obj, text", [
    (kv.auto_tune, "(categories, embeddings, *, metric='default_composite', strategy='random', budget=24, seed=0, "
                   "warmup=4, gamma=0.25, base_config=None, search_space=None)"),
    (kv.corpus_features, "(categories, embeddings)"),
    (kv.NearestNeighborMetaModel, "()"),
    (kv.DistanceWeightedMetaModel, "(*, epsilon=0.1)"),
    (kv.NearestNeighborMetaModel.fit, "(self, /, records)"),
    (kv.DistanceWeightedMetaModel.predict, "(self, /, features)"),
])
def test_signatures(obj, text):
    import inspect
    assert str(inspect.signature(obj)) == text

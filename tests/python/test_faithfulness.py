"""Faithfulness metrics (neighbour recall, trustworthiness, label agreement) against a brute-force
NumPy reference, and their use by the tuner."""

import numpy as np
import pytest

import korvane as kv

K_DEFAULT = 10
MAX_QUERIES = 2000


def labelled_corpus(n, d, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, d))
    labels = rng.integers(0, clusters, size=n)
    x = centres[labels] + rng.normal(scale=0.9, size=(n, d))
    return x, [f"c{c}" for c in labels]


def sample_of(n):
    m = min(n, max(100, min(MAX_QUERIES, (1 << 24) // n)))
    return [s * n // m for s in range(m)]


def layout_of(pipe):
    return np.array([[p["x"], p["y"], p["z"]] for p in pipe.exported_points()])


def reference(x, labels, layout, k):
    """Every figure the slow way: full distance rows, stable sorts, ranks by counting."""
    n = len(x)
    k = min(k, n - 1)
    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    on_sphere = layout / np.linalg.norm(layout, axis=1, keepdims=True)
    labels = np.asarray(labels)
    queries = sample_of(n)
    kept = same = same_input = 0
    penalty = 0
    for q in queries:
        distance = -(unit @ unit[q])
        distance[q] = np.inf
        truth = np.argsort(distance, kind="stable")[:k]
        cross = np.cross(on_sphere, on_sphere[q])
        angle = np.arctan2(np.linalg.norm(cross, axis=1), on_sphere @ on_sphere[q])
        angle[q] = np.inf
        near = np.argsort(angle, kind="stable")[:k]
        kept += len(set(truth) & set(near))
        same += int(np.sum(labels[near] == labels[q]))
        same_input += int(np.sum(labels[truth] == labels[q]))
        for j in set(near) - set(truth):
            rank = int(np.sum(distance < distance[j])) + 1
            penalty += max(0, rank - k)
    largest = sum(r - k for r in range(max(k + 1, n - k), n))
    total = len(queries) * k
    return {
        "k": k,
        "sample_size": len(queries),
        "neighbor_recall": kept / total,
        "trustworthiness": 1.0 - penalty / (len(queries) * largest) if largest else 1.0,
        "label_agreement": same / total,
        "input_label_agreement": same_input / total,
    }


@pytest.fixture(scope="module")
def small():
    x, labels = labelled_corpus(300, 12, 6, seed=3)
    return x, labels, kv.Pipeline(labels, x)


@pytest.fixture(scope="module")
def sampled():
    # More items than queries: the metrics read an evenly spaced sample.
    x, labels = labelled_corpus(2600, 6, 8, seed=5)
    return x, labels, kv.Pipeline(labels, x)


@pytest.mark.parametrize("corpus, k", [("small", 1), ("small", 5), ("small", K_DEFAULT), ("small", 150),
                                       ("small", 1000), ("sampled", K_DEFAULT)])
def test_figures_match_the_brute_force_reference(corpus, k, request):
    x, labels, pipe = request.getfixturevalue(corpus)
    got = pipe.faithfulness(x, k=k)
    want = reference(x, labels, layout_of(pipe), k)
    assert got.keys() == want.keys()
    for name in ("k", "sample_size", "neighbor_recall", "label_agreement", "input_label_agreement"):
        assert got[name] == want[name], name
    assert got["trustworthiness"] == pytest.approx(want["trustworthiness"], abs=1e-12)


def test_equal_distances_go_to_the_lower_index_across_the_corpus():
    # Fifty rows repeated through 1,500 items: each query's 40 nearest are its 29 copies and the
    # lowest-indexed copies of the next row, tied exactly and spread over the whole corpus.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(50, 5))[np.arange(1500) % 50]
    labels = [f"c{i % 7}" for i in range(1500)]
    pipe = kv.Pipeline(labels, x)
    got = pipe.faithfulness(x, k=40)
    want = reference(x, labels, layout_of(pipe), 40)
    for name in ("neighbor_recall", "label_agreement", "input_label_agreement"):
        assert got[name] == want[name], name
    assert got["trustworthiness"] == pytest.approx(want["trustworthiness"], abs=1e-12)


@pytest.mark.parametrize("k", [1, K_DEFAULT, 40])
def test_single_precision_rows_score_as_their_float64_copy(sampled, k):
    x, labels, pipe = sampled
    single = x.astype(np.float32)
    got = pipe.faithfulness(single, k=k)
    assert got == pipe.faithfulness(single.astype(np.float64), k=k)
    assert got == pipe.faithfulness(np.asfortranarray(single), k=k)
    want = reference(single.astype(np.float64), labels, layout_of(pipe), k)
    assert got["neighbor_recall"] == want["neighbor_recall"]
    assert got["trustworthiness"] == pytest.approx(want["trustworthiness"], abs=1e-12)


def test_trustworthiness_over_every_item_is_venna_and_kaski(small):
    manifold = pytest.importorskip("sklearn.manifold")
    x, _, pipe = small
    # On unit vectors the plane's Euclidean order is the sphere's angular one.
    layout = layout_of(pipe)
    layout /= np.linalg.norm(layout, axis=1, keepdims=True)
    expected = manifold.trustworthiness(x, layout, n_neighbors=7, metric="cosine")
    assert pipe.faithfulness(x, k=7)["trustworthiness"] == pytest.approx(expected, abs=1e-12)


def test_a_layout_that_keeps_the_input_scores_one():
    # Four tight clusters of eleven on the axes: each item's ten input neighbours are its cluster,
    # and the sphere keeps the clusters apart.
    rng = np.random.default_rng(1)
    centres = np.array([[1.0, 0.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, -1.0, 0.0]])
    x = np.repeat(centres, 11, axis=0) + rng.normal(scale=1e-3, size=(44, 3))
    labels = [f"c{i // 11}" for i in range(44)]
    got = kv.Pipeline(labels, x).faithfulness(x)
    assert [got[name] for name in ("neighbor_recall", "trustworthiness", "label_agreement",
                                   "input_label_agreement")] == [1.0] * 4


def test_figures_do_not_depend_on_the_thread_count(sampled, hooks):
    x, _, pipe = sampled
    try:
        hooks.set_thread_count(1)
        one = pipe.faithfulness(x)
        hooks.set_thread_count(2)
        two = pipe.faithfulness(x)
    finally:
        hooks.set_thread_count(0)
    assert one == two


@pytest.mark.parametrize("call, message", [
    (lambda x, p: p.faithfulness(x[:-1]), r"^embeddings length \(299\) != pipeline items \(300\)$"),
    (lambda x, p: p.faithfulness(x, k=0), r"^faithfulness\(\) k must be at least 1$"),
])
def test_bad_arguments(small, call, message):
    x, _, pipe = small
    with pytest.raises(ValueError, match=message):
        call(x, pipe)


def test_composite_metrics_refuse_a_lookup_without_the_corpus(small, hooks):
    _, _, pipe = small
    with pytest.raises(ValueError, match=r'^metric "neighbor_recall" compares the layout with the input space and '
                                         r"needs the corpus embeddings$"):
        hooks.score_metric(pipe, "neighbor_recall")


def share_or_figure(figures, metric):
    if metric == "label_agreement_share":
        return min(1.0, figures["label_agreement"] / figures["input_label_agreement"])
    return figures[metric]


@pytest.mark.parametrize("metric", ["neighbor_recall", "trustworthiness", "label_agreement", "label_agreement_share"])
def test_auto_tune_maximises_a_faithfulness_metric(small, metric):
    x, labels, _ = small
    space = {"projection_kinds": ["Pca", "LaplacianEigenmap"], "laplacian_k_neighbors": [10, 25],
             "laplacian_active_threshold": [0.05], "umap_n_neighbors": [], "umap_n_epochs": [],
             "umap_category_weight": [], "umap_min_dist": [], "num_domain_groups": [3],
             "low_evr_threshold": [0.35], "overlap_artifact_territorial": [0.3], "threshold_base": [0.5],
             "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1]}
    best, report = kv.auto_tune(labels, x, metric=metric, strategy="grid", search_space=space)
    assert report["metric_name"] == metric
    assert report["trials_count"] == 3
    assert report["best_score"] == share_or_figure(best.faithfulness(x), metric)
    scores = [share_or_figure(kv.Pipeline(labels, x, config=config).faithfulness(x), metric)
              for config in ({"projection_kind": "Pca"},
                             {"projection_kind": "LaplacianEigenmap", "laplacian": {"k_neighbors": 10}},
                             {"projection_kind": "LaplacianEigenmap", "laplacian": {"k_neighbors": 25}})]
    assert report["best_score"] == max(scores)


def test_faithful_composite_weighs_recall_and_labels_with_the_layout_metrics(small, hooks):
    x, labels, _ = small
    best, report = kv.auto_tune(labels, x, metric="faithful_composite", budget=1)
    faithful = best.faithfulness(x)
    layout = {name: hooks.score_metric(best, name)[0]
              for name in ("cluster_silhouette", "graph_modularity", "bridge_diversity", "territorial_health")}
    label_share = min(1.0, faithful["label_agreement"] / faithful["input_label_agreement"])
    expected = (0.60 * faithful["neighbor_recall"] + 0.15 * label_share
                + 0.10 * layout["cluster_silhouette"] + 0.05 * layout["graph_modularity"]
                + 0.05 * layout["bridge_diversity"] + 0.05 * layout["territorial_health"])
    assert report["metric_name"] == "faithful_composite"
    assert report["best_score"] == pytest.approx(expected, abs=1e-12)

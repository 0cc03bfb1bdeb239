"""The neighbour sphere: a t-SNE layout on the sphere, as a projection family of its own and
inside pipelines, the tuner and the command line."""

import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

import korvane as kv
import support

FAST = {"n_iterations": 120, "exaggeration_iterations": 60}
SPATIAL = support.FAST["spatial"]


def planted(n=320, d=24, clusters=5, seed=0, spread=0.35):
    """Clusters around random unit centres; labels are the cluster of each row."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, d))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    labels = np.arange(n) % clusters
    return centres[labels] + spread * rng.normal(size=(n, d)) / np.sqrt(d), labels


def unit(a):
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def nearest_rows(points, k):
    """Exact k nearest of every row by cosine, itself left out, ties by index."""
    u = unit(points)
    sim = u @ u.T
    np.fill_diagonal(sim, -np.inf)
    return np.argsort(-sim, axis=1, kind="stable")[:, :k]


X, LABELS = planted()


@pytest.fixture(scope="module")
def layout():
    return kv.NeighborSphereProjection.fit(X, **FAST)


def test_planted_clusters_come_apart(layout):
    xyz = unit(layout.project_array(X, cartesian=True))
    near = nearest_rows(xyz, 10)
    agreement = np.mean(LABELS[near] == LABELS[:, None])
    assert agreement > 0.97
    # Each cluster sits in its own region: its members are closer to their own centre than to
    # any other cluster's.
    centres = unit(np.array([xyz[LABELS == c].mean(axis=0) for c in range(5)]))
    assert np.mean(np.argmax(xyz @ centres.T, axis=1) == LABELS) > 0.97


def test_quality_figure_is_the_neighbour_recall(layout):
    xyz = layout.project_array(X, cartesian=True)
    exact, on_sphere = nearest_rows(X, 10), nearest_rows(xyz, 10)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(exact, on_sphere)])
    assert layout.neighbor_recall == pytest.approx(recall, abs=1e-12)
    assert layout.explained_variance_ratio == layout.neighbor_recall
    assert repr(layout) == f"NeighborSphereProjection(dim=24, points=320, neighbor_recall={recall:.4f})"
    assert layout.num_training_points == 320


def test_new_items_land_among_their_input_neighbours():
    fitted = kv.NeighborSphereProjection.fit(X[:240], **FAST)
    train = unit(fitted.project_array(X[:240], cartesian=True))
    placed = unit(fitted.project_array(X[240:], cartesian=True))
    nearest_on_sphere = np.argmax(placed @ train.T, axis=1)
    assert np.mean(LABELS[:240][nearest_on_sphere] == LABELS[240:]) > 0.95
    rich = fitted.project_rich_batch(np.vstack([X[:5], X[240:245]]))
    assert [p.certainty for p in rich[:5]] == [1.0] * 5  # training rows come back as fitted
    assert all(0.0 < p.certainty < 1.0 for p in rich[5:])


def test_training_rows_return_their_fitted_positions(layout):
    pipeline = kv.Pipeline([f"c{c}" for c in LABELS], X,
                           config={"projection_kind": "NeighborSphere", "neighbor_sphere": FAST, "spatial": SPATIAL})
    from_pipeline = pipeline.fitted_projection()
    assert type(from_pipeline) is kv.NeighborSphereProjection
    scaled = X * 4.0  # the same unit rows bit for bit: only the magnitude radius changes
    a = unit(layout.project_array(X, cartesian=True))
    b = unit(from_pipeline.project_array(scaled, cartesian=True))
    assert np.array_equal(a, b)


FIT_SCRIPT = """
import hashlib, sys, numpy as np, korvane as kv
rng = np.random.default_rng(5)
x = rng.normal(size=(2400, 12)) + 3 * rng.normal(size=(6, 12))[np.arange(2400) % 6]
kv._native._testhooks.set_thread_count(int(sys.argv[1]))
p = kv.NeighborSphereProjection.fit(x, n_iterations=30, exaggeration_iterations=20,
                                    negative_samples=int(sys.argv[2]), category_weight=float(sys.argv[3]),
                                    categories=[str(i % 6) for i in range(2400)])
print(hashlib.sha256(p.to_bytes()).hexdigest())
"""


@pytest.mark.parametrize(("negative_samples", "category_weight"), [(0, 0.0), (5, 0.0), (0, 1.0)],
                         ids=["tree", "sampled", "categories"])
@pytest.mark.usefixtures("hooks")  # the children set the pool's thread count through them
def test_layout_is_the_same_for_any_thread_count_and_process(negative_samples, category_weight):
    # 2,400 rows: the approximate neighbour index and several pool chunks are in play.
    digests = {subprocess.run([sys.executable, "-c", FIT_SCRIPT, str(threads), str(negative_samples),
                               str(category_weight)], capture_output=True, text=True, check=True).stdout
               for threads in (1, 2)}
    assert len(digests) == 1


def test_seed_and_knobs_change_the_layout():
    base = kv.NeighborSphereProjection.fit(X, **FAST).to_bytes()
    assert kv.NeighborSphereProjection.fit(X, **FAST).to_bytes() == base
    for change in ({"seed": 1, "category_weight": 1.0}, {"perplexity": 10.0}, {"negative_samples": 8}):
        options = {**FAST, **change}
        if "category_weight" in change:
            options["categories"] = [f"c{c}" for c in LABELS]
        assert kv.NeighborSphereProjection.fit(X, **options).to_bytes() != base


def test_category_term_pulls_labelled_items_together():
    # Labels that the geometry does not show: two halves of every cluster.
    x, clusters = planted(n=300, clusters=3, seed=2)
    labels = [f"{c}-{i % 2}" for i, c in enumerate(clusters)]
    plain = kv.NeighborSphereProjection.fit(x, **FAST)
    pulled = kv.NeighborSphereProjection.fit(x, categories=labels, category_weight=2.0, **FAST)
    names = np.array(labels)

    def agreement(p):
        near = nearest_rows(p.project_array(x, cartesian=True), 10)
        return np.mean(names[near] == names[:, None])

    assert agreement(pulled) > agreement(plain) + 0.2


def test_byte_form_and_pickle_round_trip(layout):
    queries = np.vstack([X[:4], planted(n=20, seed=7)[0], np.zeros((1, 24))])
    for copy in (kv.NeighborSphereProjection.from_bytes(layout.to_bytes()), pickle.loads(pickle.dumps(layout))):
        assert type(copy) is kv.NeighborSphereProjection and repr(copy) == repr(layout)
        assert np.array_equal(copy.project_array(queries), layout.project_array(queries))
    with pytest.raises(ValueError, match="^the bytes hold a NeighborSphereProjection, not a PcaProjection$"):
        kv.PcaProjection.from_bytes(layout.to_bytes())


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"perplexity": 0.5}, ValueError, "`neighbor_sphere.perplexity` must be between 1 and 1000, got 0.5"),
    ({"perplexity": float("nan")}, ValueError, "`neighbor_sphere.perplexity` must be between 1 and 1000, got NaN"),
    ({"category_weight": float("inf")}, ValueError, "`neighbor_sphere.category_weight` must be finite, got inf"),
    ({"n_iterations": 10**7}, ValueError, "`neighbor_sphere.n_iterations` must be at most 1000000, got 10000000"),
    ({"categories": ["a", "b"]}, ValueError, None),
    ({"seed": -1}, OverflowError, None),
])
def test_unusable_arguments_are_refused(kwargs, error, message):
    with pytest.raises(error) as caught:
        kv.NeighborSphereProjection.fit(X, **kwargs)
    if message:
        assert str(caught.value) == message


def test_small_corpora():
    with pytest.raises(ValueError):
        kv.NeighborSphereProjection.fit(X[:3])
    tiny = kv.NeighborSphereProjection.fit(X[:4], **FAST)
    assert np.all(np.isfinite(tiny.project_array(X[:8])))


def test_pipeline_queries_on_the_layout():
    categories = [f"c{c}" for c in LABELS]
    pipeline = kv.Pipeline(categories, X, config={"projection_kind": "NeighborSphere", "neighbor_sphere": FAST,
                                                  "spatial": SPATIAL})
    assert pipeline.projection_kind == "neighbor_sphere"
    assert pipeline.explained_variance_ratio == pipeline.fitted_projection().neighbor_recall
    hits = pipeline.nearest(X[7] + 0.01, k=10)
    assert len(hits) == 10 and all(h.category == categories[7] for h in hits)
    # The warnings speak of neighbourhoods, never of variance.
    assert all("EVR" not in w.message for w in pipeline.projection_warnings())


def test_warnings_follow_the_neighbour_recall():
    noise = np.random.default_rng(3).normal(size=(300, 64))  # no structure: little recall is possible
    # Not optimised at all: the start (PCA directions) keeps next to nothing of the neighbourhoods.
    unoptimised = {"n_iterations": 0, "exaggeration_iterations": 0}
    pipeline = kv.Pipeline(["a"] * 300, noise, config={"projection_kind": "NeighborSphere",
                                                       "neighbor_sphere": unoptimised, "spatial": SPATIAL})
    recall = pipeline.explained_variance_ratio
    warnings = pipeline.projection_warnings()
    assert recall < 0.25 and len(warnings) == 1
    assert warnings[0].severity == ("Info" if recall >= 0.15 else "Warning" if recall >= 0.08 else "Critical")
    assert warnings[0].evr == recall
    assert warnings[0].message.startswith(f"neighbour recall@10={100 * recall:.1f}% \u2014 ")


def test_configuration_section_round_trips(hooks):
    config = hooks.pipeline_config({"projection_kind": "NeighborSphere",
                                    "neighbor_sphere": {"perplexity": 12.5, "negative_samples": 4, "unknown": 1}})
    assert config["projection_kind"] == "NeighborSphere"
    assert config["neighbor_sphere"] == {"perplexity": 12.5, "n_iterations": 500, "exaggeration_iterations": 250,
                                         "category_weight": 0.0, "negative_samples": 4, "seed": 0x5EED5EED}
    assert hooks.pipeline_config(config) == config
    # A configuration written before the section existed reads with its defaults.
    old = hooks.pipeline_config({"umap": {"seed": 5}})
    assert old["neighbor_sphere"]["perplexity"] == 30.0 and old["projection_kind"] == "Pca"


def test_tuner_searches_the_neighbour_axes():
    x, labels = planted(n=150, clusters=3, seed=4)
    space = {"projection_kinds": ["NeighborSphere"], "laplacian_k_neighbors": [], "laplacian_active_threshold": [],
             "umap_n_neighbors": [], "umap_n_epochs": [], "umap_category_weight": [], "umap_min_dist": [],
             "num_domain_groups": [3], "low_evr_threshold": [0.35], "overlap_artifact_territorial": [0.3],
             "threshold_base": [0.5], "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1],
             "neighbor_perplexity": [5.0, 20.0], "neighbor_category_weight": [0.0, 1.0]}
    base = {"neighbor_sphere": {"n_iterations": 40, "exaggeration_iterations": 20}, "spatial": SPATIAL}
    pipeline, report = kv.auto_tune([f"c{c}" for c in labels], x, strategy="grid", base_config=base,
                                    search_space=space)
    assert report["trials_count"] == 4  # the grid is the two neighbour axes crossed
    best = report["best_config"]["neighbor_sphere"]
    assert best["perplexity"] in (5.0, 20.0) and best["category_weight"] in (0.0, 1.0)
    assert pipeline.projection_kind == "neighbor_sphere" and pipeline.config() == report["best_config"]
    empty = dict(space, neighbor_perplexity=[])
    with pytest.raises(ValueError, match="axis `neighbor_perplexity` is empty"):
        kv.auto_tune([f"c{c}" for c in labels], x, strategy="grid", base_config=base, search_space=empty)


def test_command_line_build_with_the_neighbour_layout(tmp_path):
    x, labels = planted(n=120, clusters=3, seed=6)
    np.save(tmp_path / "v.npy", x)
    (tmp_path / "l.txt").write_text("".join(f"c{c}\n" for c in labels))
    result = subprocess.run([sys.executable, "-m", "korvane", "build", "v.npy", "--labels", "l.txt", "--projection",
                             "neighbor", "--out", "out", "-q"], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "out" / "report.json").read_text())
    assert report["projection"]["kind"] == "neighbor_sphere"
    assert report["config"]["projection_kind"] == "NeighborSphere"
    assert "EVR" not in result.stdout + result.stderr

"""Bad input over the public surface, one row per case.

Each row is (call, expected exception type, fragment of the expected message). `call` receives the
shared context below, so a new callable gets the same checks by adding a row. Every message must
also stay readable: it names what is wrong and never echoes a huge input whole.
"""

import json
import logging
import math
import types

import numpy as np
import pytest

import korvane as kv

FAST = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 1000, "voronoi_samples": 2000}}
NAN, INF = math.nan, math.inf
MAX_MESSAGE = 1000  # characters; a readable message, whatever was passed in


def clustered(n=60, d=16, centres=3, seed=0):
    rng = np.random.default_rng(seed)
    means = rng.normal(size=(centres, d)) * 3
    labels = np.arange(n) % centres
    return means[labels] + rng.normal(scale=0.4, size=(n, d)), [f"c{label}" for label in labels]


@pytest.fixture(scope="module")
def ctx():
    x, cats = clustered()
    pipe = kv.Pipeline(cats, x, config=FAST)
    return types.SimpleNamespace(x=x, cats=cats, pipe=pipe, q=x[0], n=len(cats))


class Claiming:
    """A sequence whose __len__ claims `n` elements, each of them 1.0."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, index):
        if not 0 <= index < self.n:
            raise IndexError(index)
        return 1.0


def bridge_over(c):
    store = kv.InMemoryStore("c", 16)
    store.upsert([{"id": f"r{i}", "vector": row.tolist(), "metadata": {"category": cat}}
                  for i, (row, cat) in enumerate(zip(c.x, c.cats))])
    return kv.VectorStoreBridge(store)


def concepts(**first):
    """Nine concepts in three categories; the first one's fields replaced by `first`."""
    rows = [{"label": f"l{i}", "category": f"c{i % 3}", "features": [[i % 7, 1.0], [(3 * i) % 11, 0.5]],
             "quality": 0.8, "axis_coherence": 0.5, "bridge_degree": 0, "source_confidence": 0.9,
             "home_affinity": 0.7} for i in range(9)]
    rows[0].update(first)
    return rows


def features(c):
    return kv.corpus_features(c.cats, c.x)


def meta_record(c, **changes):
    """A training record of the shared corpus; feature names in `changes` go into its features."""
    f = features(c)
    record = {"corpus_id": "c", "features": f, "best_config": c.pipe.config(), "best_score": 0.5,
              "score_lift": None, "metric_name": "default_composite", "strategy": "random", "timestamp": "0"}
    for key, value in changes.items():
        (f if key in f else record)[key] = value
    return record


def build(config):
    """A pipeline build with `config` over the shared corpus."""
    return lambda c: kv.Pipeline(c.cats, c.x, config=config)


def space(**axes):
    """A small search space with the given axes replaced."""
    base = {"projection_kinds": ["Pca"], "laplacian_k_neighbors": [], "laplacian_active_threshold": [],
            "umap_n_neighbors": [], "umap_n_epochs": [], "umap_category_weight": [], "umap_min_dist": [],
            "num_domain_groups": [3], "low_evr_threshold": [0.35], "overlap_artifact_territorial": [0.3],
            "threshold_base": [0.5], "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1]}
    return dict(base, **axes)


def tune(**kwargs):
    kwargs.setdefault("base_config", FAST)
    return lambda c: kv.auto_tune(c.cats, c.x, **kwargs)


FLOAT_FIELDS = [
    ("inner_sphere", "min_evr_improvement"), ("inner_sphere", "min_kernel_improvement"),
    ("bridges", "threshold_base"), ("bridges", "threshold_evr_penalty"),
    ("bridges", "overlap_artifact_territorial"), ("bridges", "balanced_affinity_quantile"),
    ("bridges", "min_evr_for_classification"), ("routing", "group_routing_alpha"),
    ("routing", "low_evr_threshold"), ("laplacian", "active_threshold"), ("umap", "category_weight"),
    ("umap", "min_dist"), ("umap", "warm_start_anchor"),
]
KIND_OF = {"laplacian": "LaplacianEigenmap", "umap": "UmapSphere"}


def float_field_rows():
    rows = []
    for section, field in FLOAT_FIELDS:
        for value, shown in [(NAN, "NaN"), (None, "NaN"), (INF, "inf"), (-INF, "-inf")]:
            config = {section: {field: value}}
            if section in KIND_OF:  # only a fit of that family reads these
                config["projection_kind"] = KIND_OF[section]
            rows.append(pytest.param(build(config), ValueError, f"`{section}.{field}` must be ",
                                     id=f"config-{section}.{field}={value}"))
            rows.append(pytest.param(build(config), ValueError, f"got {shown}",
                                     id=f"config-{section}.{field}={value}-shown"))
    return rows


ROWS = [
    *float_field_rows(),
    # Ranges of the fractions.
    *[pytest.param(build({"bridges": {"balanced_affinity_quantile": v}}), ValueError,
                   f"`bridges.balanced_affinity_quantile` must be between 0 and 1, got {shown}", id=f"quantile={v}")
      for v, shown in [(-1, "-1"), (2, "2")]],
    *[pytest.param(build({"routing": {"group_routing_alpha": v}}), ValueError,
                   f"`routing.group_routing_alpha` must be between 0 and 1, got {shown}", id=f"alpha={v}")
      for v, shown in [(-1, "-1"), (2, "2")]],
    pytest.param(build({"routing": {"group_routing_alpha": 1e308}}), ValueError,
                 "`routing.group_routing_alpha` must be between 0 and 1, got 1000000", id="alpha=1e308"),
    # Counts that never finish, whatever the way in.
    pytest.param(build({"projection_kind": "UmapSphere", "umap": {"n_epochs": 10**6}}), ValueError,
                 "`umap.n_epochs` must be at most 833333 for 60 items, got 1000000", id="umap-epochs-for-n"),
    pytest.param(build({"spatial": {"voronoi_samples": 2**63}}), ValueError,
                 "`spatial.voronoi_samples` must be at most 1000000000", id="voronoi-samples"),
    pytest.param(build({"spatial": {"coverage_samples": 2**64 - 1}}), ValueError,
                 "`spatial.coverage_samples` must be at most 1000000000", id="coverage-samples"),
    pytest.param(tune(strategy="random", budget=2**31), ValueError,
                 "invalid search space: Random search requires budget <= 10000 (got 2147483648)", id="tune-budget"),
    pytest.param(tune(strategy="bayesian", budget=10**6), ValueError,
                 "invalid search space: Bayesian search requires budget <= 10000 (got 1000000)",
                 id="tune-bayes-budget"),
    pytest.param(tune(strategy="grid", search_space=space(threshold_base=[0.1 * i for i in range(200)],
                                                          threshold_evr_penalty=[0.01 * i for i in range(100)])),
                 ValueError, "invalid search space: Grid search requires at most 10000 grid points (got 20000)",
                 id="tune-grid-size"),
    pytest.param(tune(search_space=space(projection_kinds=["UmapSphere"], umap_n_neighbors=[10],
                                         umap_n_epochs=[10**12], umap_category_weight=[1.5], umap_min_dist=[0.1])),
                 ValueError, "invalid search space: axis `umap_n_epochs`: `umap.n_epochs` must be at most",
                 id="tune-space-epochs"),
    pytest.param(tune(search_space=space(threshold_base=[0.5, NAN])), ValueError,
                 "invalid search space: axis `threshold_base`: `bridges.threshold_base` must be finite, got NaN",
                 id="tune-space-nan"),
    pytest.param(tune(search_space=space(projection_kinds=["LaplacianEigenmap"], laplacian_k_neighbors=[10],
                                         laplacian_active_threshold=[INF])), ValueError,
                 "axis `laplacian_active_threshold`: `laplacian.active_threshold` must be finite, got inf",
                 id="tune-space-laplacian"),
    pytest.param(tune(base_config=dict(FAST, routing={"group_routing_alpha": 3})), ValueError,
                 "invalid configuration: `routing.group_routing_alpha` must be between 0 and 1, got 3",
                 id="tune-base-config"),
    # Query arguments.
    pytest.param(lambda c: c.pipe.similar_above(c.q, NAN), ValueError,
                 "similar_above() argument 'min_cosine' must be a number in [-1, 1], got NaN", id="similar-nan"),
    pytest.param(lambda c: c.pipe.similar_above_json(c.q, NAN), ValueError, "argument 'min_cosine'",
                 id="similar-json-nan"),
    # Non-finite and out-of-range numbers.
    pytest.param(lambda c: kv.SphericalPoint(NAN, 0.5, 1), ValueError, "invalid radius NaN: must be >= 0",
                 id="spherical-nan-radius"),
    pytest.param(lambda c: kv.SphericalPoint(1, 1e301, 1), ValueError,
                 "invalid theta 10000000000000000\u2026 (302 characters): must be in [0, 2\u03c0)", id="theta-huge-cut"),
    pytest.param(lambda c: kv.GeoPoint(1, 0.5, NAN), ValueError, "invalid altitude NaN: must be >= 0",
                 id="geo-nan-alt"),
    *[pytest.param(lambda c, a=args: kv.CartesianPoint(*a), ValueError, f"invalid {axis} {shown}: must be finite",
                   id=f"cartesian-{axis}-{shown}")
      for args, axis, shown in [((NAN, 0, 0), "x", "NaN"), ((0, INF, 0), "y", "inf"), ((0, 0, -INF), "z", "-inf")]],
    *[pytest.param(lambda c, r=r: kv.great_circle_distance(kv.SphericalPoint(1, 0.1, 1), kv.SphericalPoint(1, 1, 1), r),
                   ValueError, f"great_circle_distance() argument 'radius' must be >= 0, got {shown}",
                   id=f"great-circle-radius-{shown}")
      for r, shown in [(-1.0, "-1"), (NAN, "NaN")]],
    pytest.param(lambda c: kv.KernelPcaProjection.fit(c.x, sigma=INF), ValueError,
                 "kernel bandwidth \u03c3 must be finite, got inf", id="kpca-sigma-inf"),
    pytest.param(lambda c: kv.KernelPcaProjection.fit(c.x, sigma=-1), ValueError,
                 "kernel bandwidth \u03c3 must be positive, got -1", id="kpca-sigma-negative"),
    pytest.param(lambda c: kv.LaplacianEigenmap.fit(c.x, active_threshold=NAN), ValueError,
                 "fit() argument 'active_threshold' must be finite, got NaN", id="laplacian-threshold-nan"),
    pytest.param(lambda c: kv.InMemoryStore("c", 0), ValueError,
                 "InMemoryStore() argument 'dimension' must be at least 1, got 0", id="store-dimension-0"),
    # bytes are not vectors, wherever a vector is read.
    *[pytest.param(call, TypeError, fragment, id=f"bytes-{name}") for name, call, fragment in [
        ("nearest", lambda c: c.pipe.nearest(b"0123456789abcdef", 2),
         "nearest() argument 'query' must be a sequence of numbers, not bytes"),
        ("similar-above", lambda c: c.pipe.similar_above(bytearray(16), 0.5), "not bytearray"),
        ("local-manifold", lambda c: c.pipe.local_manifold(b"0123456789abcdef"), "not bytes"),
        ("hierarchical", lambda c: c.pipe.hierarchical_nearest(b"0123456789abcdef", 2), "not bytes"),
        ("pca-project", lambda c: kv.PcaProjection.fit(c.x).project(b"0123456789abcdef"), "not bytes"),
        ("pipeline-rows", lambda c: kv.Pipeline(c.cats, b"0123456789abcdef"), "not bytes"),
    ]],
    # Messages a caller can act on.
    pytest.param(lambda c: c.pipe.nearest(np.array(1.0), 2), TypeError,
                 "nearest() argument 'query' must be a sequence of numbers, not a 0-d ndarray", id="zero-d-query"),
    pytest.param(lambda c: kv.Pipeline(c.cats, np.array(1.0)), TypeError,
                 "must be a sequence of rows, not a 0-d ndarray", id="zero-d-rows"),
    pytest.param(lambda c: kv.InMemoryStore("\ud800", 3), ValueError,
                 "InMemoryStore() argument 'collection' is not valid Unicode text: it holds a lone surrogate at "
                 "position 0", id="lone-surrogate-name"),
    pytest.param(lambda c: c.pipe.concept_path("s-0000", "x\udfff"), ValueError,
                 "concept_path() argument 'target_id' is not valid Unicode text", id="lone-surrogate-id"),
    pytest.param(lambda c: kv.Pipeline(c.cats, c.x, config={"\ud800": 1}), ValueError,
                 "a dict key is not valid Unicode text", id="lone-surrogate-config-key"),
    # Finite values whose length overflows a float have no magnitude, whatever the way in.
    *[pytest.param(call, ValueError, fragment, id=f"overlong-{name}") for name, call, fragment in [
        ("pipeline-rows", lambda c: kv.Pipeline(c.cats[:3], np.vstack([c.x[:2], np.full(16, 1.7e308)])),
         "Pipeline() argument 'embeddings', row 2, is too long: its Euclidean length is beyond the largest 64-bit "
         "float"),
        ("pipeline-list", lambda c: kv.Pipeline(c.cats[:3], [*c.x[:2].tolist(), [1.7e308] * 16]), "row 2, is too long"),
        ("nearest", lambda c: c.pipe.nearest(np.full(16, 1.7e308), 2),
         "nearest() argument 'query' is too long"),
        ("pca-project", lambda c: kv.PcaProjection.fit(c.x).project(np.full(16, 1.7e308)),
         "project() argument 'embedding' is too long"),
        ("random-project", lambda c: kv.RandomProjection(16).project(np.full(16, 1.7e308)), "is too long"),
        ("pca-array", lambda c: kv.PcaProjection.fit(c.x).project_array(np.vstack([c.x[:2], np.full(16, 1.7e308)])),
         "project_array() argument 'embeddings', row 2, is too long"),
        ("kpca-array", lambda c: kv.KernelPcaProjection.fit(c.x).project_array(np.full((2, 16), 1.7e308)),
         "project_array() argument 'embeddings', row 0, is too long"),
        ("store-upsert", lambda c: kv.InMemoryStore("c", 16).upsert([{"id": "a", "vector": [1.7e308] * 16}]),
         "upsert() record 0's vector is too long"),
    ]],
    *[pytest.param(lambda c, s=score: kv.FeedbackEvent("c", "q", s), ValueError,
                   f"FeedbackEvent() argument 'score' must be finite, got {shown}", id=f"feedback-score-{shown}")
      for score, shown in [(INF, "inf"), (-INF, "-inf"), (NAN, "NaN")]],
    # Self-tuning and the meta-models: numbers that would turn every later result into NaN.
    *[pytest.param(lambda c, k=key, v=value: kv.run_self_tune(concepts(**{k: v})), ValueError, fragment,
                   id=f"self-tune-{key}-{value}")
      for key, value, fragment in [
          ("features", [[1, NAN]], "concepts[0].features[0] weight must be finite, got NaN"),
          ("features", [[2, 0.5], [1, INF]], "concepts[0].features[1] weight must be finite, got inf"),
          ("quality", INF, "concepts[0].quality must be finite, got inf"),
          ("quality", NAN, "concepts[0].quality must be finite, got NaN"),
          ("source_confidence", -INF, "concepts[0].source_confidence must be finite, got -inf"),
          ("home_affinity", NAN, "concepts[0].home_affinity must be finite, got NaN"),
      ]],
    *[pytest.param(lambda c, k=key, v=value: kv.run_self_tune(concepts(), cfg={k: v}), ValueError, fragment,
                   id=f"self-tune-cfg-{key}")
      for key, value, fragment in [
          ("min_quality_to_keep", NAN, "min_quality_to_keep must be a number, got NaN"),
          ("curvature_z_threshold", NAN, "curvature_z_threshold must be a number, got NaN"),
          ("max_iterations", 2**40, "max_iterations must be at most 10000, got 1099511627776"),
      ]],
    *[pytest.param(lambda c, k=key, v=value: kv.NearestNeighborMetaModel().predict(dict(features(c), **{k: v})),
                   ValueError, f"invalid CorpusFeatures dict: `{key}` must be finite, got {shown}",
                   id=f"meta-predict-{key}-{shown}")
      for key, value, shown in [("noise_estimate", NAN, "NaN"), ("mean_sparsity", INF, "inf"),
                                ("category_separation_ratio", -INF, "-inf")]],
    *[pytest.param(lambda c, m=model, r=record: m().fit([meta_record(c, **r)]), ValueError, fragment,
                   id=f"meta-fit-{model.__name__}-{list(record)[0]}")
      for model in [kv.NearestNeighborMetaModel, kv.DistanceWeightedMetaModel]
      for record, fragment in [
          ({"best_score": NAN}, "invalid training records: records[0].best_score must be finite, got NaN"),
          ({"score_lift": INF}, "invalid training records: records[0].score_lift must be finite or None, got inf"),
          ({"noise_estimate": INF}, "invalid training records: records[0].features: `noise_estimate` must be finite"),
      ]],
    pytest.param(lambda c: kv.DistanceWeightedMetaModel(epsilon=INF), ValueError,
                 "DistanceWeightedMetaModel() argument 'epsilon' must be finite, got inf", id="meta-epsilon-inf"),
    # A sequence's own claim of its length is not taken on trust.
    *[pytest.param(call, ValueError, fragment, id=f"claimed-length-{name}") for name, call, fragment in [
        ("nearest", lambda c: c.pipe.nearest(Claiming(2**40), 2),
         "nearest() argument 'query' has 1099511627776 elements; a vector read from a sequence holds at most "
         "16777216"),
        ("pipeline-row", lambda c: kv.Pipeline(c.cats[:3], [c.x[0], c.x[1], Claiming(2**40)]),
         "Pipeline() argument 'embeddings', row 2 has 1099511627776 elements"),
        ("store-upsert", lambda c: kv.InMemoryStore("c", 16).upsert([{"id": "a", "vector": Claiming(2**40)}]),
         "has 1099511627776 elements"),
        ("store-search", lambda c: kv.InMemoryStore("c", 16).search(Claiming(2**62), 2), "has 4611686018427387904 elements"),
    ]],
    # Echoed input is cut to a readable length.
    pytest.param(lambda c: c.pipe.concept_path("x" * 10**6, "s-0001"), ValueError,
                 '\u2026 (1000000 bytes)', id="huge-id-cut"),
]


def builtin_type(error):
    """The built-in exception type an error is: korvane.errors' classes stand for the built-in one
    they derive from; anything else (a UnicodeDecodeError for a ValueError) is itself."""
    cls = type(error)
    if cls.__module__ == "korvane.errors":
        cls = next(base for base in cls.__mro__ if base.__module__ == "builtins")
    return cls


@pytest.mark.parametrize("call, error, fragment", ROWS)
def test_bad_input_is_refused_with_a_message(ctx, call, error, fragment):
    with pytest.raises(error) as info:
        call(ctx)
    assert builtin_type(info.value) is error
    message = str(info.value)
    assert fragment in message
    assert 0 < len(message) <= MAX_MESSAGE


def test_an_unknown_configuration_key_is_named_and_the_rest_still_read(ctx, caplog):
    with caplog.at_level(logging.WARNING):
        pipe = kv.Pipeline(ctx.cats, ctx.x, config=dict(FAST, projection_knd="UmapSphere",
                                                         umap={"n_epoch": 5, "min_dist": 0.2}))
    named = [r.getMessage() for r in caplog.records if r.name == "korvane_embed.config"]
    assert named == ["unknown PipelineConfig key `projection_knd` ignored (not a configuration field; check its "
                     "spelling)", "unknown PipelineConfig key `umap.n_epoch` ignored (not a configuration field; "
                     "check its spelling)"]
    assert pipe.config()["umap"]["min_dist"] == 0.2 and pipe.config()["projection_kind"] == "Pca"
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        kv.Pipeline(ctx.cats, ctx.x, config=FAST)
    assert not [r for r in caplog.records if r.name == "korvane_embed.config"]


def test_automatic_glob_count_never_settles_on_one_item_per_glob():
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(5, 12)) * 10
    x = np.repeat(centres, 8, axis=0) + rng.normal(scale=0.05, size=(40, 12))
    cats = [f"c{i // 8}" for i in range(40)]
    pipe = kv.Pipeline(cats, x, config=FAST)
    globs = pipe.detect_globs(max_k=40)
    assert len(globs) == 5
    assert sorted(g.member_count for g in globs) == [8] * 5


@pytest.fixture(scope="module")
def large():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(3000, 8))
    cats = [f"c{i % 6}" for i in range(3000)]
    return kv.Pipeline(cats, x, config=FAST), x[0]


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda p, q: p.concept_path("s-0000", "s-0001", graph_k=2**31),
         "concept_path() argument 'graph_k' must be at most 1666 (each of the 3000 items keeps graph_k neighbours)"),
        (lambda p, q: p.concept_path_json("s-0000", "s-0001", graph_k=2000), "argument 'graph_k' must be at most 1666"),
        (lambda p, q: p.detect_globs(max_k=500), "detect_globs() argument 'max_k' must be at most 163 for 3000 items"),
        (lambda p, q: p.detect_globs(max_k=10**9), "argument 'max_k' must be at most 163"),
        (lambda p, q: p.detect_globs(k=400, max_k=400), "argument 'max_k' must be at most 163"),
    ],
)
def test_counts_that_would_not_finish_for_the_corpus_are_refused(large, call, fragment):
    pipe, q = large
    with pytest.raises(ValueError) as info:
        call(pipe, q)
    assert fragment in str(info.value)


def test_counts_the_queries_define_by_clamping_still_answer(ctx):
    # k below 2 clusters in two, k above max_k in max_k, a graph of 0 neighbours has no edges,
    # and a manifold always fits at least three points.
    assert len(ctx.pipe.detect_globs(k=1)) == 2
    assert len(ctx.pipe.detect_globs(k=0)) == 2
    assert len(ctx.pipe.detect_globs(k=150, max_k=4)) == 4
    assert len(ctx.pipe.detect_globs(k=61, max_k=100)) >= 1
    assert ctx.pipe.concept_path("s-0000", "s-0001", graph_k=0) is None
    assert ctx.pipe.concept_path("s-0000", "s-0001", graph_k=2**40) == \
        ctx.pipe.concept_path("s-0000", "s-0001", graph_k=ctx.n)
    assert ctx.pipe.local_manifold(ctx.q, neighborhood_k=0) == ctx.pipe.local_manifold(ctx.q, neighborhood_k=3)


def test_the_largest_allowed_counts_still_answer(ctx):
    assert ctx.pipe.concept_path("s-0000", "s-0001", graph_k=ctx.n) is not None
    assert len(ctx.pipe.detect_globs(k=ctx.n, max_k=ctx.n)) >= 1
    assert ctx.pipe.detect_globs(max_k=10**9)  # clamped to the item count, as before
    assert ctx.pipe.local_manifold(ctx.q, neighborhood_k=1).variance_ratio == pytest.approx(1.0)


def test_a_strided_query_or_matrix_is_refused_with_the_layout_message(ctx):
    wide = np.zeros((len(ctx.q), 2))
    wide[:, 0] = ctx.q
    message = r"^The given array is not contiguous or is misaligned\.$"
    with pytest.raises(TypeError, match=message):
        ctx.pipe.nearest(wide[:, 0], 3)
    with pytest.raises(TypeError, match=message):
        kv.PcaProjection.fit(np.repeat(ctx.x, 2, axis=0)[::2])


def test_a_two_dimensional_memoryview_reads_as_its_rows(ctx):
    assert kv.PcaProjection.fit(memoryview(ctx.x)).project(ctx.q) == kv.PcaProjection.fit(ctx.x).project(ctx.q)
    assert ctx.pipe.nearest(memoryview(ctx.q), 3) == ctx.pipe.nearest(ctx.q, 3)


def test_an_azimuth_just_below_zero_is_zero_not_two_pi():
    theta = kv.CartesianPoint(1.0, -1e-300, 0).to_spherical().theta
    assert theta == 0.0
    kv.SphericalPoint(1, theta, 1)  # within the constructor's range


@pytest.mark.parametrize("scale", [1e300, 1e307])
def test_huge_finite_vectors_give_the_answers_of_their_unit_scale(ctx, scale):
    x, cats = ctx.x, ctx.cats
    store = kv.InMemoryStore("c", 16)
    store.upsert([{"id": f"r{i}", "vector": row.tolist()} for i, row in enumerate(x)])
    hits = store.search((x[0] * scale).tolist(), 3)
    assert [h["id"] for h in hits] == [h["id"] for h in store.search(x[0].tolist(), 3)]
    assert hits[0]["score"] == pytest.approx(1.0)

    plain, huge = kv.corpus_features(cats, x), kv.corpus_features(cats, x * scale)
    for key in ["mean_intra_category_similarity", "mean_inter_category_similarity", "category_separation_ratio"]:
        assert huge[key] == pytest.approx(plain[key], rel=1e-9)

    # Two values near the largest float: the length is finite, the products are not.
    big = np.zeros(16)
    big[:2] = [scale, -scale]
    unit = big / scale
    for projection in [kv.RandomProjection(16), kv.PcaProjection.fit(x)]:
        point, reference = projection.project(big), projection.project(unit)
        assert (point.theta, point.phi) == pytest.approx((reference.theta, reference.phi), abs=1e-12)
        assert point.r == pytest.approx(scale * math.sqrt(2))


def test_a_finite_feedback_score_outside_the_unit_range_is_kept():
    assert kv.FeedbackEvent("c", "q", 1.7).score == 1.7


def real_results(pipe, q):
    """One result of every class with a from_json, as a query gives it."""
    path = pipe.concept_path("s-0000", "s-0003")
    return [pipe.nearest(q, 1)[0], path, path.steps[0], pipe.detect_globs(k=3)[0], pipe.local_manifold(q)]


def test_every_field_of_a_result_record_is_required_and_checked(ctx):
    # A record read back is one a query could have produced: each field removed, or replaced by a
    # value of another kind or by a negative number, is refused with a message naming the field.
    for result in real_results(ctx.pipe, ctx.q):
        cls, fields = type(result), json.loads(result.to_json())
        assert cls.from_json(result.to_json()) == result
        for key, value in fields.items():
            mutations = [{**fields, key: {}}, {**fields, key: 5 if isinstance(value, str) else "x"}]
            if key != "bridge_strength":  # optional, and any finite strength
                mutations += [{k: v for k, v in fields.items() if k != key}]
                if not isinstance(value, str):
                    mutations += [{**fields, key: -1}]
            for mutated in mutations:
                with pytest.raises(ValueError) as info:
                    cls.from_json(json.dumps(mutated))
                assert key in str(info.value), (cls.__name__, mutated)


def test_self_tuning_an_empty_corpus_stops_at_once():
    assert kv.run_self_tune([]) == ([], {"iterations": [], "stopped_reason": "prune_floor_hit", "final_composite": None})


def test_a_nan_epsilon_keeps_its_defined_meaning(ctx):
    # Below 1e-12, NaN included, the distance-weighted model reads the smallest epsilon.
    model = kv.DistanceWeightedMetaModel(epsilon=NAN)
    model.fit([meta_record(ctx)])
    assert model.predict(features(ctx)) == ctx.pipe.config()


def test_the_domain_group_warning_counts_the_labels_below_the_minimum_size(caplog):
    # 14 labels, only 3 of them with the 5 items a category needs: the warning must not say the
    # corpus has 3 categories.
    rng = np.random.default_rng(5)
    cats = [f"big{i % 3}" for i in range(30)] + [f"small{i}" for i in range(11)]
    x = rng.normal(size=(len(cats), 8))
    with caplog.at_level(logging.WARNING, logger="korvane_embed.domain_groups"):
        pipe = kv.Pipeline(cats, x, config=dict(FAST, min_category_size=5, routing={"num_domain_groups": 7}))
        kv.Pipeline(cats[:30], x[:30], config=dict(FAST, routing={"num_domain_groups": 7}))
    assert len(pipe.domain_groups()) == 3
    assert [r.getMessage().split(";")[0] for r in caplog.records] == [
        "num_domain_groups clamped to 3 (corpus has only 3 categories of at least 5 items, of 14 distinct)",
        "num_domain_groups clamped to 3 (corpus has only 3 distinct categories)",
    ]


@pytest.mark.parametrize("k", [2**31, 2**63, 2**64 - 1])
def test_a_count_above_the_item_count_answers_as_the_item_count(ctx, k):
    # Counts are clamped where a query defines them, whatever their size: no count wraps around.
    pipe, q, n = ctx.pipe, ctx.q, ctx.n
    assert pipe.nearest(q, k) == pipe.nearest(q, n)
    assert pipe.hierarchical_nearest(q, k) == pipe.hierarchical_nearest(q, n)
    assert pipe.category_neighbors("c0", k) == pipe.category_neighbors("c0", n)
    def drilled(count):
        return [(h.item_index, h.distance, h.used_inner_sphere) for h in pipe.drill_down("c0", q, count)]
    assert drilled(k) == drilled(n) and len(drilled(k)) == ctx.cats.count("c0")


def test_the_bridge_names_a_bad_configuration_as_a_pipeline_does(ctx):
    config = {"routing": {"group_routing_alpha": 3}}
    with pytest.raises(ValueError) as from_bridge:
        bridge_over(ctx).build_pipeline_with_config(config)
    with pytest.raises(ValueError) as from_pipeline:
        kv.Pipeline(ctx.cats, ctx.x, config=config)
    assert str(from_bridge.value) == str(from_pipeline.value) == \
        "invalid configuration: `routing.group_routing_alpha` must be between 0 and 1, got 3"

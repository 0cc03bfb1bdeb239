import math
import threading
import time

import numpy as np
import pytest

import korvane as kv
import support
from support import FAST

SMALL = dict(coverage_samples=20000, voronoi_samples=20000, exclusivity_samples=5000)
DEFAULTS = dict(antipodal_radius=0.5, coverage_samples=200000, geodesic_epsilon=0.3, density_bins=20,
                voronoi_samples=200000, exclusivity_samples=50000, curvature_top_n=20, gap_sharpness=5.0)
FIELDS = list(DEFAULTS)
RESULT_CLASSES = ["NavigatorReport", "AntipodalReport", "CoverageReport", "VoronoiCell", "CurvatureTriple",
                  "LuneReport"]


def clustered(n=240, centres=5):
    return support.clustered(n, 8, centres, spread=0.6, scale=2.0, balanced=True)


@pytest.fixture(scope="module")
def corpus():
    return clustered()


@pytest.fixture(scope="module")
def pipe(corpus):
    x, cats = corpus
    return kv.Pipeline(cats, x, config=FAST)


@pytest.fixture(scope="module")
def report(pipe):
    return kv.run_navigator(pipe, config=kv.NavigatorConfig(**SMALL))


def snapshot(report):
    """Every value the report carries, as plain Python data."""
    return (
        [(a.category_name, a.antipodal_coherence, a.antipodal_item_count, a.dominant_antipodal_category)
         for a in report.antipodal],
        tuple(getattr(report.coverage, f) for f in
              ("coverage_fraction", "covered_area", "overlap_area", "void_samples", "total_samples")),
        [(c.category_name, c.cell_area, c.item_count, c.territorial_efficiency, c.graph_neighbor_overlap,
          c.voronoi_neighbors) for c in report.voronoi],
        [(t.categories, t.excess) for t in report.top_curvature_triples],
        [(l.category_a, l.category_b, l.a_leaning_count, l.b_leaning_count, l.on_bisector_count, l.asymmetry)
         for l in report.lunes],
        report.num_categories, report.num_items, report.explained_variance_ratio,
    )


# ---- NavigatorConfig ---------------------------------------------------------------------------


def test_config_defaults_signature_and_repr():
    config = kv.NavigatorConfig()
    assert {f: getattr(config, f) for f in FIELDS} == DEFAULTS
    assert repr(config) == "NavigatorConfig(coverage_samples=200000, voronoi_samples=200000)"
    assert kv.NavigatorConfig.__text_signature__ == (
        "(antipodal_radius=0.5, coverage_samples=200000, geodesic_epsilon=0.3, density_bins=20, "
        "voronoi_samples=200000, exclusivity_samples=50000, curvature_top_n=20, gap_sharpness=5.0)")
    assert kv.NavigatorConfig.__doc__ == ""
    assert kv.run_navigator.__text_signature__ == "(pipeline, *, config=None)"
    assert not kv.run_navigator.__doc__  # empty text after the signature (CPython shows None)


@pytest.mark.parametrize("args, kwargs, changed", [
    ((0.25,), {}, {"antipodal_radius": 0.25}),
    ((), {"curvature_top_n": 5}, {"curvature_top_n": 5}),
    ((1, 2, 3, 4, 5, 6, 7, 8), {}, dict(zip(FIELDS, (1.0, 2, 3.0, 4, 5, 6, 7, 8.0)))),
])
def test_config_arguments_by_position_or_keyword(args, kwargs, changed):
    config = kv.NavigatorConfig(*args, **kwargs)
    assert {f: getattr(config, f) for f in FIELDS} == {**DEFAULTS, **changed}
    assert all(type(getattr(config, f)) is type(DEFAULTS[f]) for f in FIELDS)


def test_config_attributes_are_writable():
    config = kv.NavigatorConfig()
    config.voronoi_samples = 7
    config.gap_sharpness = 2
    config.antipodal_radius = np.float32(0.5)
    assert (config.voronoi_samples, config.gap_sharpness, config.antipodal_radius) == (7, 2.0, 0.5)
    assert type(config.gap_sharpness) is float
    assert repr(config) == "NavigatorConfig(coverage_samples=200000, voronoi_samples=7)"


@pytest.mark.parametrize("field, value, error", [
    ("voronoi_samples", -1, OverflowError),
    ("coverage_samples", 2 ** 64, OverflowError),
    ("curvature_top_n", 1.5, TypeError),
    ("density_bins", "3", TypeError),
    ("gap_sharpness", "sharp", TypeError),
    ("antipodal_radius", None, TypeError),
    # Values that convert but cannot give a finished, finite report.
    ("voronoi_samples", 2 ** 63, ValueError),
    ("voronoi_samples", 2 ** 64 - 1, ValueError),
    ("voronoi_samples", 0, ValueError),
    ("coverage_samples", 2 ** 63, ValueError),
    ("exclusivity_samples", 2 ** 63, ValueError),
    ("density_bins", 2 ** 40, ValueError),
    ("curvature_top_n", 2 ** 40, ValueError),
    ("antipodal_radius", float("nan"), ValueError),
    ("antipodal_radius", float("inf"), ValueError),
    ("antipodal_radius", -1.0, ValueError),
    ("antipodal_radius", 4.0, ValueError),
    ("geodesic_epsilon", float("nan"), ValueError),
    ("geodesic_epsilon", -0.5, ValueError),
    ("gap_sharpness", float("-inf"), ValueError),
])
def test_config_setter_rejects_and_keeps_the_old_value(field, value, error):
    config = kv.NavigatorConfig()
    with pytest.raises(error, match=field):
        setattr(config, field, value)
    assert getattr(config, field) == DEFAULTS[field]
    with pytest.raises(error, match=field):
        kv.NavigatorConfig(**{field: value})


def test_config_attributes_cannot_be_deleted_or_invented():
    config = kv.NavigatorConfig()
    with pytest.raises(TypeError):
        del config.gap_sharpness
    with pytest.raises(AttributeError):
        config.other = 1


# ---- result classes ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_cannot_be_built_or_changed(name, report):
    cls = getattr(kv, name)
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__
    assert cls.__repr__ is object.__repr__
    instance = {"NavigatorReport": report, "AntipodalReport": report.antipodal[0], "CoverageReport": report.coverage,
                "VoronoiCell": report.voronoi[0], "CurvatureTriple": report.top_curvature_triples[0]}.get(name)
    if instance is not None:
        attribute = next(a for a in dir(cls) if not a.startswith("_"))
        with pytest.raises(AttributeError):
            setattr(instance, attribute, getattr(instance, attribute))


def test_lists_and_nested_records_are_new_on_each_access(report):
    assert report.antipodal is not report.antipodal
    assert report.coverage is not report.coverage
    triples = report.top_curvature_triples
    triples.clear()
    assert report.top_curvature_triples


# ---- run_navigator -----------------------------------------------------------------------------


def test_report_shape(pipe, report, corpus):
    assert len(report.antipodal) == len(report.voronoi) == report.num_categories == 5
    assert report.num_items == len(pipe) == len(corpus[1])
    assert report.explained_variance_ratio == pipe.explained_variance_ratio
    names = [a.category_name for a in report.antipodal]
    assert names == [c.category_name for c in report.voronoi] == sorted(set(corpus[1]), key=corpus[1].index)
    assert len(report.top_curvature_triples) == 10  # C(5, 3) < 20
    for triple in report.top_curvature_triples:
        assert len(triple.categories) == 3 and set(triple.categories) <= set(names)
    excesses = [t.excess for t in report.top_curvature_triples]
    assert excesses == sorted(excesses, reverse=True)
    coverage = report.coverage
    assert coverage.total_samples == SMALL["coverage_samples"]
    assert math.isclose(coverage.covered_area, 4 * math.pi * coverage.coverage_fraction)
    assert math.isclose(sum(c.cell_area for c in report.voronoi), 4 * math.pi)
    for cell in report.voronoi:
        assert cell.item_count == len(pipe) // 5
        assert 0.0 <= cell.graph_neighbor_overlap <= 1.0
        # The category graph is complete, so the overlap is the neighbour share of C - 1.
        assert cell.graph_neighbor_overlap == len(cell.voronoi_neighbors) / 4
    for a in report.antipodal:
        assert (a.antipodal_item_count == 0) == (a.dominant_antipodal_category is None)


def test_antipodal_counts_match_the_exported_points(pipe, report):
    points = pipe.exported_points()
    stats = {s.name: s for s in pipe.category_stats()[0]}
    for a in report.antipodal:
        s = stats[a.category_name]
        antipode = kv.SphericalPoint(1.0, (s.centroid_theta + math.pi) % (2 * math.pi), math.pi - s.centroid_phi)
        inside = [p for p in points
                  if kv.angular_distance(antipode, kv.SphericalPoint(p["r"], p["theta"], p["phi"])) <= 0.5]
        assert a.antipodal_item_count == len(inside)


def test_lunes_are_ordered_pairs_with_consistent_counts(pipe, report):
    index = {s.name: i for i, s in enumerate(pipe.category_stats()[0])}
    for lune in report.lunes:
        total = lune.a_leaning_count + lune.b_leaning_count + lune.on_bisector_count
        assert total > 0
        assert lune.asymmetry == abs(lune.a_leaning_count - lune.b_leaning_count) / total
        assert index[lune.category_a] < index[lune.category_b]


def test_config_none_or_omitted_give_the_same_report(pipe):
    assert snapshot(kv.run_navigator(pipe)) == snapshot(kv.run_navigator(pipe, config=None))


def test_config_is_keyword_only_and_typed(pipe):
    with pytest.raises(TypeError):
        kv.run_navigator(pipe, kv.NavigatorConfig())
    with pytest.raises(TypeError, match="config"):
        kv.run_navigator(pipe, config={"coverage_samples": 10})
    with pytest.raises(TypeError, match="pipeline"):
        kv.run_navigator("not a pipeline")


def test_unread_settings_do_not_change_the_report(pipe, report):
    other = kv.NavigatorConfig(**SMALL, geodesic_epsilon=9.0, density_bins=1, gap_sharpness=-3.0)
    assert snapshot(kv.run_navigator(pipe, config=other)) == snapshot(report)


def test_top_n_and_radius_knobs(pipe):
    none = kv.run_navigator(pipe, config=kv.NavigatorConfig(**SMALL, curvature_top_n=0, antipodal_radius=0.0))
    assert none.top_curvature_triples == []
    assert all(a.antipodal_coherence == 0.0 for a in none.antipodal)
    three = kv.run_navigator(pipe, config=kv.NavigatorConfig(**SMALL, curvature_top_n=3))
    assert len(three.top_curvature_triples) == 3


def test_report_is_identical_for_one_and_two_threads(pipe, hooks):
    config = kv.NavigatorConfig(**SMALL)
    try:
        hooks.set_thread_count(1)
        one = snapshot(kv.run_navigator(pipe, config=config))
        hooks.set_thread_count(2)
        two = snapshot(kv.run_navigator(pipe, config=config))
    finally:
        hooks.set_thread_count(0)
    assert one == two


def test_single_category_pipeline():
    x, _ = clustered(n=60, centres=1)
    p = kv.Pipeline(["only"] * 60, x, config=FAST)
    r = kv.run_navigator(p, config=kv.NavigatorConfig(**SMALL))
    assert r.num_categories == 1
    assert r.top_curvature_triples == [] and r.lunes == []
    (cell,) = r.voronoi
    assert cell.cell_area == 4 * math.pi and cell.voronoi_neighbors == [] and cell.graph_neighbor_overlap == 1.0


def test_interpreter_lock_is_released(pipe):
    state = {"ticks": 0}
    done = threading.Event()

    def count():
        while not done.is_set():
            state["ticks"] += 1
            time.sleep(0)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        time.sleep(0.01)
        before = state["ticks"]
        kv.run_navigator(pipe, config=kv.NavigatorConfig(coverage_samples=2_000_000, voronoi_samples=2_000_000))
        during = state["ticks"] - before
    finally:
        done.set()
        thread.join()
    assert during > 10


def test_pipeline_runs_concurrently_from_threads(pipe, report):
    results = [None] * 4

    def run(i):
        results[i] = snapshot(kv.run_navigator(pipe, config=kv.NavigatorConfig(**SMALL)))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == snapshot(report) for r in results)


# ---- quality metrics through the test hook -------------------------------------------------------


METRICS = ["territorial_health", "bridge_coherence", "bridge_diversity", "cluster_silhouette", "graph_modularity",
           "default_composite", "connectivity_composite"]


def test_metrics_score_in_the_unit_interval_with_composite_breakdowns(pipe, hooks):
    scores = {}
    for name in METRICS:
        score, components = hooks.score_metric(pipe, name)
        assert 0.0 <= score <= 1.0, name
        scores[name] = score
        if name.endswith("_composite"):
            assert math.isclose(sum(w for _, w, _ in components), 1.0)
            assert math.isclose(score, sum(w * s for _, w, s in components))
            assert all(s == scores.get(n, s) for n, _, s in components)
        else:
            assert components == []
    _, breakdown = hooks.score_metric(pipe, "default_composite")
    assert [(n, round(w, 12)) for n, w, _ in breakdown] == [
        ("bridge_diversity", 0.3), ("territorial_health", 0.25), ("cluster_silhouette", 0.25),
        ("graph_modularity", 0.2)]


def test_unknown_metric_message(pipe, hooks):
    with pytest.raises(ValueError) as info:
        hooks.score_metric(pipe, "Graph_Modularity")
    assert str(info.value) == (
        'unknown metric "Graph_Modularity"; expected one of: territorial_health, bridge_coherence, '
        "bridge_diversity, cluster_silhouette, graph_modularity, default_composite, connectivity_composite, "
        "neighbor_recall, trustworthiness, label_agreement, label_agreement_share, faithful_composite")


def test_metrics_from_many_threads_agree(corpus, hooks):
    x, cats = corpus
    fresh = kv.Pipeline(cats, x, config=FAST)  # metric points not yet computed
    results = [None] * 6

    def score(i):
        results[i] = hooks.score_metric(fresh, "default_composite")

    threads = [threading.Thread(target=score, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == results[0] for r in results)

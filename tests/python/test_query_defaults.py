"""Every default a query method's signature shows is the one it applies: a call that leaves the
argument out answers as a call that passes the shown value."""

import inspect

import pytest

import korvane
from support import FAST, clustered

ROWS, LABELS = clustered(n=60, d=6, centres=3, balanced=True)
QUERY = list(ROWS[0])
CATEGORY = LABELS[0]


@pytest.fixture(scope="module")
def pipeline():
    return korvane.Pipeline(LABELS, ROWS, config=FAST)


@pytest.fixture(scope="module")
def bridge():
    store = korvane.InMemoryStore("docs", ROWS.shape[1])
    store.upsert([{"id": f"r{i}", "vector": list(row), "metadata": {"category": label}}
                  for i, (row, label) in enumerate(zip(ROWS, LABELS))])
    bridge = korvane.VectorStoreBridge(store)
    bridge.build_pipeline_with_config(dict(korvane._native._default_config(), **FAST))
    return bridge


PIPELINE_CALLS = [
    ("nearest", (QUERY,), {}),
    ("nearest_json", (QUERY,), {}),
    ("similar_above", (QUERY,), {}),
    ("concept_path", ("s-0000", "s-0007"), {}),
    ("concept_path_json", ("s-0000", "s-0007"), {}),
    ("detect_globs", (), {}),
    ("local_manifold", (QUERY,), {}),
    ("hierarchical_nearest", (QUERY,), {}),
    ("drill_down", (CATEGORY, QUERY), {}),
    ("category_neighbors", (CATEGORY,), {}),
]

BRIDGE_CALLS = [
    ("query_nearest", (QUERY,), {}),
    ("query_similar", (QUERY,), {}),
    ("query_concept_path", ("r0", "r7"), {"embedding": QUERY}),
    ("query_detect_globs", (QUERY,), {}),
    ("query_local_manifold", (QUERY,), {}),
    ("hierarchical_nearest", (QUERY,), {}),
    ("drill_down", (CATEGORY, QUERY), {}),
    ("category_neighbors", (CATEGORY,), {}),
]


def shown(result):
    """What a result says, for comparing two answers."""
    if isinstance(result, list):
        return [shown(item) for item in result]
    if hasattr(result, "to_json"):
        return result.to_json()
    return repr(result)


def shown_defaults(method):
    return {name: p.default for name, p in inspect.signature(method).parameters.items()
            if p.default is not inspect.Parameter.empty and p.default is not None}


def check_defaults(method, args, kwargs):
    defaults = shown_defaults(method)
    assert defaults, "the method shows no default to check"
    left_out = shown(method(*args, **kwargs))
    for name, value in defaults.items():
        assert shown(method(*args, **kwargs, **{name: value})) == left_out, name


@pytest.mark.parametrize("name, args, kwargs", PIPELINE_CALLS, ids=[c[0] for c in PIPELINE_CALLS])
def test_pipeline_query_defaults_are_the_ones_shown(pipeline, name, args, kwargs):
    check_defaults(getattr(pipeline, name), args, kwargs)


@pytest.mark.parametrize("name, args, kwargs", BRIDGE_CALLS, ids=[c[0] for c in BRIDGE_CALLS])
def test_bridge_query_defaults_are_the_ones_shown(bridge, name, args, kwargs):
    check_defaults(getattr(bridge, name), args, kwargs)


def test_a_default_that_differs_changes_the_answer(pipeline):
    # The check above would pass for any value if the argument were ignored.
    assert len(pipeline.nearest(QUERY)) == inspect.signature(pipeline.nearest).parameters["k"].default
    assert len(pipeline.nearest(QUERY)) != len(pipeline.nearest(QUERY, k=3))

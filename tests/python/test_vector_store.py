import inspect
import logging
import threading

import numpy as np
import pytest

import korvane as kv

NOT_BUILT = "pipeline not built \u2014 call build_pipeline() first"
DIM = 6


def records(n, *, start=0, seed=0, prefix="r"):
    """Records around three separated centres, their centre's name under "category"."""
    rng = np.random.default_rng(seed)
    names = ["alpha", "beta", "gamma"]
    out = []
    for i in range(start, start + n):
        c = i % 3
        vector = np.where(np.arange(DIM) % 3 == c, 3.0, 0.0) + rng.normal(scale=0.2, size=DIM)
        out.append({"id": f"{prefix}-{i}", "vector": vector.tolist(), "metadata": {"category": names[c], "n": i}})
    return out


def filled_store(n=30, **kwargs):
    store = kv.InMemoryStore("docs", DIM)
    store.upsert(records(n, **kwargs))
    return store


@pytest.fixture(scope="module")
def built():
    store = filled_store(45)
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    return store, bridge


def query_vector(axis=0):
    v = [0.1] * DIM
    v[axis] = 3.0
    return v


# ---- the store ----------------------------------------------------------------------------------


def test_new_store():
    store = kv.InMemoryStore('my "docs"', 3)
    assert store.count() == 0 and len(store) == 0
    assert repr(store) == 'InMemoryStore(collection="my \\"docs\\"", dimension=3)'


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ({"vector": [1, 2, 3]}, ValueError, "record missing 'id'"),
        ({"id": "x"}, ValueError, "record missing 'vector'"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": None}, ValueError, "'metadata' must be a dict"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": [1]}, ValueError, "'metadata' must be a dict"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {"s": {1, 2}}}, ValueError, "metadata value error: "),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {"d": {1: 2}}}, ValueError, "metadata value error: "),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {1: 2}}, TypeError, None),
        ({"id": 5, "vector": [1, 2, 3]}, TypeError, None),
        ({"id": "x", "vector": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"id": "x", "vector": [1, "2", 3]}, TypeError, None),
        ("not a dict", TypeError, None),
    ],
)
def test_upsert_conversion_errors_write_nothing(bad, error, message):
    store = kv.InMemoryStore("docs", 3)
    with pytest.raises(error) as info:
        store.upsert([{"id": "ok", "vector": [1, 0, 0]}, bad])
    if message is not None:
        assert str(info.value).startswith(message)
    assert store.count() == 0


NON_FINITE = [float("nan"), float("inf"), -float("inf")]


@pytest.mark.parametrize("value", NON_FINITE, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("as_array", [False, True], ids=["list", "ndarray"])
def test_upsert_refuses_non_finite_values_and_writes_nothing(value, as_array):
    store = kv.InMemoryStore("docs", 3)
    bad = [1.0, value, 0.0]
    batch = [{"id": "ok", "vector": [1.0, 0.0, 0.0]}, {"id": "bad", "vector": np.array(bad) if as_array else bad}]
    shown = {"nan": "NaN"}.get(repr(value), repr(value))
    with pytest.raises(ValueError) as info:
        store.upsert(batch)
    assert str(info.value) == f"embedding values must be finite (no NaN or Inf), found {shown} at [1][1]"
    assert store.count() == 0


def test_upsert_rejects_a_str_for_records():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        kv.InMemoryStore("docs", 3).upsert("abc")


def test_wrong_length_keeps_the_records_before_it():
    store = kv.InMemoryStore("docs", 3)
    batch = [{"id": "a", "vector": [1, 0, 0]}, {"id": "b", "vector": [0, 1, 0]}, {"id": "c", "vector": [1, 2]},
             {"id": "d", "vector": [0, 0, 1]}]
    with pytest.raises(RuntimeError, match=r"^dimension mismatch: expected 3, got 2$"):
        store.upsert(batch)
    assert store.count() == 2


def test_vectors_may_be_numpy_arrays_and_ids_upsert_in_place():
    store = kv.InMemoryStore("docs", DIM)
    rows = records(6)
    for row in rows:
        row["vector"] = np.asarray(row["vector"], dtype=np.float32)
    store.upsert(rows)
    store.upsert([{"id": "r-0", "vector": rows[0]["vector"], "metadata": {"category": "alpha", "later": True}}])
    assert store.count() == 6
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    hits = bridge.hybrid_search(rows[0]["vector"].tolist(), final_k=1, recall_k=6)
    assert hits[0]["id"] == "r-0"
    assert hits[0]["metadata"] == {"category": "alpha", "later": True}  # replaced, not merged
    # The first insertion keeps its place: r-0 is still the pipeline's first item.
    assert bridge.hierarchical_nearest(rows[0]["vector"], k=1)[0].id == "s-0000"


def test_metadata_round_trips_through_json_values(built):
    store = kv.InMemoryStore("docs", DIM)
    rows = records(3)
    metadata = {"z": None, "b": True, "i": -3, "big": 2**63, "f": 1.5, "s": "t", "l": [1, (2, 3)],
                "d": {"y": 1, "x": {"q": 1, "p": 2}}, "category": "alpha"}
    rows[0]["metadata"] = metadata
    store.upsert(rows)
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    [hit] = [h for h in bridge.hybrid_search(rows[0]["vector"], final_k=3, recall_k=3) if h["id"] == "r-0"]
    assert hit["metadata"] == {**metadata, "l": [1, [2, 3]]}
    assert list(hit["metadata"]["d"]) == ["x", "y"] and list(hit["metadata"]["d"]["x"]) == ["p", "q"]
    assert type(hit["metadata"]["i"]) is int and type(hit["metadata"]["f"]) is float


# ---- the bridge before a build -------------------------------------------------------------------


def test_fresh_bridge():
    bridge = kv.VectorStoreBridge(filled_store(5))
    assert len(bridge) == 0 and repr(bridge) == "VectorStoreBridge(records=0)"
    assert bridge.config() is None and bridge.projection_kind is None


NOT_BUILT_CALLS = {
    "query_nearest": lambda b: b.query_nearest(query_vector()),
    "query_similar": lambda b: b.query_similar(query_vector()),
    "query_concept_path": lambda b: b.query_concept_path("r-0", "r-1", embedding=query_vector()),
    "query_detect_globs": lambda b: b.query_detect_globs(query_vector()),
    "query_local_manifold": lambda b: b.query_local_manifold(query_vector()),
    "category_concept_path": lambda b: b.category_concept_path("alpha", "beta"),
    "category_neighbors": lambda b: b.category_neighbors("alpha"),
    "drill_down": lambda b: b.drill_down("alpha", query_vector()),
    "category_stats": lambda b: b.category_stats(),
    "sync_projections": lambda b: b.sync_projections(),
    "hybrid_search": lambda b: b.hybrid_search(query_vector()),
    "wrong_length_before_build": lambda b: b.query_nearest(query_vector() + [1.0]),
}


@pytest.mark.parametrize("call", NOT_BUILT_CALLS.values(), ids=NOT_BUILT_CALLS.keys())
def test_every_query_needs_a_build(call):
    with pytest.raises(RuntimeError) as info:
        call(kv.VectorStoreBridge(filled_store(5)))
    assert str(info.value) == NOT_BUILT


@pytest.mark.parametrize("method", ["domain_groups", "projection_warnings"])
def test_direct_pipeline_methods_need_a_build(method):
    with pytest.raises(RuntimeError, match=r"^pipeline not built$"):
        getattr(kv.VectorStoreBridge(filled_store(5)), method)()
    with pytest.raises(RuntimeError, match=r"^pipeline not built$"):
        kv.VectorStoreBridge(filled_store(5)).hierarchical_nearest(query_vector())


def test_too_few_records():
    bridge = kv.VectorStoreBridge(filled_store(2))
    with pytest.raises(RuntimeError, match=r"^insufficient data: need at least 3 records, got 2$"):
        bridge.build_pipeline()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"batch_size": 0}, ValueError, "invalid configuration: batch_size must be at least 1"),
        ({"max_records": -1}, OverflowError, None),
        ({"batch_size": "1"}, TypeError, None),
    ],
)
def test_bridge_arguments(kwargs, error, message):
    with pytest.raises(error) as info:
        kv.VectorStoreBridge(filled_store(3), **kwargs)
    if message:
        assert str(info.value) == message


def test_bridge_needs_a_store():
    with pytest.raises(TypeError, match="must be an InMemoryStore or have the methods upsert, search, list, count"):
        kv.VectorStoreBridge([])


# ---- builds and queries --------------------------------------------------------------------------


def test_build_loads_every_record_and_answers_in_store_ids(built):
    store, bridge = built
    assert len(bridge) == store.count() == 45
    assert repr(bridge) == "VectorStoreBridge(records=45)"
    assert bridge.projection_kind == "pca" and bridge.config()["projection_kind"] == "Pca"
    hits = bridge.query_nearest(query_vector(0), k=5)
    assert len(hits) == 5 and all(hit.id.startswith("r-") for hit in hits)
    assert all(hit.id.startswith("r-") for hit in bridge.query_similar(query_vector(0), min_cosine=0.5))
    routed = bridge.hierarchical_nearest(query_vector(0), k=5)
    assert routed and all(hit.id.startswith("s-") for hit in routed)


def test_the_built_pipeline_is_handed_out_and_outlives_the_next_build():
    store = filled_store(30)
    bridge = kv.VectorStoreBridge(store)
    assert bridge.pipeline() is None and bridge.store_ids() == []
    bridge.build_pipeline()
    first = bridge.pipeline()
    listed = store.list(None, 100)[0]
    assert bridge.store_ids() == [r["id"] for r in listed]
    alone = kv.Pipeline([r["metadata"]["category"] for r in listed], [r["vector"] for r in listed],
                        projection=kv.PcaProjection.fit([r["vector"] for r in listed], volumetric=True))
    assert first.to_json() == alone.to_json()
    # Item i is store_ids()[i]: the bridge's answer in store ids is the pipeline's in item ids.
    ids = bridge.store_ids()
    assert [ids[int(h.id[2:])] for h in first.nearest(query_vector(1), k=6)] == \
        [h.id for h in bridge.query_nearest(query_vector(1), k=6)]

    store.upsert(records(6, start=30))
    bridge.build_pipeline_with_config({"projection_kind": "Pca", "bridges": {"threshold_base": 0.7}})
    assert (len(first), first.to_json()) == (30, alone.to_json())
    second = bridge.pipeline()
    assert len(second) == 36 and second.config()["bridges"]["threshold_base"] == 0.7
    del bridge
    assert first.nearest(query_vector(1), k=3) and len(second) == 36


def test_concept_path_between_store_ids(built):
    _, bridge = built
    path = bridge.query_concept_path("r-0", "r-4", graph_k=20, embedding=query_vector())
    assert path is not None
    ids = [step.id for step in path.steps]
    assert ids[0] == "r-0" and ids[-1] == "r-4" and all(i.startswith("r-") for i in ids)
    with pytest.raises(RuntimeError) as info:
        bridge.query_concept_path("r-0", "nope", embedding=query_vector())
    assert str(info.value) == 'invalid configuration: unknown id: "nope"'


def test_category_queries_and_results(built):
    _, bridge = built
    summaries, spheres = bridge.category_stats()
    assert sorted(s.name for s in summaries) == ["alpha", "beta", "gamma"]
    assert isinstance(spheres, list)
    assert {n.name for n in bridge.category_neighbors("alpha", k=2)} <= {"beta", "gamma"}
    assert bridge.category_concept_path("alpha", "beta") is not None
    hits = bridge.drill_down("alpha", query_vector(0), k=3)
    assert hits and all(hit.item_index % 3 == 0 for hit in hits)  # load order: alpha is every third record
    assert isinstance(bridge.query_detect_globs(query_vector(), max_k=3), list)
    assert bridge.query_local_manifold(query_vector(), neighborhood_k=5) is not None
    assert isinstance(bridge.domain_groups(), list) and isinstance(bridge.projection_warnings(), list)


def test_query_length_is_checked_once_built(built):
    _, bridge = built
    with pytest.raises(ValueError, match=rf"^query dimension mismatch: expected {DIM}, got {DIM + 1}$"):
        bridge.query_nearest(query_vector() + [1.0])
    with pytest.raises(ValueError, match="query dimension mismatch"):
        bridge.hybrid_search([1.0])


QUERY_CALLS = {
    "search": lambda store, bridge, q: store.search(q, 3),
    "query_nearest": lambda store, bridge, q: bridge.query_nearest(q),
    "query_similar": lambda store, bridge, q: bridge.query_similar(q, min_cosine=0.0),
    "query_concept_path": lambda store, bridge, q: bridge.query_concept_path("r-0", "r-1", embedding=q),
    "query_detect_globs": lambda store, bridge, q: bridge.query_detect_globs(q),
    "query_local_manifold": lambda store, bridge, q: bridge.query_local_manifold(q),
    "drill_down": lambda store, bridge, q: bridge.drill_down("alpha", q),
    "hybrid_search": lambda store, bridge, q: bridge.hybrid_search(q),
    "hierarchical_nearest": lambda store, bridge, q: bridge.hierarchical_nearest(q),
}


@pytest.mark.parametrize("call", QUERY_CALLS.values(), ids=QUERY_CALLS.keys())
@pytest.mark.parametrize("value", NON_FINITE, ids=["nan", "inf", "-inf"])
def test_every_query_vector_must_be_finite(built, call, value):
    store, bridge = built
    q = query_vector()
    q[2] = value
    shown = {"nan": "NaN"}.get(repr(value), repr(value))
    with pytest.raises(ValueError) as info:
        call(store, bridge, q)
    assert str(info.value) == f"embedding values must be finite (no NaN or Inf), found {shown} at index 2"


def test_max_records_cuts_the_load():
    bridge = kv.VectorStoreBridge(filled_store(20), batch_size=3, max_records=10)
    bridge.build_pipeline()
    assert len(bridge) == 10
    assert bridge.hierarchical_nearest(query_vector(), k=20)  # built over ten items
    with pytest.raises(RuntimeError, match="unknown id"):
        bridge.query_concept_path("r-0", "r-10", embedding=query_vector())


def test_categories_missing_or_not_strings_are_unknown():
    store = filled_store(12)
    rows = records(2)
    rows[0]["metadata"] = {"category": 7}
    rows[1]["metadata"] = {}
    store.upsert(rows)
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    assert "unknown" in {s.name for s in bridge.category_stats()[0]}


def test_failed_build_keeps_the_previous_pipeline():
    store = filled_store(12)
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline(category_key="category")
    before = bridge.query_nearest(query_vector(), k=3)
    store.upsert([{"id": "zero", "vector": [0.0] * DIM}])
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value) == "invalid configuration: record 'zero' (index 12) is a near-zero vector (magnitude 0.00e0)"
    assert len(bridge) == 12
    assert bridge.query_nearest(query_vector(), k=3) == before


def test_build_with_config():
    bridge = kv.VectorStoreBridge(filled_store(30))
    for bad in ({"projection_kind": "Nope"}, {"umap": {"seed": {1, 2}}}):
        with pytest.raises(ValueError, match="^invalid config dict: "):
            bridge.build_pipeline_with_config(bad)
    assert len(bridge) == 0
    bridge.build_pipeline_with_config({"projection_kind": "KernelPca"}, category_key="category")
    assert bridge.projection_kind == "kernel_pca"
    assert bridge.config()["projection_kind"] == "KernelPca"


def test_sync_projections_then_hybrid_search(built):
    store = filled_store(20)
    bridge = kv.VectorStoreBridge(store, batch_size=7)
    bridge.build_pipeline()
    assert bridge.sync_projections() == 20
    hits = bridge.hybrid_search(query_vector(1), final_k=20, recall_k=20)
    assert len(hits) == 20
    for hit in hits:
        assert list(hit) == ["id", "score", "metadata"]
        assert {"_korvane_r", "_korvane_theta", "_korvane_phi", "category"} <= set(hit["metadata"])
        assert isinstance(hit["metadata"]["_korvane_theta"], float)
    scores = [hit["score"] for hit in hits]
    assert scores == sorted(scores, reverse=True)


def test_hybrid_search_with_small_recall_warns(built, caplog):
    _, bridge = built
    with caplog.at_level(logging.DEBUG, logger="korvane_vectordb"):
        hits = bridge.hybrid_search(query_vector(), final_k=5, recall_k=2)
    assert len(hits) == 2
    [record] = [r for r in caplog.records if r.name == "korvane_vectordb.bridge"]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == ("hybrid_search returned fewer results than requested; consider raising recall_k or "
                                   "enabling vector storage on the backend")
    assert (record.recalled, record.dropped_no_vector, record.dropped_dim_mismatch, record.final_k,
            record.recall_k) == (2, 0, 0, 5, 2)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korvane_vectordb"):
        assert len(bridge.hybrid_search(query_vector(), final_k=2, recall_k=5)) == 2
    assert not [r for r in caplog.records if r.name == "korvane_vectordb.bridge"]


# ---- threads -------------------------------------------------------------------------------------


def test_threads_share_one_store_and_two_bridges():
    store = filled_store(30)
    bridges = [kv.VectorStoreBridge(store, batch_size=16), kv.VectorStoreBridge(store, batch_size=5)]
    for bridge in bridges:
        bridge.build_pipeline()
    errors = []

    def writer(t):
        try:
            for b in range(10):
                store.upsert(records(10, start=1000 * t + 10 * b, seed=t * 100 + b, prefix=f"w{t}"))
                assert store.count() >= 30
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader(bridge):
        try:
            for _ in range(10):
                assert bridge.query_nearest(query_vector(), k=3)
                assert bridge.hybrid_search(query_vector(), final_k=3, recall_k=10)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def builder(bridge):
        try:
            for _ in range(3):
                bridge.build_pipeline()
                bridge.sync_projections()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads += [threading.Thread(target=builder, args=(bridges[0],)), threading.Thread(target=reader, args=(bridges[1],))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert store.count() == 30 + 4 * 100
    for bridge in bridges:
        bridge.build_pipeline()
        assert len(bridge) == 430


def test_a_build_holds_the_bridge_exclusively():
    store = kv.InMemoryStore("big", 32)
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20000, 32))
    store.upsert([{"id": str(i), "vector": row, "metadata": {"category": f"c{i % 5}"}} for i, row in enumerate(x)])
    bridge = kv.VectorStoreBridge(store, batch_size=500)
    done = threading.Event()
    failures = []

    def build():
        try:
            bridge.build_pipeline()
        except Exception as e:  # noqa: BLE001
            failures.append(e)
        done.set()

    thread = threading.Thread(target=build)
    thread.start()
    busy = []
    while not done.is_set():  # the build releases the interpreter lock, so this loop runs meanwhile
        try:
            len(bridge)
        except RuntimeError as e:
            busy.append(str(e))
    thread.join()
    assert not failures, failures
    assert busy and set(busy) == {"VectorStoreBridge is busy: a build is running on another thread"}
    assert len(bridge) == 20000


# ---- signatures ----------------------------------------------------------------------------------

SIGNATURES = {
    kv.InMemoryStore: "(collection, dimension)",
    kv.InMemoryStore.upsert: "(self, /, records)",
    kv.InMemoryStore.search: "(self, /, vector, k)",
    kv.InMemoryStore.list: "(self, /, cursor=None, limit=100)",
    kv.InMemoryStore.set_payload: "(self, /, updates)",
    kv.VectorStoreBridge: "(store, *, batch_size=None, max_records=None, timeout=60)",
    kv.VectorStoreBridge.build_pipeline: "(self, /, *, category_key='category')",
    kv.VectorStoreBridge.query_concept_path: "(self, /, source_id, target_id, *, graph_k=10, embedding)",
    kv.VectorStoreBridge.hybrid_search: "(self, /, embedding, *, final_k=5, recall_k=20)",
}


@pytest.mark.parametrize("callable_, expected", SIGNATURES.items(), ids=lambda v: getattr(v, "__qualname__", v))
def test_signatures(callable_, expected):
    assert str(inspect.signature(callable_)) == expected


def test_docstrings():
    assert kv.InMemoryStore.__doc__.startswith("In-memory vector store for testing and small datasets.\n\n")
    assert kv.InMemoryStore.count.__doc__ == "Return the number of records in the store."
    assert kv.VectorStoreBridge.projection_kind.__doc__.startswith("Short name of the projection family")
    assert kv.VectorStoreBridge.domain_groups.__doc__ == "Coarse domain groups detected from category geometry."


def test_korvane_scale_names_the_position_keys_sync_writes():
    from korvane import scale

    store = filled_store(20)
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    bridge.sync_projections()
    records, _ = store.list(None, 100)
    assert len(records) == 20
    for record in records:
        assert set(record["metadata"]) - {"category", "n"} == set(scale.POSITION_KEYS)

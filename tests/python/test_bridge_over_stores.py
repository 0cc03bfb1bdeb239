"""The bridge over each real database answers exactly as a bridge over an InMemoryStore holding
what that database's `list` returns, in the same order: the build, every translated query, the
positions written back and the hybrid search."""

import subprocess
import sys

import numpy as np
import pytest

import korvane as kv
from korvane import scale
from support.stores import BACKENDS, Driver, fill, require, unique_name

DIM = 12
N = 240


def corpus():
    rng = np.random.default_rng(11)
    centres = rng.normal(size=(4, DIM)) * 3
    labels = rng.integers(0, 4, size=N)
    x = centres[labels] + rng.normal(scale=0.6, size=(N, DIM))
    # Some vectors as float32 models give them, which a database may keep narrower.
    x[::3] = x[::3].astype(np.float32)
    ids = [f"doc {i:03d} it's" if i % 7 == 0 else f"doc-{i:03d}" for i in range(N)]
    return [{"id": ids[i], "vector": x[i].tolist(), "metadata": {"category": f"topic{labels[i]}", "n": i}}
            for i in range(N)]


RECORDS = corpus()
MEMORY = next(b for b in BACKENDS if b.name == "memory")
ADAPTERS = [b for b in BACKENDS if b is not MEMORY]


@pytest.fixture(params=ADAPTERS, ids=[b.name for b in ADAPTERS])
def stored(request, tmp_path):
    backend = request.param
    require(backend)
    dsn = lambda: request.getfixturevalue("postgres_dsn")
    driver = Driver(backend.make(DIM, tmp_path, dsn, unique_name("bridged")), backend)
    fill(driver, RECORDS)
    yield driver
    driver.close()


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def positions(records):
    return {r["id"]: bits([r["metadata"][k] for k in scale.POSITION_KEYS]).tolist() for r in records}


def test_the_bridge_over_a_database_answers_as_over_memory(stored):
    listed = stored.all_records(limit=64)
    assert sorted(r["id"] for r in listed) == sorted(r["id"] for r in RECORDS)
    memory = kv.InMemoryStore("mirror", DIM)
    memory.upsert(listed)
    real, mirror = kv.VectorStoreBridge(stored.store, batch_size=64), kv.VectorStoreBridge(memory, batch_size=64)
    real.build_pipeline()
    mirror.build_pipeline()
    assert (len(real), real.projection_kind, real.config()) == (len(mirror), mirror.projection_kind, mirror.config())

    q = np.asarray(listed[7]["vector"]) + 0.05
    source, target = listed[0]["id"], listed[-1]["id"]
    queries = {
        "nearest": lambda b: b.query_nearest(q, k=8),
        "similar": lambda b: b.query_similar(q, min_cosine=0.3),
        "concept path": lambda b: b.query_concept_path(source, target, embedding=q),
        "globs": lambda b: b.query_detect_globs(q, max_k=4),
        "manifold": lambda b: b.query_local_manifold(q),
        "category path": lambda b: b.category_concept_path("topic0", "topic3"),
        "category neighbours": lambda b: b.category_neighbors("topic1", k=3),
        "drill down": lambda b: b.drill_down("topic2", q, k=5),
        "category stats": lambda b: b.category_stats(),
    }
    for name, query in queries.items():
        assert repr(query(real)) == repr(query(mirror)), name
    hits = real.query_nearest(q, k=8)
    assert [h.id for h in hits] == [h.id for h in mirror.query_nearest(q, k=8)]
    assert {h.id for h in hits} <= {r["id"] for r in RECORDS}

    assert real.sync_projections() == mirror.sync_projections() == N
    written = positions(stored.all_records(limit=64))
    assert written == positions(Driver(memory, MEMORY).all_records())

    # The recall comes from each engine's own search (scores in float32 for some), the re-ranking
    # from the sphere: the same records, in the same order.
    found, expected = real.hybrid_search(q, final_k=5, recall_k=30), mirror.hybrid_search(q, final_k=5, recall_k=30)
    assert [h["id"] for h in found] == [h["id"] for h in expected]
    assert [h["metadata"]["category"] for h in found] == [h["metadata"]["category"] for h in expected]
    assert np.allclose([h["score"] for h in found], [h["score"] for h in expected], atol=1e-5)


@pytest.mark.usefixtures("hooks")  # the child calls the store through them
def test_a_dropped_store_closes_the_connections_it_opened_on_the_bridge_loop(postgres_dsn):
    # The pool's background tasks would otherwise outlive the loop and complain at collection.
    script = f"""
import gc
import korvane as kv
from korvane.stores import PgVectorStore
call = kv._native._testhooks.store_call
store = PgVectorStore({postgres_dsn!r}, "dropped_store", 4)
call(store, "upsert", ([{{"id": f"r{{i}}", "vector": [1.0, float(i), 2.0, 3.0], "metadata": {{}}}} for i in range(5)],))
bridge = kv.VectorStoreBridge(store)
print(call(store, "count", ()))
del bridge, store
gc.collect()
print("dropped")
"""
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "5\ndropped\n"), done.stderr
    assert "Exception ignored" not in done.stderr, done.stderr


def test_a_non_finite_vector_written_by_another_client_never_reaches_stored_positions(tmp_path):
    # LanceDB keeps an infinity; a record written around the adapter must stop the build, not
    # turn every position written back into null.
    lancedb = pytest.importorskip("lancedb")
    backend = next(b for b in ADAPTERS if b.name == "lancedb")
    require(backend)
    driver = Driver(backend.make(DIM, tmp_path, None, "poisoned"), backend)
    try:
        fill(driver, RECORDS[:60])
        bridge = kv.VectorStoreBridge(driver.store, batch_size=25)
        bridge.build_pipeline()
        assert bridge.sync_projections() == 60
        synced = positions(driver.all_records())

        table = lancedb.connect(str(tmp_path / "lance")).open_table("poisoned")
        table.add([{"id": "intruder", "vector": [float("inf")] + [1.0] * (DIM - 1), "metadata": "{}",
                    "norm": float("inf")}])
        with pytest.raises(RuntimeError) as info:
            bridge.build_pipeline()
        assert str(info.value).startswith("invalid configuration: record 'intruder' (index ")
        assert str(info.value).endswith(") has a non-finite value (inf at position 0)")
        assert bridge.sync_projections() == 60
        after = {r["id"]: r for r in driver.all_records()}
        assert positions(r for r in after.values() if r["id"] != "intruder") == synced
        assert not any(k in after["intruder"]["metadata"] for k in scale.POSITION_KEYS)
    finally:
        driver.close()


# What a build reads of a record's metadata: the value under its category key, only when a string.
AWKWARD_LABELS = [
    ("category", {"category": "plain"}),
    ("category", {"category": 7}),
    ("category", {"category": None}),
    ("category", {}),
    ("category", {"category": "with\x00nul"}),
    ("category", {"category": {"$korvane": "str", "v": "\"tag\""}}),
    ("category", {"category": ["a"]}),
    ("kind\x00", {"kind\x00": "under a key with nul", "kind": "other"}),
    ("kind\x01", {"kind\x01": "under a key with \x01"}),
]


@pytest.mark.parametrize("key,metadata", AWKWARD_LABELS)
def test_the_bridge_s_build_pages_hold_what_list_returns(stored, key, metadata):
    store = stored.store
    if not hasattr(store, "_bridge_page"):
        pytest.skip(f"{stored.backend.name} pages a build through list")
    stored.upsert([{"id": "doc-000", "vector": RECORDS[0]["vector"], "metadata": metadata}])
    cursor = fast_cursor = None
    seen = {}
    label = lambda m: m.get(key) if isinstance(m.get(key), str) else None
    while True:
        page, cursor = stored.list(cursor, 50)
        ids, vectors, labels, fast_cursor = stored.run(store._bridge_page(fast_cursor, 50, key))
        assert cursor == fast_cursor
        assert ids == [r["id"] for r in page]
        assert vectors.dtype == np.float64 and vectors.shape == (len(page), DIM)
        assert np.array_equal(vectors.view(np.uint64), bits([r["vector"] for r in page]).reshape(vectors.shape))
        assert labels == [label(r["metadata"]) for r in page]
        seen.update(zip(ids, labels))
        if cursor is None:
            break
    assert seen["doc-000"] == label(metadata)

    listed = stored.all_records(limit=64)
    memory = kv.InMemoryStore("mirror", DIM)
    memory.upsert(listed)
    real, mirror = kv.VectorStoreBridge(stored.store, batch_size=64), kv.VectorStoreBridge(memory, batch_size=64)
    real.build_pipeline(category_key=key)
    mirror.build_pipeline(category_key=key)
    assert real.pipeline().to_json() == mirror.pipeline().to_json()


# Calls of a build's listing that do not follow the page just handed out: each must get its own page.
OUT_OF_TURN = [
    [(0, "category"), (0, "category"), (1, "category")],  # started over
    [(0, "category"), (1, "n"), (2, "category")],  # another key
    [(0, "category"), (2, "category"), (1, "category")],  # skipped ahead, then back
    [(2, "category"), (3, "category"), (0, "category")],
]


@pytest.mark.parametrize("calls", OUT_OF_TURN)
def test_build_pages_asked_out_of_turn(stored, calls):
    store = stored.store
    if not hasattr(store, "_bridge_page"):
        pytest.skip(f"{stored.backend.name} pages a build through list")
    cursors, pages = [None], []
    while True:
        page, cursor = stored.list(cursors[-1], 50)
        pages.append(page)
        if cursor is None:
            break
        cursors.append(cursor)
    for index, key in calls:
        ids, vectors, labels, after = stored.run(store._bridge_page(cursors[index], 50, key))
        assert ids == [r["id"] for r in pages[index]]
        assert labels == [r["metadata"][key] if isinstance(r["metadata"][key], str) else None for r in pages[index]]
        assert np.array_equal(vectors.view(np.uint64), bits([r["vector"] for r in pages[index]]).reshape(vectors.shape))
        assert after == (cursors[index + 1] if index + 1 < len(cursors) else None)


def test_closing_mid_listing_drops_the_page_read_ahead(stored):
    store = stored.store
    if not hasattr(store, "_bridge_page"):
        pytest.skip(f"{stored.backend.name} pages a build through list")
    first, cursor = stored.list(None, 50)
    ids, _, _, after = stored.run(store._bridge_page(None, 50, "category"))
    assert (ids, after) == ([r["id"] for r in first], cursor)
    stored.run(store.close())
    # Reopened on the next call; the listing goes on where it was.
    second, _ = stored.list(cursor, 50)
    ids, _, _, _ = stored.run(store._bridge_page(cursor, 50, "category"))
    assert ids == [r["id"] for r in second]


def test_the_bridge_s_own_listing_holds_what_list_returns(stored):
    # The adapters that page arrays to the bridge: the same records, each vector the same bits.
    store = stored.store
    if not hasattr(store, "_bridge_list"):
        pytest.skip(f"{stored.backend.name} lists for the bridge through list")
    cursor = fast_cursor = None
    while True:
        page, cursor = stored.list(cursor, 50)
        fast, fast_cursor = stored.run(store._bridge_list(fast_cursor, 50))
        assert cursor == fast_cursor
        assert [r["id"] for r in page] == [r["id"] for r in fast]
        assert [r["metadata"] for r in page] == [r["metadata"] for r in fast]
        assert all(type(x) is float for r in page for x in r["vector"])
        for slow_record, fast_record in zip(page, fast):
            vector = fast_record["vector"]
            assert isinstance(vector, np.ndarray) and vector.dtype == np.float64 and vector.flags.c_contiguous
            assert np.array_equal(vector.view(np.uint64), np.array(slow_record["vector"]).view(np.uint64))
        if cursor is None:
            break

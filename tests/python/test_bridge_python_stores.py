"""VectorStoreBridge over stores written in Python: plain and async implementations of the store
contract give the answers a bridge over an InMemoryStore gives, from any thread or event loop,
and whatever such a store does wrong ends as an error, never a hang or a crash."""

import asyncio
import gc
import math
import os
import signal
import threading
import time
import warnings
from datetime import timedelta

import numpy as np
import pytest

import korvane as kv
from korvane.stores import errors
from korvane.stores import VectorStore

DIM = 6
POSITION_KEYS = ("_korvane_r", "_korvane_theta", "_korvane_phi")


def make_records(n, *, seed=0):
    """Records around three centres, with nested metadata and a category under "category"."""
    rng = np.random.default_rng(seed)
    names = ["alpha", "beta", "gamma"]
    out = []
    for i in range(n):
        c = i % 3
        vector = np.where(np.arange(DIM) % 3 == c, 3.0, 0.0) + rng.normal(scale=0.3, size=DIM)
        metadata = {"category": names[c], "n": i, "tags": ["x", i], "nested": {"b": 1.5, "a": None}}
        out.append({"id": f"doc/{i}", "vector": vector.tolist(), "metadata": metadata})
    return out


class DictStore:
    """The store contract in plain Python: records in first-insertion order, brute-force cosine
    search, decimal offsets as cursors."""

    def __init__(self, dimension):
        self.dimension = dimension
        self.order = []
        self.records = {}

    def upsert(self, records):
        for record in records:
            if len(record["vector"]) != self.dimension:
                raise errors.DimensionMismatch(self.dimension, len(record["vector"]))
            if record["id"] not in self.records:
                self.order.append(record["id"])
            self.records[record["id"]] = {"id": record["id"], "vector": [float(x) for x in record["vector"]],
                                          "metadata": dict(record.get("metadata", {}))}

    def search(self, vector, k):
        if len(vector) != self.dimension:
            raise errors.DimensionMismatch(self.dimension, len(vector))
        q = math.sqrt(sum(x * x for x in vector))
        hits = []
        for id_ in self.order:
            stored = self.records[id_]["vector"]
            norm = math.sqrt(sum(x * x for x in stored))
            score = 0.0 if q < 2.2e-16 or norm < 2.2e-16 else sum(a * b for a, b in zip(vector, stored)) / (q * norm)
            hits.append({"id": id_, "score": score, "metadata": self.records[id_]["metadata"],
                         "vector": list(stored)})
        hits.sort(key=lambda hit: -hit["score"])
        return hits[:k]

    def list(self, cursor, limit):
        if cursor is not None and not cursor.isdigit():
            raise errors.InvalidConfig(f"invalid pagination cursor: {cursor!r}")
        start = int(cursor or 0)
        page = [self.records[id_] for id_ in self.order[start:start + limit]]
        end = start + len(page)
        return page, (str(end) if end < len(self.order) else None)

    def count(self):
        return len(self.order)

    def set_payload(self, updates):
        for update in updates:
            if update["id"] in self.records:
                self.records[update["id"]]["metadata"].update(update["payload"])


class AsyncDictStore:
    """The same contract with coroutine methods. Like a database adapter, it opens its "client"
    (here a lock bound to the running loop) inside its first coroutine, and every later call
    must come on that same loop."""

    def __init__(self, dimension):
        self.inner = DictStore(dimension)
        self.loop = None
        self.lock = None
        self.loop_threads = set()

    async def _client(self):
        running = asyncio.get_running_loop()
        if self.loop is None:
            self.loop, self.lock = running, asyncio.Lock()
        assert running is self.loop, "called on another event loop than the one its client was opened on"
        self.loop_threads.add(threading.current_thread())
        await asyncio.sleep(0)
        return self.lock

    async def upsert(self, records):
        async with await self._client():
            self.inner.upsert(records)

    async def search(self, vector, k):
        async with await self._client():
            return self.inner.search(vector, k)

    async def list(self, cursor, limit):
        async with await self._client():
            return self.inner.list(cursor, limit)

    async def count(self):
        async with await self._client():
            return self.inner.count()

    async def set_payload(self, updates):
        async with await self._client():
            self.inner.set_payload(updates)


class InMemoryThroughPython:
    """An InMemoryStore reached through its Python methods, so the bridge takes the Python path."""

    def __init__(self, dimension):
        self.store = kv.InMemoryStore("proxied", dimension)
        self.upsert, self.search, self.list = self.store.upsert, self.store.search, self.store.list
        self.count, self.set_payload = self.store.count, self.store.set_payload


STORES = {"sync": DictStore, "async": AsyncDictStore, "in-memory via Python": InMemoryThroughPython}


def fill(store, rows):
    (store.inner if isinstance(store, AsyncDictStore) else store).upsert(rows)
    return store


def snapshot(value):
    """Everything a result exposes, floats by their bits, for exact comparison."""
    if isinstance(value, float):
        return value.hex()
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [snapshot(v) for v in value]
    if isinstance(value, dict):
        return {k: snapshot(v) for k, v in value.items()}
    names = [n for n in dir(value) if not n.startswith("_") and not callable(getattr(value, n))]
    return {type(value).__name__: {n: snapshot(getattr(value, n)) for n in names}}


def answers(bridge, rows):
    q0, q1 = rows[0]["vector"], rows[4]["vector"]
    return {
        "len": len(bridge),
        "config": bridge.config(),
        "nearest": bridge.query_nearest(q0, k=7),
        "similar": bridge.query_similar(q1, min_cosine=0.5),
        "path": bridge.query_concept_path(rows[0]["id"], rows[5]["id"], graph_k=6, embedding=q0),
        "globs": bridge.query_detect_globs(q1, max_k=4),
        "manifold": bridge.query_local_manifold(q0, neighborhood_k=6),
        "category_path": bridge.category_concept_path("alpha", "gamma"),
        "neighbours": bridge.category_neighbors("beta", k=2),
        "drill": bridge.drill_down("alpha", q0, k=4),
        "stats": bridge.category_stats(),
        "routed": bridge.hierarchical_nearest(q1, k=5),
        "groups": bridge.domain_groups(),
        "warnings": bridge.projection_warnings(),
    }


def hybrid(bridge, rows):
    hits = bridge.hybrid_search(rows[2]["vector"], final_k=6, recall_k=12)
    return [(h["id"], h["metadata"]) for h in hits], [h["score"] for h in hits]


@pytest.mark.parametrize("kind", STORES)
def test_answers_match_a_bridge_over_an_in_memory_store(kind):
    rows = make_records(48)
    python_store = fill(STORES[kind](DIM), rows)
    memory = kv.InMemoryStore("reference", DIM)
    memory.upsert(rows)
    ours, reference = kv.VectorStoreBridge(python_store, batch_size=5), kv.VectorStoreBridge(memory, batch_size=5)

    ours.build_pipeline()
    reference.build_pipeline()
    assert snapshot(answers(ours, rows)) == snapshot(answers(reference, rows))
    assert answers(ours, rows)["nearest"][0].id == "doc/0"
    (ours_hits, ours_scores), (ref_hits, ref_scores) = hybrid(ours, rows), hybrid(reference, rows)
    assert ours_hits == ref_hits
    assert ours_scores == pytest.approx(ref_scores, rel=1e-12, abs=1e-15)

    # The positions written back are the same values, readable through the store's own list.
    assert ours.sync_projections() == reference.sync_projections() == 48
    listed, _ = (python_store.inner if kind == "async" else python_store).list(None, 100)
    reference_listed, _ = memory.list(None, 100)
    assert [r["id"] for r in listed] == [r["id"] for r in reference_listed] == [r["id"] for r in rows]
    for got, want in zip(listed, reference_listed):
        assert {k: got["metadata"][k].hex() for k in POSITION_KEYS} == {k: want["metadata"][k].hex() for k in POSITION_KEYS}
        assert got["metadata"]["nested"] == {"a": None, "b": 1.5}
    assert hybrid(ours, rows)[0] == hybrid(reference, rows)[0]

    config = {"projection_kind": "KernelPca"}
    ours.build_pipeline_with_config(config)
    reference.build_pipeline_with_config(config)
    assert ours.projection_kind == "kernel_pca"
    assert snapshot(answers(ours, rows)) == snapshot(answers(reference, rows))


def test_in_memory_store_satisfies_the_protocol():
    store = kv.InMemoryStore("c", 3)
    assert isinstance(store, VectorStore)
    assert not isinstance(object(), VectorStore)
    store.upsert([{"id": "a", "vector": [1, 0, 0], "metadata": {"k": 1}}, {"id": "b", "vector": [0, 1, 0]},
                  {"id": "c", "vector": [1, 1, 0]}])
    hits = store.search([1, 0.1, 0], 2)
    assert [h["id"] for h in hits] == ["a", "c"] and list(hits[0]) == ["id", "score", "metadata", "vector"]
    assert hits[0]["vector"] == [1.0, 0.0, 0.0] and hits[0]["metadata"] == {"k": 1}
    assert store.list(None, 2) == ([{"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"k": 1}},
                                    {"id": "b", "vector": [0.0, 1.0, 0.0], "metadata": {}}], "2")
    assert store.list("2", 2)[1] is None and store.list(limit=5, cursor="3") == ([], None)
    store.set_payload([{"id": "a", "payload": {"k": 2, "new": [1]}}, {"id": "zz", "payload": {"k": 3}}])
    assert store.list()[0][0]["metadata"] == {"k": 2, "new": [1]} and store.count() == 3


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.search([1, 0], 1), RuntimeError, "dimension mismatch: expected 3, got 2"),
        (lambda s: s.search("abc", 1), TypeError, "Can't extract `str` to `Vec`"),
        (lambda s: s.list("x", 1), RuntimeError, 'invalid configuration: invalid pagination cursor: "x"'),
        (lambda s: s.list(None, -1), OverflowError, None),
        (lambda s: s.set_payload([{"payload": {}}]), ValueError, "update missing 'id'"),
        (lambda s: s.set_payload([{"id": "a"}]), ValueError, "update missing 'payload'"),
        (lambda s: s.set_payload([{"id": "a", "payload": None}]), ValueError, "'payload' must be a dict"),
        (lambda s: s.set_payload(["a"]), TypeError, None),
        (lambda s: s.set_payload("ab"), TypeError, "Can't extract `str` to `Vec`"),
    ],
)
def test_in_memory_store_methods_refuse_bad_arguments(call, error, message):
    store = kv.InMemoryStore("c", 3)
    store.upsert([{"id": "a", "vector": [1, 0, 0], "metadata": {"k": 1}}])
    with pytest.raises(error) as info:
        call(store)
    if message is not None:
        assert str(info.value) == message
    assert store.list() == ([{"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"k": 1}}], None)


def test_every_operation_through_the_python_path(hooks):
    """All five operations of a Python store as the bridge's C++ side sees them, including the
    two the bridge itself never calls."""
    for kind in ("sync", "async"):
        store = STORES[kind](3)
        call = hooks.store_call
        assert call(store, "count", ()) == 0
        call(store, "upsert", ([{"id": "a", "vector": [1, 0, 0], "metadata": {"m": {"y": 1, "x": 2}}},
                                {"id": "b", "vector": np.array([0.0, 2.0, 0.0])}],))
        assert call(store, "count", ()) == 2
        assert call(store, "list", (None, 1)) == ([{"id": "a", "vector": [1.0, 0.0, 0.0],
                                                    "metadata": {"m": {"x": 2, "y": 1}}}], "1")
        call(store, "set_payload", ([{"id": "b", "payload": {"p": True}}],))
        assert call(store, "list", ("1", 5)) == ([{"id": "b", "vector": [0.0, 2.0, 0.0], "metadata": {"p": True}}], None)
        assert [h["id"] for h in call(store, "search", ([0, 1, 0], 5))] == ["b", "a"]
        with pytest.raises(RuntimeError, match=r"^dimension mismatch: expected 3, got 2$"):
            call(store, "upsert", ([{"id": "c", "vector": [1, 0]}],))


# ---- threads and event loops ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_from_threads_at_once(kind):
    rows = make_records(30)
    store = fill(STORES[kind](DIM), rows)
    bridge = kv.VectorStoreBridge(store, batch_size=4)
    expected = []

    def build():
        bridge.build_pipeline()
        expected.append([h["id"] for h in bridge.hybrid_search(rows[1]["vector"], final_k=4)])

    thread = threading.Thread(target=build)
    thread.start()
    thread.join()
    failures, results = [], []

    def search():
        try:
            for _ in range(10):
                results.append([h["id"] for h in bridge.hybrid_search(rows[1]["vector"], final_k=4)])
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=search) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    assert len(results) == 30 and all(r == expected[0] for r in results)
    if kind == "async":
        assert {t.name for t in store.loop_threads} == {"korvane-store-loop"}


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_from_inside_a_running_event_loop(kind):
    rows = make_records(21)
    store = fill(STORES[kind](DIM), rows)

    async def notebook_cell():
        bridge = kv.VectorStoreBridge(store)
        bridge.build_pipeline()
        assert bridge.sync_projections() == 21
        return bridge.hybrid_search(rows[0]["vector"], final_k=1)

    [hit] = asyncio.run(notebook_cell())
    assert hit["id"] == "doc/0" and set(POSITION_KEYS) <= set(hit["metadata"])


class SlowStore(DictStore):
    """Async methods that take a while without blocking their loop."""

    def __init__(self, dimension, delay):
        super().__init__(dimension)
        self.delay = delay

    async def list(self, cursor, limit):
        await asyncio.sleep(self.delay)
        return DictStore.list(self, cursor, limit)


def test_the_interpreter_lock_is_free_while_a_coroutine_is_awaited():
    store = SlowStore(DIM, 0.3)
    store.upsert(make_records(9))
    bridge = kv.VectorStoreBridge(store)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        started = len(ticks)
        bridge.build_pipeline()  # one page: one 0.3 s wait
        assert len(ticks) - started > 20
    finally:
        stop.set()
        thread.join()


def test_one_loop_per_store_for_every_bridge_and_for_the_store_s_life():
    rows = make_records(12)
    store = fill(AsyncDictStore(DIM), rows)
    first = kv.VectorStoreBridge(store)
    first.build_pipeline()
    second = kv.VectorStoreBridge(store)  # a cell run again: the new bridge comes before the old goes
    del first
    second.build_pipeline()
    del second
    third = kv.VectorStoreBridge(store)
    third.build_pipeline()  # the store's client is still on its loop
    assert len(third) == 12
    [thread] = store.loop_threads
    assert thread.is_alive()
    del third, store
    gc.collect()
    thread.join(5)  # the loop ends with the store
    assert not thread.is_alive()


class NoWeakrefs:
    __slots__ = ("inner",)

    def __init__(self, inner):
        self.inner = inner

    def upsert(self, records):
        return self.inner.upsert(records)

    def search(self, vector, k):
        return self.inner.search(vector, k)

    def list(self, cursor, limit):
        return self.inner.list(cursor, limit)

    def count(self):
        return self.inner.count()

    def set_payload(self, updates):
        return self.inner.set_payload(updates)


def test_a_store_without_weak_references_keeps_its_loop_while_a_bridge_lives():
    inner = fill(AsyncDictStore(DIM), make_records(9))
    store = NoWeakrefs(inner)
    first = kv.VectorStoreBridge(store)
    first.build_pipeline()
    second = kv.VectorStoreBridge(store)
    del first
    second.build_pipeline()
    [thread] = inner.loop_threads
    del second
    thread.join(5)  # the last bridge took the loop with it
    assert not thread.is_alive()


def test_two_stores_have_two_loops():
    a, b = fill(AsyncDictStore(DIM), make_records(9)), fill(AsyncDictStore(DIM), make_records(9, seed=1))
    ba, bb = kv.VectorStoreBridge(a), kv.VectorStoreBridge(b)
    ba.build_pipeline()
    bb.build_pipeline()
    assert a.loop is not b.loop


# ---- what a store does wrong ---------------------------------------------------------------------


class FailingStore(DictStore):
    """`list` (used by every build) fails with the given exception."""

    def __init__(self, exception, *, use_async):
        super().__init__(DIM)
        self.upsert(make_records(6))
        self.exception = exception
        if use_async:
            async def failing_list(cursor, limit):
                await asyncio.sleep(0)
                raise self.exception
            self.list = failing_list

    def list(self, cursor, limit):
        raise self.exception


class Silent(Exception):
    def __str__(self):
        return ""


ERRORS = [
    (errors.ConnectionFailed("refused by 127.0.0.1:5432"), "connection failed: refused by 127.0.0.1:5432"),
    (errors.CollectionNotFound("docs"), "collection not found: docs"),
    (errors.DimensionMismatch(4, 3), "dimension mismatch: expected 4, got 3"),
    (errors.RecordNotFound("a"), "record not found: a"),
    (errors.BackendError("disk full"), "backend error: disk full"),
    (errors.SerializationError("bad row"), "serialization error: bad row"),
    (errors.InvalidConfig("no such table"), "invalid configuration: no such table"),
    (errors.RateLimited(timedelta(seconds=1.5)), "rate limited by backend (retry after 1500ms)"),
    (errors.RateLimited(), "rate limited by backend"),
    (errors.StoreError("base class"), "backend error: base class"),
    (ValueError("boom"), "backend error: boom"),
    (Silent(), "backend error: Silent"),
    (TimeoutError("the server did not answer"), "backend error: the server did not answer"),
    (MemoryError(), "backend error: MemoryError"),
]


@pytest.mark.parametrize("use_async", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("exception, message", ERRORS, ids=[type(e).__name__ for e, _ in ERRORS])
def test_store_exceptions_become_the_contract_s_errors(exception, message, use_async):
    bridge = kv.VectorStoreBridge(FailingStore(exception, use_async=use_async))
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value) == message
    assert len(bridge) == 0


@pytest.mark.parametrize("use_async", [False, True], ids=["sync", "async"])
def test_an_interrupt_in_a_store_stays_an_interrupt(use_async):
    store = FailingStore(KeyboardInterrupt(), use_async=use_async)
    bridge = kv.VectorStoreBridge(store)
    with pytest.raises(KeyboardInterrupt):
        bridge.build_pipeline()
    store.exception = ValueError("later")
    with pytest.raises(RuntimeError, match="^backend error: later$"):  # nothing left over from the interrupt
        bridge.build_pipeline()


class HangingStore(DictStore):
    def __init__(self, dimension, *, block_the_loop=False):
        super().__init__(dimension)
        self.block_the_loop = block_the_loop
        self.cancelled = threading.Event()

    async def search(self, vector, k):
        if self.block_the_loop:
            time.sleep(1.0)  # a coroutine that never yields: only the caller's wait can be bounded
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled.set()
            raise


@pytest.mark.parametrize("block_the_loop", [False, True], ids=["awaits for ever", "blocks its loop"])
def test_a_coroutine_that_never_finishes_times_out(block_the_loop):
    store = HangingStore(DIM, block_the_loop=block_the_loop)
    store.upsert(make_records(9))
    bridge = kv.VectorStoreBridge(store, timeout=0.25)
    bridge.build_pipeline()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        bridge.hybrid_search(make_records(1)[0]["vector"])
    assert time.monotonic() - started < 0.9
    assert str(info.value) == "backend error: search() did not finish within 0.25 s and was cancelled"
    assert store.cancelled.wait(5)
    assert len(bridge.query_nearest(make_records(1)[0]["vector"], k=2)) == 2  # the bridge still works


@pytest.mark.parametrize(
    "timeout, error",
    [(0, ValueError), (-1, ValueError), (math.inf, ValueError), (math.nan, ValueError), (None, TypeError),
     ("1", TypeError)],
)
def test_the_timeout_must_be_a_positive_number_of_seconds(timeout, error):
    with pytest.raises(error, match="timeout"):
        kv.VectorStoreBridge(DictStore(DIM), timeout=timeout)


class Lacking:
    def __init__(self, drop=(), not_callable=()):
        for name in ("upsert", "search", "list", "count", "set_payload"):
            if name in not_callable:
                setattr(self, name, 5)
            elif name not in drop:
                setattr(self, name, lambda *args: None)


@pytest.mark.parametrize(
    "store, named",
    [
        (Lacking(drop=["count"]), "count"),
        (Lacking(drop=["upsert", "set_payload"]), "upsert, set_payload"),
        (Lacking(not_callable=["search"]), "search"),
        ({}, "upsert, search, list, count, set_payload"),
    ],
)
def test_a_store_without_the_contract_s_methods_is_refused(store, named):
    with pytest.raises(TypeError) as info:
        kv.VectorStoreBridge(store)
    assert str(info.value).endswith(f"{type(store).__name__} has no callable {named}")
    assert str(info.value).startswith("VectorStoreBridge() argument 'store' must be an InMemoryStore or have the methods")


def test_a_store_class_is_not_a_store():
    with pytest.raises(TypeError, match="^VectorStoreBridge\\(\\) argument 'store' must be a store object, not the class DictStore$"):
        kv.VectorStoreBridge(DictStore)


UNSET = object()


class Returning(DictStore):
    """A store that answers list, search or count with whatever it is given."""

    def __init__(self, *, pages=None, hits=UNSET, count=None):
        super().__init__(DIM)
        self.upsert(make_records(9))
        self.pages, self.hits, self.counted = pages, hits, count

    def list(self, cursor, limit):
        return DictStore.list(self, cursor, limit) if self.pages is None else self.pages(cursor, limit)

    def search(self, vector, k):
        return DictStore.search(self, vector, k) if self.hits is UNSET else self.hits

    def count(self):
        return self.counted


GOOD = {"id": "x", "vector": [1.0] * DIM}

GARBAGE_PAGES = [
    (lambda c, n: None, "list() must return (records, next_cursor), not NoneType"),
    (lambda c, n: ([GOOD],), "list() must return (records, next_cursor), not tuple"),
    (lambda c, n: "ab", "list() must return (records, next_cursor), not str"),
    (lambda c, n: ({"id": "x"}, None), "list() records must be a list, not dict"),
    (lambda c, n: ([GOOD], 5), "list() next cursor must be str or None, not int"),
    (lambda c, n: ([GOOD, 7], None), "list() record 1 must be a dict, not int"),
    (lambda c, n: ([{"vector": [1.0]}], None), "list() record 0: record missing 'id'"),
    (lambda c, n: ([{"id": 3, "vector": [1.0]}], None), "list() record 0: list() argument 'id' must be str, not int"),
    (lambda c, n: ([{"id": "x", "vector": None}], None), "list() record 0: list() argument 'vector' must be a sequence"),
    (lambda c, n: ([{**GOOD, "metadata": {"s": {1}}}], None), "list() record 0: metadata value error: "),
    (lambda c, n: ([GOOD] * (n + 1), None), "list() returned 101 records for a limit of 100"),
]


@pytest.mark.parametrize("pages, message", GARBAGE_PAGES)
def test_a_page_that_does_not_convert_is_a_serialization_error(pages, message):
    bridge = kv.VectorStoreBridge(Returning(pages=pages))
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value).startswith("serialization error: " + message)


class ReturningColumns(Returning):
    """A store that hands the build its pages as columns, as korvane's own adapters do."""

    def __init__(self, columns):
        super().__init__()
        self.columns = columns

    def _bridge_page(self, cursor, limit, key):
        return self.columns(cursor, limit)


ROWS = np.ones((2, DIM))
GARBAGE_COLUMNS = [
    (lambda c, n: None, "list() page must be (ids, vectors, labels, next_cursor), not NoneType"),
    (lambda c, n: (["a", "b"], ROWS, [None, None]), "list() page must be (ids, vectors, labels, next_cursor), not tuple"),
    (lambda c, n: ("ab", ROWS, [None, None], None), "list() page ids and labels must be lists"),
    (lambda c, n: (["a", "b"], ROWS, [None], None), "list() page has 2 ids and 1 labels"),
    (lambda c, n: (["a", "b"], ROWS, ["x", 3], None), "list() record 1 label must be str or None, not int"),
    (lambda c, n: (["a", 2], ROWS, [None, None], None), "list() record 1 id must be str, not int"),
    (lambda c, n: (["a", "b"], ROWS.tolist(), [None, None], None), "list() page vectors: "),
    (lambda c, n: (["a", "b"], ROWS.astype(np.float32), [None, None], None),
     "list() page vectors must be a float64 array of one row per id"),
    (lambda c, n: (["a", "b"], ROWS[0], [None, None], None), "list() page vectors must be a float64 array"),
    (lambda c, n: (["a"], ROWS, [None], None), "list() page vectors must be a float64 array of one row per id"),
    (lambda c, n: (["a", "b"], ROWS, [None, None], 5), "list() next cursor must be str or None, not int"),
    (lambda c, n: (["a"] * (n + 1), np.ones((n + 1, DIM)), [None] * (n + 1), None),
     "list() returned 101 records for a limit of 100"),
]


@pytest.mark.parametrize("columns, message", GARBAGE_COLUMNS)
def test_build_columns_that_do_not_convert_are_a_serialization_error(columns, message):
    bridge = kv.VectorStoreBridge(ReturningColumns(columns))
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value).startswith("serialization error: " + message)


def test_build_columns_read_any_strides_as_rows():
    # A transposed view and every other row of a larger array hold the same rows as a packed one.
    records = make_records(30)
    packed = np.array([r["vector"] for r in records])
    ids = [r["id"] for r in records]
    labels = [r.get("metadata", {}).get("category") for r in records]
    built = []
    for rows in (packed, np.asfortranarray(packed), np.repeat(packed, 2, axis=0)[::2]):
        store = ReturningColumns(lambda c, n, rows=rows: (ids, rows, labels, None))
        bridge = kv.VectorStoreBridge(store)
        bridge.build_pipeline()
        built.append(bridge.pipeline().to_json())
    memory = kv.InMemoryStore("mirror", DIM)
    memory.upsert(records)
    mirror = kv.VectorStoreBridge(memory)
    mirror.build_pipeline()
    assert built == [mirror.pipeline().to_json()] * 3


GARBAGE_HITS = [
    (None, "search() must return a list of hits, not NoneType"),
    ({"id": "x", "score": 1.0}, "search() must return a list of hits, not dict"),
    ([{"id": "x"}], "search() hit 0: hit missing 'score'"),
    ([{"id": "x", "score": "high"}], "search() hit 0: search() argument 'score' must be"),
    ([{"id": "x", "score": 1.0, "metadata": []}], "search() hit 0: 'metadata' must be a dict"),
    ([{"id": "x", "score": 1.0}, ("x", 1.0)], "search() hit 1 must be a dict, not tuple"),
]


@pytest.mark.parametrize("hits, message", GARBAGE_HITS)
def test_hits_that_do_not_convert_are_a_serialization_error(hits, message):
    store = Returning()
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    store.hits = hits
    with pytest.raises(RuntimeError) as info:
        bridge.hybrid_search([1.0] * DIM)
    assert str(info.value).startswith("serialization error: " + message)


def test_hits_without_vectors_or_past_k():
    store = Returning()
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    store.hits = [{"id": "a", "score": 0.9, "vector": None}] + [{"id": f"h{i}", "score": 0.5, "metadata": {},
                                                                "vector": [1.0] * DIM} for i in range(50)]
    hits = bridge.hybrid_search([1.0] * DIM, final_k=3, recall_k=4)
    # At most recall_k candidates are taken; the one without a vector cannot be re-ranked.
    assert [h["id"] for h in hits] == ["h0", "h1", "h2"]


@pytest.mark.parametrize("value, message", [("3", "not str"), (-1, "not -1"), (True, "not bool"), (None, "not NoneType"),
                                            (2**64, "not 18446744073709551616")])
def test_count_must_be_a_non_negative_int(hooks, value, message):
    with pytest.raises(RuntimeError) as info:
        hooks.store_call(Returning(count=value), "count", ())
    assert str(info.value) == "serialization error: count() must return a non-negative int, " + message
    assert hooks.store_call(Returning(count=np.int64(7)), "count", ()) == 7


def test_a_cursor_that_comes_back_is_refused():
    def circle(cursor, limit):
        return [{"id": f"{cursor}-{i}", "vector": [1.0 + i] + [0.5] * (DIM - 1)} for i in range(2)], "again"

    bridge = kv.VectorStoreBridge(Returning(pages=circle), batch_size=2)
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value) == 'backend error: list returned the cursor "again" a second time; its pages would never end'


def test_pages_that_never_end_stop_at_max_records():
    def endless(cursor, limit):
        start = int(cursor or 0)
        return [{"id": str(i), "vector": make_records(1, seed=i)[0]["vector"]} for i in range(start, start + limit)], \
            str(start + limit)

    bridge = kv.VectorStoreBridge(Returning(pages=endless), batch_size=7, max_records=30)
    bridge.build_pipeline()
    assert len(bridge) == 30


def test_ctrl_c_while_a_coroutine_is_awaited_interrupts_the_wait():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    store = SlowStore(DIM, 30.0)
    store.upsert(make_records(9))
    bridge = kv.VectorStoreBridge(store)
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            bridge.build_pipeline()
    finally:
        timer.cancel()
    assert time.monotonic() - started < 5
    store.delay = 0
    bridge.build_pipeline()  # the interrupted call left nothing behind
    assert len(bridge) == 9


class InterruptingVector:
    """A record vector whose reading is where Ctrl-C strikes."""

    def __init__(self, raised):
        self.raised = raised

    def __len__(self):
        return DIM

    def __getitem__(self, index):
        raise self.raised


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("use_async", [False, True])
def test_an_interrupt_while_a_returned_record_converts_stays_an_interrupt(raised, use_async):
    class Interrupting(DictStore):
        interrupt = True

        def list(self, cursor, limit):
            records, next_cursor = DictStore.list(self, cursor, limit)
            if self.interrupt:
                records[0] = dict(records[0], vector=InterruptingVector(raised))
            return records, next_cursor

    class AsyncInterrupting(Interrupting):
        async def list(self, cursor, limit):
            return Interrupting.list(self, cursor, limit)

    store = (AsyncInterrupting if use_async else Interrupting)(DIM)
    store.upsert(make_records(4))
    bridge = kv.VectorStoreBridge(store)
    with pytest.raises(type(raised)):
        bridge.build_pipeline()
    store.interrupt = False
    bridge.build_pipeline()  # nothing of the interrupt is left behind for the next call
    assert len(bridge) == 4


class ClaimingVector:
    """A record vector whose __len__ claims far more elements than anyone could read."""

    def __len__(self):
        return 2**40

    def __getitem__(self, index):
        return 1.0


@pytest.mark.parametrize("use_async", [False, True])
def test_a_vector_claiming_an_impossible_length_is_refused_before_it_is_read(use_async):
    class Claiming(DictStore):
        def list(self, cursor, limit):
            records, next_cursor = DictStore.list(self, cursor, limit)
            return [dict(records[0], vector=ClaimingVector()), *records[1:]], next_cursor

    class AsyncClaiming(Claiming):
        async def list(self, cursor, limit):
            return Claiming.list(self, cursor, limit)

    store = (AsyncClaiming if use_async else Claiming)(DIM)
    store.upsert(make_records(4))
    with pytest.raises(RuntimeError) as info:
        kv.VectorStoreBridge(store, timeout=5).build_pipeline()
    assert "has 1099511627776 elements; a vector read from a sequence holds at most 16777216" in str(info.value)


def test_a_forked_child_gets_a_loop_of_its_own():
    store = fill(AsyncDictStore(DIM), make_records(9))
    bridge = kv.VectorStoreBridge(store, timeout=5)
    bridge.build_pipeline()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            store.loop = None  # the parent's client does not survive the fork; the store reopens it
            bridge.build_pipeline()
            code = 0 if len(bridge) == 9 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_bridge_called_from_the_store_s_own_loop_fails_at_once():
    class Reentrant(AsyncDictStore):
        bridge = None

        async def search(self, vector, k):  # asks the bridge again from inside its own coroutine
            bridge, self.bridge = self.bridge, None
            if bridge is not None:
                return bridge.hybrid_search(vector, final_k=k, recall_k=k)
            return await AsyncDictStore.search(self, vector, k)

    store = fill(Reentrant(DIM), make_records(9))
    bridge = kv.VectorStoreBridge(store, timeout=30)
    bridge.build_pipeline()
    store.bridge = bridge
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="search\\(\\) was called from inside the store's own event loop"):
        bridge.hybrid_search(make_records(1)[0]["vector"])
    assert time.monotonic() - started < 5
    assert len(bridge.hybrid_search(make_records(1)[0]["vector"], final_k=2)) == 2


@pytest.mark.parametrize("value, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_listed_non_finite_vector_fails_the_build_and_nothing_is_written_back(value, shown):
    # A store may hold what the adapters now refuse (written by another client, or before).
    store = DictStore(DIM)
    rows = make_records(30)
    store.upsert(rows)
    bridge = kv.VectorStoreBridge(store, batch_size=7)
    bridge.build_pipeline()
    assert bridge.sync_projections() == 30
    before = {id_: dict(r["metadata"]) for id_, r in store.records.items()}
    answer = snapshot(answers(bridge, rows))

    store.records["doc/12"]["vector"][3] = value
    for build in (bridge.build_pipeline, lambda: bridge.build_pipeline_with_config({"projection_kind": "KernelPca"})):
        with pytest.raises(RuntimeError) as info:
            build()
        assert str(info.value) == f"invalid configuration: record 'doc/12' (index 12) has a non-finite value ({shown} at position 3)"
    assert snapshot(answers(bridge, rows)) == answer  # the previous pipeline answers on

    assert bridge.sync_projections() == 30
    after = {id_: r["metadata"] for id_, r in store.records.items()}
    assert after == before
    assert all(math.isfinite(m[k]) for m in after.values() for k in POSITION_KEYS)


@pytest.mark.parametrize("hit", [
    {"id": "nan-score", "score": math.nan, "metadata": {}, "vector": [1.0] * DIM},
    {"id": "inf-vector", "score": 0.5, "metadata": {}, "vector": [1.0, math.inf] + [1.0] * (DIM - 2)},
    {"id": "nan-vector", "score": 0.5, "metadata": {}, "vector": [math.nan] * DIM},
])
def test_a_non_finite_hit_is_a_backend_error_not_the_best_hit(hit):
    # NaN sorts above every number in the total order: re-ranked, it would come first.
    store = Returning()
    bridge = kv.VectorStoreBridge(store)
    bridge.build_pipeline()
    store.hits = [{"id": "fine", "score": 0.9, "metadata": {}, "vector": [1.0] * DIM}, hit]
    with pytest.raises(RuntimeError) as info:
        bridge.hybrid_search([1.0] * DIM)
    assert str(info.value) == f'backend error: search returned a non-finite score or vector for record "{hit["id"]}"'


def test_ids_listed_twice_load_once_at_their_first_position_with_the_later_record():
    # As upserting the listing into an InMemoryStore would keep them: offset paging under a
    # concurrent writer, or a table without a key, can hand out one record more than once.
    rows = make_records(30)
    changed = dict(rows[4], vector=rows[20]["vector"], metadata={"category": "delta"})
    listing = rows[:10] + [rows[4], rows[7]] + rows[10:] + [changed, rows[4 + 3]]

    def pages(cursor, limit):
        start = int(cursor or 0)
        end = min(start + limit, len(listing))
        return listing[start:end], (str(end) if end < len(listing) else None)

    repeating = kv.VectorStoreBridge(Returning(pages=pages), batch_size=6)
    memory = kv.InMemoryStore("reference", DIM)
    memory.upsert(listing)
    reference = kv.VectorStoreBridge(memory, batch_size=6)
    repeating.build_pipeline()
    reference.build_pipeline()
    assert len(repeating) == len(reference) == 30
    assert snapshot(answers(repeating, rows)) == snapshot(answers(reference, rows))
    hits = repeating.query_nearest(rows[20]["vector"], k=30)
    assert sorted(h.id for h in hits) == sorted(r["id"] for r in rows)  # each id once
    assert "delta" in {s.name for s in repeating.category_stats()[0]}


def test_max_records_counts_distinct_records():
    rows = make_records(12)

    def doubled(cursor, limit):
        start = int(cursor or 0)
        listing = [r for r in rows for _ in range(2)]
        end = min(start + limit, len(listing))
        return listing[start:end], (str(end) if end < len(listing) else None)

    bridge = kv.VectorStoreBridge(Returning(pages=doubled), batch_size=5, max_records=8)
    bridge.build_pipeline()
    assert len(bridge) == 8
    assert {h.id for h in bridge.query_nearest(rows[0]["vector"], k=12)} == {r["id"] for r in rows[:8]}

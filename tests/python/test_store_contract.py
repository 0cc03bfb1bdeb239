"""The store contract, checked the same way on the compiled in-memory store and on every adapter,
each against its real engine: PostgreSQL + pgvector as a server on 127.0.0.1, Qdrant in local
mode (no Qdrant server is installable here), LanceDB and Chroma embedded."""

import asyncio
import threading

import numpy as np
import pytest

from korvane.stores import errors
from support.postgres_server import free_port
from support.stores import BACKENDS, Driver, fill, require, same_value, same_vector, unique_name

DIM = 8


@pytest.fixture(params=BACKENDS, ids=[b.name for b in BACKENDS])
def backend(request):
    require(request.param)
    return request.param


@pytest.fixture
def make(backend, tmp_path, request):
    """make(dimension=DIM) -> a Driver over a new, empty store of this backend."""
    drivers = []

    def dsn():
        return request.getfixturevalue("postgres_dsn")

    def build(dimension=DIM, name=None):
        driver = Driver(backend.make(dimension, tmp_path, dsn, name or unique_name()), backend)
        drivers.append(driver)
        return driver

    yield build
    for driver in drivers:
        driver.close()


@pytest.fixture
def store(make):
    return make()


def records(n, *, seed=0, dim=DIM, prefix="r"):
    rng = np.random.default_rng(seed)
    return [{"id": f"{prefix}{i:04d}", "vector": rng.normal(size=dim).tolist(), "metadata": {"n": i}}
            for i in range(n)]


class raises_contract:
    """The contract error: an exception class of korvane.stores.errors from an adapter, the
    RuntimeError with the display text from the compiled store."""

    def __init__(self, backend, error, display):
        self.expected = RuntimeError if backend.native else error
        self.display = display
        self.backend = backend

    def __enter__(self):
        self._ctx = pytest.raises(self.expected)
        self.info = self._ctx.__enter__()
        return self.info

    def __exit__(self, *exc):
        handled = self._ctx.__exit__(*exc)
        value = self.info.value
        if self.backend.native:
            assert str(value).startswith(self.display), str(value)
        elif isinstance(value, errors.DimensionMismatch):
            assert f"dimension mismatch: expected {value.expected}, got {value.got}".startswith(self.display)
        else:
            assert str(value).startswith(self.display.split(": ", 1)[1]), str(value)
        return handled


ODD_IDS = [
    "", " ", "it's", 'say "hi"', "back\\slash", "'; DROP TABLE x; --", "%s %(x)s {}", "ünïcödé 日本語",
    "emoji 🎉", "tab\tnew\nline\r", "nul\x00inside", "\x00", "\x01", "\x010", "$korvane", "a" * 500,
    "id > 'x'", "00000000-0000-0000-0000-000000000000", "1", "-1", "chroma:id", "#document",
]


def test_ids_of_any_content_round_trip(store):
    rng = np.random.default_rng(3)
    batch = [{"id": i, "vector": rng.normal(size=DIM).tolist(), "metadata": {"id": i}} for i in ODD_IDS]
    store.upsert(batch)
    assert store.count() == len(ODD_IDS)
    listed = store.all_records(limit=5)
    assert sorted(r["id"] for r in listed) == sorted(ODD_IDS)
    assert all(r["metadata"] == {"id": r["id"]} for r in listed)
    for record in batch[::4]:
        top = store.search(record["vector"], 1)
        assert top[0]["id"] == record["id"]
    store.set_payload([{"id": i, "payload": {"seen": True}} for i in ODD_IDS])
    assert all(r["metadata"] == {"id": r["id"], "seen": True} for r in store.all_records(limit=7))


def test_upsert_replaces_vector_and_metadata(store):
    store.upsert([{"id": "a", "vector": [1.0] * DIM, "metadata": {"x": 1, "y": {"deep": True}}},
                  {"id": "b", "vector": [2.0] * DIM, "metadata": {"keep": 1}}])
    new = [0.5 + i for i in range(DIM)]
    store.upsert([{"id": "a", "vector": [9.0] * DIM, "metadata": {"first": 1}},
                  {"id": "a", "vector": new, "metadata": {"z": 3}}])
    assert store.count() == 2
    by_id = {r["id"]: r for r in store.all_records()}
    assert by_id["a"]["metadata"] == {"z": 3}
    assert same_vector(by_id["a"]["vector"], new)
    assert by_id["b"]["metadata"] == {"keep": 1}
    store.upsert([{"id": "b", "vector": [2.0] * DIM}])
    assert {r["id"]: r for r in store.all_records()}["b"]["metadata"] == {}


METADATA = [
    ("null", None),
    ("bools", [True, False]),
    ("ints", [0, 1, -1, 2**53 + 1, -(2**63), 2**63 - 1, 2**63, 2**64 - 1]),
    ("plain floats", [0.0, 0.1, 1 / 3, -2.5, 1.0, 123456789.12345679, 1e15 + 0.3]),
    ("exponent floats", [1e16, 1e-7, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 6.02214076e23]),
    ("special floats", [-0.0, float("nan"), float("inf"), float("-inf")]),
    ("strings", ["", "plain", "nul\x00in", "ünï 🎉", "\x01", "$korvane", "#marker", "0x1p0"]),
    ("nested", {"a": [1, {"b": [None, 2.5, "c"]}], "empty": {}, "list": []}),
    ("tag lookalike", {"$korvane": "float", "v": "0x1p+0"}),
    ("odd keys", {"": 1, "nul\x00key": 2, "$korvane": 3, "dots.in.key": 4}),
    ("deep", {"l1": {"l2": {"l3": {"l4": [[[0.1]]]}}}}),
]


@pytest.mark.parametrize("value", [v for _, v in METADATA], ids=[n for n, _ in METADATA])
def test_metadata_reads_back_exactly(store, value):
    metadata = {"value": value, "other": 1}
    store.upsert([{"id": "m", "vector": [1.0] * DIM, "metadata": metadata}])
    (listed,) = store.all_records()
    assert same_value(listed["metadata"], metadata), listed["metadata"]
    (hit,) = store.search([1.0] * DIM, 1)
    assert same_value(hit["metadata"], metadata), hit["metadata"]


@pytest.mark.parametrize("key", ["", "nul\x00key", "$korvane", "ünï", "_korvane_r"])
def test_top_level_keys_of_any_content(store, key):
    store.upsert([{"id": "m", "vector": [1.0] * DIM, "metadata": {key: 0.1}}])
    store.set_payload([{"id": "m", "payload": {key: [1e16]}}])
    assert same_value(store.all_records()[0]["metadata"], {key: [1e16]})


def test_integers_beyond_64_bits(store, backend):
    big = [10**30, -(10**30), 2**64, -(2**63) - 1]
    store.upsert([{"id": "m", "vector": [1.0] * DIM, "metadata": {"big": big}}])
    got = store.all_records()[0]["metadata"]["big"]
    # The compiled store converts them to floats, as JSON text would; the adapters keep them.
    assert same_value(got, big if backend.exact_big_ints else [float(v) for v in big])


def test_vectors_read_back_as_written(store):
    rng = np.random.default_rng(5)
    wide = rng.normal(size=DIM)  # float32 would round these
    narrow = rng.normal(size=DIM).astype(np.float32).astype(np.float64)
    signed = np.array([-0.0, 1.0, 1e-40, -3e-310, 2.0**-149, 65504.0, 1e30, -1e-30])
    store.upsert([{"id": "wide", "vector": wide.tolist()}, {"id": "narrow", "vector": narrow.tolist()},
                  {"id": "signed", "vector": signed.tolist()}, {"id": "numpy", "vector": wide[::-1].copy()}])
    by_id = {r["id"]: r for r in store.all_records()}
    assert same_vector(by_id["wide"]["vector"], wide.tolist())
    assert same_vector(by_id["narrow"]["vector"], narrow.tolist())
    assert same_vector(by_id["signed"]["vector"], signed.tolist())
    assert same_vector(by_id["numpy"]["vector"], wide[::-1].tolist())
    (hit,) = store.search(wide.tolist(), 1)
    assert hit["id"] == "wide" and same_vector(hit["vector"], wide.tolist())


def test_scores_are_cosine_similarities_best_first(store):
    batch = records(120, seed=7)
    fill(store, batch, batch=50)
    x = np.array([r["vector"] for r in batch])
    rng = np.random.default_rng(11)
    for _ in range(3):
        q = rng.normal(size=DIM)
        expected = x @ q / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))
        hits = store.search(q.tolist(), 10)
        order = np.argsort(-expected, kind="stable")[:10]
        scores = np.array([h["score"] for h in hits])
        assert all(isinstance(h["score"], float) for h in hits)
        np.testing.assert_allclose(scores, expected[order], atol=2e-6)
        # Ranks agree wherever the reference scores are not within the engines' float32 noise.
        for rank, hit in enumerate(hits):
            if rank + 1 < len(order) and expected[order[rank]] - expected[order[rank + 1]] > 1e-5 and \
                    (rank == 0 or expected[order[rank - 1]] - expected[order[rank]] > 1e-5):
                assert hit["id"] == batch[order[rank]]["id"]
        assert all(same_vector(h["vector"], batch[int(h["id"][1:])]["vector"]) for h in hits)
        assert all(h["metadata"] == {"n": int(h["id"][1:])} for h in hits)


def test_zero_vectors_score_zero(store):
    store.upsert([{"id": "zero", "vector": [0.0] * DIM}, {"id": "one", "vector": [1.0] + [0.0] * (DIM - 1)},
                  {"id": "minus", "vector": [-1.0] + [0.0] * (DIM - 1)}])
    hits = store.search([0.0] * DIM, 3)
    assert len(hits) == 3 and all(h["score"] == 0.0 for h in hits)
    hits = store.search([2.0] + [0.0] * (DIM - 1), 3)
    assert [h["id"] for h in hits] == ["one", "zero", "minus"]
    assert [h["score"] for h in hits] == pytest.approx([1.0, 0.0, -1.0], abs=1e-6)


@pytest.mark.parametrize("k", [0, 1, 3, 10])
def test_k_beyond_the_count(store, k):
    assert store.search([1.0] * DIM, k) == []
    fill(store, records(3))
    assert len(store.search([1.0] * DIM, k)) == min(k, 3)


def test_list_pages(store):
    fill(store, records(5))
    seen, cursor, sizes = [], None, []
    while True:
        page, cursor = store.list(cursor, 2)
        sizes.append(len(page))
        seen.extend(r["id"] for r in page)
        assert all(set(r) == {"id", "vector", "metadata"} for r in page)
        if cursor is None:
            break
        assert isinstance(cursor, str)
    assert sizes == [2, 2, 1] and sorted(seen) == [f"r{i:04d}" for i in range(5)]
    page, cursor = store.list(None, 10)
    assert len(page) == 5 and cursor is None


def test_list_of_an_empty_store(store):
    assert store.list(None, 10) == ([], None)


@pytest.mark.parametrize("cursor", ["x", "-1", "abc", " 1"])
def test_list_rejects_a_malformed_cursor(store, backend, cursor):
    fill(store, records(3))
    with raises_contract(backend, errors.InvalidConfig, "invalid configuration: invalid pagination cursor: "):
        store.list(cursor, 2)


def test_list_visits_every_record_once_while_payloads_are_written(store):
    n = 240
    fill(store, records(n))
    rng = np.random.default_rng(2)
    seen, cursor, round_ = [], None, 0
    while True:
        page, cursor = store.list(cursor, 17)
        seen.extend(r["id"] for r in page)
        # Between pages, rewrite payloads all over the collection, ahead of and behind the cursor.
        picked = rng.choice(n, size=60, replace=False)
        store.set_payload([{"id": f"r{i:04d}", "payload": {"round": round_, "pad": "x" * int(i % 7)}} for i in picked])
        round_ += 1
        if cursor is None:
            break
    assert len(seen) == n and len(set(seen)) == n


def test_list_while_set_payload_runs_concurrently(store):
    n = 300
    fill(store, records(n))
    stop = threading.Event()

    async def writer(s):
        i = 0
        while not stop.is_set():
            await _maybe(s.set_payload([{"id": f"r{j:04d}", "payload": {"w": i}} for j in range(i % 50, n, 3)]))
            i += 1
            await asyncio.sleep(0)
        return i

    async def reader(s):
        seen, cursor = [], None
        try:
            while True:
                page, cursor = await _maybe(s.list(cursor, 25))
                seen.extend(r["id"] for r in page)
                await asyncio.sleep(0)
                if cursor is None:
                    return seen
        finally:
            stop.set()

    async def both():
        return await asyncio.gather(reader(store.store), writer(store.store))

    seen, writes = store.run(both())
    assert writes >= 1
    assert len(seen) == n and len(set(seen)) == n


async def _maybe(value):
    if asyncio.iscoroutine(value) or isinstance(value, asyncio.Future):
        return await value
    return value


def test_set_payload_merges_top_level_keys(store):
    vector = np.random.default_rng(1).normal(size=DIM).tolist()
    store.upsert([{"id": "a", "vector": vector, "metadata": {"keep": 1, "nested": {"x": 1}, "over": "old"}},
                  {"id": "b", "vector": [1.0] * DIM, "metadata": {"b": 1}}])
    store.set_payload([{"id": "a", "payload": {"over": "new", "nested": {"y": 2}}},
                       {"id": "missing", "payload": {"ghost": True}},
                       {"id": "a", "payload": {"added": None, "f": 0.1}}])
    by_id = {r["id"]: r for r in store.all_records()}
    assert same_value(by_id["a"]["metadata"],
                      {"keep": 1, "nested": {"y": 2}, "over": "new", "added": None, "f": 0.1})
    assert same_vector(by_id["a"]["vector"], vector)
    assert by_id["b"]["metadata"] == {"b": 1}
    assert store.count() == 2
    store.set_payload([])
    assert store.count() == 2


def test_count(store):
    assert store.count() == 0
    fill(store, records(130), batch=40)
    assert store.count() == 130
    fill(store, records(10))
    assert store.count() == 130


def test_dimension_mismatch_keeps_the_records_before_it(make, backend):
    store = make(4)
    batch = [{"id": "a", "vector": [1.0, 0, 0, 0]}, {"id": "b", "vector": [0, 1.0, 0, 0]},
             {"id": "c", "vector": [1.0, 2.0, 3.0]}, {"id": "d", "vector": [0, 0, 1.0, 0]}]
    with raises_contract(backend, errors.DimensionMismatch, "dimension mismatch: expected 4, got 3"):
        store.upsert(batch)
    assert sorted(r["id"] for r in store.all_records()) == ["a", "b"]
    with raises_contract(backend, errors.DimensionMismatch, "dimension mismatch: expected 4, got 5"):
        store.search([1.0] * 5, 3)


@pytest.mark.parametrize("value, shown", [(float("nan"), "NaN"), (float("inf"), "inf"), (-float("inf"), "-inf")])
def test_non_finite_vectors_are_refused_before_anything_is_written(make, backend, value, shown):
    # Two engines would store an infinity, and a NaN or inf vector poisons every score and
    # position computed from it.
    store = make(4)
    refused = ValueError if backend.native else errors.InvalidConfig
    with pytest.raises(refused) as info:
        store.upsert([{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0]}, {"id": "b", "vector": [0.0, value, 1.0, 0.0]}])
    assert str(info.value) == f"embedding values must be finite (no NaN or Inf), found {shown} at [1][1]"
    assert store.count() == 0
    fill(store, [{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0]}])
    with pytest.raises(refused) as info:
        store.search([value, 0.0, 0.0, 1.0], 1)
    assert str(info.value) == f"embedding values must be finite (no NaN or Inf), found {shown} at index 0"


# Per engine: the longest name it keeps as given, one byte or character past that, and a name
# with a character it refuses or rewrites.
NAMES = {
    "postgres": ("é" * 31 + "x", "é" * 32, "nul\x00name"),
    "qdrant": ("q" * 255, "q" * 254 + "é", "a/b"),
    "lancedb": ("l" * 128, "l" * 129, "a b"),
    "chroma": ("c" * 512, "c" * 513, "_abc"),
}
NOUN = {"postgres": "table", "qdrant": "collection", "lancedb": "table", "chroma": "collection"}


def address_of(backend, tmp_path, request):
    if backend.name == "postgres":
        return request.getfixturevalue("postgres_dsn")
    return f"{backend.name}:{tmp_path / backend.name}"


def test_names_an_engine_keeps_work_and_others_are_refused_before_connecting(backend, make, tmp_path, request):
    if backend.native:
        pytest.skip("the compiled store keeps any name")
    from korvane.stores import open_store

    longest, past, odd = NAMES[backend.name]
    store = make(4, longest)
    fill(store, [{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0]}])
    assert store.count() == 1
    address = address_of(backend, tmp_path, request)
    for name in (past, odd, "x" * 1_000_000):
        for opening in (lambda: backend.make(4, tmp_path, lambda: address, name),
                        lambda: open_store(address, name, 4, create=True)):
            with pytest.raises(errors.InvalidConfig) as info:
                opening()
            text = str(info.value)
            assert text.startswith(f"invalid {NOUN[backend.name]} name "), text
            assert len(text) < 400, "the name is echoed cut to a readable length"
    assert store.count() == 1


def test_postgres_names_past_63_bytes_never_reach_a_shorter_name_s_table(postgres_dsn):
    # PostgreSQL would cut both to 63 bytes: the second store would write into the first's table.
    pytest.importorskip("korvane.stores.postgres")
    from korvane.stores import PgVectorStore, open_store

    base = unique_name("t" * 50)[:63].ljust(63, "t")
    first = Driver(PgVectorStore(postgres_dsn, base, 4), BACKENDS[1])
    try:
        first.upsert([{"id": "alpha-0", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"table": "first"}}])
        for name in (base + "_alpha", base + "_beta"):
            with pytest.raises(errors.InvalidConfig):
                PgVectorStore(postgres_dsn, name, 4)
            with pytest.raises(errors.InvalidConfig):
                open_store(postgres_dsn, name)
        assert first.all_records() == [{"id": "alpha-0", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"table": "first"}}]
    finally:
        first.close()


def test_postgres_tables_with_long_names_get_their_hnsw_index(postgres_dsn):
    # The index's name, cut to 63 bytes, would be the table's own name (or another relation's),
    # and IF NOT EXISTS would then quietly create no index.
    pytest.importorskip("korvane.stores.postgres")
    import psycopg
    from korvane.stores import PgVectorStore

    prefix = unique_name("hnsw_long_")
    tables = [(prefix + "_" * 63)[:63], (prefix + "_" * 63)[:60]]
    for table in tables:
        driver = Driver(PgVectorStore(postgres_dsn, table, 4, index="hnsw"), BACKENDS[1])
        try:
            fill(driver, [{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0]}])
        finally:
            driver.close()
    with psycopg.connect(postgres_dsn) as conn:
        for table in tables:
            found = conn.execute("SELECT count(*) FROM pg_indexes WHERE tablename = %s AND indexdef LIKE %s",
                                 (table, "%USING hnsw%")).fetchone()[0]
            assert found == 1, table


def test_postgres_refusing_a_statement_is_a_backend_error_not_a_lost_connection(postgres_dsn):
    # An id too large for the primary key's index row: the server is fine, the statement is not.
    pytest.importorskip("korvane.stores.postgres")
    from korvane.stores import PgVectorStore

    driver = Driver(PgVectorStore(postgres_dsn, unique_name("big_ids"), 4), BACKENDS[1])
    try:
        huge = np.random.default_rng(3).bytes(12000).hex()
        with pytest.raises(errors.BackendError) as info:
            driver.upsert([{"id": huge, "vector": [1.0, 0.0, 0.0, 0.0]}])
        assert "index row" in str(info.value)
        fill(driver, [{"id": "small", "vector": [1.0, 0.0, 0.0, 0.0]}])
        assert driver.count() == 1
    finally:
        driver.close()


def test_async_use_from_fresh_event_loops(backend, make):
    if backend.native:
        pytest.skip("the compiled store's methods are synchronous")
    store = make().store
    batch = records(20)

    async def write():
        await store.upsert(batch[:10])
        n = await store.count()
        await store.close()
        return n

    async def read_and_write():
        await store.upsert(batch[10:])
        page, _ = await store.list(None, 50)
        result = len(page), await store.count()
        await store.close()
        return result

    async def count():
        try:
            return await store.count()
        finally:
            await store.close()

    assert asyncio.run(write()) == 10
    assert asyncio.run(read_and_write()) == (20, 20)
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("n", asyncio.run(count())))
    thread.start()
    thread.join(timeout=60)
    assert result == {"n": 20}


def test_an_existing_collection_of_another_dimension_is_refused(backend, make):
    if backend.native:
        pytest.skip("the compiled store holds nothing beyond its object")
    name = unique_name("reopen")
    first = make(DIM, name)
    fill(first, records(3))
    first.close()
    again = make(DIM, name)
    assert again.count() == 3
    again.close()
    with pytest.raises(errors.DimensionMismatch) as info:
        make(4, name).count()
    assert (info.value.expected, info.value.got) == (4, DIM)


def _unreachable(name):
    port = free_port()  # nothing listens there
    if name == "postgres":
        from korvane.stores import PgVectorStore
        return PgVectorStore(f"host=127.0.0.1 port={port} user=postgres connect_timeout=3", "t", 4)
    if name == "qdrant":
        from korvane.stores import QdrantStore
        return QdrantStore("t", 4, url=f"http://127.0.0.1:{port}", timeout=3, check_compatibility=False)
    if name == "chroma":
        from korvane.stores import ChromaStore
        return ChromaStore("ttt", 4, host="127.0.0.1", port=port)
    return None


def test_an_unreachable_server_is_a_connection_failure(backend):
    store = _unreachable(backend.name)
    if store is None:
        pytest.skip(f"{backend.name} runs in this process")
    with pytest.raises(errors.ConnectionFailed) as info:
        asyncio.run(store.count())
    assert str(info.value)


def test_postgres_with_an_hnsw_index(postgres_dsn):
    pytest.importorskip("korvane.stores.postgres")
    from korvane.stores import PgVectorStore

    store = PgVectorStore(postgres_dsn, unique_name("hnsw"), DIM, index="hnsw")
    batch = records(60, seed=4)

    async def run():
        try:
            await store.upsert(batch)
            return [(await store.search(r["vector"], 1))[0] for r in batch[:10]]
        finally:
            await store.close()

    hits = asyncio.run(run())
    assert [h["id"] for h in hits] == [r["id"] for r in batch[:10]]
    assert all(h["score"] == pytest.approx(1.0, abs=1e-6) for h in hits)

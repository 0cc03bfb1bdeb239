"""korvane sync against real databases (a PostgreSQL server, LanceDB embedded), run as users run it:
the positions it writes are those a bridge over an InMemoryStore holding the same records writes."""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

import korvane as kv
import korvane.maps
from korvane import scale
from korvane.stores import address
from korvane.stores.errors import CollectionNotFound, DimensionMismatch, InvalidConfig
from support.stores import BACKENDS, Driver, fill, require, unique_name

DIM = 6
N = 90
BACKEND = {b.name: b for b in BACKENDS}


def run(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "korvane", "sync", *[str(a) for a in args]], capture_output=True,
                          text=True, encoding="utf-8", timeout=timeout)


def records(n=N, key="category"):
    rng = np.random.default_rng(5)
    centres = rng.normal(size=(3, DIM)) * 3
    labels = rng.integers(0, 3, size=n)
    x = centres[labels] + rng.normal(scale=0.5, size=(n, DIM))
    return [{"id": f"r{i:03d}", "vector": x[i].tolist(), "metadata": {key: f"t{labels[i]}", "n": i}} for i in range(n)]


class Table:
    """A filled table in a real database, its address for --store, and a driver to read it back."""

    def __init__(self, backend, dimension, tmp_path, dsn, rows):
        require(BACKEND[backend])
        self.name = unique_name("sync")
        store = BACKEND[backend].make(dimension, tmp_path, dsn, self.name)
        self.address = dsn() if backend == "postgres" else f"lancedb:{tmp_path / 'lance'}"
        self.driver = Driver(store, BACKEND[backend])
        fill(self.driver, rows)

    def read(self):
        return self.driver.all_records(limit=1000)


@pytest.fixture(params=["postgres", "lancedb"])
def make_table(request, tmp_path):
    tables = []

    def make(rows, dimension=DIM):
        dsn = lambda: request.getfixturevalue("postgres_dsn")
        tables.append(Table(request.param, dimension, tmp_path, dsn, rows))
        return tables[-1]

    yield make
    for table in tables:
        table.driver.close()


def positions(rows):
    """Each record's written position as the bits of its three floats."""
    return {r["id"]: np.asarray([r["metadata"][k] for k in scale.POSITION_KEYS], dtype=np.float64).view(np.uint64)
            .tolist() for r in rows if scale.POSITION_KEYS[0] in r["metadata"]}


# (extra arguments, build through the Python API) for the same result
RUNS = [
    ([], lambda b: b.build_pipeline_with_config({"projection_kind": "NeighborSphere"})),
    (["--projection", "pca"], lambda b: b.build_pipeline_with_config({"projection_kind": "Pca"})),
    (["--projection", "laplacian", "--batch-size", "7"],
     lambda b: b.build_pipeline_with_config({"projection_kind": "LaplacianEigenmap"})),
    (["--config", "CONFIG", "--category-key", "topic", "--max-records", "50"],
     lambda b: b.build_pipeline_with_config({"bridges": {"threshold_base": 0.7}, "projection_kind": "NeighborSphere"},
                                            category_key="topic")),
]


@pytest.mark.parametrize(("extra", "build"), RUNS, ids=["default", "pca", "laplacian", "config"])
def test_sync_writes_what_the_bridge_writes(make_table, tmp_path, extra, build):
    key = "topic" if "--category-key" in extra else "category"
    table = make_table(records(key=key))
    listed = table.read()
    (tmp_path / "config.json").write_text(json.dumps({"bridges": {"threshold_base": 0.7}}))
    extra = [str(tmp_path / "config.json") if a == "CONFIG" else a for a in extra]

    done = run("--store", table.address, "--collection", table.name, "--out", tmp_path / "out", *extra)
    assert done.returncode == 0, done.stderr
    limit = int(extra[extra.index("--max-records") + 1]) if "--max-records" in extra else N
    memory = kv.InMemoryStore("mirror", DIM)
    memory.upsert(listed[:limit])
    options = {"max_records": limit} if limit < N else {}
    mirror = kv.VectorStoreBridge(memory, **options)
    build(mirror)
    assert mirror.sync_projections() == limit
    after = table.read()
    assert positions(after) == positions(memory.list(None, 1000)[0])
    assert len(positions(after)) == limit
    # Nothing but the position keys changed (a listing's order may change with the writes).
    assert {r["id"]: {k: v for k, v in r["metadata"].items() if k not in scale.POSITION_KEYS} for r in after} == \
        {r["id"]: r["metadata"] for r in listed}

    report = json.loads((tmp_path / "out" / "report.json").read_text())
    assert report["records_loaded"] == report["records_updated"] == limit
    assert (report["projection_kind"], report["config"]) == (mirror.projection_kind, mirror.config())
    assert report["dry_run"] is False
    assert report["store"]["collection"] == table.name and report["store"]["dimension"] == DIM
    assert report["category_key"] == key and report["elapsed_seconds"] > 0
    assert f"{limit} records updated" in done.stdout
    assert "loading the records and building the pipeline" in done.stderr


def test_map_carries_texts_and_metadata_from_the_records(make_table, tmp_path):
    rows = records()
    for i, row in enumerate(rows):
        row["metadata"].update({"passage": f"passage <{i}> é", "tags": ["x", i], "source": "ab"[i % 2]})
    rows[4]["metadata"].pop("passage")
    table = make_table(rows)
    listed = table.read()
    done = run("--store", table.address, "--collection", table.name, "--projection", "pca", "--max-records", "60",
               "--text-key", "passage", "--metadata-key", "source", "--metadata-key", "tags", "--metadata-key", "n",
               "--title", "Passages", "--batch-size", "7", "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr

    memory = kv.InMemoryStore("mirror", DIM)
    memory.upsert(listed[:60])
    mirror = kv.VectorStoreBridge(memory, max_records=60)
    mirror.build_pipeline_with_config({"projection_kind": "Pca"})
    page = (tmp_path / "out" / "sphere.html").read_text(encoding="utf-8")
    assert page == korvane.maps.map_html(
        mirror.pipeline(), title="Passages",
        texts=[r["metadata"].get("passage") for r in listed[:60]],
        metadata={"source": [r["metadata"]["source"] for r in listed[:60]],
                  "tags": [f'["x",{r["metadata"]["n"]}]' for r in listed[:60]],
                  "n": [r["metadata"]["n"] for r in listed[:60]]})
    assert '"passage <4> \u00e9"' not in page and "passage <5> é" in page


def test_dry_run_writes_nothing(make_table, tmp_path):
    table = make_table(records())
    before = table.read()
    done = run("--store", table.address, "--collection", table.name, "--dry-run", "--out", tmp_path)
    assert done.returncode == 0, done.stderr
    assert table.read() == before
    report = json.loads((tmp_path / "report.json").read_text())
    assert (report["dry_run"], report["records_loaded"], report["records_updated"]) == (True, N, 0)
    assert "dry run: nothing written" in done.stdout and "writing" not in done.stderr


# (arguments after the table's address and name, exit code, the message's text)
FAILURES = [
    (["--dimension", "5"], 2, "korvane sync: dimension mismatch: expected 5, got 6"),
    (["--collection", "no_such_table"], 2, "korvane sync: collection not found: no_such_table"),
    (["--config", "MISSING"], 2, "missing.json: no such file"),
    (["--config", "BAD"], 2, "bad.json: invalid config dict"),
]


@pytest.mark.parametrize(("extra", "code", "text"), FAILURES, ids=["dimension", "table", "config", "bad config"])
def test_bad_input_is_one_line_and_exit_2(make_table, tmp_path, extra, code, text):
    table = make_table(records(n=12))
    (tmp_path / "bad.json").write_text(json.dumps({"projection_kind": "Cubic"}))
    extra = [str(tmp_path / "missing.json") if a == "MISSING" else str(tmp_path / "bad.json") if a == "BAD" else a
             for a in extra]
    done = run("--store", table.address, "--collection", table.name, *extra)
    assert done.returncode == code, done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert text in last and "Traceback" not in done.stderr
    assert positions(table.read()) == {}


def test_too_few_records_is_bad_input(make_table):
    table = make_table(records(n=2))
    done = run("--store", table.address, "--collection", table.name)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines()[-1] == "korvane sync: insufficient data: need at least 3 records, got 2"


@pytest.mark.parametrize(("store", "code", "text"), [
    ("mysql://u:secret@127.0.0.1/db", 2, "korvane sync: --store: unknown store address 'mysql'; use postgresql://..."),
    ("qdrant::memory:", 2, "an in-memory database holds nothing to open"),
    ("chroma+http://", 2, "address needs a host"),
    ("postgresql://u:secret@127.0.0.1:1/db?connect_timeout=3", 1, "korvane sync: connection failed: "),
    ("qdrant+http://127.0.0.1:1", 1, "korvane sync: connection failed: "),
    ("chroma+http://127.0.0.1:1", 1, "korvane sync: connection failed: "),
])
def test_bad_or_unreachable_addresses(store, code, text):
    backend = store.split(":")[0].split("+")[0].replace("postgresql", "postgres")
    if backend in BACKEND:
        require(BACKEND[backend])
    done = run("--store", store, "--collection", "docs")
    assert done.returncode == code, done.stderr
    lines = done.stderr.strip().splitlines()
    assert text in lines[-1] and "Traceback" not in done.stderr
    assert "secret" not in done.stderr


def test_a_missing_lancedb_folder_is_not_created(tmp_path):
    done = run("--store", f"lancedb:{tmp_path / 'none'}", "--collection", "docs")
    assert (done.returncode, done.stderr.strip().splitlines()[-1]) == (2, "korvane sync: collection not found: docs")
    assert not (tmp_path / "none").exists()


def test_help_names_the_addresses_and_exit_codes():
    done = run("--help")
    assert done.returncode == 0
    for text in ("postgresql://", "lancedb:FOLDER", "chroma+http://", "qdrant:FOLDER", "--dry-run", "exit codes"):
        assert text in done.stdout


@pytest.mark.parametrize(("given", "backend", "target"), [
    ("postgresql://me@h:5432/db", "postgres", "postgresql://me@h:5432/db"),
    # libpq knows the URL prefixes in lower case only; any other would read as a key=value string.
    ("POSTGRES://me@h/db", "postgres", "postgres://me@h/db"),
    ("postgresql://me@[::1]:5/db", "postgres", "postgresql://me@[::1]:5/db"),
    ("host=127.0.0.1 port=5 dbname=x", "postgres", "host=127.0.0.1 port=5 dbname=x"),
    ("qdrant+http://localhost:6333", "qdrant", "http://localhost:6333"),
    ("qdrant:/data/q", "qdrant", "/data/q"),
    ("lancedb:rel/folder", "lancedb", "rel/folder"),
    ("chroma+https://chroma.example:443", "chroma", "https://chroma.example:443"),
    ("chroma:C:/x", "chroma", "C:/x"),
])
def test_parse_address(given, backend, target):
    where = address.parse_address(given)
    assert (where.backend, where.target) == (backend, target)


@pytest.mark.parametrize(("given", "shown"), [
    ("postgresql://me:pw@h:5/db?password=x&sslmode=require", "postgresql://me:***@h:5/db?password=***&sslmode=require"),
    ("host=h password='a b' user=me", "host=h password=*** user=me"),
    ("host=h password = pw", "host=h password = ***"),
    ("host=h password='it\\'s' sslpassword=k\\ ey user=me", "host=h password=*** sslpassword=*** user=me"),
    ("postgresql://me:p%40ss@[::1]:5,h2:6/db?sslmode=require&password=x%26y",
     "postgresql://me:***@[::1]:5,h2:6/db?sslmode=require&password=***"),
    ("qdrant+https://me:pw@q.example:6333/?api_key=k", "qdrant+https://me:***@q.example:6333/?api_key=***"),
    ("lancedb:/data", "lancedb:/data"),
    # Addresses that cannot be read are shown by their scheme alone.
    ("postgresql://u:p@[::1:abc/db", "postgresql://..."),
    ("postgresql://postgres:hunter3%zzsekr1t@h/db", "postgresql://..."),
    ("postgres://u:hun@ter3:sekr1t@h/db", "postgres://..."),
    ("host=h password='hunter3 sekr1t", "key=value ..."),
    ("host=h password=hunter3 sekr1t", "key=value ..."),
    ("qdrant+http://u:pw@[::1", "qdrant+http://..."),
])
def test_redact_address(given, shown):
    assert address.redact_address(given) == shown


@pytest.mark.parametrize("backend", ["qdrant", "chroma", "lancedb"])
def test_open_store_reads_the_dimension_of_a_local_collection(backend, tmp_path):
    require(BACKEND[backend])
    name = unique_name("reopen")
    driver = Driver(BACKEND[backend].make(7, tmp_path, None, name), BACKEND[backend])
    fill(driver, [{"id": "a", "vector": [1.0] * 7, "metadata": {}}])
    driver.close()
    folder = {"qdrant": "qdrant", "chroma": "chroma", "lancedb": "lance"}[backend]
    where = f"{backend}:{tmp_path / folder}"
    store = address.open_store(where, name)
    assert store.dimension == 7
    with pytest.raises(DimensionMismatch):
        address.open_store(where, name, 8)
    with pytest.raises(CollectionNotFound):
        address.open_store(where, "absent")
    with pytest.raises(InvalidConfig):
        address.open_store(where, "absent", create=True)
    close = Driver(store, BACKEND[backend])
    assert close.count() == 1
    close.close()


@pytest.mark.parametrize("timeout", ["inf", "nan", "0", "-1", "soon"])
def test_the_timeout_must_be_a_finite_number_of_seconds(timeout):
    done = run("--store", "lancedb:/nonexistent", "--collection", "docs", "--timeout", timeout)
    assert done.returncode == 2
    assert done.stderr.startswith("korvane sync: argument --timeout: ") and f"{timeout!r}" in done.stderr
    assert len(done.stderr.splitlines()) == 1


def test_a_database_killed_mid_write_is_one_line_that_counts_the_updated_records(tmp_path):
    """A private server (the session's is left alone), SIGKILLed while the positions are written;
    every write is committed before it is acknowledged, so what the server kept can be compared."""
    require(BACKEND["postgres"])
    import psycopg

    from korvane.stores import PgVectorStore
    from support.postgres_server import PostgresServer, ServerUnavailable

    server = PostgresServer(extra_settings={"synchronous_commit": "on"})
    try:
        server.start()
    except ServerUnavailable as exc:
        pytest.skip(f"PostgreSQL server unavailable: {exc}")
    n = 3000
    written = "SELECT count(*) FROM dying WHERE metadata ? '_korvane_r'"
    try:
        driver = Driver(PgVectorStore(server.dsn, "dying", DIM), BACKEND["postgres"])
        fill(driver, records(n=n))
        driver.close()
        process = subprocess.Popen([sys.executable, "-m", "korvane", "sync", "--store", server.dsn, "--collection",
                                    "dying", "--batch-size", "1", "--out", str(tmp_path)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        with psycopg.connect(server.dsn, autocommit=True) as conn:
            while conn.execute(written).fetchone()[0] < 50:
                assert process.poll() is None, process.stderr.read()
        server.kill()
        _, stderr = process.communicate(timeout=120)

        assert process.returncode == 1
        # The failure is one line, the last; before it only the steps' progress and korvane's own
        # warnings, nothing of the connection pool's retries.
        lines = stderr.splitlines()
        assert [line for line in lines[:-1] if not re.fullmatch(r".+ \.\.\.|.+: done in [\d.]+ s", line)
                and not (line.startswith("warning: ") and "connect" not in line and "pool" not in line)] == [], stderr
        match = re.fullmatch(r"korvane sync: (connection failed|backend error): .+ \(([\d,]+) of 3,000 records "
                             r"were updated before it stopped\)", lines[-1])
        assert match, lines[-1]
        updated = int(match[2].replace(",", ""))
        report = json.loads((tmp_path / "report.json").read_text())
        assert (report["records_loaded"], report["records_updated"], report["error"]) == (n, updated, lines[-1])

        server.start_again()
        with psycopg.connect(server.dsn, autocommit=True) as conn:
            kept = conn.execute(written).fetchone()[0]
            whole = conn.execute("SELECT count(*) FROM dying WHERE metadata ?& "
                                 "array['_korvane_r', '_korvane_theta', '_korvane_phi']").fetchone()[0]
        # One write may have been committed as the server died, before its answer came back.
        assert 49 <= updated <= kept <= updated + 1 < n
        assert whole == kept
    finally:
        server.stop()

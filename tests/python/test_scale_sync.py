"""A collection synced through a sample on a real Dask cluster, against a real PostgreSQL server and
LanceDB embedded: the sample does not depend on paging, and every record ends with the position
the fitted projection gives its vector, bit for bit, through killed workers, interruptions and
restarts."""

import functools
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from distributed import Client, LocalCluster

import korvane as kv
from korvane import scale
from support.stores import BACKENDS, Driver, Listed, fill, require, unique_name

BACKEND = {b.name: b for b in BACKENDS}
DIM = 12


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(5, DIM)) * 3
    labels = rng.integers(0, 5, size=n)
    x = centres[labels] + rng.normal(scale=0.6, size=(n, DIM))
    return [{"id": f"doc-{i:05d}" if i % 7 else f"doc {i} \u00e9'", "vector": x[i].tolist(),
             "metadata": {"category": f"c{labels[i]}", "n": i}} for i in range(n)]


class Collection:
    """A filled table of a real engine: ``opener`` opens it anywhere (it pickles), ``driver`` reads
    it back here."""

    def __init__(self, backend, tmp_path, request, records, name=None):
        require(BACKEND[backend])
        self.name = name or unique_name("scale")
        if backend == "postgres":
            from korvane.stores import PgVectorStore

            self.opener = functools.partial(PgVectorStore, request.getfixturevalue("postgres_dsn"), self.name, DIM)
            self.address = request.getfixturevalue("postgres_dsn")
        else:
            from korvane.stores import LanceDBStore

            self.opener = functools.partial(LanceDBStore, str(tmp_path / "lance"), self.name, DIM)
            self.address = f"lancedb:{tmp_path / 'lance'}"
        self.driver = Driver(self.opener(), BACKEND[backend])
        fill(self.driver, records)

    def read(self):
        return self.driver.all_records(limit=1000)


@pytest.fixture(params=["postgres", "lancedb"])
def collection(request, tmp_path):
    made = []

    def make(records, name=None):
        made.append(Collection(request.param, tmp_path, request, records, name))
        return made[-1]

    yield make
    for c in made:
        c.driver.close()


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def expected_sample(records, size, seed):
    ranked = sorted(records, key=lambda r: (scale.sample_key(r["id"], seed), r["id"]))
    return [r["id"] for r in ranked[:size]]


def test_the_sample_does_not_depend_on_paging_or_listing_order(client, collection):
    records = rows(700)
    first = collection(records)
    # The same records written in another order: the engine lists them in another order.
    shuffled = [records[i] for i in np.random.default_rng(1).permutation(len(records))]
    second = collection(shuffled)
    want = expected_sample(records, 60, seed=3)
    vectors = {r["id"]: r["vector"] for r in records}
    by_id = {r["id"]: r["metadata"]["category"] for r in records}
    draws = [
        scale.sample_collection(first.opener, 60, seed=3, partition_size=45, client=client),
        scale.sample_collection(first.opener, 60, seed=3, partition_size=10_000, client=client),
        scale.sample_collection(second.opener, 60, seed=3, partition_size=128, client=client),
        scale.sample_collection(Listed(first.opener, page_size=7), 60, seed=3, partition_size=100),
        scale.sample_collection(Listed(second.opener), 60, seed=3, page_size=1000),
    ]
    for sample in draws:
        assert sample.ids == want
        assert np.array_equal(bits(sample.vectors), bits(np.array([vectors[i] for i in want])))
        assert sample.categories == [by_id[i] for i in want]
        assert sample.records_read == len(records)
    other = scale.sample_collection(first.opener, 60, seed=4, client=client)
    assert other.ids == expected_sample(records, 60, seed=4) and set(other.ids) != set(want)
    # A sample as large as the collection is all of it, in key order.
    assert scale.sample_collection(first.opener, 5000, seed=3, client=client).ids == expected_sample(records, 700, 3)


def positions(records):
    return np.array([[r["metadata"].get(k, np.nan) for k in scale.POSITION_KEYS] for r in records], dtype=np.float64)


def assert_all_projected(coll, projection):
    after = coll.read()
    vectors = np.array([r["vector"] for r in after])
    assert np.array_equal(bits(positions(after)), bits(projection.project_array(vectors)))
    return after


def assert_old_or_new(records, projection):
    """Every record holds no position, or all three coordinates of its new one."""
    stored = positions(records)
    vectors = np.array([r["vector"] for r in records])
    new = bits(projection.project_array(vectors))
    absent = np.isnan(stored).all(axis=1) & np.array([scale.POSITION_KEYS[0] not in r["metadata"] for r in records])
    complete = (bits(stored) == new).all(axis=1)
    assert (absent | complete).all(), "a record holds part of a position"
    return int(complete.sum())


class Interrupt(Exception):
    pass


def test_a_killed_worker_and_an_interrupted_run_still_end_with_every_position(client, collection):
    records = rows(3000, seed=2)
    coll = collection(records)
    client.wait_for_workers(2, timeout=60)
    killed = []

    def kill_then_stop(state):
        if state.phase != "projecting and writing":
            return
        if not killed:
            processing = client.processing()
            victim = max(processing, key=lambda worker: len(processing[worker]))
            if processing[victim]:
                os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
                killed.append(victim)
        elif state.partitions_done >= 8:
            raise Interrupt  # as Ctrl-C would, on the driver

    with pytest.raises(Interrupt):
        scale.sync_collection(coll.opener, sample=300, config={"projection_kind": "Pca"}, batch_size=25,
                              partition_size=100, client=client, progress=kill_then_stop)
    assert killed, "the run ended before a worker could be killed in it"
    client.wait_for_workers(2, timeout=60)
    fitted = scale.sync_collection(coll.opener, sample=300, config={"projection_kind": "Pca"}, dry_run=True,
                                   client=client).pipeline.fitted_projection()
    done = assert_old_or_new(coll.read(), fitted)
    assert 0 < done < len(records)

    again = scale.sync_collection(coll.opener, sample=300, config={"projection_kind": "Pca"}, batch_size=25,
                                  partition_size=100, client=client)
    report = again.report
    # The restart fits the same projection and writes only what was not done.
    assert again.pipeline.fitted_projection().to_bytes() == fitted.to_bytes()
    assert report["records_unchanged"] == done and report["records_updated"] == len(records) - done
    assert report["records_read"] == report["records_at_start"] == report["records_at_end"] == len(records)
    after = assert_all_projected(coll, fitted)
    assert {r["id"]: {k: v for k, v in r["metadata"].items() if k not in scale.POSITION_KEYS} for r in after} == \
        {r["id"]: r["metadata"] for r in records}


def test_a_store_without_partitions_is_listed_by_the_driver(client, collection):
    records = rows(900, seed=4)
    coll = collection(records)
    result = scale.sync_collection(Listed(coll.opener, page_size=64), sample=200, config={"projection_kind": "Pca"},
                                   partition_size=250, client=client)
    assert result.report["partitioning"] == "listing" and result.report["partitions"] == 4
    assert result.report["records_updated"] == len(records)
    assert result.sample.ids == expected_sample(records, 200, 0)
    assert_all_projected(coll, result.pipeline.fitted_projection())


def test_arguments_are_checked_before_any_work():
    with pytest.raises(ValueError, match="sample size"):
        scale.sample_collection(dict, 0)
    with pytest.raises(ValueError, match="seed"):
        scale.sample_collection(dict, 5, seed=-1)
    with pytest.raises(ValueError, match="batch_size"):
        scale.write_collection_positions(dict, None, batch_size=0)


# ---- the command line ---------------------------------------------------------------------------


def sync(*args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "korvane", "sync", *[str(a) for a in args]],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8", **kwargs)


def test_the_command_resumes_after_ctrl_c_and_reports(collection, tmp_path):
    # Writes of ten records each: the interrupt lands with most of the run still to go.
    records = rows(2000, seed=5)
    coll = collection(records)
    args = ["--store", coll.address, "--collection", coll.name, "--sample", 400, "--projection", "pca",
            "--partition-size", 100, "--batch-size", 10, "--workers", 1]
    first = sync(*args)
    deadline = time.monotonic() + 120
    while not any(scale.POSITION_KEYS[0] in r["metadata"] for r in coll.read()):
        assert first.poll() is None and time.monotonic() < deadline, first.communicate()
        time.sleep(0.1)
    first.send_signal(signal.SIGINT)
    out, err = first.communicate(timeout=60)
    assert first.returncode == 130, err
    assert "korvane: interrupted" in err

    second = sync(*args, "--out", tmp_path / "out")
    out, err = second.communicate(timeout=300)
    assert second.returncode == 0, err
    report = json.loads((tmp_path / "out" / "report.json").read_text())
    assert report["sample"] == {**report["sample"], "size": 400, "seed": 0, "records_read": len(records)}
    assert report["records_loaded"] == 400 and report["projection_kind"] == "pca"
    assert report["records_read"] == report["records_projected"] == len(records)
    assert report["records_updated"] + report["records_unchanged"] == len(records)
    assert 0 < report["records_unchanged"] < len(records)
    assert f"{report['records_updated']:,} records updated with their positions" in out
    assert "projecting and writing:" in err and "records/s" in err
    assert (tmp_path / "out" / "sphere.html").stat().st_size > 0
    sample = scale.sample_collection(coll.opener, 400, workers=1)
    pipeline = kv.Pipeline(sample.categories, sample.vectors, config={"projection_kind": "Pca"})
    assert_all_projected(coll, pipeline.fitted_projection())


@pytest.mark.parametrize(("store", "collection_name", "code", "message"), [
    ("postgresql://nobody@127.0.0.1:1/none", "t", 1, "connection failed"),
    ("lancedb:{tmp}", "absent", 2, "collection not found"),
])
def test_the_command_exit_codes(tmp_path, store, collection_name, code, message):
    done = sync("--store", store.format(tmp=tmp_path), "--collection", collection_name, "--sample", 10)
    out, err = done.communicate(timeout=120)
    assert done.returncode == code, err
    assert message in err


def test_a_scheduler_out_of_reach_is_a_failure_not_a_crash(tmp_path):
    coll = Collection("lancedb", tmp_path, None, rows(30))
    try:
        from support.postgres_server import free_port

        address = f"tcp://127.0.0.1:{free_port()}"
        env = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"}
        done = sync("--store", coll.address, "--collection", coll.name, "--sample", 10, "--scheduler", address,
                    env=env)
        out, err = done.communicate(timeout=120)
        assert done.returncode == 1, err
        assert f"cannot reach the Dask scheduler at {address}" in err and "internal error" not in err
    finally:
        coll.driver.close()

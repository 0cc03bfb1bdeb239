"""Projecting on a real Dask cluster of two worker processes gives the local positions, bit for bit."""

import functools

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from distributed import Client, LocalCluster, get_task_stream

import korvane as kv
from korvane import scale
from support.stores import BACKENDS, Driver

POSTGRES = next(b for b in BACKENDS if b.name == "postgres")


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


def corpus(n=1200, d=32, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(6, d)) * 3
    return centres[rng.integers(0, 6, size=n)] + rng.normal(scale=0.5, size=(n, d))


X = corpus()
SAMPLE = X[:300]


def projections():
    return {
        "pca": kv.PcaProjection.fit(SAMPLE),
        "pipeline pca": kv.Pipeline([f"c{i % 6}" for i in range(len(SAMPLE))], SAMPLE).fitted_projection(),
        "random": kv.RandomProjection(32, seed=5),
        "kernel pca": kv.KernelPcaProjection.fit(SAMPLE[:150]),
        "laplacian": kv.LaplacianEigenmap.fit(np.where(np.abs(SAMPLE) > 2.0, SAMPLE, 0.0)),
        "pipeline umap": kv.Pipeline([f"c{i % 6}" for i in range(len(SAMPLE))], SAMPLE,
                                     config={"projection_kind": "UmapSphere", "umap": {"n_epochs": 5}}
                                     ).fitted_projection(),
    }


PROJECTIONS = projections()


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize(
    "chunks, dtype",
    [
        ((1200, 32), np.float64),
        ((400, 32), np.float32),
        ((97, 32), np.float64),
        (((1, 599, 600), (32,)), np.float32),
        ((300, (10, 22)), np.float64),
    ],
    ids=["one block", "three blocks float32", "uneven blocks", "irregular blocks float32", "column blocks"],
)
def test_cluster_positions_equal_local_ones(client, chunks, dtype):
    p = PROJECTIONS["pca"]
    x = X.astype(dtype)
    local = p.project_array(x)
    lazy = scale.project_dask_array(p, da.from_array(x, chunks=chunks))
    assert lazy.shape == (1200, 3) and lazy.dtype == np.float64
    with get_task_stream(client) as stream:
        remote = lazy.compute()
    assert np.array_equal(bits(remote), bits(local))
    assert {task["worker"] for task in stream.data} <= set(client.scheduler_info()["workers"])


@pytest.mark.parametrize("name", PROJECTIONS)
def test_every_projection_class_travels_to_the_workers(client, name):
    p = PROJECTIONS[name]
    x = da.from_array(X, chunks=(150, 32))
    for cartesian in (False, True):
        remote = scale.project_dask_array(p, x, cartesian=cartesian).compute()
        assert np.array_equal(bits(remote), bits(p.project_array(X, cartesian=cartesian)))


def test_blocks_run_on_both_worker_processes(client):
    p = PROJECTIONS["kernel pca"]
    big = da.from_array(np.tile(X, (8, 1)), chunks=(600, 32))
    with get_task_stream(client) as stream:
        scale.project_dask_array(p, big).compute()
    workers = {task["worker"] for task in stream.data if "korvane-project" in task["key"][0]}
    assert len(workers) == 2


def test_the_same_inputs_name_the_same_graph():
    p = PROJECTIONS["pca"]
    x = da.from_array(X, chunks=(100, 32))
    assert scale.project_dask_array(p, x).name == scale.project_dask_array(pickle_copy(p), x).name
    assert scale.project_dask_array(p, x).name != scale.project_dask_array(PROJECTIONS["random"], x).name
    assert scale.project_dask_array(p, x).name != scale.project_dask_array(p, x, cartesian=True).name


def pickle_copy(p):
    import pickle

    return pickle.loads(pickle.dumps(p))


def object_frame(x, partitions):
    with dask.config.set({"dataframe.convert-string": False}):
        frame = pd.DataFrame({"doc": [f"d{i}" for i in range(len(x))], "vec": list(x)}, index=np.arange(len(x)) * 3)
        return dd.from_pandas(frame, npartitions=partitions)


def arrow_frame(x, partitions):
    vectors = pd.Series(list(x.astype(np.float32)), dtype=pd.ArrowDtype(pa.list_(pa.float32())))
    return dd.from_pandas(pd.DataFrame({"vec": vectors}), npartitions=partitions)


@pytest.mark.parametrize("partitions", [1, 7])
def test_dataframe_column_of_vectors(client, partitions):
    p = PROJECTIONS["pca"]
    frame = object_frame(X, partitions)
    result = scale.project_dask_dataframe(p, frame, "vec")
    assert list(result.columns) == ["r", "theta", "phi"]
    assert result.npartitions == frame.npartitions
    computed = result.compute()
    assert computed.index.equals(frame.index.compute())
    assert np.array_equal(bits(computed.to_numpy()), bits(p.project_array(X)))
    joined = frame.join(result).compute()
    assert list(joined.columns) == ["doc", "vec", "r", "theta", "phi"]


@pytest.mark.parametrize("partitions", [3])
def test_arrow_list_column(client, partitions):
    p = PROJECTIONS["laplacian"]
    result = scale.project_dask_dataframe(p, arrow_frame(X, partitions), "vec", cartesian=True).compute()
    assert list(result.columns) == ["x", "y", "z"]
    expected = p.project_array(X.astype(np.float32), cartesian=True)
    assert np.array_equal(bits(result.to_numpy()), bits(expected))
    named = scale.project_dask_dataframe(p, arrow_frame(X, partitions), "vec", names=["a", "b", "c"]).compute()
    assert list(named.columns) == ["a", "b", "c"]


def test_text_columns_and_ragged_vectors_are_explained(client):
    p = PROJECTIONS["pca"]
    with dask.config.set({"dataframe.convert-string": True}):
        as_text = dd.from_pandas(pd.DataFrame({"vec": list(X)}), npartitions=2)
    with pytest.raises(TypeError, match="dataframe.convert-string"):
        scale.project_dask_dataframe(p, as_text, "vec").compute()
    with dask.config.set({"dataframe.convert-string": False}):
        cells = pd.DataFrame({"vec": [np.ones(32), np.ones(31)]})
        ragged = dd.from_pandas(cells, npartitions=1)
    with pytest.raises(ValueError, match="same length"):
        scale.project_dask_dataframe(p, ragged, "vec").compute()
    with pytest.raises(ValueError, match="three column names"):
        scale.project_dask_dataframe(p, object_frame(X, 2), "vec", names=["a"])


def test_arguments_are_checked_before_any_work():
    p = PROJECTIONS["pca"]
    with pytest.raises(TypeError, match="dask.array.Array"):
        scale.project_dask_array(p, X)
    with pytest.raises(ValueError, match="2-D"):
        scale.project_dask_array(p, da.zeros(10, chunks=5))


# ---- writing positions back into PostgreSQL -------------------------------------------------------

ODD_IDS = [f"doc {i} \u00e9'\"\\" if i % 5 == 0 else f"doc-{i:05d}" for i in range(len(X))]


def pg_table(dsn, name, rows=X, ids=ODD_IDS):
    from korvane.stores import PgVectorStore

    factory = functools.partial(PgVectorStore, dsn, name, rows.shape[1])
    db = Driver(factory(), POSTGRES)
    db.upsert([{"id": i, "vector": v.tolist(), "metadata": {"category": f"c{k % 6}", "n": k}}
               for k, (i, v) in enumerate(zip(ids, rows))])
    return factory, db


def id_frame(ids, rows, partitions):
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(pd.DataFrame({"id": ids, "vector": list(rows)}), npartitions=partitions)


def positions_of(records, ids):
    by_id = {r["id"]: r["metadata"] for r in records}
    return np.array([[by_id[i].get(key, np.nan) for key in scale.POSITION_KEYS] for i in ids], dtype=np.float64)


@pytest.mark.parametrize("partitions", [1, 4, 13])
def test_positions_written_from_the_cluster_equal_local_ones(client, postgres_dsn, partitions):
    p = PROJECTIONS["pca"]
    factory, db = pg_table(postgres_dsn, f"write_back_{partitions}")
    try:
        written = scale.write_dask_positions(p, id_frame(ODD_IDS, X, partitions), factory, batch_size=37)
        assert written == len(X)
        records = db.all_records(limit=500)
        assert np.array_equal(bits(positions_of(records, ODD_IDS)), bits(p.project_array(X)))
        # The other keys are left as they were.
        assert {r["id"]: (r["metadata"]["category"], r["metadata"]["n"]) for r in records} == {
            i: (f"c{k % 6}", k) for k, i in enumerate(ODD_IDS)}
    finally:
        db.close()


def test_the_cluster_writes_what_sync_projections_writes(client, postgres_dsn):
    # build_pipeline fits a magnitude-radius, volumetric PCA on the table in its list order; the
    # same fit made here, sent to the cluster, writes the very values sync_projections wrote.
    factory, db = pg_table(postgres_dsn, "write_back_bridge")
    try:
        bridge = kv.VectorStoreBridge(factory())
        bridge.build_pipeline()
        assert bridge.sync_projections() == len(X)
        records = db.all_records(limit=500)
        ids = [r["id"] for r in records]
        synced = positions_of(records, ids)
        rows = np.array([r["vector"] for r in records])
        db.set_payload([{"id": i, "payload": dict.fromkeys(scale.POSITION_KEYS, 0.0)} for i in ids])
        fitted = kv.PcaProjection.fit(rows, radial="magnitude", volumetric=True)
        scale.write_dask_positions(fitted, id_frame(ids, rows, 5), factory)
        assert np.array_equal(bits(positions_of(db.all_records(limit=500), ids)), bits(synced))
    finally:
        db.close()


def test_write_back_arguments_are_checked_before_any_work():
    p = PROJECTIONS["pca"]
    frame = id_frame(ODD_IDS, X, 2)
    with pytest.raises(TypeError, match="callable"):
        scale.write_dask_positions(p, frame, object())
    with pytest.raises(ValueError, match="batch_size"):
        scale.write_dask_positions(p, frame, dict, batch_size=0)
    with pytest.raises(KeyError, match="'uid'"):
        scale.write_dask_positions(p, frame, dict, id_column="uid")


# The last two kill one of the fixture's worker processes each (its nanny starts a new one).
def test_a_worker_killed_mid_job_changes_no_position(client):
    import os
    import signal

    from distributed import wait

    p = kv.KernelPcaProjection.fit(corpus(n=600, seed=3))
    rows = np.tile(X, (30, 1))
    blocks = scale.project_dask_array(p, da.from_array(rows, chunks=(300, 32))).to_delayed().ravel()
    futures = client.compute(list(blocks))
    wait(futures, return_when="FIRST_COMPLETED")
    processing = client.processing()
    victim = max(processing, key=lambda worker: len(processing[worker]))
    assert processing[victim], "the job ended before a worker could be killed in it"
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    remote = np.vstack(client.gather(futures))
    assert np.array_equal(bits(remote), bits(p.project_array(rows)))
    assert victim not in client.scheduler_info()["workers"]



def test_a_worker_killed_mid_write_leaves_every_record_old_or_new(client, postgres_dsn):
    import os
    import signal
    import time

    client.wait_for_workers(2, timeout=60)
    rows = np.tile(X, (4, 1))
    ids = [f"k{i:05d}" for i in range(len(rows))]
    factory, db = pg_table(postgres_dsn, "write_back_kill", rows, ids)
    try:
        old, new = PROJECTIONS["random"], PROJECTIONS["pca"]
        scale.write_dask_positions(old, id_frame(ids, rows, 4), factory)
        was, will_be = bits(old.project_array(rows)), bits(new.project_array(rows))
        counts = scale.write_dask_positions(new, id_frame(ids, rows, 48), factory, batch_size=10, compute=False)
        future = client.compute(counts.sum())
        deadline = time.monotonic() + 60
        while not (bits(positions_of(db.all_records(limit=500), ids)) == will_be).all(axis=1).any():
            assert time.monotonic() < deadline and not future.done()
            time.sleep(0.05)
        processing = client.processing()
        victim = max(processing, key=lambda worker: len(processing[worker]))
        assert processing[victim], "the job ended before a worker could be killed in it"
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)

        now = bits(positions_of(db.all_records(limit=500), ids))
        is_old, is_new = (now == was).all(axis=1), (now == will_be).all(axis=1)
        assert (is_old | is_new).all(), "a record holds part of each position"
        assert not is_new.all()
        # Dask runs the lost partitions again on the other worker.
        assert future.result() == len(rows)
        assert np.array_equal(bits(positions_of(db.all_records(limit=500), ids)), will_be)
    finally:
        db.close()

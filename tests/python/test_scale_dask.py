"""Projecting on a real Dask cluster of two worker processes gives the local positions, bit for bit."""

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


# Last in the module: it kills one of the fixture's worker processes (its nanny starts a new one).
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

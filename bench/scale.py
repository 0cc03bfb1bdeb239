"""Projecting a large corpus with a fitted projection: into one array, and on a Dask cluster.

    .venv/bin/python -m pip install -r bench/requirements.txt -r requirements/scale.txt
    .venv/bin/python bench/scale.py [--rows 1000000] [--dim 384]

1. One process: korvane's project_array of n x d float32 rows with a PCA fitted on a sample,
   against scikit-learn's PCA.transform to 3 components plus the conversion to (r, theta, phi)
   in NumPy, on the same rows. Wall and CPU seconds, their ratios, and the read rate of the
   matrix (the physical limit is one read at memory bandwidth).
2. A LocalCluster of two single-threaded worker processes holding the rows in partitions
   (generated where they live, as rows read from storage would be) against the one process
   above; and the scheduling cost of a partition, from a graph of many one-row partitions.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of  # noqa: E402

import korvane as kv  # noqa: E402
from korvane import scale  # noqa: E402

CENTRES = 20


def make_block(rows, dim, seed):
    """Clustered unit-scale rows, the shape of an embedding corpus; the same for the same seed."""
    rng = np.random.default_rng(seed)
    means = np.random.default_rng(12345).normal(size=(CENTRES, dim)).astype(np.float32)
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    block = rng.standard_normal((rows, dim), dtype=np.float32)
    block *= np.float32(0.35 / np.sqrt(dim))
    block += means[rng.integers(0, CENTRES, size=rows)]
    return block


def block_from_info(dim, block_info=None):
    (start, stop), _ = block_info[None]["array-location"]
    return make_block(stop - start, dim, seed=start)


def sklearn_positions(pca, x):
    y = pca.transform(x).astype(np.float64)
    r = np.sqrt(np.einsum("ij,ij->i", y, y))
    theta = np.mod(np.arctan2(y[:, 1], y[:, 0]), 2 * np.pi)
    phi = np.arccos(np.clip(y[:, 2] / np.where(r > 0, r, 1.0), -1.0, 1.0))
    return np.stack([r, theta, phi], axis=1)


def timed(fn, repeat=3):
    """Best wall seconds and the CPU seconds (all threads) of that run."""
    best = (float("inf"), 0.0)
    for _ in range(repeat):
        cpu, wall = time.process_time(), time.perf_counter()
        fn()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        best = min(best, (wall, cpu))
    return best


def one_process(x, projection, sample):
    from sklearn.decomposition import PCA

    pca = PCA(n_components=3, svd_solver="randomized", random_state=0).fit(sample)
    out = np.empty((len(x), 3))
    k_wall, k_cpu = timed(lambda: projection.project_array(x, out=out))
    s_wall, s_cpu = timed(lambda: sklearn_positions(pca, x))
    gb = x.nbytes / 1e9
    print(f"\nOne process, {x.shape[0]} x {x.shape[1]} {x.dtype} ({gb:.2f} GB), PCA fitted on {len(sample)} rows")
    print(f"  {'korvane project_array':44} wall {k_wall * 1e3:8.1f} ms  cpu {k_cpu * 1e3:8.1f} ms  "
          f"{gb / k_wall:5.2f} GB/s")
    print(f"  {'sklearn PCA.transform + NumPy spherical':44} wall {s_wall * 1e3:8.1f} ms  cpu {s_cpu * 1e3:8.1f} ms  "
          f"{gb / s_wall:5.2f} GB/s")
    print(f"  ratio korvane / sklearn: wall {k_wall / s_wall:.2f}, cpu {k_cpu / s_cpu:.2f}  (target <= 0.5)")
    return k_wall, out


def on_cluster(x, projection, partitions, local_wall, local_out):
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    rows, dim = x.shape
    chunk = -(-rows // partitions)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # The rows live on the workers, as they would when each partition is read from storage.
        row_chunks = (chunk,) * (rows // chunk) + ((rows % chunk,) if rows % chunk else ())
        remote = da.map_blocks(block_from_info, dim, chunks=(row_chunks, (dim,)), dtype=np.float32).persist()
        wait(remote)
        positions = []

        # Many one-row partitions first: the cost of scheduling a partition, and it warms the
        # workers up (korvane imported, the projection unpickled once).
        tiny = da.from_array(np.asarray(x[:2000]), chunks=(1, dim)).persist()
        wait(tiny)
        t_wall, _ = timed(lambda: wait(scale.project_dask_array(projection, tiny).persist()), repeat=1)

        # A graph's keys name its result, so a second run would find it computed: time one run.
        def project_once():
            positions.append(scale.project_dask_array(projection, remote).persist())
            wait(positions[-1])

        c_wall, _ = timed(project_once, repeat=1)
        same = np.array_equal(positions[-1].compute().view(np.uint64), local_out.view(np.uint64))
        workers = len(client.scheduler_info()["workers"])
    print(f"\nLocalCluster, {workers} worker processes x 1 thread, {remote.numblocks[0]} partitions of {chunk} rows")
    print(f"  {'cluster project_dask_array (persisted)':44} wall {c_wall * 1e3:8.1f} ms  "
          f"speed-up over one process {local_wall / c_wall:.2f}x")
    print(f"  positions equal the one-process ones bit for bit: {same}")
    print(f"  scheduling cost per partition: {t_wall / 2000 * 1e3:.3f} ms (2000 one-row partitions in "
          f"{t_wall * 1e3:.0f} ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--sample", type=int, default=20_000)
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--no-cluster", action="store_true")
    args = parser.parse_args()

    start = time.perf_counter()
    x = np.empty((args.rows, args.dim), dtype=np.float32)
    step = 100_000
    for first in range(0, args.rows, step):
        x[first:first + step] = make_block(min(step, args.rows - first), args.dim, seed=first)
    print(f"generated {args.rows} x {args.dim} float32 in {time.perf_counter() - start:.1f} s")
    sample = x[np.random.default_rng(1).choice(args.rows, size=min(args.sample, args.rows), replace=False)]
    fit_seconds, projection = best_of(lambda: kv.PcaProjection.fit(sample), repeat=1)
    print(f"korvane PcaProjection.fit on the {len(sample)}-row sample: {fit_seconds * 1e3:.0f} ms")

    local_wall, local_out = one_process(x, projection, sample)
    if not args.no_cluster:
        # The cluster's rows are generated in blocks of its own partitioning, so compare against
        # the same rows projected in one process.
        chunk = -(-args.rows // args.partitions)
        same_rows = np.empty_like(x)
        for first in range(0, args.rows, chunk):
            same_rows[first:first + chunk] = make_block(min(chunk, args.rows - first), args.dim, seed=first)
        del x
        local_out = projection.project_array(same_rows)
        local_wall, _ = timed(lambda: projection.project_array(same_rows, out=local_out))
        on_cluster(same_rows, projection, args.partitions, local_wall, local_out)


if __name__ == "__main__":
    main()

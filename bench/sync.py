"""korvane sync at scale: a PostgreSQL + pgvector table (a server on 127.0.0.1 started here) of
synthetic clustered vectors, synced with a sample on a local Dask cluster.

    .venv/bin/python -m pip install -r requirements/stores.txt -r requirements/scale.txt
    .venv/bin/python bench/sync.py [--sizes 500000,1000000,2000000] [--sample 100000] [--dim 384]

The table grows to each size in turn (rows written with binary COPY), and each size is synced
by ``korvane.scale.sync_collection`` in a fresh process (so that its peak memory is its own),
with a local cluster of ``--workers`` single-threaded processes. For each size: the wall time
of the sync and of its phases, the driver's and the largest worker's peak resident memory, and
the write-back rate per connection; then the growth exponent of the wall time between the
last two sizes. The peer for the write-back is plain psycopg in the same run: ``executemany``
of ``UPDATE t SET metadata = metadata || %s WHERE id = %s`` in batches of the same size, one
transaction per batch, over the same records.
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

TABLE = "bench_sync"
CENTRES = 50


def _block(start: int, rows: int, dim: int) -> tuple[np.ndarray, np.ndarray]:
    """Rows ``start`` .. ``start + rows`` of the corpus: the same rows whatever the block size."""
    rng = np.random.default_rng(start)
    means = np.random.default_rng(12345).normal(size=(CENTRES, dim)).astype(np.float32)
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    labels = rng.integers(0, CENTRES, size=rows)
    x = rng.standard_normal((rows, dim), dtype=np.float32) * np.float32(0.35 / math.sqrt(dim))
    x += means[labels]
    return x, labels


def _copy_rows(conn, start: int, stop: int, dim: int, block: int = 50_000) -> None:
    """Binary COPY of rows [start, stop): fixed-width rows built with NumPy, no object per value."""
    row = np.dtype([("fields", ">i2"), ("id_len", ">i4"), ("id", "S10"), ("vec_len", ">i4"), ("dim", ">i2"),
                    ("unused", ">i2"), ("vec", ">f4", (dim,)), ("meta_len", ">i4"), ("meta_version", "u1"),
                    ("meta", "S19")])
    with conn.cursor() as cur, cur.copy(f"COPY {TABLE} (id, embedding, metadata) FROM STDIN WITH (FORMAT BINARY)") as copy:
        copy.write(b"PGCOPY\n\xff\r\n\x00" + (0).to_bytes(4, "big") + (0).to_bytes(4, "big"))
        for begin in range(start, stop, block):
            n = min(block, stop - begin)
            x, labels = _block(begin, n, dim)
            rows = np.empty(n, dtype=row)
            rows["fields"] = 3
            rows["id_len"] = 10
            rows["id"] = np.char.add(b"r", np.char.zfill(np.arange(begin, begin + n).astype("S9"), 9))
            rows["vec_len"] = 4 + 4 * dim
            rows["dim"] = dim
            rows["unused"] = 0
            rows["vec"] = x
            rows["meta_len"] = 20
            rows["meta_version"] = 1
            rows["meta"] = np.char.add(np.char.add(b'{"category": "c', np.char.zfill(labels.astype("S2"), 2)), b'"}')
            copy.write(rows.tobytes())
        copy.write((-1).to_bytes(2, "big", signed=True))


def grow(dsn: str, size: int, dim: int) -> float:
    import psycopg

    from korvane.stores import PgVectorStore
    from support.stores import BACKENDS, Driver

    creator = Driver(PgVectorStore(dsn, TABLE, dim), BACKENDS[1])
    creator.count()  # creates the table as the adapter does
    creator.close()
    with psycopg.connect(dsn, autocommit=True) as conn:
        have = conn.execute(f"SELECT count(*) FROM {TABLE}").fetchone()[0]
        started = time.perf_counter()
        if have < size:
            _copy_rows(conn, have, size, dim)
            conn.execute(f"VACUUM ANALYZE {TABLE}")
        return time.perf_counter() - started


def peer_updates(dsn: str, ids: list[str], batch: int) -> float:
    """Plain psycopg: executemany of one UPDATE per record, a transaction per batch."""
    import psycopg
    from psycopg.types.json import Jsonb

    rng = np.random.default_rng(7)
    payloads = rng.random((len(ids), 3))
    with psycopg.connect(dsn) as conn:
        started = time.perf_counter()
        for begin in range(0, len(ids), batch):
            with conn.cursor() as cur:
                cur.executemany(f"UPDATE {TABLE} SET metadata = metadata || %s WHERE id = %s",
                                [(Jsonb({"_peer_r": p[0], "_peer_theta": p[1], "_peer_phi": p[2]}), i)
                                 for i, p in zip(ids[begin:begin + batch], payloads[begin:begin + batch].tolist())])
            conn.commit()
        return time.perf_counter() - started


def child(args: argparse.Namespace) -> None:
    """One sync, in this fresh process; prints its figures as JSON."""
    from distributed import Client, LocalCluster

    from korvane import scale
    from korvane.stores import PgVectorStore

    opener = functools.partial(PgVectorStore, args.dsn, TABLE, args.dim)
    phases = {}
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        started = time.perf_counter()
        marks = {}

        def progress(state):
            marks.setdefault(state.phase, time.perf_counter())
            phases[state.phase] = time.perf_counter()

        result = scale.sync_collection(opener, sample=args.sample, seed=args.seed,
                                       config={"projection_kind": args.projection}, batch_size=args.batch,
                                       partition_size=args.partition_size, client=client, progress=progress)
        wall = time.perf_counter() - started
        workers = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    report = result.report
    print(json.dumps({
        "n": args.size, "wall": wall,
        "sampling": phases["sampling"] - started,
        "writing": phases["projecting and writing"] - marks["projecting and writing"],
        "build": report["sample"]["build_seconds"],
        "driver_peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "worker_peak_mb": max(workers.values()) / 1024,
        "report": report,
    }))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="500000,1000000,2000000")
    parser.add_argument("--sample", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--batch", type=int, default=500)
    parser.add_argument("--partition-size", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--projection", default="Pca")
    parser.add_argument("--peer-records", type=int, default=100_000)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dsn", help=argparse.SUPPRESS)
    parser.add_argument("--size", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--seed", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    from support.postgres_server import PostgresServer

    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    with PostgresServer(extra_settings={"shared_buffers": "1GB", "max_wal_size": "8GB",
                                        "checkpoint_timeout": "30min"}) as server:
        for k, size in enumerate(sizes):
            seconds = grow(server.dsn, size, args.dim)
            print(f"table at {size:,} rows (+{seconds:.1f} s of COPY)", flush=True)
            # Another seed at each size: another sample and fit, so every record is written again.
            command = [sys.executable, __file__, "--child", "--dsn", server.dsn, "--size", str(size),
                       "--seed", str(k), "--sample", str(args.sample), "--dim", str(args.dim),
                       "--batch", str(args.batch), "--partition-size", str(args.partition_size),
                       "--workers", str(args.workers), "--projection", args.projection]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(done.stderr)
            row = json.loads(done.stdout.strip().splitlines()[-1])
            rows.append(row)
            r = row["report"]
            written = r["records_updated"]
            per_connection = written / r["worker_seconds"]["write"] if r["worker_seconds"]["write"] else float("nan")
            row["write_rate_per_connection"] = per_connection
            print(f"  n={size:,}: sync {row['wall']:.1f} s (sampling {row['sampling']:.1f} s, build "
                  f"{row['build']:.1f} s, projecting and writing {row['writing']:.1f} s), "
                  f"driver peak {row['driver_peak_mb']:.0f} MB, worker peak {row['worker_peak_mb']:.0f} MB, "
                  f"{r['records_per_second']:,.0f} records/s end to end; per worker: read "
                  f"{r['worker_seconds']['read']:.1f} s, project {r['worker_seconds']['project']:.1f} s, "
                  f"write {r['worker_seconds']['write']:.1f} s; write-back {per_connection:,.0f} records/s "
                  "per connection", flush=True)
        ids = [f"r{i:09d}" for i in range(min(args.peer_records, sizes[-1]))]
        peer = len(ids) / peer_updates(server.dsn, ids, args.batch)
        ours = rows[-1]["write_rate_per_connection"]
        print(f"plain psycopg executemany UPDATE, batches of {args.batch}: {peer:,.0f} records/s per connection; "
              f"korvane write-back / peer = {ours / peer:.2f}")
        if len(rows) >= 2:
            a, b = rows[-2], rows[-1]
            exponent = math.log(b["wall"] / a["wall"]) / math.log(b["n"] / a["n"])
            print(f"wall-time growth {a['n']:,} -> {b['n']:,}: exponent {exponent:.3f}")
            # Past the fixed costs (the sample's build), the per-record costs.
            per_record = (b["wall"] - a["wall"]) / (b["n"] - a["n"])
            print(f"marginal cost {per_record * 1e6:.1f} us per record on {args.workers} workers")


if __name__ == "__main__":
    main()

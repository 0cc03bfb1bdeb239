"""Loading a pipeline from a real vector database against loading it from an InMemoryStore, at
100,000 x 384, and writing projections back, for PostgreSQL + pgvector (a server on 127.0.0.1
started here), Qdrant local mode, LanceDB and Chroma embedded.

    .venv/bin/python -m pip install -r requirements/stores.txt
    .venv/bin/python bench/stores.py [--n 100000] [--dim 384] [--page 100] [--stores postgres,qdrant,lancedb,chroma]

When the bridge takes any store object, each row is ``VectorStoreBridge(store).build_pipeline()``
and ``sync_projections()``. Otherwise (a bridge that takes only InMemoryStore) the rows measure
what the bridge would add: paging through the whole store with ``list`` and decoding every record,
and ``set_payload`` of the three position keys in chunks of the page size; the reference row is
then the in-memory build itself. Ratios are against the in-memory row of the same run.
"""

from __future__ import annotations

import argparse
import asyncio
import inspect
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from common import best_of, clustered  # noqa: E402

import korvane as kv  # noqa: E402


class Sync:
    """Drives a store's methods (plain or coroutines) from this thread, on one event loop."""

    def __init__(self, store):
        self.store = store
        self.runner = asyncio.Runner()

    def __call__(self, name, *args):
        result = getattr(self.store, name)(*args)
        return self.runner.run(_await(result)) if inspect.isawaitable(result) else result

    def close(self):
        close = getattr(self.store, "close", None)
        if close is not None:
            self("close")
        self.runner.close()


async def _await(awaitable):
    return await awaitable


def bridge_takes_objects() -> bool:
    class Probe:
        def upsert(self, records): ...
        def search(self, vector, k): return []
        def list(self, cursor, limit): return [], None
        def count(self): return 0
        def set_payload(self, updates): ...

    try:
        kv.VectorStoreBridge(Probe())
        return True
    except TypeError:
        return False


def make_store(name, dim, folder, dsn):
    if name == "postgres":
        from korvane.stores import PgVectorStore
        return PgVectorStore(dsn, "bench", dim)
    if name == "qdrant":
        from korvane.stores import QdrantStore
        return QdrantStore("bench", dim)
    if name == "lancedb":
        from korvane.stores import LanceDBStore
        return LanceDBStore(os.path.join(folder, "lance"), "bench", dim)
    if name == "chroma":
        from korvane.stores import ChromaStore
        return ChromaStore("bench", dim, path=os.path.join(folder, "chroma"))
    raise ValueError(name)


def fill(call, x, categories, batch=1000):
    start = time.perf_counter()
    for begin in range(0, len(x), batch):
        call("upsert", [{"id": f"doc-{i:06d}", "vector": x[i], "metadata": {"category": categories[i]}}
                        for i in range(begin, min(begin + batch, len(x)))])
    return time.perf_counter() - start


def page_through(call, page):
    n, cursor = 0, None
    start = time.perf_counter()
    while True:
        records, cursor = call("list", cursor, page)
        n += len(records)
        if not records or cursor is None:
            return time.perf_counter() - start, n


def write_back(call, ids, page):
    rng = np.random.default_rng(0)
    start = time.perf_counter()
    for begin in range(0, len(ids), page):
        call("set_payload", [{"id": i, "payload": {"_korvane_r": float(rng.random()), "_korvane_theta": 1.0,
                                                   "_korvane_phi": 0.5}} for i in ids[begin:begin + page]])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--page", type=int, default=100, help="the bridge's batch_size: list page and write-back chunk")
    parser.add_argument("--stores", default="postgres,qdrant,lancedb,chroma")
    parser.add_argument("--repeat", type=int, default=2, help="loads timed per store; the best counts")
    args = parser.parse_args()

    x32, labels = clustered(args.n, args.dim, centres=20, seed=0, dtype=np.float32)
    x = x32.astype(np.float64)  # float32 embeddings, as models produce them
    categories = [f"topic-{c}" for c in labels]
    ids = [f"doc-{i:06d}" for i in range(args.n)]
    objects = bridge_takes_objects()
    print(f"{args.n} x {args.dim}, pages of {args.page}; bridge takes store objects: {objects}")

    memory = kv.InMemoryStore("bench", args.dim)
    fill(lambda name, *a: getattr(memory, name)(*a), x, categories)
    bridge = kv.VectorStoreBridge(memory, batch_size=args.page)
    memory_build = best_of(bridge.build_pipeline, args.repeat)[0]
    start = time.perf_counter()
    bridge.sync_projections()
    memory_sync = time.perf_counter() - start
    del bridge
    print(f"\n{'store':10} {'upsert s':>9} {'load s':>8} {'load/mem':>9} {'write-back s':>13} {'records/s':>10}")
    print(f"{'memory':10} {'':>9} {memory_build:8.2f} {1.0:9.2f} {memory_sync:13.2f} {args.n / memory_sync:10,.0f}")

    server = None
    folder = tempfile.mkdtemp(prefix="korvane-bench-")
    try:
        for name in [s for s in args.stores.split(",") if s]:
            dsn = None
            if name == "postgres":
                from support.postgres_server import PostgresServer
                server = server or PostgresServer().start()
                dsn = server.dsn
            try:
                store = make_store(name, args.dim, folder, dsn)
            except ImportError as exc:
                print(f"{name:10} skipped: {exc}")
                continue
            call = Sync(store)
            upsert = fill(call, x, categories)
            if objects:
                bridge = kv.VectorStoreBridge(store, batch_size=args.page)
                load = best_of(bridge.build_pipeline, args.repeat)[0]
                start = time.perf_counter()
                written = bridge.sync_projections()
                back = time.perf_counter() - start
                assert written == args.n
            else:
                paging, seen = best_of(lambda: page_through(call, args.page)[1], args.repeat)
                assert seen == args.n, (name, seen)
                # What the bridge would spend: the in-memory build plus paging through this store.
                load = memory_build + paging
                back = write_back(call, ids, args.page)
            print(f"{name:10} {upsert:9.2f} {load:8.2f} {load / memory_build:9.2f} {back:13.2f} {args.n / back:10,.0f}")
            call.close()
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""InMemoryStore and VectorStoreBridge at 100,000 x 384: search latency against faiss and a NumPy scan,
the bridge's build against Pipeline(...) on the same arrays, upsert throughput and write-back, in one run.

    .venv/bin/python -m pip install -r bench/requirements.txt
    .venv/bin/python bench/vector_store.py [--n 100000] [--dim 384] [--queries 50] [--threads 2]

Ratios below 1.0 mean the row is faster than the reference row.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, clustered, report  # noqa: E402

import korvane as kv  # noqa: E402


def median_latency(fn, picks):
    times = []
    for i in picks:
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def fill_store(x, categories, batch):
    """Upserts every row in batches of `batch` records; returns the store and the seconds spent in upsert."""
    store = kv.InMemoryStore("bench", x.shape[1])
    spent = 0.0
    for begin in range(0, len(x), batch):
        records = [{"id": f"doc-{i}", "vector": x[i], "metadata": {"category": categories[i]}}
                   for i in range(begin, min(begin + batch, len(x)))]
        start = time.perf_counter()
        store.upsert(records)
        spent += time.perf_counter() - start
    return store, spent


def bench_search(bridge, x, queries, k, threads):
    import faiss

    rng = np.random.default_rng(1)
    picks = rng.choice(len(x), size=queries, replace=False)
    probes = x[picks] + rng.normal(scale=0.01, size=(queries, x.shape[1]))

    unit32 = (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
    flat = faiss.IndexFlatIP(x.shape[1])
    flat.add(unit32)
    probes32 = (probes / np.linalg.norm(probes, axis=1, keepdims=True)).astype(np.float32)
    unit64 = x / np.linalg.norm(x, axis=1, keepdims=True)

    def numpy_scan(i):
        q = probes[i] / np.linalg.norm(probes[i])
        scores = unit64 @ q
        top = np.argpartition(-scores, k)[:k]
        return top[np.argsort(-scores[top], kind="stable")]

    faiss.omp_set_num_threads(1)
    single = median_latency(lambda i: flat.search(probes32[i][None, :], k), range(queries))
    faiss.omp_set_num_threads(threads)
    # Same answers first: the store's top k against the exact NumPy ranking.
    agree = np.mean([len({f"doc-{j}" for j in numpy_scan(i)} &
                         {hit["id"] for hit in bridge.hybrid_search(probes[i], final_k=k, recall_k=k)}) / k
                     for i in range(min(queries, 10))])
    rows = [
        ("faiss IndexFlatIP (float32, normalised)", median_latency(lambda i: flat.search(probes32[i][None, :], k), range(queries))),
        ("faiss IndexFlatIP, 1 thread", single),
        ("korvane store search via hybrid_search", median_latency(
            lambda i: bridge.hybrid_search(probes[i], final_k=k, recall_k=k), range(queries))),
        ("NumPy float64 matvec + argpartition", median_latency(numpy_scan, range(queries))),
    ]
    report(f"search k={k}, {len(x)} x {x.shape[1]}, median of {queries} queries, faiss at {threads} threads "
           f"(top-{k} agreement with NumPy: {agree:.2f})", rows, "faiss IndexFlatIP (float32, normalised)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    x32, labels = clustered(args.n, args.dim, centres=20, seed=0, dtype=np.float32)
    x = x32.astype(np.float64)
    categories = [f"topic-{c}" for c in labels]

    store, upsert_seconds = fill_store(x, categories, 1000)
    print(f"\nupsert, 1,000-record batches: {args.n / upsert_seconds:,.0f} records/s "
          f"({upsert_seconds:.2f} s in upsert for {args.n} records)")

    bridge = kv.VectorStoreBridge(store)  # default pages of 100 records
    projection_volumetric = {"volumetric": True}
    rows = [
        ("VectorStoreBridge.build_pipeline", best_of(bridge.build_pipeline, repeat=args.repeat)[0]),
        ("Pipeline(categories, x, projection=PCA fit)", best_of(
            lambda: kv.Pipeline(categories, x, projection=kv.PcaProjection.fit(x, **projection_volumetric)),
            repeat=args.repeat)[0]),
    ]
    report(f"build over {args.n} x {args.dim} (PCA, magnitude radius, volumetric)", rows,
           "Pipeline(categories, x, projection=PCA fit)")

    seconds, updated = best_of(bridge.sync_projections, repeat=args.repeat)
    print(f"\nsync_projections: {updated} records in {seconds:.2f} s ({updated / seconds:,.0f} records/s)")

    bench_search(bridge, x, args.queries, 10, args.threads)


if __name__ == "__main__":
    main()

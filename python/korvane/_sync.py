"""A collection larger than memory, end to end: sample, fit, then project and write back on Dask.

The driver reads a deterministic sample of the collection, builds the pipeline on it and sends
the fitted projection to the workers; each worker then reads one partition of the collection,
projects it and writes the positions back, partition after partition. The driver holds the
sample and the pipeline, never the whole collection, and each worker one partition.

Stores that can hand out disjoint partitions (``partitions(size)`` and ``read_partition(part)``,
see :class:`korvane.stores.protocol.PartitionedStore`) are read by the workers themselves; any
other store is listed page by page by the driver, which hands each partition's records to a
worker.

A run that stops part-way (Ctrl-C, a killed worker, a lost connection) is simply started again:
the sample, and so the fit, come out the same, and a record that already holds the position the
fit gives it is not written again. Every write carries all three coordinates of a record at once,
so no record ever holds a mix of two positions.
"""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import math
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import _native

__all__ = ["Sample", "sample_key", "sample_collection", "write_collection_positions", "sync_collection"]

# The metadata keys VectorStoreBridge.sync_projections writes a record's position under.
POSITION_KEYS: tuple[str, str, str] = _native._POSITION_KEYS
_SPACE = 1 << 64


# ---- the sample ----------------------------------------------------------------------------------


def _seed_key(seed: int) -> bytes:
    if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed < _SPACE:
        raise ValueError(f"seed must be an integer from 0 to 2**64 - 1, got {seed!r}")
    return seed.to_bytes(8, "little")


def sample_key(record_id: str, seed: int = 0) -> int:
    """The record's rank in the sample of ``seed``: a keyed 64-bit hash of its id. The sample of
    size N is the N records with the smallest keys (ties by id), whatever order they are read in."""
    return _key(record_id, _seed_key(seed))


def _key(record_id: str, key: bytes) -> int:
    digest = hashlib.blake2b(record_id.encode("utf-8", "surrogatepass"), digest_size=8, key=key).digest()
    return int.from_bytes(digest, "big")


@dataclass
class Sample:
    """The sampled records in sample order (smallest key first)."""

    ids: list[str]
    categories: list[str]
    vectors: np.ndarray
    records_read: int = 0

    def __len__(self) -> int:
        return len(self.ids)


def _category(metadata: dict[str, Any], category_key: str) -> str:
    # As the bridge reads it: a str value, else "unknown".
    value = metadata.get(category_key)
    return value if isinstance(value, str) else "unknown"


def _threshold(wanted: int, total: int) -> int:
    """A key bound below which a little more than ``wanted`` of ``total`` uniform keys fall."""
    if total <= wanted:
        return _SPACE
    expected = wanted * 1.02 + 6.0 * math.sqrt(wanted) + 16.0
    return _SPACE if expected >= total else int(_SPACE * (expected / total))


def _below(ids: list[str], vectors: np.ndarray, metadata: list[dict], bound: int, seed: int,
           category_key: str) -> tuple[list[int], list[str], list[str], np.ndarray]:
    key = _seed_key(seed)
    keys = [_key(i, key) for i in ids]
    keep = [j for j, k in enumerate(keys) if k < bound]
    return ([keys[j] for j in keep], [ids[j] for j in keep], [_category(metadata[j], category_key) for j in keep],
            vectors[keep] if keep else np.empty((0, vectors.shape[1] if vectors.ndim == 2 else 0)))


class _Candidates:
    """The records whose keys fell under the bound; trimmed to the ``wanted`` smallest whenever
    they pass twice that, so the driver never holds much more than the sample."""

    def __init__(self, wanted: int, dimension: int) -> None:
        self.wanted = wanted
        self.dimension = dimension
        self.keys: list[int] = []
        self.ids: list[str] = []
        self.categories: list[str] = []
        self.blocks: list[np.ndarray] = []

    def add(self, keys, ids, categories, vectors) -> None:
        if not keys:
            return
        self.keys.extend(keys)
        self.ids.extend(ids)
        self.categories.extend(categories)
        self.blocks.append(np.asarray(vectors, dtype=np.float64).reshape(len(keys), self.dimension))
        if len(self.keys) > 2 * self.wanted:
            self._trim()

    def _trim(self) -> None:
        order = sorted(range(len(self.keys)), key=lambda j: (self.keys[j], self.ids[j]))[: self.wanted]
        vectors = np.concatenate(self.blocks) if self.blocks else np.empty((0, self.dimension))
        self.keys = [self.keys[j] for j in order]
        self.ids = [self.ids[j] for j in order]
        self.categories = [self.categories[j] for j in order]
        self.blocks = [vectors[order]]

    def __len__(self) -> int:
        return len(self.keys)

    def result(self, read: int) -> Sample:
        self._trim()
        return Sample(self.ids, self.categories, self.blocks[0], read)


# ---- talking to a store from synchronous code ----------------------------------------------------


async def _resolve(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


async def _close(store: Any) -> None:
    for name in ("aclose", "close"):
        method = getattr(store, name, None)
        if callable(method):
            await _resolve(method())
            return


def _partitioned(store: Any) -> bool:
    return callable(getattr(store, "partitions", None)) and callable(getattr(store, "read_partition", None))


async def _read_partition(store: Any, partition: str) -> tuple[list[str], np.ndarray, list[dict]]:
    ids, vectors, metadata = await _resolve(store.read_partition(partition))
    return list(ids), np.asarray(vectors, dtype=np.float64), list(metadata)


def _as_batch(records: list[dict], dimension: int) -> tuple[list[str], np.ndarray, list[dict]]:
    ids = [r["id"] for r in records]
    vectors = np.array([r["vector"] for r in records], dtype=np.float64).reshape(len(records), dimension)
    return ids, vectors, [r.get("metadata") or {} for r in records]


class _Driver:
    """The driver's own connection to the store, on an event loop of its own."""

    def __init__(self, factory: Callable[[], Any]) -> None:
        self.runner = asyncio.Runner()
        self.store = factory()
        self.dimension = int(self.store.dimension)

    def run(self, value: Any) -> Any:
        return self.runner.run(_resolve(value))

    def count(self) -> int:
        return int(self.run(self.store.count()))

    def partitions(self, size: int) -> list[str] | None:
        if not _partitioned(self.store):
            return None
        return list(self.run(self.store.partitions(size)))

    def batches(self, size: int, page: int):
        """The collection in batches of ``size`` records, listed page by page."""
        cursor, pending = None, []
        while True:
            records, cursor = self.run(self.store.list(cursor, min(page, size)))
            pending.extend(records)
            while len(pending) >= size:
                yield _as_batch(pending[:size], self.dimension)
                del pending[:size]
            if not records or cursor is None:
                break
        if pending:
            yield _as_batch(pending, self.dimension)

    def close(self) -> None:
        try:
            self.runner.run(_close(self.store))
        finally:
            self.runner.close()


# ---- the tasks run on the workers ----------------------------------------------------------------


def _sample_task(factory: Callable[[], Any], partition: str, bound: int, seed: int, category_key: str):
    async def read():
        store = factory()
        try:
            return await _read_partition(store, partition)
        finally:
            await _close(store)

    ids, vectors, metadata = asyncio.run(read())
    return (*_below(ids, vectors, metadata, bound, seed, category_key), len(ids))


def _stored_positions(metadata: list[dict]) -> tuple[np.ndarray, np.ndarray]:
    """Each record's stored position (NaN where null) and whether it has all three keys."""
    stored = np.full((len(metadata), 3), np.nan)
    present = np.zeros(len(metadata), dtype=bool)
    for row, m in enumerate(metadata):
        values = [m.get(key, _ABSENT) for key in POSITION_KEYS]
        if any(v is _ABSENT or (v is not None and type(v) is not float) for v in values):
            continue
        present[row] = True
        stored[row] = [np.nan if v is None else v for v in values]
    return stored, present


_ABSENT = object()


def _payload(position: np.ndarray) -> dict[str, float | None]:
    # A coordinate that is not finite is stored as null, as sync_projections stores it.
    return {key: (float(x) if math.isfinite(x) else None) for key, x in zip(POSITION_KEYS, position.tolist())}


def _changed(positions: np.ndarray, metadata: list[dict]) -> np.ndarray:
    """The rows whose stored position is not, bit for bit, the one just projected."""
    stored, present = _stored_positions(metadata)
    finite = np.isfinite(positions)
    expected = np.where(finite, positions, np.nan)
    same = (expected.view(np.uint64) == stored.view(np.uint64)) | (~finite & np.isnan(stored))
    return ~(present & same.all(axis=1))


def _write_task(factory: Callable[[], Any], work: Any, projection: Any, batch_size: int, dry_run: bool) -> dict:
    """Reads a partition (or takes the batch the driver listed), projects it and writes back the
    positions that differ from the stored ones."""
    timing = {"read": 0.0, "project": 0.0, "write": 0.0}

    async def run() -> dict:
        store = factory()
        try:
            started = time.perf_counter()
            ids, vectors, metadata = await _read_partition(store, work) if isinstance(work, str) else work
            timing["read"] = time.perf_counter() - started
            started = time.perf_counter()
            positions = (projection.project_array(vectors) if len(ids) else np.empty((0, 3)))
            todo = np.flatnonzero(_changed(positions, metadata))
            timing["project"] = time.perf_counter() - started
            started = time.perf_counter()
            written = 0
            if not dry_run:
                for begin in range(0, len(todo), batch_size):
                    rows = todo[begin:begin + batch_size]
                    # One update carries a record's three keys: it holds the old position or the new.
                    await _resolve(store.set_payload([{"id": ids[r], "payload": _payload(positions[r])} for r in rows]))
                    written += len(rows)
            timing["write"] = time.perf_counter() - started
            return {"read": len(ids), "projected": len(ids), "written": written,
                    "unchanged": len(ids) - len(todo), "seconds": timing}
        finally:
            await _close(store)

    return asyncio.run(run())


# ---- the driver ----------------------------------------------------------------------------------


@dataclass
class Progress:
    """Where a run stands; handed to the ``progress`` callback after each partition."""

    phase: str
    total: int
    read: int = 0
    projected: int = 0
    written: int = 0
    unchanged: int = 0
    partitions_done: int = 0
    partitions: int | None = None
    started: float = field(default_factory=time.perf_counter)

    @property
    def seconds(self) -> float:
        return time.perf_counter() - self.started

    @property
    def rate(self) -> float:
        """Records read per second so far."""
        return self.read / self.seconds if self.seconds > 0 else 0.0

    @property
    def seconds_left(self) -> float | None:
        if self.read == 0 or self.total == 0:
            return None
        return max(0.0, (self.total - self.read) / self.rate)

    def add(self, counts: dict) -> None:
        for name in ("read", "projected", "written", "unchanged"):
            setattr(self, name, getattr(self, name) + counts.get(name, 0))
        self.partitions_done += 1

    def line(self) -> str:
        left = self.seconds_left
        tail = f", about {left:,.0f} s left" if left is not None and self.read < self.total else ""
        done = f"{self.read:,}/{self.total:,} records read"
        if self.phase != "sampling":
            done += f", {self.projected:,} projected, {self.written:,} written ({self.unchanged:,} already in place)"
        return f"{self.phase}: {done}, {self.rate:,.0f} records/s{tail}"


class _Cluster:
    """The Dask client: the one given, one connected to ``scheduler``, or a local cluster."""

    def __init__(self, client: Any = None, scheduler: str | None = None, workers: int | None = None) -> None:
        from distributed import Client, LocalCluster

        self.owned: list[Any] = []
        if client is not None:
            self.client = client
        elif scheduler is not None:
            try:
                self.client = Client(scheduler)
            except (OSError, TimeoutError) as error:
                raise ConnectionError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
            self.owned.append(self.client)
        else:
            # The dashboard on any free port: several runs on one machine must not collide.
            cluster = LocalCluster(n_workers=workers or 2, threads_per_worker=1, processes=True,
                                   dashboard_address="127.0.0.1:0")
            self.owned.append(cluster)
            self.client = Client(cluster)
            self.owned.insert(0, self.client)

    def close(self) -> None:
        for thing in self.owned:
            try:
                thing.close()
            except Exception:  # closing is best effort: the run's own outcome is what counts
                pass

    def workers(self) -> int:
        return max(1, len(self.client.scheduler_info().get("workers", {})))


def _run_tasks(cluster: _Cluster, submissions, on_result: Callable[[Any], None], in_flight: int) -> None:
    """Submits the tasks ``submissions`` yields, at most ``in_flight`` at a time, and hands each
    result to ``on_result`` as it comes; on any failure (or Ctrl-C) the rest are cancelled."""
    from distributed import as_completed

    client = cluster.client
    pending = as_completed([])
    submitted = []
    source = iter(submissions)
    exhausted = False
    try:
        while True:
            while not exhausted and pending.count() < in_flight:
                try:
                    args = next(source)
                except StopIteration:
                    exhausted = True
                    break
                future = client.submit(*args, pure=False, retries=2)
                submitted.append(future)
                pending.add(future)
            if pending.count() == 0:
                break
            future = next(pending)
            on_result(future.result())
            future.release()
    except BaseException:
        client.cancel([f for f in submitted if not f.done()])
        raise


def _cluster_of(client: Any, scheduler: str | None, workers: int | None) -> _Cluster:
    return client if isinstance(client, _Cluster) else _Cluster(client, scheduler, workers)


def sample_collection(store: Callable[[], Any], size: int, *, seed: int = 0, category_key: str = "category",
                      partition_size: int = 20_000, page_size: int = 1_000, client: Any = None,
                      scheduler: str | None = None, workers: int | None = None,
                      progress: Callable[[Progress], None] | None = None) -> Sample:
    """The deterministic sample of ``size`` records of a collection: the records with the
    ``size`` smallest :func:`sample_key` of their ids (ties by id), in that order.

    ``store`` is a picklable callable that opens the store (on the driver and on each worker),
    e.g. ``functools.partial(PgVectorStore, dsn, "docs", 384)``. A store with partitions is
    read by the Dask workers (``client``, or one connected to ``scheduler``, or a local cluster
    of ``workers`` processes), each keeping only the records whose key falls under a bound that
    a little more than ``size`` of them pass; a store without is listed page by page
    (``page_size``) on the driver. The same records come out whatever the page or partition
    size and the order the engine lists records in.
    """
    _seed_key(seed)
    if isinstance(size, bool) or not isinstance(size, int) or size < 1:
        raise ValueError(f"the sample size must be a positive integer, got {size!r}")
    driver = _Driver(store)
    cluster: _Cluster | None = None
    try:
        total = driver.count()
        parts = driver.partitions(partition_size)
        bound = _threshold(size, total)
        while True:
            chosen = _Candidates(size, driver.dimension)
            state = Progress("sampling", total, partitions=len(parts) if parts is not None else None)

            def take(result) -> None:
                keys, kept, categories, rows, n = result
                chosen.add(keys, kept, categories, rows)
                state.add({"read": n})
                if progress is not None:
                    progress(state)

            if parts is None:
                for ids, vectors, metadata in driver.batches(partition_size, page_size):
                    take((*_below(ids, vectors, metadata, bound, seed, category_key), len(ids)))
            else:
                if cluster is None:
                    cluster = _cluster_of(client, scheduler, workers)
                _run_tasks(cluster, ((_sample_task, store, p, bound, seed, category_key) for p in parts), take,
                           in_flight=2 * cluster.workers() + 1)
            # Fewer than wanted under the bound (records deleted since they were counted, or a
            # rare draw): widen it and read again.
            if len(chosen) >= size or bound >= _SPACE:
                return chosen.result(state.read)
            bound = min(_SPACE, bound * 4)
    finally:
        if cluster is not None and cluster is not client:
            cluster.close()
        driver.close()


def write_collection_positions(store: Callable[[], Any], projection: Any, *, batch_size: int = 500,
                               partition_size: int = 20_000, page_size: int = 1_000, dry_run: bool = False,
                               client: Any = None, scheduler: str | None = None, workers: int | None = None,
                               progress: Callable[[Progress], None] | None = None) -> dict[str, Any]:
    """Projects every record of a collection with a fitted projection and writes each position
    back, partition by partition on the Dask workers; returns the counts.

    Records that already hold, bit for bit, the position the projection gives them are not
    written again, so a run that stopped part-way is completed by running it again. See
    :func:`sample_collection` for ``store`` and the cluster arguments. ``dry_run`` projects
    and counts without writing.
    """
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    driver = _Driver(store)
    cluster: _Cluster | None = None
    try:
        cluster = _cluster_of(client, scheduler, workers)
        total = driver.count()
        parts = driver.partitions(partition_size)
        state = Progress("projecting and writing", total, partitions=len(parts) if parts is not None else None)
        shared = cluster.client.scatter(projection, broadcast=True, hash=False)
        seconds = {"read": 0.0, "project": 0.0, "write": 0.0}

        def take(result: dict) -> None:
            state.add(result)
            for name, value in result["seconds"].items():
                seconds[name] += value
            if progress is not None:
                progress(state)

        work = parts if parts is not None else driver.batches(partition_size, page_size)
        # Listed batches travel from the driver: only a few at a time, so it never holds many.
        in_flight = 2 * cluster.workers() + (16 if parts is not None else 0)
        _run_tasks(cluster, ((_write_task, store, w, shared, batch_size, dry_run) for w in work), take, in_flight)
        after = driver.count()
        return {
            "partitioning": "store partitions" if parts is not None else "listing",
            "partitions": state.partitions_done,
            "records_at_start": total,
            "records_at_end": after,
            "records_read": state.read,
            "records_projected": state.projected,
            "records_updated": state.written,
            "records_unchanged": state.unchanged,
            "seconds": round(state.seconds, 3),
            "records_per_second": round(state.rate, 1),
            "worker_seconds": {name: round(value, 3) for name, value in seconds.items()},
        }
    finally:
        if cluster is not None and cluster is not client:
            cluster.close()
        driver.close()


@dataclass
class SyncResult:
    """What :func:`sync_collection` built and did."""

    pipeline: Any
    sample: Sample
    report: dict[str, Any]


def sync_collection(store: Callable[[], Any], *, sample: int, seed: int = 0, category_key: str = "category",
                    config: dict[str, Any] | None = None, batch_size: int = 500, partition_size: int = 20_000,
                    page_size: int = 1_000, dry_run: bool = False, client: Any = None,
                    scheduler: str | None = None, workers: int | None = None,
                    progress: Callable[[Progress], None] | None = None,
                    on_pipeline: Callable[[Any, Sample], None] | None = None) -> SyncResult:
    """Samples the collection, builds the pipeline on the sample, then projects every record and
    writes its position back on Dask (see :func:`sample_collection` and
    :func:`write_collection_positions`). ``on_pipeline(pipeline, sample)`` is called once the
    pipeline is built, before anything is written (to save its map, say)."""
    import korvane as kv

    cluster = _cluster_of(client, scheduler, workers)
    try:
        taken = sample_collection(store, sample, seed=seed, category_key=category_key, partition_size=partition_size,
                                  page_size=page_size, client=cluster, progress=progress)
        if len(taken) < 3:
            raise ValueError(f"need at least 3 records, got {len(taken)}")
        started = time.perf_counter()
        pipeline = kv.Pipeline(taken.categories, taken.vectors, config=config)
        build_seconds = time.perf_counter() - started
        if on_pipeline is not None:
            on_pipeline(pipeline, taken)
        written = write_collection_positions(store, pipeline.fitted_projection(), batch_size=batch_size,
                                             partition_size=partition_size, page_size=page_size, dry_run=dry_run,
                                             client=cluster, progress=progress)
    finally:
        if cluster is not client:
            cluster.close()
    report = {"sample": {"size": len(taken), "seed": seed, "records_read": taken.records_read,
                         "build_seconds": round(build_seconds, 3)}, **written}
    return SyncResult(pipeline, taken, report)

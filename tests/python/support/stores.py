"""Every store behind the contract, each against its real engine, driven from synchronous tests.

``BACKENDS`` names each store and how to make one; ``Driver`` calls a store's five operations
whether they are plain or coroutines (on one event loop per driver, as the bridge does), and
``fill`` loads a list of records into any of them.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import math
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest

import korvane as kv

_names = itertools.count()

def unique_name(prefix: str = "contract") -> str:
    return f"{prefix}_{next(_names)}"

@dataclass(frozen=True)
class Backend:
    name: str
    # (dimension, tmp_path, postgres_dsn, name) -> store
    make: Callable[[int, Path, Callable[[], str], str], Any]
    # Whether errors arrive as korvane.stores.errors (adapters) or as the RuntimeError display
    # text of the compiled store.
    native: bool = False
    # Integers beyond 64 bits: the compiled store keeps them as floats, the adapters exactly.
    exact_big_ints: bool = True

def _memory(dimension, tmp_path, dsn, name):
    return kv.InMemoryStore(name, dimension)

def _postgres(dimension, tmp_path, dsn, name):
    from korvane.stores import PgVectorStore

    return PgVectorStore(dsn(), name, dimension)

def _qdrant(dimension, tmp_path, dsn, name):
    from korvane.stores import QdrantStore

    # A folder rather than ":memory:" only where a test reopens a collection by name.
    return QdrantStore(name, dimension, path=str(tmp_path / "qdrant")) if name.startswith("reopen") else \
        QdrantStore(name, dimension, location=":memory:")

def _lancedb(dimension, tmp_path, dsn, name):
    from korvane.stores import LanceDBStore

    return LanceDBStore(str(tmp_path / "lance"), name, dimension)

def _chroma(dimension, tmp_path, dsn, name):
    from korvane.stores import ChromaStore

    return ChromaStore(name, dimension, path=str(tmp_path / "chroma"))

BACKENDS = [
    Backend("memory", _memory, native=True, exact_big_ints=False),
    Backend("postgres", _postgres),
    Backend("qdrant", _qdrant),
    Backend("lancedb", _lancedb),
    Backend("chroma", _chroma),
]

ADAPTER_MODULES = {"postgres": "korvane.stores.postgres", "qdrant": "korvane.stores.qdrant",
                   "lancedb": "korvane.stores.lancedb", "chroma": "korvane.stores.chroma"}

def require(backend: Backend) -> None:
    """Skips, with the reason, when the backend's packages are missing."""
    module = ADAPTER_MODULES.get(backend.name)
    if module is None:
        return
    try:
        __import__(module)
    except ImportError as exc:
        pytest.skip(f"{backend.name}: {exc}")

class Driver:
    """A store's operations as plain calls; coroutines run on this driver's own loop."""

    def __init__(self, store: Any, backend: Backend) -> None:
        self.store = store
        self.backend = backend
        self._runner = asyncio.Runner()

    def _call(self, name: str, *args):
        result = getattr(self.store, name)(*args)
        if inspect.isawaitable(result):
            return self._runner.run(_await(result))
        return result

    def run(self, coroutine):
        return self._runner.run(coroutine)

    def upsert(self, records):
        return self._call("upsert", records)

    def search(self, vector, k):
        return self._call("search", vector, k)

    def list(self, cursor, limit):
        return self._call("list", cursor, limit)

    def count(self):
        return self._call("count")

    def set_payload(self, updates):
        return self._call("set_payload", updates)

    def all_records(self, limit=100):
        records, cursor = [], None
        while True:
            page, cursor = self.list(cursor, limit)
            records.extend(page)
            if not page or cursor is None:
                return records

    def close(self):
        if self._runner is None:
            return
        close = getattr(self.store, "close", None)
        if close is not None:
            result = close()
            if inspect.isawaitable(result):
                self._runner.run(_await(result))
        self._runner.close()
        self._runner = None

async def _await(awaitable):
    return await awaitable

def fill(driver: Driver, records, batch: int = 500) -> None:
    """Upserts the records in batches, in order."""
    for begin in range(0, len(records), batch):
        driver.upsert(records[begin:begin + batch])

def same_value(a: Any, b: Any) -> bool:
    """Equality that also tells apart int from float from bool, -0.0 from 0.0 and NaN payloads."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b

def same_vector(a, b) -> bool:
    return len(a) == len(b) and all(isinstance(x, float) and same_value(float(y), x) for x, y in zip(a, b))

def is_finite_score(score) -> bool:
    return isinstance(score, float) and math.isfinite(score)


class Listed:
    """A store opened by ``factory`` with only the five operations of the contract: no
    partitions, so korvane.scale reads it through ``list``. Picklable when ``factory`` is."""

    def __init__(self, factory: Callable[[], Any], page_size: int | None = None) -> None:
        self.factory = factory
        self.page_size = page_size
        self.store = None

    def __call__(self) -> "Listed":
        opened = Listed(self.factory, self.page_size)
        opened.store = self.factory()
        opened.dimension = opened.store.dimension
        return opened

    def upsert(self, records):
        return self.store.upsert(records)

    def search(self, vector, k):
        return self.store.search(vector, k)

    def list(self, cursor, limit):
        return self.store.list(cursor, limit if self.page_size is None else min(limit, self.page_size))

    def count(self):
        return self.store.count()

    def set_payload(self, updates):
        return self.store.set_payload(updates)

    def close(self):
        return self.store.close()

"""The store contract, as the bridge calls it from Python.

Any object with these five methods can stand behind a ``VectorStoreBridge``; each method may be
plain or ``async def``. The bridge calls plain methods on the thread that called the bridge, and
awaits coroutines on one event loop that it keeps for the store, on a thread of its own, for as
long as the store lives: an async client opened inside a coroutine may be kept for later calls. Records are dicts ``{"id": str, "vector": list[float], "metadata": dict}``
(metadata values are JSON values: None, bool, int, float, str, lists and dicts with str keys).
"""

from __future__ import annotations

import builtins
from collections.abc import Awaitable, Sequence
from typing import Any, Protocol, TypeAlias, TypedDict, runtime_checkable

__all__ = ["VectorStore", "PartitionedStore", "Record", "SearchHit", "PayloadUpdate", "Page", "Partition"]

Metadata: TypeAlias = dict[str, Any]


class Record(TypedDict):
    id: str
    vector: Sequence[float]
    metadata: Metadata


class _SearchHitRequired(TypedDict):
    id: str
    score: float
    metadata: Metadata


class SearchHit(_SearchHitRequired, total=False):
    # The stored vector, for stores that return it.
    vector: Sequence[float] | None


class PayloadUpdate(TypedDict):
    id: str
    payload: Metadata


Page: TypeAlias = tuple[list[Record], str | None]


@runtime_checkable
class VectorStore(Protocol):
    """A collection of records searched by cosine similarity.

    - ``upsert(records)``: insert, or replace whole, each record (its vector and its metadata).
    - ``search(vector, k)``: at most ``k`` hits, best first; ``score`` is the cosine similarity.
    - ``list(cursor, limit)``: one page of at most ``limit`` records and the cursor of the next
      page, ``None`` after the last; ``cursor=None`` starts at the beginning. Paging visits every
      record exactly once, even while ``set_payload`` runs.
    - ``count()``: the number of records.
    - ``set_payload(updates)``: merge each update's top-level keys into that record's metadata.

    Raise the errors of ``korvane.stores.errors`` to report a failure in the contract's terms.
    """

    def upsert(self, records: list[Record]) -> None | Awaitable[None]: ...

    def search(self, vector: Sequence[float], k: int) -> list[SearchHit] | Awaitable[list[SearchHit]]: ...

    def list(self, cursor: str | None, limit: int) -> Page | Awaitable[Page]: ...

    def count(self) -> int | Awaitable[int]: ...

    # builtins.list: inside this class, plain `list` names the method above.
    def set_payload(self, updates: builtins.list[PayloadUpdate]) -> None | Awaitable[None]: ...


# One partition's records: their ids, their vectors as one (n, dimension) float64 array, and
# their metadata, in the same order.
Partition: TypeAlias = tuple[builtins.list[str], Any, builtins.list[Metadata]]


@runtime_checkable
class PartitionedStore(VectorStore, Protocol):
    """A store whose records can be read in parallel: optional, for ``korvane.scale``.

    - ``partitions(size)``: names of disjoint partitions of about ``size`` records each that
      together hold every record; plain ``str`` values, so that they travel to other processes.
    - ``read_partition(partition)``: that partition's records, opened anew from any process.

    A store without these methods is read through ``list``, page by page.
    """

    def partitions(self, size: int) -> builtins.list[str] | Awaitable[builtins.list[str]]: ...

    def read_partition(self, partition: str) -> Partition | Awaitable[Partition]: ...

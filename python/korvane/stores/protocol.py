"""The store contract, as the bridge calls it from Python.

Any object with these five methods can stand behind a ``VectorStoreBridge``; each method may be
plain or ``async def``. Records are dicts ``{"id": str, "vector": list[float], "metadata": dict}``
(metadata values are JSON values: None, bool, int, float, str, lists and dicts with str keys).
"""

from __future__ import annotations

import builtins
from collections.abc import Awaitable, Sequence
from typing import Any, Protocol, TypeAlias, TypedDict, runtime_checkable

__all__ = ["VectorStore", "Record", "SearchHit", "PayloadUpdate", "Page"]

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

"""Vector databases behind the store contract that ``korvane.VectorStoreBridge`` is written against.

``VectorStoreBridge(store)`` accepts a ``korvane.InMemoryStore`` or any object with the methods
of ``VectorStore``. The adapters below load their database's client only when first used; each
one's packages come with the extra of the same name (``pip install "korvane[postgres]"``).
``open_store(address, collection)`` picks the adapter from an address such as
``postgresql://...`` or ``lancedb:FOLDER`` (see ``korvane.stores.address``).
"""

from __future__ import annotations

from importlib import import_module
from typing import TYPE_CHECKING

from korvane import InMemoryStore
from korvane.stores.address import open_store
from korvane.stores.errors import (
    BackendError,
    CollectionNotFound,
    ConnectionFailed,
    DimensionMismatch,
    InvalidConfig,
    RateLimited,
    RecordNotFound,
    SerializationError,
    StoreError,
)
from korvane.stores.protocol import PayloadUpdate, Record, SearchHit, VectorStore

if TYPE_CHECKING:  # imported on first use at run time (__getattr__ below)
    from korvane.stores.chroma import ChromaStore
    from korvane.stores.lancedb import LanceDBStore
    from korvane.stores.postgres import PgVectorStore
    from korvane.stores.qdrant import QdrantStore

_ADAPTERS = {
    "PgVectorStore": "korvane.stores.postgres",
    "QdrantStore": "korvane.stores.qdrant",
    "LanceDBStore": "korvane.stores.lancedb",
    "ChromaStore": "korvane.stores.chroma",
}

__all__ = [
    "VectorStore",
    "Record",
    "SearchHit",
    "PayloadUpdate",
    "InMemoryStore",
    "PgVectorStore",
    "QdrantStore",
    "LanceDBStore",
    "ChromaStore",
    "open_store",
    "StoreError",
    "ConnectionFailed",
    "CollectionNotFound",
    "DimensionMismatch",
    "RecordNotFound",
    "BackendError",
    "SerializationError",
    "InvalidConfig",
    "RateLimited",
]


def __getattr__(name: str):
    module = _ADAPTERS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(__all__)

"""Chroma behind the store contract (embedded client, or a Chroma server).

Chroma's client is synchronous; every call runs on a worker thread (``asyncio.to_thread``), so the
event loop of the caller never blocks. What Chroma does not keep is encoded so that records read
back exactly:

- metadata values other than booleans, 64-bit integers and ordinary strings (floats come back
  one ulp off, and nested values, null and large integers are refused) are stored as JSON text
  behind the prefix "~kv="; keys Chroma refuses or drops ("", "#...", "$...", "chroma:...")
  behind "~kv~";
- the float64 vector under the reserved key "~kv:vector" (Chroma returns cosine vectors
  renormalised, so even float32 values come back rounded);
- ids: Chroma refuses the empty id, so an id starting with "~" (or empty) gains one more "~".

Chroma's upsert merges metadata into an existing record; this adapter sends null for every key
the new metadata drops, so upsert replaces. ``list`` pages by offset in Chroma's insertion
order, which updates in place do not change, with exactly ``limit`` records per page; the cursor
is the decimal offset. Search uses Chroma's HNSW index (cosine), approximate on large collections.
"""

from __future__ import annotations

import asyncio
import json
import threading
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from korvane.stores import _codec, _names
from korvane.stores.errors import BackendError, ConnectionFailed, DimensionMismatch, InvalidConfig, StoreError

__all__ = ["ChromaStore"]

try:
    import chromadb
    from chromadb.config import Settings
except ImportError as _missing:  # pragma: no cover - depends on the installed extras
    raise ImportError(f'ChromaStore needs the chroma extra: pip install "korvane[chroma]" ({_missing})') from _missing

_RESERVED = "~kv:"
_KEY_ESCAPE = "~kv~"
_VALUE = "~kv="
_VECTOR_KEY = _RESERVED + "vector"
# Chroma refuses a record without metadata; this key is always present.
_ID_KEY = _RESERVED + "id"
_INT64 = (-(2**63), 2**63)


def _encode_id(record_id: str) -> str:
    return "~" + record_id if record_id == "" or record_id.startswith("~") else record_id


def _decode_id(stored: str) -> str:
    return stored[1:] if stored.startswith("~") else stored


def _encode_key(key: str) -> str:
    if key == "" or key.startswith(("#", "$", "chroma:", "~kv")):
        return _KEY_ESCAPE + key
    return key


def _encode_value(value: Any) -> Any:
    if value is True or value is False:
        return value
    if isinstance(value, int) and _INT64[0] <= value < _INT64[1]:
        return int(value)
    if isinstance(value, str) and not value.startswith("~kv"):
        _codec.encode_value(value)  # refuses text that is not valid Unicode
        return value
    return _VALUE + json.dumps(_codec.encode_value(value), ensure_ascii=False, allow_nan=False)


def _encode_metadata(metadata: Mapping[str, Any]) -> dict[str, Any]:
    out = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise _codec.SerializationError(f"metadata keys must be str, not {type(key).__name__}")
        out[_encode_key(key)] = _encode_value(value)
    return out


def _decode_metadata(stored: Mapping[str, Any] | None) -> dict[str, Any]:
    out = {}
    for key, value in (stored or {}).items():
        if key.startswith(_RESERVED):
            continue
        if key.startswith(_KEY_ESCAPE):
            key = key[len(_KEY_ESCAPE):]
        if isinstance(value, str) and value.startswith(_VALUE):
            value = _codec.decode_value(json.loads(value[len(_VALUE):]))
        out[key] = value
    return out


class ChromaStore:
    """A Chroma collection of records, searched by cosine similarity.

    Where the collection lives: ``path=`` (a folder, ``PersistentClient``), ``host=``/``port=``
    (a Chroma server, ``HttpClient``), ``client=`` (any Chroma client you made), or nothing (an
    in-process ``EphemeralClient``). The collection is created with ``dimension`` and the cosine
    space when absent; no embedding function is ever attached, so nothing is downloaded.
    """

    def __init__(self, collection: str, dimension: int, *, path: str | None = None, host: str | None = None,
                 port: int = 8000, client: Any = None, **client_options: Any) -> None:
        _names.check("chroma", collection)
        if isinstance(dimension, bool) or not isinstance(dimension, int) or dimension < 1:
            raise InvalidConfig(f"dimension must be a positive integer, got {dimension!r}")
        if sum(x is not None for x in (path, host, client)) > 1:
            raise InvalidConfig("give at most one of path, host and client")
        self.collection = collection
        self.dimension = dimension
        self._path, self._host, self._port = path, host, port
        self._client = client
        self._options = client_options
        self._collection: Any = None
        self._open_lock = threading.Lock()
        # Writers read before they write (upsert must know the keys to drop): one at a time.
        self._write_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"ChromaStore(collection={self.collection!r}, dimension={self.dimension})"

    def _open(self):
        with self._open_lock:
            if self._collection is not None:
                return self._collection
            try:
                client = self._client
                if client is None:
                    settings = Settings(anonymized_telemetry=False)
                    if self._path is not None:
                        client = chromadb.PersistentClient(path=self._path, settings=settings, **self._options)
                    elif self._host is not None:
                        client = chromadb.HttpClient(host=self._host, port=self._port, settings=settings,
                                                     **self._options)
                    else:
                        client = chromadb.EphemeralClient(settings=settings, **self._options)
                collection = client.get_or_create_collection(
                    self.collection, embedding_function=None,
                    metadata={"hnsw:space": "cosine", "korvane:dimension": self.dimension})
            except StoreError:
                raise
            except Exception as exc:
                raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from exc
            metadata = collection.metadata or {}
            space = metadata.get("hnsw:space", "l2")
            if space != "cosine":
                raise InvalidConfig(f"collection {_names.shown(self.collection)} uses the {space} space, not cosine")
            stored = metadata.get("korvane:dimension")
            if stored is not None and stored != self.dimension:
                raise DimensionMismatch(self.dimension, stored)
            self._client = client
            self._collection = collection
            return collection

    async def _run(self, work, *args):
        def call():
            collection = self._open()
            try:
                return work(collection, *args)
            except StoreError:
                raise
            except Exception as exc:
                raise BackendError(f"{type(exc).__name__}: {exc}") from exc

        return await asyncio.to_thread(call)

    async def close(self) -> None:
        """Nothing to release: the client lives as long as the store."""

    @staticmethod
    def _records(collection, got: Mapping[str, Any]) -> list[dict[str, Any]]:
        out: list[dict[str, Any]] = []
        foreign: list[int] = []
        for stored_id, metadata in zip(got["ids"], got["metadatas"]):
            metadata = metadata or {}
            exact = metadata.get(_VECTOR_KEY)
            vector = _codec.from_b64(exact) if exact is not None else None
            if vector is None:
                foreign.append(len(out))
            out.append({"id": _decode_id(stored_id), "vector": vector, "metadata": _decode_metadata(metadata)})
        if foreign:
            # Records written by something else: Chroma's own float32 vectors.
            ids = [got["ids"][i] for i in foreign]
            found = collection.get(ids=ids, include=["embeddings"])
            by_id = dict(zip(found["ids"], found["embeddings"]))
            for i, stored_id in zip(foreign, ids):
                out[i]["vector"] = np.asarray(by_id[stored_id], np.float32).tolist()
        return out

    # ---- the contract ---------------------------------------------------------------------------

    def _upsert(self, collection, rows) -> None:
        # A batch naming one id twice: the later record wins, as when upserted in turn.
        unique = list({record_id: (record_id, vector, metadata) for record_id, vector, metadata in rows}.values())
        try:
            size = max(1, int(self._client.get_max_batch_size()))
        except Exception:
            size = 1000
        with self._write_lock:
            for begin in range(0, len(unique), size):
                chunk = unique[begin:begin + size]
                ids = [_encode_id(record_id) for record_id, _, _ in chunk]
                old = collection.get(ids=ids, include=["metadatas"])
                old_keys = {i: set(m or {}) for i, m in zip(old["ids"], old["metadatas"])}
                metadatas = []
                for stored_id, (record_id, vector, metadata) in zip(ids, chunk):
                    new = dict(metadata)
                    new[_ID_KEY] = record_id
                    new[_VECTOR_KEY] = _codec.exact_b64(vector)
                    # Chroma merges into what is stored: null removes the keys the record drops.
                    for key in old_keys.get(stored_id, ()):
                        new.setdefault(key, None)
                    metadatas.append(new)
                collection.upsert(ids=ids, embeddings=[vector.astype(np.float32) for _, vector, _ in chunk],
                                  metadatas=metadatas)

    async def upsert(self, records: Sequence[Mapping[str, Any]]) -> None:
        rows, error = _codec.valid_prefix(records, self.dimension, _encode_metadata)
        if rows:
            await self._run(self._upsert, rows)
        if error is not None:
            raise error

    def _search(self, collection, query: np.ndarray, k: int):
        if _codec.is_zero(query):
            got = collection.get(limit=k, include=["metadatas"])
            return [_codec.hit(r, 0.0) for r in self._records(collection, got)]
        got = collection.query(query_embeddings=[query.astype(np.float32)], n_results=k,
                               include=["metadatas", "distances"])
        flat = {"ids": got["ids"][0], "metadatas": got["metadatas"][0]}
        hits = []
        for record, distance in zip(self._records(collection, flat), got["distances"][0]):
            score = 0.0 if distance is None or distance != distance else 1.0 - float(distance)
            hits.append(_codec.hit(record, score))
        return hits

    async def search(self, vector: Sequence[float], k: int) -> list[dict[str, Any]]:
        query, k = _codec.search_query(vector, k, self.dimension)
        if k == 0:
            return []
        return await self._run(self._search, query, k)

    def _list(self, collection, offset: int, limit: int):
        got = collection.get(limit=limit + 1, offset=offset, include=["metadatas"])
        more = len(got["ids"]) > limit
        page = {"ids": got["ids"][:limit], "metadatas": got["metadatas"][:limit]}
        return self._records(collection, page), more

    async def list(self, cursor: str | None, limit: int) -> tuple[list[dict[str, Any]], str | None]:
        limit = _codec.check_limit(limit)
        if cursor is None:
            offset = 0
        elif isinstance(cursor, str) and cursor.lstrip("+").isdigit() and cursor.isascii() and \
                cursor.count("+") <= 1 and not cursor[1:].startswith("+"):
            offset = int(cursor)
        else:
            raise _codec.bad_cursor(cursor)
        records, more = await self._run(self._list, offset, limit)
        return records, (str(offset + len(records)) if more else None)

    async def count(self) -> int:
        return int(await self._run(lambda collection: collection.count()))

    def _set_payload(self, collection, merged) -> None:
        ids = [_encode_id(record_id) for record_id in merged]
        with self._write_lock:
            present = set(collection.get(ids=ids, include=[])["ids"])
            chosen = [(stored_id, payload) for stored_id, payload in zip(ids, merged.values()) if stored_id in present]
            if chosen:
                collection.update(ids=[i for i, _ in chosen], metadatas=[p for _, p in chosen])

    async def set_payload(self, updates: Sequence[Mapping[str, Any]]) -> None:
        merged = _codec.merged_updates(updates, _encode_metadata)
        if not merged:
            return
        await self._run(self._set_payload, merged)


"""Qdrant behind the store contract (qdrant-client, async).

Qdrant accepts only unsigned integers and UUIDs as point ids, and returns cosine vectors
normalised, so each point carries in its payload what the contract reads back::

    {"_korvane_id": the record's id, "_korvane_vector": its float64 vector (base64),
     "metadata": the record's metadata}

The point id is a UUIDv5 of the record id. ``list`` scrolls in point-id order (stable while
payloads are written) and returns exactly ``limit`` records per page; its cursor is the next
point's UUID. ``set_payload`` merges into ``metadata`` with one ``SetPayloadOperation`` per
record in a single batch request.

``QdrantStore("docs", 384)`` keeps the collection in memory (Qdrant's local mode, a pure-Python
emulation of the server's API); ``path=`` keeps it in a folder; ``url=`` (with ``api_key=`` and
other client options as keywords) talks to a Qdrant server or cluster with the same code.
"""

from __future__ import annotations

import uuid
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from korvane.stores import _codec, _names
from korvane.stores._per_loop import PerLoop
from korvane.stores.errors import BackendError, ConnectionFailed, DimensionMismatch, InvalidConfig, StoreError

__all__ = ["QdrantStore"]

try:
    from qdrant_client import AsyncQdrantClient, models
except ImportError as _missing:  # pragma: no cover - depends on the installed extras
    raise ImportError(f'QdrantStore needs the qdrant extra: pip install "korvane[qdrant]" ({_missing})') from _missing

_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "korvane.stores.qdrant")
ID_KEY = "_korvane_id"
VECTOR_KEY = "_korvane_vector"
METADATA_KEY = "metadata"


def _unit(vector: np.ndarray) -> list[float]:
    """The direction, normalised in float64: Qdrant normalises in float32, where large components
    overflow. The exact vector travels in the payload."""
    norm = float(np.linalg.norm(vector))
    return (vector / norm).tolist() if norm >= _codec.ZERO_NORM and np.isfinite(norm) else vector.tolist()


def point_id(record_id: str) -> str:
    return str(uuid.uuid5(_NAMESPACE, record_id))


class QdrantStore:
    """A Qdrant collection of records, searched by cosine similarity.

    Exactly one of ``location`` (":memory:", the default), ``path`` or ``url`` says where the
    collection lives; further keywords go to ``AsyncQdrantClient``. The collection is created with
    ``dimension`` and the cosine distance when absent.
    """

    def __init__(self, collection: str, dimension: int, *, location: str | None = None, path: str | None = None,
                 url: str | None = None, **client_options: Any) -> None:
        _names.check("qdrant", collection)
        if isinstance(dimension, bool) or not isinstance(dimension, int) or dimension < 1:
            raise InvalidConfig(f"dimension must be a positive integer, got {dimension!r}")
        if sum(x is not None for x in (location, path, url)) > 1:
            raise InvalidConfig("give at most one of location, path and url")
        if location is None and path is None and url is None:
            location = ":memory:"
        self.collection = collection
        self.dimension = dimension
        self._where = {"location": location} if location else {"path": path} if path else {"url": url}
        self._options = client_options
        # Local mode runs in this process without sockets, and its data lives in the client:
        # one client serves every event loop. A server client is made per loop.
        self._local = url is None and (location is None or location == ":memory:" or path is not None)
        self._shared: Any = None
        self._clients: PerLoop[Any] = PerLoop(self._open, lambda client: client.close())

    def __repr__(self) -> str:
        return f"QdrantStore(collection={self.collection!r}, dimension={self.dimension})"

    async def _open(self):
        client = AsyncQdrantClient(**self._where, **self._options)
        try:
            if not await client.collection_exists(self.collection):
                try:
                    await client.create_collection(self.collection, vectors_config=models.VectorParams(
                        size=self.dimension, distance=models.Distance.COSINE))
                except Exception:
                    if not await client.collection_exists(self.collection):  # not a concurrent creation
                        raise
            params = (await client.get_collection(self.collection)).config.params.vectors
            if isinstance(params, Mapping):
                raise InvalidConfig(f"collection {_names.shown(self.collection)} has named vectors; one unnamed vector is needed")
            if params.size != self.dimension:
                raise DimensionMismatch(self.dimension, params.size)
            if params.distance != models.Distance.COSINE:
                raise InvalidConfig(f"collection {_names.shown(self.collection)} uses {params.distance} distance, not cosine")
        except StoreError:
            await client.close()
            raise
        except Exception as exc:
            await client.close()
            raise ConnectionFailed(str(exc) or type(exc).__name__) from exc
        return client

    async def _client(self):
        if not self._local:
            return await self._clients.get()
        if self._shared is None:
            self._shared = await self._open()
        return self._shared

    async def close(self) -> None:
        """Closes the client of the running event loop (and a local-mode client)."""
        if self._local:
            # An in-memory collection lives in its client: it lasts as long as this store.
            if self._where.get("location") == ":memory:":
                return
            client, self._shared = self._shared, None
            if client is not None:
                await client.close()
        else:
            await self._clients.close()

    async def __aenter__(self) -> "QdrantStore":
        await self._client()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    async def _call(self, method: str, *args, **kwargs):
        client = await self._client()
        try:
            return await getattr(client, method)(self.collection, *args, **kwargs)
        except StoreError:
            raise
        except (ConnectionError, TimeoutError, OSError) as exc:
            raise ConnectionFailed(str(exc) or type(exc).__name__) from exc
        except Exception as exc:
            raise BackendError(f"{type(exc).__name__}: {exc}") from exc

    @staticmethod
    def _record(payload: Mapping[str, Any]) -> dict[str, Any]:
        return {"id": payload[ID_KEY], "vector": _codec.from_b64(payload[VECTOR_KEY]),
                "metadata": _codec.decode_metadata(payload.get(METADATA_KEY) or {})}

    # ---- the contract ---------------------------------------------------------------------------

    async def upsert(self, records: Sequence[Mapping[str, Any]]) -> None:
        rows, error = _codec.valid_prefix(records, self.dimension)
        if rows:
            points = [models.PointStruct(id=point_id(record_id), vector=_unit(vector), payload={
                ID_KEY: record_id, VECTOR_KEY: _codec.exact_b64(vector), METADATA_KEY: metadata})
                for record_id, vector, metadata in rows]
            await self._call("upsert", points=points, wait=True)
        if error is not None:
            raise error

    async def search(self, vector: Sequence[float], k: int) -> list[dict[str, Any]]:
        query, k = _codec.search_query(vector, k, self.dimension)
        if k == 0:
            return []
        if _codec.is_zero(query):
            # Every score is 0 against a zero query.
            points, _ = await self._call("scroll", limit=k, with_payload=True, with_vectors=False)
            return [_codec.hit(self._record(p.payload), 0.0) for p in points]
        response = await self._call("query_points", query=_unit(query), limit=k, with_payload=True,
                                    with_vectors=False)
        hits = []
        for p in response.points:
            record = self._record(p.payload)
            score = float(p.score)
            hits.append({"id": record["id"], "score": score if score == score else 0.0,
                         "vector": record["vector"], "metadata": record["metadata"]})
        return hits

    async def list(self, cursor: str | None, limit: int) -> tuple[list[dict[str, Any]], str | None]:
        limit = _codec.check_limit(limit)
        offset = None
        if cursor is not None:
            try:
                offset = str(uuid.UUID(cursor)) if isinstance(cursor, str) and len(cursor) == 36 else None
            except ValueError:
                offset = None
            if offset is None:
                raise _codec.bad_cursor(cursor)
        if limit == 0:
            points, _ = await self._call("scroll", limit=1, offset=offset, with_payload=False, with_vectors=False)
            return [], (str(points[0].id) if points else None)
        points, next_offset = await self._call("scroll", limit=limit, offset=offset, with_payload=True,
                                               with_vectors=False)
        return [self._record(p.payload) for p in points], (None if next_offset is None else str(next_offset))

    async def count(self) -> int:
        return int((await self._call("count", exact=True)).count)

    async def set_payload(self, updates: Sequence[Mapping[str, Any]]) -> None:
        merged = _codec.merged_updates(updates)
        if not merged:
            return
        wanted = {point_id(record_id): payload for record_id, payload in merged.items()}
        # Qdrant refuses a whole request that names a missing point; the contract skips them.
        present = await self._call("retrieve", ids=list(wanted), with_payload=False, with_vectors=False)
        # Qdrant's set_payload drops a key given null; a tagged null is kept.
        operations = [models.SetPayloadOperation(set_payload=models.SetPayload(
            payload={k: _codec.NULL if v is None else v for k, v in wanted[str(p.id)].items()},
            points=[p.id], key=METADATA_KEY)) for p in present]
        if operations:
            await self._call("batch_update_points", update_operations=operations, wait=True)

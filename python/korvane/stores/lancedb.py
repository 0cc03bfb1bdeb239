"""LanceDB behind the store contract (embedded, async API).

One table per store: ``id`` (utf8), ``vector`` (fixed-size list of float64, read back exactly)
and ``metadata`` (JSON text of the encoded metadata, see ``korvane.stores._codec``). ``list``
reads the table version that was current when the listing began (every write makes a new
version), by offset, exactly ``limit`` records per page; the cursor is "version:offset". Within
one version rows never move, so a listing visits every record once while ``set_payload`` writes
(offset paging over the live table does not: LanceDB moves updated rows), and it is several times
faster than keyset paging by id, which sorts on every page. ``set_payload`` reads the named rows, merges in Python and writes them back with one
``merge_insert``; ``upsert`` is a ``merge_insert`` on ``id`` too, so it replaces whole records.
Search is an exact (flat) cosine scan unless the table has a vector index.
"""

from __future__ import annotations

import asyncio
import builtins
from datetime import timedelta
import json
import re
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from korvane.stores import _codec, _names
from korvane.stores._ahead import ReadAhead
from korvane.stores._per_loop import PerLoop
from korvane.stores.errors import BackendError, ConnectionFailed, DimensionMismatch, InvalidConfig, StoreError

__all__ = ["LanceDBStore"]

try:
    import lancedb
    import pyarrow as pa  # type: ignore[import-untyped]
except ImportError as _missing:  # pragma: no cover - depends on the installed extras
    raise ImportError(f'LanceDBStore needs the lancedb extra: pip install "korvane[lancedb]" ({_missing})') from _missing

# "version:offset": a listing pages by offset through the version it started on.
_CURSOR = re.compile(r"([0-9]{1,19}):([0-9]{1,19})")
# "version:offset:size": a partition is a range of rows of one version.
_PARTITION = re.compile(r"([0-9]{1,19}):([0-9]{1,19}):([0-9]{1,19})")


def _literal(text: str) -> str:
    """A SQL string literal: quotes doubled."""
    return "'" + text.replace("'", "''") + "'"


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


class LanceDBStore:
    """A LanceDB table of records, searched by cosine similarity.

    ``uri`` is the database folder (or an object-store URI LanceDB understands); ``table`` is
    created with ``dimension`` when absent.
    """

    def __init__(self, uri: str, table: str, dimension: int, **connect_options: Any) -> None:
        _names.check("lancedb", table)
        if isinstance(dimension, bool) or not isinstance(dimension, int) or dimension < 1:
            raise InvalidConfig(f"dimension must be a positive integer, got {dimension!r}")
        self.uri = str(uri)
        self.table = table
        self.dimension = dimension
        # Every read sees the table's latest version, including writes made through another
        # connection (another event loop, process or machine); LanceDB's default never re-checks.
        self._options = {"read_consistency_interval": timedelta(0), **connect_options}
        self._schema = pa.schema([
            pa.field("id", pa.utf8(), nullable=False),
            pa.field("vector", pa.list_(pa.float64(), dimension), nullable=False),
            pa.field("metadata", pa.utf8(), nullable=False),
            # Zero vectors have no cosine distance (LanceDB leaves them out of a search); the
            # norm finds them so they can score 0 as the contract says.
            pa.field("norm", pa.float64(), nullable=False),
        ])
        self._tables: PerLoop[Any] = PerLoop(self._open, self._close_table)
        # Listings read one version of the table (see list), through handles kept per loop.
        self._snapshots: PerLoop[dict] = PerLoop(self._new_cache, self._close_cache)
        # One writer at a time per store: set_payload reads, merges and writes back.
        self._write_locks: PerLoop[asyncio.Lock] = PerLoop(self._new_lock)
        self._ahead = ReadAhead()

    def __repr__(self) -> str:
        return f"LanceDBStore(table={self.table!r}, dimension={self.dimension})"

    @staticmethod
    async def _new_lock() -> asyncio.Lock:
        return asyncio.Lock()

    @staticmethod
    async def _close_table(table) -> None:
        table.close()

    @staticmethod
    async def _new_cache() -> dict:
        return {}

    @staticmethod
    async def _close_cache(cache: dict) -> None:
        for table in cache.values():
            table.close()

    async def _open(self):
        try:
            db = await lancedb.connect_async(self.uri, **self._options)
            try:
                table = await db.open_table(self.table)
            except ValueError:  # absent (or created meanwhile: exist_ok)
                table = await db.create_table(self.table, schema=self._schema, exist_ok=True)
            field = (await table.schema()).field("vector")
        except StoreError:
            raise
        except Exception as exc:
            raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from exc
        if not pa.types.is_fixed_size_list(field.type):
            raise InvalidConfig(f"table {_names.shown(self.table)} has a 'vector' column of type {field.type}")
        if field.type.list_size != self.dimension:
            raise DimensionMismatch(self.dimension, field.type.list_size)
        return table

    async def close(self) -> None:
        """Closes the table handles of the running event loop."""
        self._ahead.cancel()
        await self._snapshots.close()
        await self._tables.close()

    async def __aenter__(self) -> "LanceDBStore":
        await self._tables.get()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    async def _guard(self, work):
        table = await self._tables.get()
        try:
            return await work(table)
        except StoreError:
            raise
        except Exception as exc:
            raise BackendError(f"{type(exc).__name__}: {exc}") from exc

    def _batch(self, ids: list[str], vectors: list[np.ndarray], metadata: list[str]) -> pa.Table:
        flat = np.concatenate(vectors) if vectors else np.empty(0)
        column = pa.FixedSizeListArray.from_arrays(pa.array(flat, pa.float64()), self.dimension)
        norms = np.linalg.norm(flat.reshape(len(ids), self.dimension), axis=1) if ids else np.empty(0)
        return pa.Table.from_arrays([pa.array(ids, pa.utf8()), column, pa.array(metadata, pa.utf8()),
                                     pa.array(norms, pa.float64())], schema=self._schema)

    @staticmethod
    def _records(data: pa.Table, arrays: bool = False) -> list[dict[str, Any]]:
        """The rows as records; each vector a list of floats, or with ``arrays`` a row of one
        float64 array."""
        ids = data.column("id").to_pylist()
        dimension = data.schema.field("vector").type.list_size
        flat = data.column("vector").combine_chunks().flatten().to_numpy(zero_copy_only=False)
        matrix = flat.reshape(len(ids), dimension) if ids else np.empty((0, dimension))
        vectors = matrix if arrays else matrix.tolist()
        metadata = data.column("metadata").to_pylist()
        return [{"id": i, "vector": v, "metadata": _codec.decode_metadata(json.loads(m))}
                for i, v, m in zip(ids, vectors, metadata)]

    async def _merge(self, table, data: pa.Table) -> None:
        await (table.merge_insert("id").when_matched_update_all().when_not_matched_insert_all().execute(data))

    # ---- the contract ---------------------------------------------------------------------------

    async def upsert(self, records: Sequence[Mapping[str, Any]]) -> None:
        rows, error = _codec.valid_prefix(records, self.dimension)
        if rows:
            # merge_insert refuses a batch naming one id twice; the last record wins, as in turn.
            last = {record_id: (vector, metadata) for record_id, vector, metadata in rows}
            data = self._batch(list(last), [v for v, _ in last.values()], [_dumps(m) for _, m in last.values()])
            lock = await self._write_locks.get()

            async def work(table):
                async with lock:
                    await self._merge(table, data)

            await self._guard(work)
        if error is not None:
            raise error

    async def search(self, vector: Sequence[float], k: int) -> list[dict[str, Any]]:
        query, k = _codec.search_query(vector, k, self.dimension)
        if k == 0:
            return []
        zero = _codec.is_zero(query)

        async def work(table):
            if zero:
                return await table.query().limit(k).to_arrow()
            return await (table.vector_search(query).distance_type("cosine").limit(k).to_arrow())

        data = await self._guard(work)
        records = self._records(data)
        if zero:
            return [_codec.hit(record, 0.0) for record in records]
        hits = [{"id": record["id"], "score": 1.0 - float(distance), "vector": record["vector"],
                 "metadata": record["metadata"]}
                for record, distance in zip(records, data.column("_distance").to_pylist())]
        if len(hits) < k or hits[-1]["score"] <= 0.0:
            # Stored zero vectors score 0 and may belong in the top k.
            zeros = await self._guard(lambda table: table.query().where(f"norm < {_codec.ZERO_NORM!r}").limit(k).to_arrow())
            if zeros.num_rows:
                hits += [_codec.hit(record, 0.0) for record in self._records(zeros)]
                hits.sort(key=lambda h: -h["score"])
                hits = hits[:k]
        return hits

    async def _pinned(self, version: int):
        """A read-only handle on one version of the table (a few kept per event loop)."""
        cache = await self._snapshots.get()
        table = cache.pop(version, None)
        if table is None:
            db = await lancedb.connect_async(self.uri, **self._options)
            table = await db.open_table(self.table)
            await table.checkout(version)
        cache[version] = table
        while len(cache) > 4:
            cache.pop(next(iter(cache))).close()
        return table

    async def list(self, cursor: str | None, limit: int) -> tuple[list[dict[str, Any]], str | None]:
        return await self._page(cursor, limit, arrays=False)

    async def _bridge_list(self, cursor: str | None, limit: int) -> tuple[builtins.list[dict[str, Any]], str | None]:
        """``list`` for the bridge, which reads each vector in place from a float64 array row."""
        return await self._page(cursor, limit, arrays=True)

    async def _bridge_page(self, cursor: str | None, limit: int, key: str) -> tuple[
            builtins.list[str], np.ndarray, builtins.list[Any], str | None]:
        """A page for the bridge's build, which reads of the metadata only the value under
        ``key``: the ids, the vectors as one float64 array, each record's value under ``key``
        when it is a string (else None), and the next cursor."""
        ahead = self._ahead.take((cursor, limit))
        data, cursor = await (ahead if ahead is not None else self._rows(cursor, limit))
        if cursor is not None:
            # The listing's version never changes: the next page is the same whenever it is read.
            await self._ahead.start((cursor, limit), self._rows(cursor, limit))
        ids = data.column("id").to_pylist()
        flat = data.column("vector").combine_chunks().flatten().to_numpy(zero_copy_only=False)
        vectors = flat.reshape(len(ids), self.dimension) if ids else np.empty((0, self.dimension))
        stored = json.loads("[" + ",".join(data.column("metadata").to_pylist()) + "]")
        # Top-level keys are stored escaped and values encoded (see _codec).
        name = _codec.escape_text(key)
        labels = [label if isinstance(label := _codec.decode_value(m.get(name)), str) else None for m in stored]
        return ids, vectors, labels, cursor

    async def _page(self, cursor: str | None, limit: int, *, arrays: bool) -> tuple[builtins.list[dict[str, Any]], str | None]:
        data, cursor = await self._rows(cursor, limit)
        return self._records(data, arrays), cursor

    async def _rows(self, cursor: str | None, limit: int) -> tuple[pa.Table, str | None]:
        """One page of rows of the listing's version, and the next cursor."""
        limit = _codec.check_limit(limit)
        if cursor is None:
            version, offset = None, 0
        else:
            match = _CURSOR.fullmatch(cursor) if isinstance(cursor, str) else None
            if match is None:
                raise _codec.bad_cursor(cursor)
            version, offset = int(match[1]), int(match[2])

        async def work(table):
            pinned = await self._pinned(version if version is not None else await table.version())
            data = await pinned.query().offset(offset).limit(limit + 1).to_arrow()
            return await pinned.version(), data

        version, data = await self._guard(work)
        more = data.num_rows > limit
        data = data.slice(0, limit)
        return data, (f"{version}:{offset + data.num_rows}" if more else None)

    async def count(self) -> int:
        return int(await self._guard(lambda table: table.count_rows()))

    async def set_payload(self, updates: Sequence[Mapping[str, Any]]) -> None:
        merged = _codec.merged_updates(updates)
        if not merged:
            return
        lock = await self._write_locks.get()

        async def work(table):
            async with lock:
                ids = list(merged)
                current = await (table.query().where(f"id IN ({', '.join(_literal(i) for i in ids)})")
                                 .select(["id", "vector", "metadata", "norm"]).to_arrow())
                if current.num_rows == 0:
                    return
                metadata = []
                for record_id, text in zip(current.column("id").to_pylist(), current.column("metadata").to_pylist()):
                    stored = json.loads(text)
                    stored.update(merged[record_id])
                    metadata.append(_dumps(stored))
                data = current.set_column(2, self._schema.field("metadata"), pa.array(metadata, pa.utf8()))
                await self._merge(table, data.cast(self._schema))

        await self._guard(work)

    # ---- partitions, for readers working in parallel ---------------------------------------------

    async def partitions(self, size: int) -> builtins.list[str]:
        """Disjoint row ranges of ``size`` records of the table's current version, which together
        cover it; each is read whole by ``read_partition``. Records written after this call are
        in a later version and in none of them."""
        size = max(1, _codec.check_limit(size))

        async def work(table):
            version = await table.version()
            pinned = await self._pinned(version)
            return version, await pinned.count_rows()

        version, rows = await self._guard(work)
        return [f"{version}:{offset}:{size}" for offset in range(0, max(rows, 1), size)]

    async def read_partition(self, partition: str) -> tuple[builtins.list[str], np.ndarray, builtins.list[dict[str, Any]]]:
        """The records of one range from ``partitions``: their ids, their vectors as one float64
        array (exactly as stored), and their metadata."""
        match = _PARTITION.fullmatch(partition) if isinstance(partition, str) else None
        if match is None:
            raise InvalidConfig(f"not a partition of this store: {partition!r}")
        version, offset, size = (int(part) for part in match.groups())

        async def work(table):
            pinned = await self._pinned(version)
            return await pinned.query().offset(offset).limit(size).to_arrow()

        data = await self._guard(work)
        ids = data.column("id").to_pylist()
        flat = data.column("vector").combine_chunks().flatten().to_numpy(zero_copy_only=False)
        vectors = np.asarray(flat, dtype=np.float64).reshape(len(ids), self.dimension)
        return ids, vectors, [_codec.decode_metadata(json.loads(m)) for m in data.column("metadata").to_pylist()]

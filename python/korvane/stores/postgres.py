"""PostgreSQL + pgvector behind the store contract (psycopg 3, async).

One table per store::

    id        text COLLATE "C" PRIMARY KEY   -- bytewise order, so keyset paging is exact
    embedding vector(dimension)              -- what search scans (float32)
    exact     bytea                          -- the float64 vector, only when float32 rounds it
    metadata  jsonb                          -- readable and filterable in SQL

created ``WITH (fillfactor = 50)`` so that metadata write-back updates rows in place (HOT
updates). Ids and metadata keep every value exactly: text cannot hold NUL, so ids and top-level
keys with NUL are stored escaped ("\x00" as "\x010", "\x01" as "\x01\x01"), and the few values
jsonb cannot hold (NUL characters, NaN, -0.0, exponent-form floats, integers beyond 64 bits) are
stored in a tagged form that this adapter reads back (see ``korvane.stores._codec``).

Search is an exact scan by default, as the contract's scores and order require; ``index="hnsw"``
creates an HNSW index (cosine) for large tables and trades exactness for speed. ``list`` pages by
id (keyset), so it visits every record once even while payloads are written; it returns exactly
``limit`` records per page (the bridge's ``batch_size``), fetched in one statement.
"""

from __future__ import annotations

import builtins
import hashlib
import json
import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from korvane.stores import _codec, _names
from korvane.stores._ahead import ReadAhead
from korvane.stores._per_loop import PerLoop
from korvane.stores.errors import BackendError, ConnectionFailed, DimensionMismatch, InvalidConfig

__all__ = ["PgVectorStore"]

try:
    import psycopg
    from pgvector.psycopg import register_vector_async
    from psycopg import sql
    from psycopg.adapt import Loader
    from psycopg.pq import Format
    from psycopg.types import TypeInfo
    from psycopg.types.json import Jsonb
    from psycopg_pool import AsyncConnectionPool
except ImportError as _missing:  # pragma: no cover - depends on the installed extras
    raise ImportError(f'PgVectorStore needs the postgres extra: pip install "korvane[postgres]" ({_missing})') from _missing

_START = "^"
# The float32 column is sent only for rows without the exact float64 bytes.
_EMBEDDING = sql.SQL("CASE WHEN exact IS NULL THEN embedding END")
_AFTER = ">"


class _VectorLoader(Loader):
    """pgvector's binary form, kept as bytes: a page's vectors are decoded together."""

    format = Format.BINARY

    def load(self, data) -> bytes:
        return bytes(data)


async def _configure(conn) -> None:
    await register_vector_async(conn)
    info = await TypeInfo.fetch(conn, "vector")
    conn.adapters.register_loader(info.oid, _VectorLoader)


def _failure(exc: BaseException) -> str:
    text = str(exc).strip()
    # psycopg's own prefix would double the contract's "connection failed: ".
    return text.removeprefix("connection failed:").strip()


def _index_name(table: str) -> str:
    """The HNSW index's name: the table's name and a suffix, or, where that would pass the limit
    and be cut (and could then match another table's index, which IF NOT EXISTS would take for
    this one), a digest of the table's name."""
    name = f"{table}_embedding_hnsw"
    if len(name.encode("utf-8")) <= _names.POSTGRES_NAME_BYTES:
        return name
    return "korvane_hnsw_" + hashlib.sha256(table.encode("utf-8")).hexdigest()[:40]


def _connection_lost(exc: psycopg.OperationalError) -> bool:
    """Whether the server is out of reach, as opposed to refusing this statement (an index row
    too large, out of memory, a cancelled query), which psycopg reports with the same class."""
    state = exc.sqlstate
    return state is None or state.startswith("08") or state in ("57P01", "57P02", "57P03")


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))


class PgVectorStore:
    """A PostgreSQL table of records, searched by cosine similarity with pgvector.

    ``dsn`` is a libpq connection string or URL (a primary, a pooler, or a cluster's
    coordinator); ``table`` is created with ``dimension`` when absent. Methods are coroutines;
    connections are opened on first use in the running event loop (``max_connections`` per loop).
    """

    def __init__(self, dsn: str, table: str, dimension: int, *, index: str | None = None,
                 max_connections: int = 4, connect_timeout: float = 10.0) -> None:
        _names.check("postgres", table)
        if isinstance(dimension, bool) or not isinstance(dimension, int) or not 1 <= dimension <= 16000:
            raise InvalidConfig(f"dimension must be an integer from 1 to 16000, got {dimension!r}")
        if index not in (None, "hnsw"):
            raise InvalidConfig(f'index must be None or "hnsw", got {index!r}')
        self.dsn = dsn
        self.table = table
        self.dimension = dimension
        self.index = index
        self._max_connections = max(1, max_connections)
        self._timeout = connect_timeout
        self._connect_timeout = max(1, math.ceil(connect_timeout))  # libpq counts whole seconds
        self._t = sql.Identifier(table)
        self._pools: PerLoop[AsyncConnectionPool] = PerLoop(self._open, lambda pool: pool.close())
        self._ahead = ReadAhead()

    def __repr__(self) -> str:
        return f"PgVectorStore(table={self.table!r}, dimension={self.dimension})"

    # ---- connections ----------------------------------------------------------------------------

    async def _prepare(self) -> None:
        """Creates the extension and the table when absent, and checks the dimension."""
        t = self._t
        async with await psycopg.AsyncConnection.connect(self.dsn, autocommit=True,
                                                         connect_timeout=self._connect_timeout) as conn:
            exists = await (await conn.execute(
                "SELECT 1 FROM pg_extension WHERE extname = 'vector'")).fetchone()
            if not exists:
                try:
                    await conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
                except psycopg.errors.UniqueViolation:
                    pass  # created by a concurrent session
            await conn.execute(sql.SQL(
                'CREATE TABLE IF NOT EXISTS {} (id text COLLATE "C" PRIMARY KEY, '
                "embedding vector({}) NOT NULL, exact bytea, metadata jsonb NOT NULL DEFAULT '{{}}') "
                "WITH (fillfactor = 50)").format(t, sql.Literal(self.dimension)))
            row = await (await conn.execute(
                "SELECT atttypmod FROM pg_attribute WHERE attrelid = %s::regclass AND attname = 'embedding'",
                (t.as_string(conn),))).fetchone()
            if row is None:
                raise InvalidConfig(f"table {_names.shown(self.table)} exists without an 'embedding' column")
            if row[0] != self.dimension:
                raise DimensionMismatch(self.dimension, row[0])
            if self.index == "hnsw":
                await conn.execute(sql.SQL(
                    "CREATE INDEX IF NOT EXISTS {} ON {} USING hnsw (embedding vector_cosine_ops)").format(
                        sql.Identifier(_index_name(self.table)), t))

    async def _open(self) -> AsyncConnectionPool:
        try:
            await self._prepare()
            pool = AsyncConnectionPool(self.dsn, min_size=1, max_size=self._max_connections, open=False,
                                       configure=_configure, timeout=self._timeout,
                                       kwargs={"autocommit": True, "connect_timeout": self._connect_timeout})
            await pool.open(wait=True, timeout=self._timeout)
            return pool
        except psycopg.OperationalError as exc:
            raise ConnectionFailed(_failure(exc)) from exc
        except Exception as exc:  # psycopg_pool.PoolTimeout and the like
            if isinstance(exc, (DimensionMismatch, InvalidConfig)):
                raise
            raise ConnectionFailed(_failure(exc)) from exc

    async def _run(self, work):
        pool = await self._pools.get()
        try:
            async with pool.connection() as conn:
                return await work(conn)
        except psycopg.OperationalError as exc:
            if _connection_lost(exc):
                raise ConnectionFailed(_failure(exc)) from exc
            raise BackendError(str(exc).strip()) from exc
        except psycopg.Error as exc:
            raise BackendError(str(exc).strip()) from exc

    async def close(self) -> None:
        """Closes the connections opened in the running event loop."""
        self._ahead.cancel()
        await self._pools.close()

    async def __aenter__(self) -> "PgVectorStore":
        await self._pools.get()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    # ---- rows -----------------------------------------------------------------------------------

    def _matrix(self, rows) -> np.ndarray:
        """The (id, pgvector bytes or None, float64 bytes or None, ...) rows' vectors as float64."""
        out = np.empty((len(rows), self.dimension), dtype=np.float64)
        narrow = [j for j, row in enumerate(rows) if row[1] is not None]
        if narrow:
            # pgvector's binary form is a 4-byte header, then big-endian float32: one float32 slot
            # of header per row, so the rows join into one (rows, 1 + dimension) array.
            joined = np.frombuffer(b"".join(rows[j][1] for j in narrow), dtype=">f4")
            out[narrow] = joined.reshape(len(narrow), self.dimension + 1)[:, 1:]
        for j, row in enumerate(rows):
            if row[1] is None:
                out[j] = np.frombuffer(row[2], dtype="<f8")
        return out

    def _records(self, rows, arrays: bool = False) -> list[dict[str, Any]]:
        """Decodes (id, pgvector bytes or None, float64 bytes or None, metadata text) rows; each
        vector a list of floats, or with ``arrays`` a row of one float64 array."""
        if not rows:
            return []
        matrix = self._matrix(rows)
        vectors = matrix if arrays else matrix.tolist()
        metadata = json.loads("[" + ",".join(row[3] for row in rows) + "]")
        return [{"id": _codec.unescape_text(row[0]), "vector": vector, "metadata": _codec.decode_metadata(m)}
                for row, vector, m in zip(rows, vectors, metadata)]

    # ---- the contract ---------------------------------------------------------------------------

    async def upsert(self, records: Sequence[Mapping[str, Any]]) -> None:
        rows, error = _codec.valid_prefix(records, self.dimension)
        if rows:
            params = [(_codec.escape_text(record_id), vector.astype(np.float32), _codec.exact_bytes(vector),
                       Jsonb(metadata, dumps=_dumps)) for record_id, vector, metadata in rows]
            statement = sql.SQL(
                "INSERT INTO {} (id, embedding, exact, metadata) VALUES (%s, %s, %s, %s) "
                "ON CONFLICT (id) DO UPDATE SET embedding = EXCLUDED.embedding, exact = EXCLUDED.exact, "
                "metadata = EXCLUDED.metadata").format(self._t)

            async def work(conn):
                async with conn.transaction(), conn.cursor() as cur:
                    await cur.executemany(statement, params)

            await self._run(work)
        if error is not None:
            raise error

    async def search(self, vector: Sequence[float], k: int) -> list[dict[str, Any]]:
        query, k = _codec.search_query(vector, k, self.dimension)
        if k == 0:
            return []
        t = self._t
        if _codec.is_zero(query):
            # Every score is 0 against a zero query; pgvector would give NaN.
            statement = sql.SQL("SELECT id, {}, exact, metadata::text, 1.0::float8 FROM {} LIMIT %s").format(_EMBEDDING, t)
            params: tuple = (k,)
        elif self.index == "hnsw":
            statement = sql.SQL("SELECT id, {}, exact, metadata::text, embedding <=> %s AS d FROM {} "
                                "ORDER BY d LIMIT %s").format(_EMBEDDING, t)
            params = (query.astype(np.float32), k)
        else:
            # A stored zero vector has no direction: score 0 (distance 1), not NaN.
            statement = sql.SQL("SELECT id, {}, exact, metadata::text, d FROM (SELECT *, CASE WHEN "
                                "embedding <=> %s = 'NaN'::float8 THEN 1.0 ELSE embedding <=> %s END AS d "
                                "FROM {}) s ORDER BY d, id LIMIT %s").format(_EMBEDDING, t)
            q32 = query.astype(np.float32)
            params = (q32, q32, k)

        async def work(conn):
            async with conn.cursor(binary=True) as cur:
                await cur.execute(statement, params)
                return await cur.fetchall()

        rows = await self._run(work)
        return [_codec.hit(record, 0.0 if row[4] is None or math.isnan(row[4]) else 1.0 - row[4])
                for record, row in zip(self._records(rows), rows)]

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
        label_column = (sql.SQL("(metadata -> %s)::text"), (_codec.escape_text(key),))
        ahead = self._ahead.take((cursor, limit, key))
        rows, cursor_after = await (ahead if ahead is not None else self._rows(cursor, limit, *label_column))
        if cursor_after is not None:
            # Keyset paging is exact whenever the page is read: reading it now changes nothing.
            await self._ahead.start((cursor_after, limit, key), self._rows(cursor_after, limit, *label_column))
        cursor = cursor_after
        values = json.loads("[" + ",".join("null" if row[3] is None else row[3] for row in rows) + "]")
        labels = [label if isinstance(label := _codec.decode_value(value), str) else None for value in values]
        return [_codec.unescape_text(row[0]) for row in rows], self._matrix(rows), labels, cursor

    async def _page(self, cursor: str | None, limit: int, *, arrays: bool) -> tuple[builtins.list[dict[str, Any]], str | None]:
        rows, cursor = await self._rows(cursor, limit, sql.SQL("metadata::text"), ())
        return self._records(rows, arrays), cursor

    async def _rows(self, cursor: str | None, limit: int, metadata: sql.Composable, metadata_params: tuple) -> tuple[
            builtins.list[tuple], str | None]:
        """One page of (id, pgvector bytes or None, float64 bytes or None, ``metadata``) rows by
        id after the cursor, and the next cursor."""
        limit = _codec.check_limit(limit)
        if cursor is None or cursor == _START:
            after = None
        elif isinstance(cursor, str) and cursor.startswith(_AFTER):
            after = cursor[len(_AFTER):]
        else:
            raise _codec.bad_cursor(cursor)
        t = self._t
        where = sql.SQL("") if after is None else sql.SQL("WHERE id > %s")
        statement = sql.SQL("SELECT id, {}, exact, {} FROM {} {} ORDER BY id LIMIT %s").format(_EMBEDDING, metadata, t, where)
        params = metadata_params + ((after,) if after is not None else ()) + (limit + 1,)

        async def work(conn):
            async with conn.cursor(binary=True) as cur:
                await cur.execute(statement, params)
                return await cur.fetchall()

        rows = await self._run(work)
        more = len(rows) > limit
        rows = rows[:limit]
        if not more:
            return rows, None
        return rows, _AFTER + rows[-1][0] if rows else (cursor if cursor is not None else _START)

    async def count(self) -> int:
        statement = sql.SQL("SELECT count(*) FROM {}").format(self._t)

        async def work(conn):
            return (await (await conn.execute(statement)).fetchone())[0]

        return int(await self._run(work))

    async def set_payload(self, updates: Sequence[Mapping[str, Any]]) -> None:
        merged = _codec.merged_updates(updates)
        if not merged:
            return
        batch = {_codec.escape_text(record_id): payload for record_id, payload in merged.items()}
        # One statement: the whole batch is applied atomically, and rows are updated in place.
        statement = sql.SQL("UPDATE {} AS t SET metadata = t.metadata || e.value "
                            "FROM jsonb_each(%s) AS e WHERE t.id = e.key").format(self._t)

        async def work(conn):
            await conn.execute(statement, (Jsonb(batch, dumps=_dumps),))

        await self._run(work)

    # ---- partitions, for readers working in parallel ---------------------------------------------

    async def partitions(self, size: int) -> builtins.list[str]:
        """Disjoint key ranges of about ``size`` records each that together cover every id,
        also ids written after this call; each is read whole by ``read_partition``."""
        size = _codec.check_limit(size)
        # One pass over the primary key's index: every size-th id starts a range.
        statement = sql.SQL("SELECT id FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM {}) s "
                            "WHERE n %% %s = 1 AND n > 1 ORDER BY id").format(self._t)

        async def work(conn):
            async with conn.cursor() as cur:
                await cur.execute(statement, (max(1, size),))
                return [row[0] for row in await cur.fetchall()]

        starts = await self._run(work)
        bounds: builtins.list[str | None] = [None, *starts, None]
        return [json.dumps([low, high]) for low, high in zip(bounds, bounds[1:])]

    async def read_partition(self, partition: str) -> tuple[builtins.list[str], np.ndarray, builtins.list[dict[str, Any]]]:
        """The records of one range from ``partitions``: their ids, their vectors as one float64
        array, and their metadata."""
        try:
            low, high = json.loads(partition)
            if not all(bound is None or isinstance(bound, str) for bound in (low, high)):
                raise ValueError
        except (TypeError, ValueError):
            raise InvalidConfig(f"not a partition of this store: {partition!r}") from None
        conditions = [sql.SQL("id >= %s")] * (low is not None) + [sql.SQL("id < %s")] * (high is not None)
        where = sql.SQL("WHERE ") + sql.SQL(" AND ").join(conditions) if conditions else sql.SQL("")
        statement = sql.SQL("SELECT id, {}, exact, metadata::text FROM {} {} ORDER BY id").format(
            _EMBEDDING, self._t, where)
        params = tuple(bound for bound in (low, high) if bound is not None)

        async def work(conn):
            async with conn.cursor(binary=True) as cur:
                await cur.execute(statement, params)
                return await cur.fetchall()

        rows = await self._run(work)
        metadata = json.loads("[" + ",".join(row[3] for row in rows) + "]")
        return ([_codec.unescape_text(row[0]) for row in rows], self._matrix(rows),
                [_codec.decode_metadata(m) for m in metadata])

"""One string names a vector database: ``open_store(address, collection)`` picks the adapter.

Accepted addresses (``ADDRESS_FORMS``)::

    postgresql://user@host:5432/db    a PostgreSQL URL (postgres:// too)  -> PgVectorStore
    host=127.0.0.1 dbname=db ...      a libpq key=value string            -> PgVectorStore
    qdrant+http://host:6333           a Qdrant server (qdrant+https too)  -> QdrantStore(url=...)
    qdrant:FOLDER                     Qdrant's local mode in a folder      -> QdrantStore(path=...)
    lancedb:FOLDER                    an embedded LanceDB database         -> LanceDBStore
    chroma:FOLDER                     a persistent Chroma folder           -> ChromaStore(path=...)
    chroma+http://host:8000           a Chroma server (chroma+https too)   -> ChromaStore(host=...)

``collection`` is the table (PostgreSQL, LanceDB) or collection (Qdrant, Chroma). By default it
must already exist, and its dimension is read from it; ``create=True`` lets the adapter create
it (``dimension`` is then needed when it is absent).
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit, urlunsplit

from korvane.stores import _names
from korvane.stores._pg_address import read_pg_address
from korvane.stores.errors import CollectionNotFound, ConnectionFailed, DimensionMismatch, InvalidConfig

__all__ = ["open_store", "parse_address", "redact_address", "address_secrets", "StoreAddress", "ADDRESS_FORMS"]

ADDRESS_FORMS = ("postgresql://...", "postgres://...", "a libpq 'key=value ...' string", "qdrant+http(s)://HOST:PORT",
                 "qdrant:FOLDER", "lancedb:FOLDER", "chroma:FOLDER", "chroma+http(s)://HOST:PORT")


@dataclass(frozen=True)
class StoreAddress:
    """What an address names: the backend ("postgres", "qdrant", "lancedb", "chroma") and where."""

    backend: str
    # A DSN (postgres), a folder (local qdrant, lancedb, chroma) or a server URL (qdrant, chroma).
    target: str
    server: bool = False
    # The address with its secrets replaced by ***, and the secrets (as written and as decoded).
    shown: str = ""
    secrets: tuple[str, ...] = ()


def parse_address(address: str) -> StoreAddress:
    """The backend and location an address names; ``InvalidConfig`` for anything else. No
    message repeats more of an address than its scheme: the rest may hold a password."""
    if not isinstance(address, str) or not address.strip():
        raise InvalidConfig("the store address is empty")
    text = address.strip()
    scheme, colon, rest = text.partition(":")
    scheme = scheme.lower()
    if (colon and scheme in ("postgresql", "postgres")) or _is_key_values(text):
        pg = read_pg_address(text)
        return StoreAddress("postgres", pg.text, server=True, shown=pg.shown, secrets=pg.secrets)
    if colon and scheme in ("qdrant+http", "qdrant+https", "chroma+http", "chroma+https"):
        backend, _, web = scheme.partition("+")
        url = f"{web}:{rest}"
        try:
            parts = urlsplit(url)
            parts.port
        except ValueError:
            raise InvalidConfig(f"{scheme}: not a valid address: {scheme}://HOST:PORT") from None
        if not rest.startswith("//") or not parts.hostname:
            raise InvalidConfig(f"{scheme}: address needs a host: {scheme}://HOST:PORT")
        shown, secrets = _redact_url(parts)
        return StoreAddress(backend, url, server=True, shown=f"{backend}+{shown}", secrets=secrets)
    if colon and scheme in ("qdrant", "lancedb", "chroma"):
        if not rest or rest.startswith("//"):
            hint = f"; a server is {scheme}+http://HOST:PORT" if scheme != "lancedb" else ""
            raise InvalidConfig(f"{scheme}: address needs a folder: {scheme}:FOLDER{hint}")
        if rest == ":memory:":
            raise InvalidConfig(f"{scheme}: an in-memory database holds nothing to open; give a folder")
        return StoreAddress(scheme, rest, shown=f"{scheme}:{rest}")
    raise InvalidConfig(f"unknown store address {_scheme_of(text)}; use " + ", ".join(ADDRESS_FORMS))


def _is_key_values(text: str) -> bool:
    # libpq's key=value form: "host=... dbname=..." (the first word holds an "=", no scheme before it).
    return "=" in text and "://" not in text and re.match(r"[A-Za-z_]+\s*=", text) is not None


def _scheme_of(text: str) -> str:
    scheme, colon, _ = text.partition(":")
    return repr(scheme.lower()) if colon and re.fullmatch(r"[A-Za-z][A-Za-z0-9+.\-]*", scheme) else \
        "without a known scheme"


# Query parameters of a server URL that carry a secret.
_SECRET_PARAMETER = re.compile(r"(?i)pass|secret|token|key|auth")


def _redact_url(parts) -> tuple[str, tuple[str, ...]]:
    secrets = []
    netloc = parts.netloc
    if "@" in netloc:
        user_info, _, host = netloc.rpartition("@")
        user, sep, password = user_info.partition(":")
        if sep:
            secrets += [password, unquote(password)]
            netloc = f"{user}:***@{host}"
    query = []
    for parameter in parts.query.split("&") if parts.query else []:
        key, eq, value = parameter.partition("=")
        if eq and _SECRET_PARAMETER.search(unquote(key)):
            secrets += [value, unquote(value)]
            parameter = f"{key}=***"
        query.append(parameter)
    shown = urlunsplit((parts.scheme, netloc, parts.path, "&".join(query), parts.fragment))
    return shown, tuple(s for s in dict.fromkeys(secrets) if s)


def redact_address(address: str) -> str:
    """The address with any password replaced by ``***``, for messages and reports; an address
    that cannot be read is shown by its scheme alone (``postgresql://...``)."""
    try:
        return parse_address(address).shown
    except InvalidConfig:
        if not isinstance(address, str):
            return "..."
        scheme, sep, _ = address.strip().partition("://")
        if sep and re.fullmatch(r"[A-Za-z][A-Za-z0-9+.\-]*", scheme):
            return f"{scheme.lower()}://..."
        return "key=value ..." if "=" in address else "..."


def address_secrets(address: str) -> tuple[str, ...]:
    """The secrets an address holds (passwords, as written and as decoded), so that what other
    software says about it can be cleaned of them; none for an address that cannot be read."""
    try:
        return parse_address(address).secrets
    except InvalidConfig:
        return ()


def open_store(address: str, collection: str, dimension: int | None = None, *, create: bool = False,
               **options: Any) -> Any:
    """The adapter for ``address`` over ``collection`` (see the module's documentation).

    Without ``create`` the collection must exist (``CollectionNotFound`` otherwise) and its
    dimension is read from it; a given ``dimension`` that differs raises ``DimensionMismatch``.
    Cannot reach the database: ``ConnectionFailed``. ``options`` go to the adapter's constructor.
    """
    where = parse_address(address)
    if not isinstance(collection, str) or not collection:
        raise InvalidConfig("the collection name must be a non-empty str")
    _names.check(where.backend, collection)
    if dimension is not None and (isinstance(dimension, bool) or not isinstance(dimension, int) or dimension < 1):
        raise InvalidConfig(f"dimension must be a positive integer, got {dimension!r}")
    stored = _PROBES[where.backend](where, collection)
    if stored is None:
        if not create:
            raise CollectionNotFound(collection)
        if dimension is None:
            raise InvalidConfig(f"{_names.shown(collection)} does not exist yet: give its dimension to create it")
    elif dimension is not None and dimension != stored:
        raise DimensionMismatch(dimension, stored)
    size = dimension if dimension is not None else stored
    assert size is not None
    return _make(where, collection, size, options)


def _make(where: StoreAddress, collection: str, dimension: int, options: dict[str, Any]) -> Any:
    if where.backend == "postgres":
        from korvane.stores.postgres import PgVectorStore

        return PgVectorStore(where.target, collection, dimension, **options)
    if where.backend == "qdrant":
        from korvane.stores.qdrant import QdrantStore

        place = {"url": where.target} if where.server else {"path": where.target}
        return QdrantStore(collection, dimension, **place, **options)
    if where.backend == "lancedb":
        from korvane.stores.lancedb import LanceDBStore

        return LanceDBStore(where.target, collection, dimension, **options)
    from korvane.stores.chroma import ChromaStore

    if where.server:
        parts = urlsplit(where.target)
        if parts.scheme == "https":
            options = {"ssl": True, **options}
        return ChromaStore(collection, dimension, host=parts.hostname, port=parts.port or 8000, **options)
    return ChromaStore(collection, dimension, path=where.target, **options)


# ---- the stored dimension of an existing collection (None when it does not exist) ----------------


def _no_folder(where: StoreAddress) -> bool:
    # The clients create a missing folder when they open it; reading must not leave one behind.
    return not where.server and not Path(where.target).is_dir()


def _probe_postgres(where: StoreAddress, collection: str) -> int | None:
    import psycopg  # the postgres extra; PgVectorStore names it when missing

    from korvane.stores.postgres import PgVectorStore  # noqa: F401  (its ImportError names the extra)

    try:
        with psycopg.connect(where.target, autocommit=True, connect_timeout=10) as conn:
            row = conn.execute(
                "SELECT a.atttypmod, t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
                "WHERE a.attrelid = to_regclass(quote_ident(%s)) AND a.attname = 'embedding' AND NOT a.attisdropped",
                (collection,)).fetchone()
            if row is None:
                present = conn.execute("SELECT to_regclass(quote_ident(%s)) IS NOT NULL", (collection,)).fetchone()
                if present is not None and present[0]:
                    raise InvalidConfig(f"table {_names.shown(collection)} exists without an 'embedding' column")
                return None
    except psycopg.OperationalError as exc:
        raise ConnectionFailed(str(exc).strip().removeprefix("connection failed:").strip()) from None
    except psycopg.ProgrammingError:  # a malformed DSN: libpq's message quotes it, password and all
        raise InvalidConfig("not a valid PostgreSQL address: libpq cannot read it") from None
    if row[1] != "vector" or row[0] < 1:
        raise InvalidConfig(f"table {_names.shown(collection)} has an 'embedding' column of type {row[1]}, not vector(n)")
    return int(row[0])


def _probe_qdrant(where: StoreAddress, collection: str) -> int | None:
    from korvane.stores.qdrant import QdrantStore  # noqa: F401  (its ImportError names the extra)
    from qdrant_client import QdrantClient

    if _no_folder(where):
        return None
    try:
        client = QdrantClient(url=where.target) if where.server else QdrantClient(path=where.target)
    except Exception as exc:
        raise ConnectionFailed(str(exc) or type(exc).__name__) from None
    # Local mode locks its folder: this client is closed before the adapter opens it.
    try:
        if not client.collection_exists(collection):
            return None
        vectors = client.get_collection(collection).config.params.vectors
    except Exception as exc:
        raise ConnectionFailed(str(exc) or type(exc).__name__) from None
    finally:
        client.close()
    if vectors is None or isinstance(vectors, dict):
        raise InvalidConfig(f"collection {_names.shown(collection)} has named vectors; one unnamed vector is needed")
    return int(vectors.size)


def _probe_lancedb(where: StoreAddress, collection: str) -> int | None:
    from korvane.stores.lancedb import LanceDBStore  # noqa: F401  (its ImportError names the extra)
    import lancedb
    import pyarrow as pa  # type: ignore[import-untyped]

    if _no_folder(where):
        return None
    try:
        db = lancedb.connect(where.target)
    except Exception as exc:
        raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from None
    try:
        table = db.open_table(collection)
    except (ValueError, FileNotFoundError):
        return None
    except Exception as exc:
        raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from None
    schema = table.schema
    if "vector" not in schema.names or not pa.types.is_fixed_size_list(schema.field("vector").type):
        raise InvalidConfig(f"table {_names.shown(collection)} has no 'vector' column of fixed-size lists")
    return int(schema.field("vector").type.list_size)


def _probe_chroma(where: StoreAddress, collection: str) -> int | None:
    from korvane.stores.chroma import ChromaStore  # noqa: F401  (its ImportError names the extra)
    import chromadb
    from chromadb.config import Settings

    if _no_folder(where):
        return None
    settings = Settings(anonymized_telemetry=False)
    try:
        if where.server:
            parts = urlsplit(where.target)
            client = chromadb.HttpClient(host=parts.hostname or "", port=parts.port or 8000,
                                         ssl=parts.scheme == "https", settings=settings)
        else:
            client = chromadb.PersistentClient(path=where.target, settings=settings)
    except Exception as exc:
        raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from None
    try:
        found = client.get_collection(collection, embedding_function=None)
    except Exception as exc:
        if "does not exist" in str(exc) or type(exc).__name__ in ("NotFoundError", "InvalidCollectionException"):
            return None
        raise ConnectionFailed(f"{type(exc).__name__}: {exc}") from None
    stored = (found.metadata or {}).get("korvane:dimension")
    if isinstance(stored, int) and stored > 0:
        return stored
    # A collection made elsewhere: one stored embedding tells its length.
    sample = found.get(limit=1, include=["embeddings"])
    embeddings = sample.get("embeddings")
    if embeddings is None or len(embeddings) == 0:
        raise InvalidConfig(f"collection {_names.shown(collection)} is empty and does not record its dimension")
    return len(embeddings[0])


_PROBES = {"postgres": _probe_postgres, "qdrant": _probe_qdrant, "lancedb": _probe_lancedb, "chroma": _probe_chroma}

"""Projecting corpora larger than one machine.

Fit a projection on a sample that fits in memory (``PcaProjection.fit``, or
``Pipeline.fitted_projection()``), then project everything else where it lives:

- :func:`project_matrix` projects a float32/float64 matrix into an ``(n, 3)`` float64
  array on both cores, with the interpreter lock released;
- :func:`project_dask_array` maps a fitted projection over the row blocks of a
  ``dask.array``;
- :func:`project_dask_dataframe` maps it over a Dask DataFrame column holding one
  vector per row;
- :func:`sync_collection` does the whole job for a collection in a vector database larger than
  memory: a deterministic sample (:func:`sample_collection`), the pipeline built on it, and every
  record projected and written back partition by partition (:func:`write_collection_positions`);
- :func:`write_dask_positions` projects such a frame and writes each record's position
  into a vector database (any store of ``korvane.stores``), partition by partition on the
  workers, under the metadata keys ``VectorStoreBridge.sync_projections`` writes.

Every projection's ``project`` is a pure function of one vector, so a position is the same
to the bit wherever, and in whatever batch or partition, a vector is projected. Fitted
projections pickle to a small checksummed byte form, which is how they reach Dask workers.

Needs NumPy; the Dask functions need the ``korvane[dask]`` extra.
"""

from __future__ import annotations

import asyncio
from typing import Any, Sequence

import numpy as np

__all__ = [
    "SPHERICAL_COLUMNS",
    "CARTESIAN_COLUMNS",
    "project_matrix",
    "project_dask_array",
    "project_dask_dataframe",
    "write_dask_positions",
    "POSITION_KEYS",
    "sample_key",
    "sample_collection",
    "write_collection_positions",
    "sync_collection",
    "Sample",
    "SyncProgress",
    "SyncResult",
]

SPHERICAL_COLUMNS = ("r", "theta", "phi")
CARTESIAN_COLUMNS = ("x", "y", "z")

from korvane._sync import (  # noqa: E402
    POSITION_KEYS,
    Progress as SyncProgress,
    Sample,
    SyncResult,
    sample_collection,
    sample_key,
    sync_collection,
    write_collection_positions,
)
from korvane._sync import _close, _payload, _resolve  # noqa: E402  (one way to write a position)

_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))


def _as_float_matrix(embeddings: Any) -> np.ndarray:
    """The rows as a 2-D float32/float64 array, converting only what is neither."""
    matrix = np.asarray(embeddings)
    if matrix.dtype not in _FLOATS:
        if matrix.dtype == object or not np.issubdtype(matrix.dtype, np.number):
            raise TypeError(f"embeddings must be a matrix of numbers, not of dtype {matrix.dtype}")
        matrix = matrix.astype(np.float64)
    if matrix.ndim != 2:
        raise ValueError(f"embeddings must be 2-D (one row per vector), got {matrix.ndim}-D")
    return matrix


def project_matrix(projection: Any, embeddings: Any, *, cartesian: bool = False,
                   out: np.ndarray | None = None) -> np.ndarray:
    """Project every row of ``embeddings`` with a fitted projection.

    Returns an ``(n, 3)`` float64 array of (r, theta, phi), or (x, y, z) with
    ``cartesian=True``. Row ``i`` equals ``projection.project(embeddings[i])`` bit for bit.
    float32 and float64 rows are read in place (a row at a time is widened to float64);
    other numeric dtypes are converted first. ``out``, when given, receives the positions.
    """
    return projection.project_array(_as_float_matrix(embeddings), out=out, cartesian=cartesian)


def _project_block(block: np.ndarray, projection: Any, cartesian: bool) -> np.ndarray:
    return projection.project_array(block, cartesian=cartesian)


def project_dask_array(projection: Any, embeddings: Any, *, cartesian: bool = False) -> Any:
    """Map a fitted projection over a 2-D ``dask.array`` of embeddings.

    Returns a lazy ``(n, 3)`` float64 dask array with the input's row chunks. Blocks split
    along the columns are first joined into whole rows. The projection travels to the
    workers once per graph, as its pickled byte form.
    """
    import dask
    import dask.array as da

    if not isinstance(embeddings, da.Array):
        raise TypeError(f"embeddings must be a dask.array.Array, not {type(embeddings).__name__}")
    if embeddings.ndim != 2:
        raise ValueError(f"embeddings must be 2-D (one row per vector), got {embeddings.ndim}-D")
    if embeddings.dtype not in _FLOATS:
        embeddings = embeddings.astype(np.float64)
    if len(embeddings.chunks[1]) > 1:
        embeddings = embeddings.rechunk({1: -1})
    # One task holds the projection and every block task depends on it, so the graph carries
    # its bytes once instead of once per block.
    shared = dask.delayed(projection, pure=True, traverse=False)
    token = dask.base.tokenize(projection.to_bytes(), embeddings.name, cartesian)
    return da.map_blocks(
        _project_block,
        embeddings,
        shared,
        cartesian,
        chunks=(embeddings.chunks[0], (3,)),
        dtype=np.float64,
        meta=np.empty((0, 3), dtype=np.float64),
        name=f"korvane-project-{token}",
    )


_TEXT_COLUMN = (
    "the vector column holds text, not vectors: Dask turns object columns into strings unless "
    "dask.config 'dataframe.convert-string' is False when the frame is built; keep it False, "
    "or store the vectors as a pyarrow list column"
)
_RAGGED = "every cell of the vector column must hold a 1-D vector of the same length"


def _arrow_vectors(series: Any) -> np.ndarray | None:
    """The rows of a pyarrow list column, flattened without a Python object per cell."""
    import pandas as pd  # type: ignore[import-untyped]

    if not isinstance(series.dtype, pd.ArrowDtype):
        return None
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    kind = series.dtype.pyarrow_dtype
    if not (pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_fixed_size_list(kind)):
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            raise TypeError(_TEXT_COLUMN)
        raise TypeError(f"the vector column must hold lists of numbers, not {kind}")
    cells = series.array.__arrow_array__().combine_chunks()
    if cells.null_count:
        raise ValueError("the vector column has missing cells")
    widths = pc.unique(pc.list_value_length(cells)).to_pylist()
    if len(widths) > 1:
        raise ValueError(_RAGGED)
    width = widths[0] if widths else 0
    values = cells.flatten().to_numpy(zero_copy_only=False)
    return _as_float_matrix(values.reshape(len(cells), width))


def _vectors_of(series: Any) -> np.ndarray:
    arrow = _arrow_vectors(series)
    if arrow is not None:
        return arrow
    cells = series.to_numpy()
    if len(cells) == 0:
        return np.empty((0, 0), dtype=np.float64)
    if isinstance(cells[0], str):
        raise TypeError(_TEXT_COLUMN)
    rows = [np.asarray(cell) for cell in cells]
    shapes = {row.shape for row in rows}
    if len(shapes) != 1 or len(next(iter(shapes))) != 1:
        raise ValueError(_RAGGED)
    return _as_float_matrix(np.stack(rows))


def _project_partition(series: Any, projection: Any, cartesian: bool, names: tuple[str, str, str]) -> Any:
    import pandas as pd  # type: ignore[import-untyped]

    matrix = _vectors_of(series)
    if matrix.shape[0] == 0:
        positions = np.empty((0, 3), dtype=np.float64)
    else:
        positions = projection.project_array(matrix, cartesian=cartesian)
    return pd.DataFrame(positions, index=series.index, columns=list(names))


def project_dask_dataframe(projection: Any, frame: Any, column: str, *, cartesian: bool = False,
                           names: Sequence[str] | None = None) -> Any:
    """Map a fitted projection over a Dask DataFrame column holding one vector per row.

    The column holds either a pyarrow list type (``pd.ArrowDtype(pa.list_(pa.float32()))``,
    read without a Python object per cell) or objects (NumPy arrays or lists; build such a
    frame with dask.config ``dataframe.convert-string`` False, or Dask stores them as text).
    Returns a lazy Dask DataFrame with the same index and partitions and three float64
    columns, ``("r", "theta", "phi")`` (``("x", "y", "z")`` with ``cartesian=True``) unless
    ``names`` are given, ready to be joined back onto ``frame``.
    """
    import dask
    import pandas as pd  # type: ignore[import-untyped]

    columns = tuple(names) if names is not None else (CARTESIAN_COLUMNS if cartesian else SPHERICAL_COLUMNS)
    if len(columns) != 3:
        raise ValueError(f"names must hold three column names, got {len(columns)}")
    meta = pd.DataFrame({name: pd.Series(dtype=np.float64) for name in columns})
    shared = dask.delayed(projection, pure=True, traverse=False)
    return frame[column].map_partitions(_project_partition, shared, cartesian, columns, meta=meta)


async def _write_partition_async(store_factory: Any, ids: list[str], positions: np.ndarray, batch_size: int) -> int:
    store = store_factory()
    try:
        for begin in range(0, len(ids), batch_size):
            updates = [
                {"id": ids[i], "payload": _payload(positions[i])}
                for i in range(begin, min(begin + batch_size, len(ids)))
            ]
            # One update carries all three keys, so a record is never left with half a position.
            await _resolve(store.set_payload(updates))
    finally:
        await _close(store)
    return len(ids)


def _write_partition(frame: Any, projection: Any, store_factory: Any, id_column: str, vector_column: str,
                     batch_size: int) -> Any:
    import pandas as pd  # type: ignore[import-untyped]

    ids = frame[id_column].tolist()
    bad = next((i for i in ids if not isinstance(i, str)), None)
    if bad is not None:
        raise TypeError(f"record ids must be str, got {type(bad).__name__}: {bad!r}")
    if not ids:
        return pd.Series([0], dtype=np.int64)
    positions = projection.project_array(_vectors_of(frame[vector_column]))
    # Each partition task gets a fresh event loop: async clients never outlive the loop that
    # made them, and a worker thread has no loop of its own.
    written = asyncio.run(_write_partition_async(store_factory, ids, positions, batch_size))
    return pd.Series([written], dtype=np.int64)


def write_dask_positions(projection: Any, frame: Any, store: Any, *, id_column: str = "id",
                         vector_column: str = "vector", batch_size: int = 500, compute: bool = True) -> Any:
    """Project every row of a Dask DataFrame and write the positions into a vector database.

    ``frame`` holds the store's record ids (``id_column``, str) and their vectors
    (``vector_column``, as for :func:`project_dask_dataframe`). ``store`` is a picklable
    callable without arguments that opens the store on a worker, for example
    ``functools.partial(PgVectorStore, dsn, "docs", 384)``; each partition opens its own,
    sends ``set_payload`` batches of ``batch_size`` records (plain or ``async`` methods both
    work), and closes it (``aclose()`` or ``close()`` when the store has one).

    Each record gets (r, theta, phi) under ``"_korvane_r"``, ``"_korvane_theta"`` and
    ``"_korvane_phi"``, exactly the values ``VectorStoreBridge.sync_projections`` writes for
    the same projection, and all three in one update, so a record holds either its old
    position or its new one, even when a worker dies and Dask runs the partition again.
    Returns the number of records written, or with ``compute=False`` a lazy Dask Series of
    the counts per partition.
    """
    import pandas as pd  # type: ignore[import-untyped]
    import dask

    if not callable(store):
        raise TypeError("store must be a callable that opens the store on a worker, e.g. functools.partial(...)")
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    for column in (id_column, vector_column):
        if column not in frame.columns:
            raise KeyError(f"the frame has no column {column!r}")
    shared = dask.delayed(projection, pure=True, traverse=False)
    counts = frame[[id_column, vector_column]].map_partitions(
        _write_partition, shared, store, id_column, vector_column, batch_size,
        meta=pd.Series(dtype=np.int64),
    )
    return int(counts.sum().compute()) if compute else counts

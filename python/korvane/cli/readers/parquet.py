"""Parquet files through pyarrow: a list or fixed-size-list column of numbers and a label column."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from korvane.cli.errors import InputError, where
from korvane.cli.readers.base import LABEL_NAMES, VECTOR_NAMES, check_finite, label_text, pick, starts_with

PARQUET_EXTRA = "pip install 'korvane[cli]'"


def read_parquet(path: Path, *, want_labels: bool, label_column, vector_column, step):
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise InputError(f"{path}: reading Parquet files needs pyarrow: {PARQUET_EXTRA}") from None
    if not starts_with(path, b"PAR1"):
        raise InputError(f"{path}: not a Parquet file (no PAR1 marker)")
    try:
        schema = pq.read_schema(path)
    except (pa.ArrowException, OSError) as error:
        raise InputError(f"{path}: not a readable Parquet file: {error}") from None
    names = schema.names

    def is_vector(field) -> bool:
        t = field.type
        return ((pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t))
                and (pa.types.is_floating(t.value_type) or pa.types.is_integer(t.value_type)))

    vectors = [f.name for f in schema if is_vector(f)]
    vector_name = pick(path, "vector", vector_column, names, VECTOR_NAMES, vectors, "--vector-column", "column")
    field = schema.field(vector_name)
    if not is_vector(field):
        raise InputError(f"{path}: column {vector_name!r} must be a list of numbers, got {field.type}")
    label_name = None
    if want_labels:
        others = [n for n in names if n != vector_name]
        texts = [f.name for f in schema if f.name != vector_name and _is_text_type(pa, f.type)]
        label_name = pick(path, "label", label_column, others, LABEL_NAMES, texts,
                           "--label-column NAME or --labels FILE", "column")
        label_type = schema.field(label_name).type
        if not (_is_text_type(pa, label_type) or pa.types.is_integer(label_type)):
            raise InputError(f"{path}: column {label_name!r} must hold strings or integers, got {label_type}")
    elif label_column is not None:
        raise InputError(f"{path}: --label-column and --labels exclude each other")
    # Only the two columns are read: a table may also hold texts or other data of any size.
    try:
        table = pq.read_table(path, columns=[vector_name] + ([label_name] if label_name is not None else []))
    except (pa.ArrowException, OSError) as error:
        raise InputError(f"{path}: not a readable Parquet file: {error}") from None
    column = table.column(vector_name).combine_chunks()
    rows = len(column)
    if column.null_count:
        row = int(pc.index(column.is_null(), True).as_py())
        raise InputError(f"{where(path, row=row, column=vector_name)}no vector (null)")
    if pa.types.is_fixed_size_list(field.type):
        dim = field.type.list_size
    else:
        lengths = pc.list_value_length(column).to_numpy(zero_copy_only=False)
        dim = int(lengths[0]) if rows else 0
        odd = np.flatnonzero(lengths != dim)
        if odd.size:
            row = int(odd[0])
            raise InputError(f"{where(path, row=row, column=vector_name)}{lengths[row]} values where row 0 has {dim}")
    values = column.flatten()
    if values.null_count:
        at = int(pc.index(values.is_null(), True).as_py())
        raise InputError(f"{where(path, row=at // max(dim, 1), column=vector_name)}position {at % max(dim, 1)}: "
                         "no value (null)")
    flat = values.to_numpy(zero_copy_only=False)
    if flat.dtype not in (np.float32, np.float64):
        flat = flat.astype(np.float64)
    matrix = np.ascontiguousarray(flat.reshape(rows, dim))
    check_finite(path, matrix, column_name=vector_name)

    categories = None
    if label_name is not None:
        categories = [label_text(path, v, f"row {i}, column {label_name!r}")
                      for i, v in enumerate(table.column(label_name).to_pylist())]
    return categories, matrix


def _is_text_type(pa, t) -> bool:
    if pa.types.is_dictionary(t):
        t = t.value_type
    return pa.types.is_string(t) or pa.types.is_large_string(t)

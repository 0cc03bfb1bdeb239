"""JSON Lines files: one object per line with a vector field and a label field."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np

from korvane.cli.errors import InputError, where
from korvane.cli.readers.base import TOO_DEEP, LABEL_NAMES, VECTOR_NAMES, label_text, pick, text_lines, unmetered

_MISSING = object()
_NUMBER_TYPES = {int, float}


def _json_type(value: Any) -> str:
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean", type(None): "null",
            int: "a number", float: "a number"}.get(type(value), type(value).__name__)


def read_jsonl(path: Path, *, want_labels: bool, label_column, vector_column, step):
    fast = unmetered(step, lambda: _with_pyarrow(path, want_labels, label_column, vector_column))
    if fast is not None:
        return fast
    vector_field = label_field = None
    first_line = 0
    dim = 0
    rows: list[np.ndarray] = []
    labels: list[str] = []
    for number, text in text_lines(path, step):
        if not text.strip():
            continue
        try:
            record = json.loads(text)
        except json.JSONDecodeError as error:
            raise InputError(f"{where(path, line=number)}not valid JSON: {error.msg} (column {error.colno})") from None
        except RecursionError:
            raise InputError(f"{where(path, line=number)}{TOO_DEEP}") from None
        if not isinstance(record, dict):
            raise InputError(f"{where(path, line=number)}expected a JSON object, got {_json_type(record)}")
        if vector_field is None:
            keys = list(record)
            lists = [k for k in keys if isinstance(record[k], list)]
            vector_field = pick(Path(f"{path}: line {number}"), "vector", vector_column, keys, VECTOR_NAMES, lists,
                                 "--vector-column", "field")
            if want_labels:
                others = [k for k in keys if k != vector_field]
                texts = [k for k in others if isinstance(record[k], str)]
                label_field = pick(Path(f"{path}: line {number}"), "label", label_column, others, LABEL_NAMES,
                                    texts, "--label-column NAME or --labels FILE", "field")
            elif label_column is not None:
                raise InputError(f"{path}: --label-column and --labels exclude each other")
            first_line = number
        vector = record.get(vector_field, _MISSING)
        place = f"{path}: line {number}, field {vector_field!r}"
        if vector is _MISSING:
            raise InputError(f"{where(path, line=number)}no field {vector_field!r}")
        if not isinstance(vector, list):
            raise InputError(f"{place}: expected a list of numbers, got {_json_type(vector)}")
        if not set(map(type, vector)) <= _NUMBER_TYPES:
            position = next(i for i, v in enumerate(vector) if type(v) not in _NUMBER_TYPES)
            raise InputError(f"{place}, position {position}: not a number: {json.dumps(vector[position])}")
        if not rows:
            dim = len(vector)
        elif len(vector) != dim:
            raise InputError(f"{place}: {len(vector)} values where line {first_line} has {dim}")
        try:
            array = np.array(vector, dtype=np.float64)
        except OverflowError:
            array = np.array([float("inf") if abs(v) > 1e308 else v for v in vector], dtype=np.float64)
        if not np.isfinite(array).all():
            position = int(np.flatnonzero(~np.isfinite(array))[0])
            raise InputError(f"{place}, position {position}: not a finite number: {json.dumps(vector[position])}")
        rows.append(array)
        if label_field is not None:
            if label_field not in record:
                raise InputError(f"{where(path, line=number)}no field {label_field!r}")
            labels.append(label_text(path, record[label_field], f"line {number}, field {label_field!r}"))
    if vector_field is None:
        raise InputError(f"{path}: holds no records")
    if dim == 0:
        raise InputError(f"{path}: line {first_line}, field {vector_field!r}: empty vector")
    matrix = np.vstack(rows)
    return (labels if label_field is not None else None), matrix


def _with_pyarrow(path: Path, want_labels: bool, label_column: str | None, vector_column: str | None):
    """A well-formed file read by pyarrow's JSON reader; None whenever anything is unusual or
    wrong (the line-by-line reader then reports where), or pyarrow is not installed."""
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.json as pajson  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    try:
        with open(path, "rb") as f:
            record = json.loads(f.readline())
    except (ValueError, OSError, RecursionError):
        return None
    if not isinstance(record, dict) or (label_column is not None and not want_labels):
        return None
    keys = list(record)
    try:
        lists = [k for k in keys if isinstance(record[k], list)]
        vector_field = pick(path, "vector", vector_column, keys, VECTOR_NAMES, lists, "", "field")
        label_field = None
        if want_labels:
            others = [k for k in keys if k != vector_field]
            texts = [k for k in others if isinstance(record[k], str)]
            label_field = pick(path, "label", label_column, others, LABEL_NAMES, texts, "", "field")
    except InputError:
        return None
    if not isinstance(record[vector_field], list) or (label_field is not None and not isinstance(record[label_field], str)):
        return None
    fields = [pa.field(vector_field, pa.list_(pa.float64()))]
    if label_field is not None:
        fields.append(pa.field(label_field, pa.string()))
    try:
        table = pajson.read_json(path, parse_options=pajson.ParseOptions(
            explicit_schema=pa.schema(fields), unexpected_field_behavior="ignore"))
    except (pa.ArrowException, OSError):
        return None
    if table.num_rows == 0 or any(column.null_count for column in table.columns):
        return None
    column = table.column(vector_field).combine_chunks()
    lengths = pc.list_value_length(column).to_numpy(zero_copy_only=False)
    dim = int(lengths[0])
    values = column.flatten()
    if dim == 0 or (lengths != dim).any() or values.null_count:
        return None
    matrix = values.to_numpy(zero_copy_only=False).reshape(table.num_rows, dim)
    if not np.isfinite(matrix).all():
        return None
    labels = None
    if label_field is not None:
        labels = table.column(label_field).to_pylist()
        if not all(label.strip() for label in labels):
            return None
    return labels, np.ascontiguousarray(matrix)

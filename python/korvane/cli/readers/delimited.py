"""CSV and TSV files: a header row, numeric columns and a label column. Rows are numbered as a
spreadsheet numbers them (the header is row 1)."""

from __future__ import annotations

import csv
from pathlib import Path
from typing import Any

import numpy as np

from korvane.cli.errors import InputError, where
from korvane.cli.readers.base import LABEL_NAMES, is_number, listing, text_lines, unmetered


def _read_delimited(path: Path, *, want_labels: bool, label_column, vector_column, step, delimiter: str,
                    ignore: frozenset[str] = frozenset()):
    if vector_column is not None:
        raise InputError(f"{path}: in a {path.suffix or 'delimited'} file every column but the label is a vector "
                         "component; --vector-column does not apply")
    if want_labels or label_column is None:
        fast = unmetered(step, lambda: _with_pyarrow(path, want_labels, label_column, delimiter, ignore))
        if fast is not None:
            return fast
    lines = (text for _, text in text_lines(path, step))
    reader = csv.reader(lines, delimiter=delimiter)
    try:
        first = next(reader, None)
        while first is not None and not first:
            first = next(reader, None)
        if first is None:
            raise InputError(f"{path}: empty file")
        header = [name.strip() for name in first]
        has_header = not all(is_number(v) for v in header)
        names: list[Any] = header if has_header else list(range(1, len(header) + 1))
        pending = None if has_header else (reader.line_num, first)
        if ignore and not has_header:
            raise InputError(f"{path}: no header row, so no column names for --ignore-column")
        for name in sorted(ignore):
            if name not in header:
                raise InputError(f"{path}: no column {name!r} to ignore (has {listing(header)})")
        skip = {i for i, name in enumerate(names) if name in ignore}
        label_index = None
        if want_labels:
            if not has_header:
                raise InputError(f"{path}: no header row, so no label column; give the labels with --labels FILE")
            if label_column is not None:
                if header.count(label_column) != 1:
                    problem = "no" if label_column not in header else "more than one"
                    raise InputError(f"{path}: {problem} column {label_column!r} (has {listing(header)})")
                label_index = header.index(label_column)
            else:
                label_index = _guess_label_column(path, header, reader, skip)
                if isinstance(label_index, tuple):
                    label_index, pending = label_index
        elif label_column is not None:
            raise InputError(f"{path}: --label-column and --labels exclude each other")
        width = len(names)
        value_index = [i for i in range(width) if i != label_index and i not in skip]
        if not value_index:
            raise InputError(f"{path}: no vector columns")
        rows: list[np.ndarray] = []
        labels: list[str] = []
        records = _numbered(pending, reader)
        for row_number, record in records:
            if not record:
                continue
            if len(record) != width:
                raise InputError(f"{where(path, row=row_number)}expected {width} fields, got {len(record)}")
            values = [record[i] for i in value_index]
            try:
                vector = np.array(values, dtype=np.float64)
            except ValueError:
                vector = None
            if vector is None or not np.isfinite(vector).all():
                for i, text in zip(value_index, values):
                    column = names[i] if has_header else i + 1
                    if not is_number(text):
                        shown = "empty value" if not text.strip() else f"not a number: {text!r}"
                        if has_header:
                            shown += (f" (a column that is not part of the vectors can be left out with "
                                      f"--ignore-column {column}, or shown as the items' texts with --text-column {column})")
                        raise InputError(f"{where(path, row=row_number, column=column)}{shown}")
                    if not np.isfinite(float(text)):
                        raise InputError(f"{where(path, row=row_number, column=column)}not a finite number: {text!r}")
            assert vector is not None
            rows.append(vector)
            if label_index is not None:
                label = record[label_index].strip()
                if not label:
                    raise InputError(f"{where(path, row=row_number, column=names[label_index])}empty label")
                labels.append(label)
    except csv.Error as error:
        raise InputError(f"{where(path, row=reader.line_num)}malformed {path.suffix[1:].upper() or 'CSV'}: {error}") from None
    matrix = np.vstack(rows) if rows else np.empty((0, len(value_index)))
    return (labels if label_index is not None else None), matrix


def _numbered(first, reader):
    if first is not None:
        yield first
    for record in reader:
        yield reader.line_num, record


def _guess_label_column(path: Path, header: list[str], reader, skip: set[int]):
    """The label column of a headed file: a column with a label's name, else the only column whose
    first value is not a number (columns in ``skip`` aside). Returns the index, with the peeked
    first record when one was read."""
    lowered = [name.lower() if i not in skip else None for i, name in enumerate(header)]
    for name in LABEL_NAMES:
        if lowered.count(name) == 1:
            return lowered.index(name)
    first = next(reader, None)
    while first is not None and not first:
        first = next(reader, None)
    if first is None:
        raise InputError(f"{path}: holds no vectors")
    pending = (reader.line_num, first)
    texts = [i for i, value in enumerate(first) if i < len(header) and i not in skip and not is_number(value)]
    if len(texts) == 1:
        return texts[0], pending
    if not texts:
        raise InputError(f"{path}: every column holds numbers, so none holds the labels; "
                         "name it with --label-column NAME or give --labels FILE")
    raise InputError(f"{path}: several columns hold text ({listing([header[i] for i in texts])}); "
                     "name the label column with --label-column NAME")


def _with_pyarrow(path: Path, want_labels: bool, label_column: str | None, delimiter: str,
                            ignore: frozenset[str]):
    """A well-formed file read by pyarrow's multi-threaded parser, several times faster than the
    row-by-row reader; None (so that the row-by-row reader runs and reports the exact place of
    the fault) whenever anything is unusual or wrong, or pyarrow is not installed."""
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.csv as pacsv  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f, delimiter=delimiter)
            header = next(reader, None)
            if not header or any(name != name.strip() or not name for name in header):
                return None
            if len(set(header)) != len(header) or all(is_number(name) for name in header):
                return None
            if not ignore <= set(header):
                return None
            skip = {i for i, name in enumerate(header) if name in ignore}
            label_index = None
            if want_labels:
                if label_column is not None:
                    label_index = header.index(label_column) if label_column in header else None
                    if label_index is None:
                        return None
                else:
                    guessed = _guess_label_column(path, header, reader, skip)
                    label_index = guessed[0] if isinstance(guessed, tuple) else guessed
    except (UnicodeDecodeError, csv.Error, OSError):
        return None
    label_name = header[label_index] if label_index is not None else None
    kept = [name for name in header if name not in ignore or name == label_name]
    types = {name: pa.float64() for name in kept if name != label_name}
    if label_name is not None:
        types[label_name] = pa.string()
    try:
        table = pacsv.read_csv(
            path, parse_options=pacsv.ParseOptions(delimiter=delimiter),
            convert_options=pacsv.ConvertOptions(column_types=types, include_columns=kept, null_values=[],
                                                 strings_can_be_null=False))
    except (pa.ArrowException, OSError):
        return None
    values = [name for name in kept if name != label_name]
    if not values or table.column_names != kept or any(column.null_count for column in table.columns):
        return None
    matrix = np.empty((table.num_rows, len(values)))
    for j, name in enumerate(values):
        matrix[:, j] = table.column(name).to_numpy()
    if not np.isfinite(matrix).all():
        return None
    labels = None
    if label_name is not None:
        labels = [label.strip() for label in table.column(label_name).to_pylist()]
        if not all(labels):
            return None
    return labels, matrix


def read_csv(path: Path, **options):
    return _read_delimited(path, delimiter=",", **options)


def read_tsv(path: Path, **options):
    return _read_delimited(path, delimiter="\t", **options)

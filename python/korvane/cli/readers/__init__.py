"""Readers of labelled vectors from files: .npy, .npz, .csv, .tsv, .parquet and .jsonl.

Every reader returns a ``Corpus``: one label per vector and a 2-D float32 or float64 matrix that
the pipeline reads without a copy where the file allows it (a .npy file is memory-mapped). Every
value is checked finite here, so that a bad value is reported with its place in the file.

Places in messages: rows of CSV/TSV files are numbered as a spreadsheet numbers them (the header
is row 1), lines of JSON Lines and label files from 1, as an editor does; rows and positions in
arrays and Parquet tables from 0, as NumPy and pyarrow index them.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korvane.cli.errors import InputError, where
from korvane.cli.progress import Progress
from korvane.cli.readers import arrays, delimited, jsonl, parquet
from korvane.cli.readers.base import check_readable, file_size, text_lines
from korvane.cli.readers.texts import TEXT_FORMATS, read_texts, read_texts_file

FORMATS = {".npy": "npy", ".npz": "npz", ".csv": "csv", ".tsv": "tsv", ".parquet": "parquet", ".jsonl": "jsonl"}
_READERS = {"npy": arrays.read_npy, "npz": arrays.read_npz, "csv": delimited.read_csv, "tsv": delimited.read_tsv,
            "parquet": parquet.read_parquet, "jsonl": jsonl.read_jsonl}


@dataclass
class Corpus:
    path: Path
    format: str
    categories: list[str]
    embeddings: np.ndarray
    texts: list[str] | None = None
    metadata: dict[str, list[str | float]] | None = None

    @property
    def size(self) -> int:
        return int(self.embeddings.shape[0])

    @property
    def dim(self) -> int:
        return int(self.embeddings.shape[1])


def detect_format(path: Path, given: str | None = None) -> str:
    if given:
        return given
    fmt = FORMATS.get(path.suffix.lower())
    if fmt is None:
        known = ", ".join(FORMATS)
        shown = f"'{path.suffix}'" if path.suffix else "no suffix"
        raise InputError(f"{path}: unknown format ({shown}); expected one of {known}, or name one with --format")
    return fmt


def read_corpus(path: Path, *, fmt: str | None = None, labels_file: Path | None = None,
                label_column: str | None = None, vector_column: str | None = None,
                ignore_columns: tuple[str, ...] = (), text_column: str | None = None,
                texts_file: Path | None = None, metadata_columns: tuple[str, ...] = (),
                progress: Progress | None = None) -> Corpus:
    """Reads the vectors of ``path`` and their labels (from ``labels_file`` when given, else
    from the file's label column, field or array), and their texts when ``text_column`` or
    ``texts_file`` names them, and the ``metadata_columns`` (numbers where every value is one)."""
    progress = progress or Progress(quiet=True)
    fmt = detect_format(path, fmt)
    check_readable(path)
    if labels_file is not None:
        check_readable(labels_file)  # before a long read of the vectors
    want_labels = labels_file is None
    reader: Callable[..., tuple[list[str] | None, np.ndarray]] = _READERS[fmt]
    if ignore_columns and fmt not in ("csv", "tsv"):
        raise InputError(f"{path}: --ignore-column applies to CSV and TSV files; "
                         "other formats are read from their vector and label columns only")
    if text_column is not None and texts_file is not None:
        raise InputError(f"{path}: --text-column and --texts exclude each other")
    if text_column is not None and fmt not in TEXT_FORMATS:
        raise InputError(f"{path}: a .{fmt} file holds no text column; give the texts with --texts FILE (one per line)")
    if metadata_columns and fmt not in TEXT_FORMATS:
        raise InputError(f"{path}: a .{fmt} file holds no metadata columns; --metadata-column applies to CSV, TSV, "
                         "Parquet and JSON Lines files")
    metadata = {name: numbers_where_all_are(read_texts(path, fmt, name, option="--metadata-column"))
                for name in metadata_columns} or None
    texts = None
    if text_column is not None:
        texts = read_texts(path, fmt, text_column)  # first: a missing column is named before a long read
    elif texts_file is not None:
        texts = read_texts_file(texts_file)
    # A text column of a CSV/TSV file is no vector component, whatever its values look like.
    skipped = set(ignore_columns)
    if fmt in ("csv", "tsv"):
        skipped.update(c for c in (text_column, *metadata_columns) if c is not None and c != label_column)
    if skipped:
        reader = functools.partial(reader, ignore=frozenset(skipped))
    with progress.step(f"reading {path}", total=file_size(path), unit="bytes") as step:
        try:
            categories, embeddings = reader(path, want_labels=want_labels, label_column=label_column,
                                            vector_column=vector_column, step=step)
        except OSError as error:  # a failing disk or network file system mid-read
            raise InputError(f"{path}: cannot read: {error.strerror or error}") from None
    if embeddings.shape[0] == 0:
        raise InputError(f"{path}: holds no vectors")
    if labels_file is not None:
        categories = read_labels(labels_file)
        if len(categories) != embeddings.shape[0]:
            raise InputError(f"{labels_file}: {len(categories)} labels for {embeddings.shape[0]} vectors in {path}")
    assert categories is not None
    if texts is not None and len(texts) != embeddings.shape[0]:
        source = f"{path}: {len(texts)} texts in column {text_column!r}" if text_column else f"{texts_file}: {len(texts)} texts"
        raise InputError(f"{source} for {embeddings.shape[0]} vectors" + ("" if text_column else f" in {path}"))
    for name, values in (metadata or {}).items():
        if len(values) != embeddings.shape[0]:
            raise InputError(f"{path}: {len(values)} values in column {name!r} for {embeddings.shape[0]} vectors")
    return Corpus(path, fmt, categories, embeddings, texts, metadata)


def numbers_where_all_are(values: list[str]) -> list[str | float]:
    """A column as numbers when every value reads as a finite number, else as it is."""
    column: list[str | float] = list(values)
    try:
        numbers: list[str | float] = [float(v) for v in values]
    except ValueError:
        return column
    return numbers if all(math.isfinite(n) for n in map(float, numbers)) else column


def read_labels(path: Path) -> list[str]:
    """One label per line; a final newline does not make an extra label, an empty line is an error."""
    check_readable(path)
    labels = []
    for number, line in text_lines(path):
        label = line.rstrip("\r\n")
        if not label.strip():
            raise InputError(f"{where(path, line=number)}empty label")
        labels.append(label)
    return labels

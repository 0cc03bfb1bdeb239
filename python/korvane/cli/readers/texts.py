"""Each item's text (a definition, a passage, a title) for the map's hover, panel and search, and
its metadata columns: a column of a CSV/TSV or Parquet file, a field of a JSON Lines file, or (texts
only) a text file with one text per line beside a .npy/.npz array. Read in a pass of its own, in the order of the vectors, so
that the vector readers stay as they are; a missing or null text is an empty one."""

from __future__ import annotations

import csv
import json
from pathlib import Path

from korvane.cli.errors import InputError, where
from korvane.cli.readers.base import check_readable, listing, text_lines

TEXT_FORMATS = ("csv", "tsv", "parquet", "jsonl")


def read_texts(path: Path, fmt: str, column: str, option: str = "--text-column") -> list[str]:
    if fmt in ("csv", "tsv"):
        return _delimited(path, column, "," if fmt == "csv" else "\t", option)
    if fmt == "parquet":
        return _parquet(path, column, option)
    if fmt == "jsonl":
        return _jsonl(path, column)
    raise InputError(f"{path}: a .{fmt} file holds no text column; give the texts with --texts FILE (one per line)")


def read_texts_file(path: Path) -> list[str]:
    """One text per line; a final newline does not make an extra text, an empty line is an empty text."""
    check_readable(path)
    return [line.rstrip("\r\n") for _, line in text_lines(path)]


def _delimited(path: Path, column: str, delimiter: str, option: str) -> list[str]:
    reader = csv.reader((text for _, text in text_lines(path)), delimiter=delimiter)
    header = next(reader, None)
    while header is not None and not header:
        header = next(reader, None)
    names = [name.strip() for name in header or []]
    if names.count(column) != 1:
        problem = "no" if column not in names else "more than one"
        raise InputError(f"{path}: {problem} column {column!r} for {option} (has {listing(names)})")
    index = names.index(column)
    # Blank records are skipped as the vector reader skips them; a short record is its error to report.
    return [record[index] if index < len(record) else "" for record in reader if record]


def _parquet(path: Path, column: str, option: str) -> list[str]:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    names = pq.read_schema(path).names
    if column not in names:
        raise InputError(f"{path}: no column {column!r} for {option} (has {listing(names)})")
    try:
        values = pq.read_table(path, columns=[column]).column(column).to_pylist()
    except (pa.ArrowException, OSError) as error:
        raise InputError(f"{path}: not a readable Parquet file: {error}") from None
    return [_as_text(v) for v in values]


def _jsonl(path: Path, field: str) -> list[str]:
    texts = []
    for number, line in text_lines(path):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            raise InputError(f"{where(path, line=number)}not valid JSON") from None
        texts.append(_as_text(record.get(field)) if isinstance(record, dict) else "")
    return texts


def _as_text(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return json.dumps(value, ensure_ascii=False)

"""Readers of labelled vectors from files: .npy, .npz, .csv, .tsv, .parquet and .jsonl.

Every reader returns a ``Corpus``: one label per vector and a 2-D float32 or float64 matrix that
the pipeline reads without a copy where the file allows it (a .npy file is memory-mapped). Every
value is checked finite here, so that a bad value is reported with its place in the file.

Places in messages: rows of CSV/TSV files are numbered as a spreadsheet numbers them (the header
is row 1), lines of JSON Lines and label files from 1, as an editor does; rows and positions in
arrays and Parquet tables from 0, as NumPy and pyarrow index them.
"""

from __future__ import annotations

import csv
import functools
import json
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from korvane.cli.errors import InputError, where
from korvane.cli.progress import Progress

FORMATS = {".npy": "npy", ".npz": "npz", ".csv": "csv", ".tsv": "tsv", ".parquet": "parquet", ".jsonl": "jsonl"}
# Names a label or vector column/field/array is found by when none is named (compared without case).
LABEL_NAMES = ("label", "labels", "category", "categories", "class", "y")
VECTOR_NAMES = ("embedding", "embeddings", "vector", "vectors", "x", "arr_0")
PARQUET_EXTRA = "pip install 'korvane[cli]'"
# Rows checked for finite values at a time, so that a memory-mapped file is never copied whole.
_CHUNK_ROWS = 16384


@dataclass
class Corpus:
    path: Path
    format: str
    categories: list[str]
    embeddings: np.ndarray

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
                ignore_columns: tuple[str, ...] = (), progress: Progress | None = None) -> Corpus:
    """Reads the vectors of ``path`` and their labels (from ``labels_file`` when given, else
    from the file's label column, field or array)."""
    progress = progress or Progress(quiet=True)
    fmt = detect_format(path, fmt)
    _check_readable(path)
    if labels_file is not None:
        _check_readable(labels_file)  # before a long read of the vectors
    want_labels = labels_file is None
    reader: Callable[..., tuple[list[str] | None, np.ndarray]] = _READERS[fmt]
    if ignore_columns and fmt not in ("csv", "tsv"):
        raise InputError(f"{path}: --ignore-column applies to CSV and TSV files; "
                         "other formats are read from their vector and label columns only")
    if ignore_columns:
        reader = functools.partial(reader, ignore=frozenset(ignore_columns))
    with progress.step(f"reading {path}", total=_size(path), unit="bytes") as step:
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
    return Corpus(path, fmt, categories, embeddings)


def read_labels(path: Path) -> list[str]:
    """One label per line; a final newline does not make an extra label, an empty line is an error."""
    _check_readable(path)
    labels = []
    for number, line in _text_lines(path):
        label = line.rstrip("\r\n")
        if not label.strip():
            raise InputError(f"{where(path, line=number)}empty label")
        labels.append(label)
    return labels


# --- common checks ---------------------------------------------------------------------------

def _check_readable(path: Path) -> None:
    try:
        with open(path, "rb"):
            pass
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, not a file") from None
    except PermissionError:
        raise InputError(f"{path}: permission denied") from None
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror or error}") from None


def _unmetered(step, read):
    """Runs a reader that cannot count its progress, with the step shown as running but not
    measured meanwhile."""
    total, step.total = step.total, None
    try:
        return read()
    finally:
        step.total = total


def _starts_with(path: Path, magic: bytes) -> bool:
    with open(path, "rb") as f:
        return f.read(len(magic)) == magic


def _size(path: Path) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _binary_lines(path: Path, step=None) -> Iterator[tuple[int, bytes]]:
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if step is not None:
                step.advance(len(raw))
            yield number, raw


def _decode(path: Path, number: int, raw: bytes) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError(f"{where(path, line=number)}not UTF-8 text (byte {error.start + 1} of the line)") from None


def _text_lines(path: Path, step=None) -> Iterator[tuple[int, str]]:
    for number, raw in _binary_lines(path, step):
        text = _decode(path, number, raw)
        if number == 1:
            text = text.removeprefix("\ufeff")
        yield number, text


def _as_matrix(path: Path, array: np.ndarray, what: str) -> np.ndarray:
    """A 2-D float32/float64 matrix the pipeline can read, or an input error."""
    if array.ndim != 2:
        raise InputError(f"{path}: {what} must be a 2-D array of vectors (rows x dimensions), got shape {array.shape}")
    if array.dtype.kind not in "fiu":
        raise InputError(f"{path}: {what} must hold numbers, got dtype {array.dtype}")
    if array.dtype not in (np.float32, np.float64) or not array.dtype.isnative:
        array = np.asarray(array, dtype=np.float64)
    elif not (array.flags.c_contiguous or array.flags.f_contiguous):
        array = np.ascontiguousarray(array)
    return array


def _check_finite(path: Path, matrix: np.ndarray, column_name=None) -> None:
    """The first value that is not finite, in row order, as an input error (array indexing)."""
    for start in range(0, matrix.shape[0], _CHUNK_ROWS):
        block = np.asarray(matrix[start : start + _CHUNK_ROWS])
        bad = ~np.isfinite(block)
        if bad.any():
            row, position = (int(i) for i in np.argwhere(bad)[0])
            value = block[row, position]
            if column_name is None:
                raise InputError(f"{where(path, row=start + row, column=position)}not a finite number: {value}")
            raise InputError(f"{where(path, row=start + row, column=column_name)}"
                             f"position {position}: not a finite number: {value}")


def _pick(path: Path, kind: str, given: str | None, names: list[str], preferred: tuple[str, ...],
          candidates: list[str], option: str, container: str) -> str:
    """The column (field, array) to use: the one given, else one of the preferred names, else the
    only candidate."""
    if given is not None:
        if given not in names:
            raise InputError(f"{path}: no {container} {given!r} (has {_listing(names)})")
        return given
    lowered = {n.lower(): n for n in names}
    for name in preferred:
        if name in lowered and lowered[name] in candidates:
            return lowered[name]
    if len(candidates) == 1:
        return candidates[0]
    if not candidates:
        raise InputError(f"{path}: no {kind} {container} found (has {_listing(names)}); name one with {option}")
    raise InputError(f"{path}: several {container}s could hold the {kind}s ({_listing(candidates)}); "
                     f"name one with {option}")


def _listing(names: list[str]) -> str:
    shown = ", ".join(repr(n) for n in names[:8])
    return shown + (f" and {len(names) - 8} more" if len(names) > 8 else "") if names else "none"


def _label_text(path: Path, value: Any, place: str) -> str:
    if isinstance(value, str):
        if not value.strip():
            raise InputError(f"{path}: {place}: empty label")
        return value
    if isinstance(value, bytes):
        return _label_text(path, value.decode("utf-8", "replace"), place)
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if value is None:
        raise InputError(f"{path}: {place}: no label (null)")
    raise InputError(f"{path}: {place}: a label must be a string or an integer, got {value!r}")


# --- .npy and .npz ---------------------------------------------------------------------------

def _numpy_error(path: Path, error: Exception) -> InputError:
    text = str(error)
    if "allow_pickle" in text:
        return InputError(f"{path}: holds Python objects, which are never unpickled; save numbers or strings")
    return InputError(f"{path}: not a readable NumPy file: {text}")


def _read_npy(path: Path, *, want_labels: bool, label_column, vector_column, step):
    if label_column is not None or vector_column is not None:
        raise InputError(f"{path}: a .npy file holds one array; --label-column and --vector-column do not apply")
    if want_labels:
        raise InputError(f"{path}: a .npy file holds no labels; give them with --labels FILE (one per line)")
    if not _starts_with(path, b"\x93NUMPY"):
        raise InputError(f"{path}: not a .npy file (no NumPy header)")
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except Exception as error:  # numpy raises ValueError, OSError, EOFError or UnpicklingError here
        raise _numpy_error(path, error) from None
    if not isinstance(array, np.ndarray):
        raise InputError(f"{path}: not a .npy file")
    matrix = _as_matrix(path, array, "the array")
    _check_finite(path, matrix)
    return None, matrix


def _read_npz(path: Path, *, want_labels: bool, label_column, vector_column, step):
    if not _starts_with(path, b"PK"):
        raise InputError(f"{path}: not a .npz file (not a zip archive)")
    try:
        archive = np.load(path, allow_pickle=False)
    except Exception as error:
        raise _numpy_error(path, error) from None
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise InputError(f"{path}: not a .npz archive")
    with archive:
        names = list(archive.files)
        arrays = {}

        def load(name: str) -> np.ndarray:
            if name not in arrays:
                try:
                    arrays[name] = archive[name]
                except ValueError as error:
                    raise _numpy_error(Path(f"{path}[{name!r}]"), error) from None
            return arrays[name]

        if vector_column is None:
            candidates = [n for n in names if _is_matrix_entry(archive, n)]
        else:
            candidates = [vector_column]
        vector_name = _pick(path, "vector", vector_column, names, VECTOR_NAMES, candidates, "--vector-column", "array")
        matrix = _as_matrix(path, load(vector_name), f"array {vector_name!r}")
        rows = matrix.shape[0]
        categories = None
        if want_labels:
            others = [n for n in names if n != vector_name]
            candidates = ([label_column] if label_column is not None
                          else [n for n in others if _is_label_entry(archive, n, rows)])
            label_name = _pick(path, "label", label_column, others, LABEL_NAMES, candidates,
                               "--label-column NAME or --labels FILE", "array")
            labels = load(label_name)
            if labels.ndim != 1 or labels.dtype.kind not in "USiu":
                raise InputError(f"{path}: array {label_name!r} must be a 1-D array of strings or integers, "
                                 f"got shape {labels.shape} and dtype {labels.dtype}")
            if labels.shape[0] != rows:
                raise InputError(f"{path}: array {label_name!r} has {labels.shape[0]} labels for "
                                 f"{rows} vectors in {vector_name!r}")
            categories = [_label_text(path, v, f"array {label_name!r}, row {i}") for i, v in enumerate(labels.tolist())]
        _check_finite(Path(f"{path}[{vector_name!r}]"), matrix)
    return categories, matrix


def _entry_header(archive, name: str):
    """Shape and dtype of an archive member, read from its header without loading the data."""
    fmt = np.lib.format
    try:
        with archive.zip.open(name + ".npy") as f:
            version = fmt.read_magic(f)
            read = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
            shape, _, dtype = read(f)
            return shape, dtype
    except Exception:
        return None, None


def _is_matrix_entry(archive, name: str) -> bool:
    shape, dtype = _entry_header(archive, name)
    return shape is not None and len(shape) == 2 and dtype.kind in "fiu"


def _is_label_entry(archive, name: str, rows: int) -> bool:
    shape, dtype = _entry_header(archive, name)
    return shape is not None and len(shape) == 1 and shape[0] == rows and dtype.kind in "USiu"


# --- .csv and .tsv ---------------------------------------------------------------------------

def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_delimited(path: Path, *, want_labels: bool, label_column, vector_column, step, delimiter: str,
                    ignore: frozenset[str] = frozenset()):
    if vector_column is not None:
        raise InputError(f"{path}: in a {path.suffix or 'delimited'} file every column but the label is a vector "
                         "component; --vector-column does not apply")
    if want_labels or label_column is None:
        fast = _unmetered(step, lambda: _delimited_with_pyarrow(path, want_labels, label_column, delimiter, ignore))
        if fast is not None:
            return fast
    lines = (text for _, text in _text_lines(path, step))
    reader = csv.reader(lines, delimiter=delimiter)
    try:
        first = next(reader, None)
        while first is not None and not first:
            first = next(reader, None)
        if first is None:
            raise InputError(f"{path}: empty file")
        header = [name.strip() for name in first]
        has_header = not all(_is_number(v) for v in header)
        names: list[Any] = header if has_header else list(range(1, len(header) + 1))
        pending = None if has_header else (reader.line_num, first)
        if ignore and not has_header:
            raise InputError(f"{path}: no header row, so no column names for --ignore-column")
        for name in sorted(ignore):
            if name not in header:
                raise InputError(f"{path}: no column {name!r} to ignore (has {_listing(header)})")
        skip = {i for i, name in enumerate(names) if name in ignore}
        label_index = None
        if want_labels:
            if not has_header:
                raise InputError(f"{path}: no header row, so no label column; give the labels with --labels FILE")
            if label_column is not None:
                if header.count(label_column) != 1:
                    problem = "no" if label_column not in header else "more than one"
                    raise InputError(f"{path}: {problem} column {label_column!r} (has {_listing(header)})")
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
                    if not _is_number(text):
                        shown = "empty value" if not text.strip() else f"not a number: {text!r}"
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
    texts = [i for i, value in enumerate(first) if i < len(header) and i not in skip and not _is_number(value)]
    if len(texts) == 1:
        return texts[0], pending
    if not texts:
        raise InputError(f"{path}: every column holds numbers, so none holds the labels; "
                         "name it with --label-column NAME or give --labels FILE")
    raise InputError(f"{path}: several columns hold text ({_listing([header[i] for i in texts])}); "
                     "name the label column with --label-column NAME")


def _delimited_with_pyarrow(path: Path, want_labels: bool, label_column: str | None, delimiter: str,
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
            if len(set(header)) != len(header) or all(_is_number(name) for name in header):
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


def _read_csv(path: Path, **options):
    return _read_delimited(path, delimiter=",", **options)


def _read_tsv(path: Path, **options):
    return _read_delimited(path, delimiter="\t", **options)


# --- .parquet --------------------------------------------------------------------------------

def _read_parquet(path: Path, *, want_labels: bool, label_column, vector_column, step):
    try:
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]
        import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise InputError(f"{path}: reading Parquet files needs pyarrow: {PARQUET_EXTRA}") from None
    if not _starts_with(path, b"PAR1"):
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
    vector_name = _pick(path, "vector", vector_column, names, VECTOR_NAMES, vectors, "--vector-column", "column")
    field = schema.field(vector_name)
    if not is_vector(field):
        raise InputError(f"{path}: column {vector_name!r} must be a list of numbers, got {field.type}")
    label_name = None
    if want_labels:
        others = [n for n in names if n != vector_name]
        texts = [f.name for f in schema if f.name != vector_name and _is_text_type(pa, f.type)]
        label_name = _pick(path, "label", label_column, others, LABEL_NAMES, texts,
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
    _check_finite(path, matrix, column_name=vector_name)

    categories = None
    if label_name is not None:
        categories = [_label_text(path, v, f"row {i}, column {label_name!r}")
                      for i, v in enumerate(table.column(label_name).to_pylist())]
    return categories, matrix


def _is_text_type(pa, t) -> bool:
    if pa.types.is_dictionary(t):
        t = t.value_type
    return pa.types.is_string(t) or pa.types.is_large_string(t)


# --- .jsonl ----------------------------------------------------------------------------------

def _json_type(value: Any) -> str:
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean", type(None): "null",
            int: "a number", float: "a number"}.get(type(value), type(value).__name__)


def _read_jsonl(path: Path, *, want_labels: bool, label_column, vector_column, step):
    fast = _unmetered(step, lambda: _jsonl_with_pyarrow(path, want_labels, label_column, vector_column))
    if fast is not None:
        return fast
    vector_field = label_field = None
    first_line = 0
    dim = 0
    rows: list[np.ndarray] = []
    labels: list[str] = []
    for number, text in _text_lines(path, step):
        if not text.strip():
            continue
        try:
            record = json.loads(text)
        except json.JSONDecodeError as error:
            raise InputError(f"{where(path, line=number)}not valid JSON: {error.msg} (column {error.colno})") from None
        if not isinstance(record, dict):
            raise InputError(f"{where(path, line=number)}expected a JSON object, got {_json_type(record)}")
        if vector_field is None:
            keys = list(record)
            lists = [k for k in keys if isinstance(record[k], list)]
            vector_field = _pick(Path(f"{path}: line {number}"), "vector", vector_column, keys, VECTOR_NAMES, lists,
                                 "--vector-column", "field")
            if want_labels:
                others = [k for k in keys if k != vector_field]
                texts = [k for k in others if isinstance(record[k], str)]
                label_field = _pick(Path(f"{path}: line {number}"), "label", label_column, others, LABEL_NAMES,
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
            labels.append(_label_text(path, record[label_field], f"line {number}, field {label_field!r}"))
    if vector_field is None:
        raise InputError(f"{path}: holds no records")
    if dim == 0:
        raise InputError(f"{path}: line {first_line}, field {vector_field!r}: empty vector")
    matrix = np.vstack(rows)
    return (labels if label_field is not None else None), matrix


def _jsonl_with_pyarrow(path: Path, want_labels: bool, label_column: str | None, vector_column: str | None):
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
    except (ValueError, OSError):
        return None
    if not isinstance(record, dict) or (label_column is not None and not want_labels):
        return None
    keys = list(record)
    try:
        lists = [k for k in keys if isinstance(record[k], list)]
        vector_field = _pick(path, "vector", vector_column, keys, VECTOR_NAMES, lists, "", "field")
        label_field = None
        if want_labels:
            others = [k for k in keys if k != vector_field]
            texts = [k for k in others if isinstance(record[k], str)]
            label_field = _pick(path, "label", label_column, others, LABEL_NAMES, texts, "", "field")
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


_MISSING = object()
_NUMBER_TYPES = {int, float}

_READERS = {"npy": _read_npy, "npz": _read_npz, "csv": _read_csv, "tsv": _read_tsv,
            "parquet": _read_parquet, "jsonl": _read_jsonl}

"""What every reader shares: opening and decoding files, the checks of a vector matrix and its
labels, and the choice of the column (field, array) that holds them."""

from __future__ import annotations

import os
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from korvane.cli.errors import InputError, where

# Names a label or vector column/field/array is found by when none is named (compared without case).
LABEL_NAMES = ("label", "labels", "category", "categories", "class", "y")
VECTOR_NAMES = ("embedding", "embeddings", "vector", "vectors", "x", "arr_0")
# Python's JSON parser recurses once per level of nesting; what passes its limit is bad input.
TOO_DEEP = "JSON nested too deeply to read"
# Rows checked for finite values at a time, so that a memory-mapped file is never copied whole.
_CHUNK_ROWS = 16384


def is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def check_readable(path: Path) -> None:
    """An input error unless ``path`` is a regular file this process can read. A FIFO would block
    the read until a writer comes, and a device such as /dev/zero never ends: both are refused
    (opened without blocking, so that the check itself cannot hang)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{path}: is a folder, not a file") from None
    except PermissionError:
        raise InputError(f"{path}: permission denied") from None
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror or error}") from None
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        raise InputError(f"{path}: is a folder, not a file")
    if not stat.S_ISREG(mode):
        kind = "a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else "a device"
        raise InputError(f"{path}: is {kind}, not a regular file")


def unmetered(step, read):
    """Runs a reader that cannot count its progress, with the step shown as running but not
    measured meanwhile."""
    total, step.total = step.total, None
    try:
        return read()
    finally:
        step.total = total


def starts_with(path: Path, magic: bytes) -> bool:
    with open(path, "rb") as f:
        return f.read(len(magic)) == magic


def file_size(path: Path) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def binary_lines(path: Path, step=None) -> Iterator[tuple[int, bytes]]:
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if step is not None:
                step.advance(len(raw))
            yield number, raw


def decode_line(path: Path, number: int, raw: bytes) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError(f"{where(path, line=number)}not UTF-8 text (byte {error.start + 1} of the line)") from None


def text_lines(path: Path, step=None) -> Iterator[tuple[int, str]]:
    for number, raw in binary_lines(path, step):
        text = decode_line(path, number, raw)
        if number == 1:
            text = text.removeprefix("\ufeff")
        yield number, text


def as_matrix(path: Path, array: np.ndarray, what: str) -> np.ndarray:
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


def check_finite(path: Path, matrix: np.ndarray, column_name=None) -> None:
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


def pick(path: Path, kind: str, given: str | None, names: list[str], preferred: tuple[str, ...],
          candidates: list[str], option: str, container: str) -> str:
    """The column (field, array) to use: the one given, else one of the preferred names, else the
    only candidate."""
    if given is not None:
        if given not in names:
            raise InputError(f"{path}: no {container} {given!r} (has {listing(names)})")
        return given
    lowered = {n.lower(): n for n in names}
    for name in preferred:
        if name in lowered and lowered[name] in candidates:
            return lowered[name]
    if len(candidates) == 1:
        return candidates[0]
    if not candidates:
        raise InputError(f"{path}: no {kind} {container} found (has {listing(names)}); name one with {option}")
    raise InputError(f"{path}: several {container}s could hold the {kind}s ({listing(candidates)}); "
                     f"name one with {option}")


def listing(names: list[str]) -> str:
    shown = ", ".join(repr(n) for n in names[:8])
    return shown + (f" and {len(names) - 8} more" if len(names) > 8 else "") if names else "none"


def label_text(path: Path, value: Any, place: str) -> str:
    if isinstance(value, str):
        if not value.strip():
            raise InputError(f"{path}: {place}: empty label")
        return value
    if isinstance(value, bytes):
        return label_text(path, value.decode("utf-8", "replace"), place)
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if value is None:
        raise InputError(f"{path}: {place}: no label (null)")
    raise InputError(f"{path}: {place}: a label must be a string or an integer, got {value!r}")

""".npy files (memory-mapped) and .npz archives."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from korvane.cli.errors import InputError
from korvane.cli.readers.base import (LABEL_NAMES, VECTOR_NAMES, as_matrix, check_finite, label_text, pick,
                                      starts_with)


def _numpy_error(path: Path, error: Exception) -> InputError:
    text = str(error)
    if "allow_pickle" in text:
        return InputError(f"{path}: holds Python objects, which are never unpickled; save numbers or strings")
    return InputError(f"{path}: not a readable NumPy file: {text}")


def read_npy(path: Path, *, want_labels: bool, label_column, vector_column, step):
    if label_column is not None or vector_column is not None:
        raise InputError(f"{path}: a .npy file holds one array; --label-column and --vector-column do not apply")
    if want_labels:
        raise InputError(f"{path}: a .npy file holds no labels; give them with --labels FILE (one per line)")
    if not starts_with(path, b"\x93NUMPY"):
        raise InputError(f"{path}: not a .npy file (no NumPy header)")
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except Exception as error:  # numpy raises ValueError, OSError, EOFError or UnpicklingError here
        raise _numpy_error(path, error) from None
    if not isinstance(array, np.ndarray):
        raise InputError(f"{path}: not a .npy file")
    matrix = as_matrix(path, array, "the array")
    check_finite(path, matrix)
    return None, matrix


def read_npz(path: Path, *, want_labels: bool, label_column, vector_column, step):
    if not starts_with(path, b"PK"):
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
        vector_name = pick(path, "vector", vector_column, names, VECTOR_NAMES, candidates, "--vector-column", "array")
        matrix = as_matrix(path, load(vector_name), f"array {vector_name!r}")
        rows = matrix.shape[0]
        categories = None
        if want_labels:
            others = [n for n in names if n != vector_name]
            candidates = ([label_column] if label_column is not None
                          else [n for n in others if _is_label_entry(archive, n, rows)])
            label_name = pick(path, "label", label_column, others, LABEL_NAMES, candidates,
                               "--label-column NAME or --labels FILE", "array")
            labels = load(label_name)
            if labels.ndim != 1 or labels.dtype.kind not in "USiu":
                raise InputError(f"{path}: array {label_name!r} must be a 1-D array of strings or integers, "
                                 f"got shape {labels.shape} and dtype {labels.dtype}")
            if labels.shape[0] != rows:
                raise InputError(f"{path}: array {label_name!r} has {labels.shape[0]} labels for "
                                 f"{rows} vectors in {vector_name!r}")
            categories = [label_text(path, v, f"array {label_name!r}, row {i}") for i, v in enumerate(labels.tolist())]
        check_finite(Path(f"{path}[{vector_name!r}]"), matrix)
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

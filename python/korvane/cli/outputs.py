"""Writing the command line's files: whole or not at all, JSON with the project's conventions."""

from __future__ import annotations

import json
import math
import os
import shutil
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from korvane.cli.errors import CliError, InputError
from korvane.cli.readers.base import TOO_DEEP, check_readable


def finite_json(value: Any) -> Any:
    """``value`` with every non-finite float replaced by None, as korvane's own JSON writes it."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_json(v) for v in value]
    return value


def dumps(value: Any) -> str:
    return json.dumps(finite_json(value), indent=2, ensure_ascii=False, allow_nan=False) + "\n"


def make_folder(folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CliError(f"cannot create the folder {folder}: {error.strerror or error}") from None


def write_file(path: Path, produce: Callable[[Path], Any]) -> None:
    """Has ``produce`` write a temporary file beside ``path`` and renames it over ``path``, so
    that a failed run never leaves half a file under the final name."""
    folder = path.parent
    try:
        handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
        os.close(handle)
        # mkstemp makes the file private; the result gets the mode any new file would get.
        os.chmod(temporary, 0o666 & ~_umask())
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None
    try:
        produce(Path(temporary))
        os.replace(temporary, path)
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)


def write_text(path: Path, text: str) -> None:
    write_file(path, lambda temporary: temporary.write_text(text, encoding="utf-8"))


def write_together(folder: Path, files: dict[str, Callable[[Path], Any]]) -> None:
    """Writes the files ``files`` names (each with a function that writes it at the path it is
    given) into ``folder`` so that they appear together or not at all: they are written into a
    hidden folder inside ``folder`` and moved into place only once every one is complete, so a
    full disk or a failed write leaves ``folder`` as it was (one this call made is removed)."""
    created = not folder.is_dir()
    make_folder(folder)
    _remove_abandoned(folder)
    done = False
    try:
        staging = Path(tempfile.mkdtemp(prefix=f"{_STAGING}{os.getpid()}-", dir=folder))
    except OSError as error:
        _remove_if_empty(folder, created)
        raise CliError(f"cannot write into {folder}: {error.strerror or error}") from None
    try:
        for name, produce in files.items():
            try:
                produce(staging / name)
            except OSError as error:
                raise CliError(f"cannot write {folder / name}: {error.strerror or error}") from None
        # Renames within one folder's file system need no space: once all are written, all appear.
        for name in files:
            try:
                os.replace(staging / name, folder / name)
            except OSError as error:
                raise CliError(f"cannot write {folder / name}: {error.strerror or error}") from None
        done = True
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        if not done:
            _remove_if_empty(folder, created)


# Staging folders are named after the process writing them, so that one a killed run left
# behind can be told from one a running process still fills.
_STAGING = ".korvane-partial-"


def _remove_abandoned(folder: Path) -> None:
    for staging in folder.glob(f"{_STAGING}*"):
        pid = staging.name.removeprefix(_STAGING).partition("-")[0]
        if not pid.isdigit():
            continue
        try:
            os.kill(int(pid), 0)
        except ProcessLookupError:
            shutil.rmtree(staging, ignore_errors=True)
        except OSError:  # alive under another user
            pass


def text_file(text: str) -> Callable[[Path], Any]:
    """For ``write_together``: a file holding ``text`` in UTF-8."""
    return lambda path: path.write_text(text, encoding="utf-8")


def _remove_if_empty(folder: Path, created: bool) -> None:
    if created:
        try:
            folder.rmdir()
        except OSError:
            pass


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def read_json_object(path: Path, what: str) -> dict[str, Any]:
    """A JSON object from a file the user named (a configuration, a search space)."""
    check_readable(path)
    try:
        raw = path.read_bytes()
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror or error}") from None
    try:
        value = json.loads(raw.decode("utf-8-sig"))
    except UnicodeDecodeError:
        raise InputError(f"{path}: not UTF-8 text") from None
    except json.JSONDecodeError as error:
        raise InputError(f"{path}: line {error.lineno}, column {error.colno}: not valid JSON: {error.msg}") from None
    except RecursionError:
        raise InputError(f"{path}: {TOO_DEEP}") from None
    if not isinstance(value, dict):
        raise InputError(f"{path}: {what} must be a JSON object")
    return value

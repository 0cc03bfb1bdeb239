"""The two kinds of failure the command line reports, and the exit code of each.

Exit code 2: the input or the arguments are at fault (an unreadable or malformed file, an option
korvane rejects, data the pipeline cannot be built from); the message names the file and, where
it applies, the row or line and the column. Exit code 1: the run failed for another reason (an
output that cannot be written, an internal error).
"""

from __future__ import annotations

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2


class CliError(Exception):
    """A failure reported as one line on standard error; ``exit_code`` says whose fault it is."""

    exit_code = EXIT_FAILURE


class InputError(CliError):
    """Bad input: a file, a row or a value the command cannot use."""

    exit_code = EXIT_BAD_INPUT


def where(path: object, *, row: int | None = None, line: int | None = None, column: object = None) -> str:
    """The prefix of an input error: "data.csv: row 17, column 'x3'"."""
    parts = []
    if row is not None:
        parts.append(f"row {row}")
    if line is not None:
        parts.append(f"line {line}")
    if column is not None:
        parts.append(f"column {column!r}" if isinstance(column, str) else f"column {column}")
    return f"{path}: " + (", ".join(parts) + ": " if parts else "")

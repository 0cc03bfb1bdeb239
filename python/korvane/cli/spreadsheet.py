"""points.csv as the command line writes it: safe to open in a spreadsheet.

A spreadsheet runs a cell that starts with "=", "+", "-" or "@" (and, in some, a tab or a
carriage return) as a formula, so a label such as =HYPERLINK(...) would act when the file is
opened. Such text cells get a leading apostrophe, which spreadsheets show as plain text. Numbers
are left as they are; korvane's own ``to_csv`` keeps every label unchanged.
"""

from __future__ import annotations

import csv
import io

_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
# The columns of korvane's CSV that hold text (quoted); the others hold numbers.
_TEXT_COLUMNS = ("id", "category")


def neutralise(cell: str) -> str:
    return "'" + cell if cell.startswith(_FORMULA_STARTS) else cell


def spreadsheet_safe_csv(text: str) -> str:
    """korvane's CSV ``text`` with every text cell that a spreadsheet would run made inert, in
    the same layout (a header row, text quoted with doubled quotes, numbers bare)."""
    rows = csv.reader(io.StringIO(text, newline=""))
    header = next(rows, None)
    if header is None:
        return text
    text_columns = {i for i, name in enumerate(header) if name in _TEXT_COLUMNS}
    lines = [",".join(header)]
    for row in rows:
        lines.append(",".join('"' + neutralise(cell).replace('"', '""') + '"' if i in text_columns else cell
                              for i, cell in enumerate(row)))
    return "\n".join(lines) + "\n"

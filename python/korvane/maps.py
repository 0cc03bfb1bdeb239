"""The standalone map page of a built pipeline: one HTML file with its own WebGL renderer inside,
so that it opens with no network at all, and an inline view of the same page for notebooks.

    import korvane.maps
    korvane.maps.write_map(pipeline, "map.html", texts=definitions, metadata={"year": years})
    korvane.maps.MapView(pipeline, texts=definitions)      # the last line of a notebook cell

``texts`` gives one text per item (shown on hover, in the click panel and the neighbour list,
and searched); ``metadata`` maps column names to one value per item (a string, a number or
None), shown with the item and offered under "Colour by". Both follow the items' order, which is
the order of the embeddings the pipeline was built from.
"""

from __future__ import annotations

import html
import importlib
import json
import math
import os
import webbrowser
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from korvane import Pipeline

# The compiled module itself, for its one private entry that renders the page.
_extension = importlib.import_module("korvane.korvane")

DEFAULT_TITLE = "Korvane Map"


def map_html(pipeline: Pipeline, *, texts: Sequence[str | None] | None = None,
             metadata: Mapping[str, Sequence[Any]] | None = None, title: str | None = None) -> str:
    """The page as text."""
    if not isinstance(pipeline, Pipeline):
        raise TypeError(f"pipeline must be a korvane.Pipeline, not {type(pipeline).__name__}")
    count = pipeline.num_items
    extras: dict[str, Any] = {}
    if texts is not None:
        extras["texts"] = _texts(texts, count)
    if metadata is not None:
        extras["columns"] = _columns(metadata, count)
    if title is not None and not isinstance(title, str):
        raise TypeError(f"title must be a str, not {type(title).__name__}")
    extras_json = json.dumps(extras, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return _extension._map_page(pipeline, DEFAULT_TITLE if title is None else title, extras_json)


def write_map(pipeline: Pipeline, output: str | os.PathLike[str] = "korvane_map.html", *,
              texts: Sequence[str | None] | None = None, metadata: Mapping[str, Sequence[Any]] | None = None,
              title: str | None = None, open_browser: bool = False) -> str:
    """Writes the page to ``output`` and returns its absolute path; opens it when asked."""
    page = map_html(pipeline, texts=texts, metadata=metadata, title=title)
    path = Path(output)
    path.write_text(page, encoding="utf-8")
    resolved = str(path.resolve(strict=True))
    if open_browser:
        webbrowser.open(path.resolve().as_uri())
    return resolved


class MapView:
    """The map shown inline by Jupyter, VS Code, Colab and other front ends that render HTML
    output: the page goes into an iframe's ``srcdoc``, so it runs apart from the notebook's own
    page and needs no server, extension or network."""

    def __init__(self, pipeline: Pipeline, *, texts: Sequence[str | None] | None = None,
                 metadata: Mapping[str, Sequence[Any]] | None = None, title: str | None = None,
                 height: int = 560) -> None:
        if isinstance(height, bool) or not isinstance(height, int) or height <= 0:
            raise ValueError(f"height must be a positive number of pixels, got {height!r}")
        self.html = map_html(pipeline, texts=texts, metadata=metadata, title=title)
        self.height = height

    def _repr_html_(self) -> str:
        return (f'<iframe class="korvane-map" srcdoc="{html.escape(self.html, quote=True)}" '
                f'style="width:100%;height:{self.height}px;border:0" '
                'sandbox="allow-scripts allow-downloads"></iframe>')


def _texts(texts: Sequence[str | None], count: int) -> list[str | None]:
    if isinstance(texts, (str, bytes)):
        raise TypeError("texts must be a sequence of str, one per item, not a single string")
    values = list(texts)
    if len(values) != count:
        raise ValueError(f"texts has {len(values)} entries for {count} items")
    for i, value in enumerate(values):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"texts[{i}] must be a str or None, not {type(value).__name__}")
    return values


def _columns(metadata: Mapping[str, Sequence[Any]], count: int) -> dict[str, list[Any]]:
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a mapping of column names to values, not {type(metadata).__name__}")
    columns = {}
    for name, values in metadata.items():
        if not isinstance(name, str):
            raise TypeError(f"metadata column names must be str, not {type(name).__name__}")
        if isinstance(values, (str, bytes)):
            raise TypeError(f"metadata[{name!r}] must be a sequence of values, one per item, not a single string")
        listed = values.tolist() if hasattr(values, "tolist") else list(values)
        if len(listed) != count:
            raise ValueError(f"metadata[{name!r}] has {len(listed)} values for {count} items")
        columns[name] = [_cell(name, i, v) for i, v in enumerate(listed)]
    return columns


def _cell(name: str, index: int, value: Any) -> str | float | int | None:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return str(value).lower()
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    raise TypeError(f"metadata[{name!r}][{index}] must be a str, a number or None, not {type(value).__name__}")

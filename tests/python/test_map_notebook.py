"""The map in a notebook: a real notebook executed by a real Python kernel, its saved HTML output
opened in Chromium with the network refused."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import page_browser  # noqa: E402

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")
pytestmark = pytest.mark.skipif(page_browser.find_chromium() is None,
                                reason="no Chromium: run scripts/bootstrap.sh or set KORVANE_CHROMIUM")

CELL = """\
import numpy as np
import korvane as kv
from korvane.maps import MapView

rng = np.random.default_rng(2)
vectors = rng.normal(size=(120, 10))
categories = [("run", "walk", "speak")[i % 3] for i in range(120)]
texts = [f"definition number {i}" for i in range(120)]
MapView(kv.Pipeline(categories, vectors), texts=texts, title="Verbs in a notebook", height=480)
"""


def test_an_executed_notebook_shows_the_map_inline(tmp_path):
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(CELL)])
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = notebook.cells[0].outputs
    assert not [o for o in outputs if o["output_type"] == "error"], outputs
    results = [o for o in outputs if o["output_type"] == "execute_result"]
    assert len(results) == 1
    shown = results[0]["data"]["text/html"]
    # What a front end does with the output: put it into its own page.
    page_file = tmp_path / "output.html"
    page_file.write_text(f"<!DOCTYPE html><html><body>{shown}</body></html>", encoding="utf-8")

    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        browser = page_browser.launch(p)
        context = browser.new_context(viewport={"width": 900, "height": 600})
        refused = []
        context.route("**/*", lambda route: route.continue_() if route.request.url.startswith(("file:", "about:"))
                      else (refused.append(route.request.url), route.abort("internetdisconnected")))
        page = context.new_page()
        page.goto(page_file.as_uri())
        frame = page.frame_locator("iframe.korvane-map")
        frame.locator("html[data-state='ready']").wait_for(timeout=60_000)
        assert frame.locator("#title").inner_text() == "Verbs in a notebook"
        assert frame.locator("#stats-body").inner_text().startswith("Points: 120\nCategories: 3")
        assert page.locator("iframe.korvane-map").bounding_box()["height"] == 480
        frame.locator("#search-input").fill("number 11")
        assert frame.locator("#search-count").inner_text() == "11 matches"  # 11, 110 … 119
        assert refused == []
        browser.close()

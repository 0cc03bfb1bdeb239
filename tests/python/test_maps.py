"""korvane.maps: the standalone map page's data, its argument checks and its notebook form."""

import base64
import html
import json
import re

import numpy as np
import pytest

import korvane as kv
import korvane.maps


@pytest.fixture(scope="module")
def pipeline():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(90, 12))
    return kv.Pipeline([["b", "a", "c"][i % 3] for i in range(90)], x)


def data_of(page):
    return json.loads(re.search(r"const D=(.*?);\n", page).group(1))


def test_points_round_trip_through_the_binary_arrays(pipeline):
    page = korvane.maps.map_html(pipeline)
    data = data_of(page)
    points = pipeline.exported_points()
    xyz = np.frombuffer(base64.b64decode(data["xyz"]), dtype="<f4").reshape(-1, 3)
    expected = np.array([[p["x"], p["y"], p["z"]] for p in points], dtype=np.float32)
    assert np.array_equal(xyz, expected)
    assert data["category_bytes"] == 2
    category = np.frombuffer(base64.b64decode(data["category"]), dtype="<u2")
    assert data["categories"] == sorted({p["category"] for p in points})
    assert [data["categories"][c] for c in category] == [p["category"] for p in points]
    assert data["labels"] == [p["id"] for p in points]
    assert (data["count"], data["kind"], data["quality"]) == (len(points), "Pca", pipeline.explained_variance_ratio)
    assert data["extras"] == {}


@pytest.mark.parametrize("text", ["</script><script>alert(1)</script>", "<!--<script>", "</SCRIPT >", "a\u2028b", "é 日本"])
def test_texts_metadata_and_title_never_end_the_script(pipeline, text):
    texts = [text] * 90
    page = korvane.maps.map_html(pipeline, texts=texts, metadata={text: [text] * 90}, title=text)
    script = page[page.index("const D="):]
    script = script[:script.index("</script>")]
    assert "<!--" not in script
    data = data_of(page)
    assert data["extras"] == {"texts": texts, "columns": {text: texts}}
    assert page.count(f"<title>{html.escape(text, quote=True)}</title>") == 1
    assert page.count(f'<h1 id="title">{html.escape(text, quote=True)}</h1>') == 1


def test_metadata_values_keep_their_kind(pipeline):
    column = [None, 1, 2.5, float("nan"), "x", True] * 15
    data = data_of(korvane.maps.map_html(pipeline, metadata={"m": column, "n": np.arange(90)}))
    assert data["extras"]["columns"]["m"][:6] == [None, 1, 2.5, None, "x", "true"]
    assert data["extras"]["columns"]["n"] == list(range(90))


@pytest.mark.parametrize(("arguments", "error", "message"), [
    ({"texts": ["a"] * 89}, ValueError, "texts has 89 entries for 90 items"),
    ({"texts": "abc"}, TypeError, "texts must be a sequence of str, one per item, not a single string"),
    ({"texts": ["a"] * 89 + [3]}, TypeError, "texts[89] must be a str or None, not int"),
    ({"metadata": [1, 2]}, TypeError, "metadata must be a mapping of column names to values, not list"),
    ({"metadata": {"m": [1] * 91}}, ValueError, "metadata['m'] has 91 values for 90 items"),
    ({"metadata": {"m": "x" * 90}}, TypeError, "metadata['m'] must be a sequence of values, one per item, not a single string"),
    ({"metadata": {"m": [1] * 89 + [object()]}}, TypeError, "metadata['m'][89] must be a str, a number or None, not object"),
    ({"metadata": {3: [1] * 90}}, TypeError, "metadata column names must be str, not int"),
    ({"title": 3}, TypeError, "title must be a str, not int"),
])
def test_argument_errors(pipeline, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        korvane.maps.map_html(pipeline, **arguments)


def test_write_map_returns_the_absolute_path_and_opens_only_when_asked(pipeline, tmp_path, monkeypatch):
    opened = []
    monkeypatch.setattr(korvane.maps.webbrowser, "open", opened.append)
    monkeypatch.chdir(tmp_path)
    path = korvane.maps.write_map(pipeline, "m.html")
    assert path == str(tmp_path / "m.html") and opened == []
    korvane.maps.write_map(pipeline, "m.html", open_browser=True)
    assert opened == [(tmp_path / "m.html").as_uri()]
    assert (tmp_path / "m.html").read_text(encoding="utf-8") == korvane.maps.map_html(pipeline)


def test_notebook_view_is_the_page_in_an_iframe(pipeline):
    view = korvane.maps.MapView(pipeline, texts=[f"t{i}" for i in range(90)], height=400)
    frame = view._repr_html_()
    srcdoc = re.fullmatch(r'<iframe class="korvane-map" srcdoc="([^"]*)" style="width:100%;height:400px;border:0" '
                          r'sandbox="allow-scripts allow-downloads"></iframe>', frame)
    assert srcdoc is not None
    assert html.unescape(srcdoc.group(1)) == korvane.maps.map_html(pipeline, texts=[f"t{i}" for i in range(90)])
    for bad in (0, -5, True, 2.5):
        with pytest.raises(ValueError, match="height must be a positive number of pixels"):
            korvane.maps.MapView(pipeline, height=bad)


def test_bytes_per_point_stay_small(tmp_path):
    # The page's fixed part aside, a point costs its base64 position and category and its id.
    n = 20000
    rng = np.random.default_rng(5)
    pipeline = kv.Pipeline([f"c{i % 30}" for i in range(n)], rng.normal(size=(n, 8)))
    small = kv.Pipeline([f"c{i % 30}" for i in range(30)], rng.normal(size=(30, 8)))
    per_point = (len(korvane.maps.map_html(pipeline).encode()) - len(korvane.maps.map_html(small).encode())) / (n - 30)
    assert per_point <= 40

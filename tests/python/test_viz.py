"""The page-writing functions: arguments, messages, the embedded data, the file and the browser call.

What the page does once a browser runs it is in test_viz_page.py.
"""

import inspect
import json
import math
import os
import re
import urllib.parse
import webbrowser

import numpy as np
import pytest

import korvane as kv
from support import FAST

POINT_KEYS = ["x", "y", "z", "r", "theta", "phi", "cat", "label"]


def corpus(n=24, d=6, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d)) + np.repeat(rng.normal(scale=3, size=(3, d)), n // 3, axis=0)
    return x, [f"group-{i // (n // 3)}" for i in range(n)]


def page_data(path):
    """The data object embedded in a written page, read back as JSON."""
    text = open(path, encoding="utf-8").read()
    match = re.search(r"const D=(.*?);\n", text)
    assert match, "data line not found"
    return json.loads(match.group(1), object_pairs_hook=lambda pairs: pairs), match.group(1), text


def as_dict(pairs):
    return dict(pairs)


@pytest.fixture
def opened(monkeypatch):
    """Replaces webbrowser.open (no real browser may pop up in a test run) and records its calls."""
    calls = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: calls.append(url) or True)
    return calls


@pytest.fixture
def small_pipeline():
    x, cats = corpus()
    return kv.Pipeline(cats, x, config=FAST), x, cats


def test_signatures_and_docstrings():
    assert str(inspect.signature(kv.visualize)) == (
        "(categories, embeddings, output='sphere_viz.html', labels=None, title=None, open_browser=True)")
    assert str(inspect.signature(kv.visualize_pipeline)) == (
        "(pipeline, output='sphere_viz.html', title=None, open_browser=True)")
    assert kv.visualize.__doc__.splitlines() == [
        "Generate an interactive 3D sphere visualization from embeddings.",
        "",
        "Fits a PCA projection, projects embeddings to 3D spherical coordinates,",
        "and writes a self-contained HTML file with a Three.js scene.",
        "",
        "Args:",
        "    categories: Category label for each embedding.",
        "    embeddings: List of embedding vectors (list[list[float]]).",
        '    output: Output HTML file path. Default "sphere_viz.html".',
        "    labels: Optional labels for each point (shown on hover).",
        "    title: Title shown in the visualization.",
        "    open_browser: Whether to open the result in a browser. Default True.",
        "",
        "Returns:",
        "    Absolute path of the generated HTML file.",
    ]
    assert kv.visualize_pipeline.__doc__.splitlines() == [
        "Generate a visualization from an already-built Pipeline.",
        "",
        "Reuses the PCA projection fitted inside the pipeline, avoiding",
        "re-fitting. The pipeline's internal IDs (s-0000, s-0001, ...) are",
        "used as labels unless the pipeline items have associated text.",
        "",
        "Args:",
        "    pipeline: A built korvane.Pipeline instance.",
        '    output: Output HTML file path. Default "sphere_viz.html".',
        "    title: Title shown in the visualization.",
        "    open_browser: Whether to open the result in a browser. Default True.",
        "",
        "Returns:",
        "    Absolute path of the generated HTML file.",
    ]


NAN = float("nan")


@pytest.mark.parametrize(
    "categories, embeddings, message",
    [
        (["a", "b"], [[1, 2, 3], [4, 5, 6]], "need at least 3 embeddings"),
        (["a", "b", "c"], [[1, 2, 3], [4, 5, 6]], "categories length (3) != embeddings length (2)"),
        # Lengths are checked before values, values before the fit.
        (["a", "b"], [[NAN, 2, 3], [4, 5, 6], [1, 1, 1]], "categories length (2) != embeddings length (3)"),
        (["a"] * 3, [[1, 2, 3, 4], [4, 5, 6, NAN], [1, 1, 1, 1]], "embeddings[1][3] must be finite (no NaN or Inf)"),
        (["a"] * 3, [[1, 2, 3], [4, 5, NAN], [1, 1, 1]], "embeddings[1][2] must be finite (no NaN or Inf)"),
        (["a"] * 3, np.array([[1, 2, 3], [4, 5, 6], [1, -np.inf, 1]]), "embeddings[2][1] must be finite (no NaN or Inf)"),
        (["a"] * 3, [[1, 2], [4, 5], [1, 1]],
         "PCA fit failed: embedding dimension 2 is below the minimum 3 for this projection"),
    ],
)
def test_visualize_argument_errors(tmp_path, opened, categories, embeddings, message):
    out = tmp_path / "page.html"
    with pytest.raises(ValueError) as info:
        kv.visualize(categories, embeddings, output=str(out))
    assert str(info.value) == message
    assert not out.exists() and opened == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: kv.visualize("abc", [[1, 2, 3]] * 3, open_browser=False),
        lambda: kv.visualize(["a"] * 3, "abc", open_browser=False),
        lambda: kv.visualize(["a"] * 3, [[1, 2, 3]] * 3, labels="abc", open_browser=False),
        lambda: kv.visualize(["a"] * 3, [[1, 2, 3]] * 3, title=5, open_browser=False),
        lambda: kv.visualize(["a"] * 3, [[1, 2, 3]] * 3, open_browser=0),
        lambda: kv.visualize_pipeline(object(), open_browser=False),
        lambda: kv.visualize_pipeline(open_browser=False),
    ],
)
def test_wrong_argument_types(call, opened):
    with pytest.raises(TypeError):
        call()
    assert opened == []


def test_visualize_data_matches_a_pca_fit(tmp_path, opened):
    x, cats = corpus()
    labels = [f"item {i}" for i in range(len(x) - 4)]
    path = kv.visualize(cats, x.tolist(), output=str(tmp_path / "v.html"), labels=labels, open_browser=False)
    pairs, raw, _ = page_data(path)
    assert [key for key, _ in pairs] == ["evr", "points"]
    data = as_dict(pairs)
    pca = kv.PcaProjection.fit(x)
    assert data["evr"] == pca.explained_variance_ratio
    assert len(data["points"]) == len(x)
    for i, (point, spherical) in enumerate(zip(data["points"], pca.project_batch(x))):
        assert [key for key, _ in point] == POINT_KEYS
        p = as_dict(point)
        assert (p["r"], p["theta"], p["phi"]) == (spherical.r, spherical.theta, spherical.phi)
        c = spherical.to_cartesian()
        assert (p["x"], p["y"], p["z"]) == (c.x, c.y, c.z)
        assert p["cat"] == cats[i]
        assert p["label"] == (labels[i] if i < len(labels) else None)
    assert '"label":null' in raw and ", " not in raw and ": " not in raw


def test_array_rows_and_lists_give_the_same_page(tmp_path):
    x, cats = corpus()
    a = kv.visualize(cats, x, output=str(tmp_path / "a.html"), open_browser=False)
    b = kv.visualize(tuple(cats), [tuple(row) for row in x], output=str(tmp_path / "b.html"), open_browser=False)
    assert open(a, "rb").read() == open(b, "rb").read()


def test_visualize_pipeline_reuses_the_pipeline_points(tmp_path, opened, small_pipeline):
    pipe, _, cats = small_pipeline
    path = kv.visualize_pipeline(pipe, output=str(tmp_path / "p.html"), open_browser=False)
    data = as_dict(page_data(path)[0])
    assert data["evr"] == pipe.explained_variance_ratio
    exported = pipe.exported_points()
    assert len(data["points"]) == len(exported) == len(cats)
    for point, item in zip(data["points"], exported):
        p = as_dict(point)
        assert p["label"] == item["id"] and p["cat"] == item["category"]
        assert (p["x"], p["y"], p["z"]) == (item["x"], item["y"], item["z"])
        s = kv.cartesian_to_spherical(kv.CartesianPoint(item["x"], item["y"], item["z"]))
        assert (p["r"], p["theta"], p["phi"]) == (s.r, s.theta, s.phi)
    assert [as_dict(p)["label"] for p in data["points"][:2]] == ["s-0000", "s-0001"]


def test_text_that_could_end_the_script_or_the_title(tmp_path):
    x, cats = corpus(n=6)
    labels = ["</script><script>alert(1)</script>", "<!--<script>", "__KORVANE_TITLE__", "/*__KORVANE_DATA__*/"]
    title = '</title><script>alert("t")</script> & more'
    path = kv.visualize(cats, x, output=str(tmp_path / "t.html"), labels=labels, title=title, open_browser=False)
    pairs, raw, text = page_data(path)
    assert "<\\/script><script>alert(1)<\\/script>" in raw
    assert "\\u003c!--<script>" in raw
    assert [as_dict(p)["label"] for p in as_dict(pairs)["points"][:4]] == labels
    assert "<title>&lt;/title&gt;&lt;script&gt;alert(&quot;t&quot;)&lt;/script&gt; &amp; more</title>" in text
    plain = kv.visualize(cats, x, output=str(tmp_path / "plain.html"), open_browser=False)
    assert text.count("</script") == open(plain, encoding="utf-8").read().count("</script") == 3


def test_default_title(tmp_path):
    x, cats = corpus(n=6)
    path = kv.visualize(cats, x, output=str(tmp_path / "d.html"), title=None, open_browser=False)
    assert "<title>Korvane Visualization</title>" in open(path, encoding="utf-8").read()


def test_relative_output_is_returned_absolute_and_opened_once(tmp_path, monkeypatch, opened):
    x, cats = corpus(n=6)
    (tmp_path / "run #2").mkdir()
    monkeypatch.chdir(tmp_path / "run #2")
    path = kv.visualize(cats, x)
    assert path == str((tmp_path / "run #2" / "sphere_viz.html").resolve())
    assert os.path.isabs(path) and os.path.exists(path)
    # The "#" would otherwise start a URL fragment and the browser would look for another file.
    assert opened == ["file://" + urllib.parse.quote(path)] and "%20%232/" in opened[0]


def test_no_browser_call_when_told_not_to(tmp_path, opened, small_pipeline):
    kv.visualize_pipeline(small_pipeline[0], output=str(tmp_path / "n.html"), open_browser=False)
    assert opened == []


def test_symbolic_links_are_resolved(tmp_path, opened, small_pipeline):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    path = kv.visualize_pipeline(small_pipeline[0], output=str(tmp_path / "link" / "s.html"), open_browser=False)
    assert path == str(real.resolve() / "s.html")


def test_write_failure_names_the_path_and_opens_nothing(tmp_path, opened, small_pipeline):
    target = str(tmp_path / "missing" / "p.html")
    with pytest.raises(ValueError) as info:
        kv.visualize_pipeline(small_pipeline[0], output=target)
    assert str(info.value) == f"failed to write {target}: No such file or directory"
    assert opened == []


def test_browser_errors_propagate_after_the_file_is_written(tmp_path, monkeypatch, small_pipeline):
    def refuse(url):
        raise RuntimeError("no display")

    monkeypatch.setattr(webbrowser, "open", refuse)
    out = tmp_path / "e.html"
    with pytest.raises(RuntimeError, match="no display"):
        kv.visualize_pipeline(small_pipeline[0], output=str(out))
    assert out.exists()


def test_evr_and_coordinates_keep_the_json_float_layout(tmp_path):
    # Whole values keep a fraction, so the page reads floats the way every other JSON export writes them.
    cats = ["a", "b", "c", "d"]
    x = [[1.0, 0.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 3.0], [1.0, 1.0, 1.0]]
    _, raw, _ = page_data(kv.visualize(cats, x, output=str(tmp_path / "f.html"), open_browser=False))
    numbers = re.findall(r'"(?:x|y|z|r|theta|phi|evr)":([^,}]+)', raw)
    assert numbers and all(re.fullmatch(r"-?\d+(\.\d+)?(e-?\d+)?|null", n) for n in numbers)
    assert all(not re.fullmatch(r"-?\d+", n) for n in numbers)
    assert all(math.isfinite(float(n)) for n in numbers if n != "null")

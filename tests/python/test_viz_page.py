"""The sphere page in a real browser: Debian's headless Chromium with software WebGL, driven by Playwright.

three.js r128 is answered from a local copy of the npm file (there is no internet here); the page
keeps its public address and integrity hash. Without that copy the tests skip.
"""

import csv
import io
import json
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import korvane as kv

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import page_browser  # noqa: E402

THREE_JS = page_browser.find_three_js()
pytestmark = pytest.mark.skipif(
    THREE_JS is None,
    reason="three.js r128 not found: set KORVANE_THREE_JS to a copy of three@0.128.0/build/three.min.js",
)

if THREE_JS is not None:
    from playwright.sync_api import expect, sync_playwright

WIDTH, HEIGHT = 1000, 700
BACKGROUND = (26, 26, 46)


@pytest.fixture(scope="module")
def playwright():
    with sync_playwright() as p:
        yield p


@pytest.fixture(scope="module")
def browser(playwright):
    browser = page_browser.launch(playwright)
    yield browser
    browser.close()


def unit_corpus(n=60, d=8, seed=7, categories=4):
    """Unit-length rows whose first three axes carry almost all the variance, so the points spread
    evenly over the unit sphere around the camera's target."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=(n, 3)), rng.normal(scale=0.05, size=(n, d - 3))], axis=1)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x, [f"c{i % categories}" for i in range(n)]


def write_page(tmp_path, labels=None, title=None, categories=None, n=60):
    x, cats = unit_corpus(n=n)
    if categories is not None:
        cats = [categories[i % len(categories)] for i in range(n)]
    if labels is None:
        labels = [f"item-{i:03d}" for i in range(n)]
    path = kv.visualize(cats, x, output=str(tmp_path / "sphere.html"), labels=labels, title=title,
                        open_browser=False)
    text = Path(path).read_text(encoding="utf-8")
    data = json.loads(re.search(r"const D=(.*?);\n", text).group(1))
    return Path(path), data


def open_page(browser, path, three=THREE_JS, extra=None):
    context = browser.new_context(viewport={"width": WIDTH, "height": HEIGHT}, accept_downloads=True)
    page_browser.serve_three(context, three)
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(path.as_uri())
    page.korvane_errors = errors
    return page


@pytest.fixture
def drawn(browser, tmp_path):
    path, data = write_page(tmp_path)
    page = open_page(browser, path)
    assert page_browser.wait_settled(page) == "ready"
    yield page, data
    assert page.korvane_errors == []
    page.context.close()


def drawn_pixels(page):
    """Share of pixels clearly unlike the background (the faint guide sphere stays below the bar), read in
    the same task as a render because the drawing buffer is not kept."""
    return page.evaluate("""([r, g, b]) => {
        const v = window.korvaneView;
        v.renderer.render(v.scene, v.camera);
        const gl = v.renderer.getContext();
        const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
        const px = new Uint8Array(w * h * 4);
        gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let count = 0;
        for (let i = 0; i < px.length; i += 4)
            if (Math.abs(px[i] - r) + Math.abs(px[i + 1] - g) + Math.abs(px[i + 2] - b) > 90) count++;
        return count / (w * h);
    }""", list(BACKGROUND))


def sizes(page):
    return page.evaluate("Array.from(window.korvaneView.points.geometry.attributes.size.array)")


def isolated_point(page, data):
    """A near-side point well clear of the others on screen and not under a panel, nearest the centre."""
    candidates = page.evaluate("""n => {
        const v = window.korvaneView, cam = v.camera.position.length(), out = [];
        const screen = Array.from({length: n}, (_, i) => v.screenPoint(i));
        screen.forEach((s, i) => {
            if (s.distance >= cam || s.x < 20 || s.y < 20 || s.x > innerWidth - 20 || s.y > innerHeight - 20) return;
            if (document.elementFromPoint(s.x, s.y) !== v.renderer.domElement) return;
            const gap = Math.min(...screen.filter((_, j) => j !== i).map(t => Math.hypot(s.x - t.x, s.y - t.y)));
            if (gap >= 24) out.push({i: i, x: s.x, y: s.y, centre: Math.hypot(s.x - innerWidth / 2, s.y - innerHeight / 2)});
        });
        return out.sort((a, b) => a.centre - b.centre);
    }""", len(data["points"]))
    assert candidates, "no isolated near-side point in the test corpus"
    return candidates[0]["i"], candidates[0]


def expected_neighbours(data, i, hidden=()):
    # The page keeps positions as float32 and measures in double precision.
    pos = np.array([[p["x"], p["y"], p["z"]] for p in data["points"]], dtype=np.float32).astype(np.float64)
    d = ((pos - pos[i]) ** 2).sum(axis=1)
    order = [j for j in np.argsort(d, kind="stable") if j != i and data["points"][j]["cat"] not in hidden]
    return [int(j) for j in order[:5]], [math.sqrt(d[j]) for j in order[:5]]


def test_ready_with_three_r128_webgl_and_a_drawn_canvas(drawn):
    page, data = drawn
    assert page.evaluate("THREE.REVISION") == "128"
    assert page.evaluate("window.korvaneView.renderer.getContext() instanceof WebGLRenderingContext "
                         "|| window.korvaneView.renderer.getContext() instanceof WebGL2RenderingContext")
    expect(page.locator("#status")).to_be_hidden()
    drawn = drawn_pixels(page)
    assert drawn * WIDTH * HEIGHT > 500
    # Hiding every category leaves only the faint guide sphere: the count above measured the points.
    for row in page.locator(".legend-row").all():
        row.click()
    assert drawn_pixels(page) == 0


def test_legend_counts_and_click_to_hide(drawn):
    page, data = drawn
    cats = sorted({p["cat"] for p in data["points"]})
    counts = {c: sum(p["cat"] == c for p in data["points"]) for c in cats}
    rows = page.locator(".legend-row")
    assert rows.locator(".legend-name").all_inner_texts() == cats
    assert rows.locator(".legend-count").all_inner_texts() == [str(counts[c]) for c in cats]
    rows.nth(1).click()
    expect(rows.nth(1)).to_have_class(re.compile(r"\bhidden\b"))
    s = sizes(page)
    assert [s[i] for i, p in enumerate(data["points"]) if p["cat"] == cats[1]] == [0.0] * counts[cats[1]]
    assert {s[i] for i, p in enumerate(data["points"]) if p["cat"] != cats[1]} == {4.0}
    rows.nth(1).click()
    expect(rows.nth(1)).not_to_have_class(re.compile(r"\bhidden\b"))
    assert set(sizes(page)) == {4.0}


def test_hover_shows_label_and_category(drawn):
    page, data = drawn
    i, at = isolated_point(page, data)
    page.mouse.move(at["x"] - 40, at["y"] - 30)
    page.mouse.move(at["x"], at["y"], steps=4)
    tooltip = page.locator("#tooltip")
    expect(tooltip).to_be_visible()
    p = data["points"][i]
    expect(tooltip).to_contain_text(p["label"])
    expect(tooltip).to_contain_text(f"Category: {p['cat']}")
    expect(tooltip).to_contain_text(f"θ: {p['theta']:.3f}")
    box = tooltip.bounding_box()
    assert (round(box["x"] - at["x"]), round(box["y"] - at["y"])) == (12, 12)


def test_click_selects_five_nearest_and_empty_click_clears(drawn):
    page, data = drawn
    i, at = isolated_point(page, data)
    page.mouse.click(at["x"], at["y"])
    info = page.locator("#info")
    expect(info).to_be_visible()
    expect(info.locator(".title")).to_have_text(data["points"][i]["label"])
    expect(info.locator(".tag")).to_have_text(data["points"][i]["cat"])
    neighbours, distances = expected_neighbours(data, i)
    rows = info.locator(".neighbor")
    expect(rows).to_have_count(5)
    assert [r.split("\n")[0].strip() for r in rows.all_inner_texts()] == [data["points"][j]["label"] for j in neighbours]
    assert [r.split("\n")[-1].strip() for r in rows.all_inner_texts()] == [f"{d:.4f}" for d in distances]
    assert page.evaluate("window.korvaneView.lines.children.length") == 5
    s = sizes(page)
    assert {s[j] for j in [i, *neighbours]} == {6.0} and s.count(2.0) == len(s) - 6
    assert page.evaluate("window.korvaneView.points.material.uniforms.opacity.value") == pytest.approx(0.4)

    # A neighbour in the list selects that point.
    rows.nth(0).click()
    expect(info.locator(".title")).to_have_text(data["points"][neighbours[0]]["label"])

    empty = (WIDTH // 2, 20)
    assert page.evaluate("([x, y]) => window.korvaneView.pick(x, y)", list(empty)) == -1
    page.mouse.click(*empty)
    expect(info).to_be_hidden()
    assert page.evaluate("window.korvaneView.lines.children.length") == 0
    assert set(sizes(page)) == {4.0}


def test_search_dims_points_that_do_not_match(drawn):
    page, data = drawn
    box = page.locator("#search-input")
    box.fill("ITEM-00")  # case-insensitive: item-000 … item-009
    s = sizes(page)
    assert [i for i, v in enumerate(s) if v == 6.0] == list(range(10))
    assert s.count(2.0) == len(s) - 10
    assert page.evaluate("window.korvaneView.points.material.uniforms.opacity.value") == pytest.approx(0.5)
    box.fill("")
    assert set(sizes(page)) == {4.0}


def test_drag_orbits_and_wheel_zooms_within_limits(drawn):
    page, _ = drawn
    page.mouse.move(500, 350)
    page.mouse.down()
    page.mouse.move(600, 350, steps=10)
    page.mouse.up()
    x, y, z = page.evaluate("window.korvaneView.camera.position.toArray()")
    assert (x, y, z) == pytest.approx((2.2 * math.sin(-0.5), 0.0, 2.2 * math.cos(-0.5)), abs=1e-9)
    expect(page.locator("#info")).to_be_hidden()  # a drag is not a click
    page.mouse.wheel(0, 500)
    page.wait_for_function("Math.abs(window.korvaneView.camera.position.length() - 3.2) < 1e-9")
    page.mouse.wheel(0, 100_000)
    page.wait_for_function("Math.abs(window.korvaneView.camera.position.length() - 10) < 1e-9")


def test_follows_window_resize(drawn):
    page, _ = drawn
    page.set_viewport_size({"width": 640, "height": 480})
    page.wait_for_function("document.querySelector('canvas').clientWidth === 640")
    assert page.evaluate("window.korvaneView.camera.aspect") == pytest.approx(640 / 480)


def test_stats_panel(drawn):
    page, data = drawn
    text = page.locator("#stats-body").inner_text()
    assert f"Points: {len(data['points'])}" in text and "Categories: 4" in text
    assert f"PCA variance: {data['evr'] * 100:.1f}%" in text
    phis = [p["phi"] for p in data["points"]]
    assert f"φ: [{min(phis):.3f}, {max(phis):.3f}]" in text


def test_csv_download_holds_the_visible_points(drawn):
    page, data = drawn
    page.locator(".legend-row").nth(0).click()  # hide c0
    with page.expect_download() as download:
        page.locator("#download-csv").click()
    rows = list(csv.reader(io.StringIO(Path(download.value.path()).read_text(encoding="utf-8"))))
    assert rows[0] == ["label", "category", "x", "y", "z", "r", "theta", "phi"]
    visible = [p for p in data["points"] if p["cat"] != "c0"]
    assert len(rows) - 1 == len(visible)
    for row, p in zip(rows[1:], visible):
        assert row[:2] == [p["label"], p["cat"]]
        assert [float(v) for v in row[2:]] == [p[k] for k in ("x", "y", "z", "r", "theta", "phi")]


def test_hostile_labels_and_title_stay_text(browser, tmp_path):
    labels = ['</script><script>window.pwned = 1</script>', '<!--<script>', 'a, "quoted" label',
              '<img src=x onerror="window.pwned = 2">']
    title = '<b>Title</b></title><script>window.pwned = 3</script> & co'
    # The last point has no label: the page calls it "Point 59".
    path, data = write_page(tmp_path, labels=(labels * 15)[:59], title=title,
                            categories=["<i>cat</i>", "</script>", "plain", "&amp;"])
    page = open_page(browser, path)
    try:
        assert page_browser.wait_settled(page) == "ready"
        assert page.evaluate("window.pwned") is None
        assert page.title() == title
        assert page.locator("img").count() == 0 and page.locator("#legend i").count() == 0
        names = page.locator(".legend-name").all_inner_texts()
        assert names == sorted(["<i>cat</i>", "</script>", "plain", "&amp;"])
        i, at = isolated_point(page, data)
        page.mouse.move(at["x"], at["y"], steps=3)
        expect(page.locator("#tooltip b")).to_have_text(data["points"][i]["label"])
        page.mouse.click(at["x"], at["y"])
        expect(page.locator("#info .title")).to_have_text(data["points"][i]["label"])
        with page.expect_download() as download:
            page.locator("#download-csv").click()
        rows = list(csv.reader(io.StringIO(Path(download.value.path()).read_text(encoding="utf-8"))))
        assert [r[0] for r in rows[1:5]] == labels and rows[-1][0] == ""
        page.locator("#search-input").fill("point 59")
        s = sizes(page)
        assert s[59] == 6.0 and s.count(2.0) == 59
        assert page.evaluate("window.pwned") is None and page.korvane_errors == []
    finally:
        page.context.close()


@pytest.mark.parametrize("three", ["blocked", "tampered"])
def test_three_js_that_cannot_load_is_reported(browser, tmp_path, three):
    path, _ = write_page(tmp_path)
    body = None if three == "blocked" else THREE_JS.read_bytes() + b"\n// changed\n"
    page = open_page(browser, path, three=body)
    try:
        assert page_browser.wait_settled(page) == "error"
        status = page.locator("#status")
        expect(status).to_be_visible()
        expect(status).to_contain_text("three.js r128) could not be loaded from https://")
        assert page.evaluate("typeof THREE") == "undefined"
    finally:
        page.context.close()


def test_loading_placeholder_until_three_js_arrives(browser, tmp_path):
    path, _ = write_page(tmp_path)
    context = browser.new_context(viewport={"width": WIDTH, "height": HEIGHT})
    held = []
    context.route(re.compile(r"^https?://"), lambda route: held.append(route))
    page = context.new_page()
    try:
        page.goto(path.as_uri(), wait_until="commit")
        expect(page.locator("#status")).to_have_text("Loading …")
        expect(page.locator("#status")).to_be_visible()
        while not held:  # waiting lets Playwright hand the request to the handler
            page.wait_for_timeout(20)
        held[0].fulfill(status=200, body=THREE_JS.read_bytes(), content_type="application/javascript",
                        headers={"Access-Control-Allow-Origin": "*"})
        assert page_browser.wait_settled(page) == "ready"
        expect(page.locator("#status")).to_be_hidden()
    finally:
        context.close()


def test_no_webgl_is_reported(playwright, tmp_path):
    path, _ = write_page(tmp_path)
    browser = page_browser.launch(playwright, ["--disable-webgl"])
    try:
        page = open_page(browser, path)
        assert page_browser.wait_settled(page) == "error"
        expect(page.locator("#status")).to_contain_text("WebGL is not available")
    finally:
        browser.close()

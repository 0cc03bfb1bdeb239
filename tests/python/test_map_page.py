"""The standalone map page in a real browser: Debian's headless Chromium with software WebGL,
driven by Playwright, with every network request refused (the page must need none)."""

import base64
import csv
import io
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import korvane as kv
import korvane.maps

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import page_browser  # noqa: E402

pytestmark = pytest.mark.skipif(page_browser.find_chromium() is None,
                                reason="no Chromium: run scripts/bootstrap.sh or set KORVANE_CHROMIUM")

from playwright.sync_api import sync_playwright  # noqa: E402

WIDTH, HEIGHT = 1000, 700
# Texts a page must show as text, never run.
PAYLOADS = ['</script><script>window.__pwned = 1</script>', '<img src=x onerror="window.__pwned = 2">',
            '<!-- <script>window.__pwned = 3</script>', '"><svg onload="window.__pwned = 4">', "=1+2 & <b>bold</b>"]
CLUSTERS = ["north", "south", "east", "west", "twin-a", "twin-b"]


@pytest.fixture(scope="module")
def browser():
    with sync_playwright() as p:
        browser = page_browser.launch(p)
        yield browser
        browser.close()


def clustered(n=240, seed=3):
    """Six categories around four far-apart directions; the two "twin" categories share one, so
    their names fall on the same spot."""
    rng = np.random.default_rng(seed)
    centres = np.eye(8)[[0, 1, 2, 3, 4, 4]] * 4.0
    cats = [CLUSTERS[i % len(CLUSTERS)] for i in range(n)]
    x = np.stack([centres[CLUSTERS.index(c)] for c in cats]) + rng.normal(scale=0.6, size=(n, 8))
    texts = [PAYLOADS[i % len(PAYLOADS)] + f" #{i} {'apple' if i % 7 == 0 else 'pear'}" for i in range(n)]
    return kv.Pipeline(cats, x), cats, texts


def page_data(html):
    data = json.loads(re.search(r"const D=(.*?);\n", html).group(1))
    xyz = np.frombuffer(base64.b64decode(data["xyz"]), dtype="<f4").reshape(-1, 3).astype(np.float64)
    return data, xyz


def hammer(directions):
    """The equal-area Hammer projection, written here from its textbook formula."""
    lon = np.arctan2(directions[:, 1], directions[:, 0])
    lat = np.arcsin(np.clip(directions[:, 2], -1, 1))
    d = np.sqrt(1 + np.cos(lat) * np.cos(lon / 2))
    return np.stack([2 * np.sqrt(2) * np.cos(lat) * np.sin(lon / 2) / d, np.sqrt(2) * np.sin(lat) / d], axis=1)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    pipeline, cats, texts = clustered()
    path = tmp_path_factory.mktemp("map") / "map.html"
    weight = list(np.linspace(0.5, 2.5, len(cats)))
    korvane.maps.write_map(pipeline, path, texts=texts, metadata={"weight": weight, "kind": cats},
                           title='Verbs <script>window.__pwned = 5</script>')
    data, xyz = page_data(path.read_text(encoding="utf-8"))
    return path, cats, texts, data, xyz


def open_map(browser, path):
    """The page with every request that is not the file itself refused and recorded."""
    context = browser.new_context(viewport={"width": WIDTH, "height": HEIGHT}, accept_downloads=True)
    requests = []

    def handle(route):
        if route.request.url.startswith("file://"):
            route.continue_()
        else:
            requests.append(route.request.url)
            route.abort("internetdisconnected")

    context.route("**/*", handle)
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(path.as_uri())
    assert page_browser.wait_settled(page) == "ready", page.inner_text("#status")
    page.requests, page.errors = requests, errors
    return page


def flat_screen(page, xyz):
    frame = page.evaluate("korvaneView.flatFrame()")
    flat = hammer(xyz / np.linalg.norm(xyz, axis=1, keepdims=True))
    return np.stack([frame["cx"] + frame["scale"] * flat[:, 0], frame["cy"] - frame["scale"] * flat[:, 1]], axis=1)


def on_canvas(page, points):
    """Whether each point is on the drawing, not under a panel."""
    return page.evaluate("ps => ps.map(p => document.elementFromPoint(p[0], p[1]).id === 'gl')",
                         [[float(x), float(y)] for x, y in points])


def isolated(points, candidates, gap):
    """Indices among `candidates` with no other point within `gap` pixels."""
    out = []
    for i in candidates:
        d = np.hypot(*(points - points[i]).T)
        d[i] = np.inf
        if d.min() > gap:
            out.append(int(i))
    return out


def test_offline_page_draws_without_any_request_and_keeps_texts_inert(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    assert page.requests == [] and page.errors == []
    assert page.evaluate("window.__pwned") is None
    assert page.inner_text("#title") == 'Verbs <script>window.__pwned = 5</script>'
    assert page.title() == 'Verbs <script>window.__pwned = 5</script>'
    # The globe (or the flat map's outline) covers much of the window; the points are drawn on
    # it, fewer when a category is hidden.
    for view in ("globe", "flat"):
        page.evaluate(f"korvaneView.setView('{view}')")
        every = page.evaluate("korvaneView.drawnPixels()")
        page.click("#legend-rows .legend-row >> nth=0")
        assert every["drawn"] > 0.1 * WIDTH * HEIGHT
        assert 0 < page.evaluate("korvaneView.drawnPixels()")["bright"] < every["bright"]
        page.click("#legend-rows .legend-row >> nth=0")
    page.context.close()


def test_hover_shows_the_text_and_search_counts_matches_within_the_filters(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    shown = page.evaluate("Array.from({length: korvaneView.count}, (_, i) => korvaneView.screenPoint(i))")
    screen = np.array([[p["x"], p["y"]] for p in shown])
    front = [i for i, p in enumerate(shown) if p["front"]]
    in_sight = [k for k, free in enumerate(on_canvas(page, screen[front])) if free]
    alone = [front[k] for k in isolated(screen[front], in_sight, 12)]
    # Picking looks only near the pointer; every lone point in sight is found where it is drawn.
    assert len(alone) > 10
    assert page.evaluate("ps => ps.map(p => korvaneView.pick(p[0] + 1, p[1] - 1))",
                         [screen[i].tolist() for i in alone]) == alone
    target = alone[0]
    page.mouse.move(*(screen[target] - 30))
    page.mouse.move(*screen[target], steps=4)
    tooltip = page.locator("#tooltip")
    tooltip.wait_for(state="visible")
    assert tooltip.locator(".text").inner_text() == texts[target]
    assert data["labels"][target] in tooltip.inner_text()

    page.fill("#search-input", "APPLE")
    expected = sum("apple" in t for t in texts)
    assert page.inner_text("#search-count") == f"{expected} matches"
    assert f"Matching: {expected}" in page.inner_text("#stats-body")
    hidden = "north"
    page.click(f"#legend-rows .legend-row[data-category='{data['categories'].index(hidden)}']")
    expected_shown = sum("apple" in t and c != hidden for t, c in zip(texts, cats))
    assert page.inner_text("#search-count") == f"{expected_shown} matches"
    assert f"Points: {sum(c != hidden for c in cats)} of {len(cats)}" in page.inner_text("#stats-body")
    assert page.evaluate("window.__pwned") is None
    page.context.close()


def test_flat_view_places_and_picks_points_by_the_hammer_projection(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    page.click("#view-toggle")
    assert page.get_attribute("html", "data-view") == "flat"
    expected = flat_screen(page, xyz)
    drawn = page.evaluate("Array.from({length: korvaneView.count}, (_, i) => korvaneView.screenPoint(i))")
    assert np.abs(expected - np.array([[p["x"], p["y"]] for p in drawn])).max() < 0.5
    # Clicks where Python puts a point select that point: its text heads the info panel.
    clicked = 0
    for i in isolated(expected, range(len(cats)), 14):
        if clicked == 4 or not on_canvas(page, [expected[i]])[0]:  # the info panel covers the top right
            continue
        clicked += 1
        page.mouse.click(*expected[i])
        assert page.inner_text("#info .title") == texts[i]
        assert page.evaluate(f"korvaneView.pick({expected[i][0] + 2}, {expected[i][1] - 2})") == i
        # The panel lists the five nearest points in space by their texts.
        distance = np.linalg.norm(xyz - xyz[i], axis=1)
        distance[i] = np.inf
        nearest = np.argsort(distance, kind="stable")[:5]
        assert page.locator("#info .neighbor span:first-child").all_inner_texts() == [texts[j] for j in nearest]
    assert clicked == 4
    page.context.close()


def test_category_names_sit_at_their_centres_apart_and_hide_on_the_far_side(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    page.evaluate("korvaneView.setView('flat')")
    page.wait_for_timeout(100)
    placed = {b["category"]: b for b in page.evaluate("korvaneView.labels()")}
    frame = page.evaluate("korvaneView.flatFrame()")
    units = xyz / np.linalg.norm(xyz, axis=1, keepdims=True)
    for name in CLUSTERS:
        if name not in placed:
            continue
        mean = units[[c == name for c in cats]].mean(axis=0)
        h = hammer((mean / np.linalg.norm(mean))[None, :])[0]
        box = placed[name]
        assert abs(box["x"] + box["w"] / 2 - (frame["cx"] + frame["scale"] * h[0])) < 0.5
        assert abs(box["y"] + box["h"] / 2 - (frame["cy"] - frame["scale"] * h[1])) < 0.5
    # The twins share a centre: one name is shown, not two on top of each other.
    assert set(placed) == {"north", "south", "east", "west", "twin-a"}
    boxes = list(placed.values())
    for a in range(len(boxes)):
        for b in range(a + 1, len(boxes)):
            p, q = boxes[a], boxes[b]
            assert p["x"] + p["w"] <= q["x"] or q["x"] + q["w"] <= p["x"] or p["y"] + p["h"] <= q["y"] or q["y"] + q["h"] <= p["y"]

    # On the globe, a category whose centre faces away from the camera has no name drawn.
    page.evaluate("korvaneView.setView('globe')")
    mean = units[[c == "north" for c in cats]].mean(axis=0)
    theta, phi = np.arctan2(mean[1], mean[0]), np.arccos(mean[2] / np.linalg.norm(mean))
    for turn, seen in ((0.0, True), (np.pi, False)):
        page.evaluate(f"korvaneView.turn({theta + turn}, {min(max(phi if turn == 0 else np.pi - phi, 0.02), np.pi - 0.02)})")
        page.wait_for_timeout(100)
        names = {b["category"] for b in page.evaluate("korvaneView.labels()")}
        assert ("north" in names) is seen
    page.context.close()


def test_rectangle_selection_exports_exactly_the_points_inside(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    page.evaluate("korvaneView.setView('flat')")
    expected_screen = flat_screen(page, xyz)
    x0, y0, x1, y1 = WIDTH * 0.35, HEIGHT * 0.25, WIDTH * 0.7, HEIGHT * 0.6
    inside = {i for i, (x, y) in enumerate(expected_screen) if x0 <= x <= x1 and y0 <= y <= y1}
    assert 5 < len(inside) < len(cats)
    page.keyboard.down("Shift")
    page.mouse.move(x0, y0)
    page.mouse.down()
    page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2, steps=3)
    page.mouse.move(x1, y1, steps=3)
    page.mouse.up()
    page.keyboard.up("Shift")
    assert f"Selected: {len(inside)}" in page.inner_text("#stats-body")
    with page.expect_download() as download:
        page.click("#export-selection")
    rows = list(csv.DictReader(io.StringIO(Path(download.value.path()).read_text(encoding="utf-8"))))
    assert {data["labels"].index(r["label"]) for r in rows} == inside
    for row in rows:
        i = data["labels"].index(row["label"])
        assert row["category"] == cats[i]
        # A text that a spreadsheet would run as a formula is kept as text.
        assert row["text"] == ("'" + texts[i] if texts[i].startswith("=") else texts[i])
        assert float(row["weight"]) == pytest.approx(0.5 + 2.0 * i / (len(cats) - 1))
        assert np.allclose([float(row[k]) for k in "xyz"], xyz[i], atol=1e-6)
    page.context.close()


def test_colour_by_a_numeric_column_shows_its_range(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    before = page.screenshot()
    page.select_option("#colour-by", "weight")
    assert page.locator("#colour-key .key-ends").inner_text().split() == ["0.5", "2.5"]
    page.wait_for_timeout(100)
    assert page.screenshot() != before
    page.select_option("#colour-by", "kind")
    assert set(page.locator("#colour-key .legend-name").all_inner_texts()) == set(CLUSTERS)
    page.context.close()


def test_colour_by_legend_filters_points_stats_search_and_export(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    page.evaluate("korvaneView.setView('flat')")
    screen = flat_screen(page, xyz)
    x0, y0, x1, y1 = WIDTH * 0.3, HEIGHT * 0.2, WIDTH * 0.72, HEIGHT * 0.7
    inside = {i for i, (x, y) in enumerate(screen) if x0 <= x <= x1 and y0 <= y <= y1}
    # A value to hide with points inside the rectangle, beside others.
    hidden = max({cats[i] for i in inside}, key=lambda c: sum(cats[i] == c for i in inside))
    assert len({cats[i] for i in inside}) > 1
    page.select_option("#colour-by", "kind")
    page.click(f"#colour-key .legend-row:has(.legend-name:text-is('{hidden}'))")
    kept = [i for i, c in enumerate(cats) if c != hidden]
    assert f"Points: {len(kept)} of {len(cats)}" in page.inner_text("#stats-body")
    assert f"kind: {len(CLUSTERS) - 1} of {len(CLUSTERS)} shown" in page.inner_text("#stats-body")
    page.fill("#search-input", "apple")
    assert page.inner_text("#search-count") == f"{sum('apple' in texts[i] for i in kept)} matches"
    # A hidden value's points are neither picked nor selected.
    free = on_canvas(page, screen)
    gone = [i for i in isolated(screen, range(len(cats)), 12) if cats[i] == hidden and free[i]]
    assert gone and all(page.evaluate("p => korvaneView.pick(p[0], p[1])", screen[i].tolist()) != i for i in gone)
    page.keyboard.down("Shift")
    page.mouse.move(x0, y0)
    page.mouse.down()
    page.mouse.move(x1, y1, steps=4)
    page.mouse.up()
    page.keyboard.up("Shift")
    assert set(page.evaluate("korvaneView.selected()")) == {i for i in inside if cats[i] != hidden}
    # Another colouring starts with every point shown again.
    page.select_option("#colour-by", "")
    assert page.inner_text("#stats-body").splitlines()[0] == f"Points: {len(cats)}"
    page.context.close()


def colour_distance(a, b):
    return float(np.linalg.norm(np.asarray(a, dtype=float) - np.asarray(b, dtype=float)))


def test_density_shading_tints_each_category_region_and_follows_the_legend(browser, written):
    path, cats, texts, data, xyz = written
    page = open_map(browser, path)
    page.evaluate("korvaneView.setView('flat')")
    screen = flat_screen(page, xyz)
    units = xyz / np.linalg.norm(xyz, axis=1, keepdims=True)
    palette = page.evaluate("korvaneView.palette")

    def free_spot(direction=None):
        """A pixel on the map with no point drawn within 9 pixels: the nearest to `direction`'s
        place, or without one the farthest from every point."""
        frame = page.evaluate("korvaneView.flatFrame()")
        xs, ys = np.meshgrid(np.arange(40, WIDTH - 40, 3.0), np.arange(80, HEIGHT - 40, 3.0))
        spots = np.stack([xs.ravel(), ys.ravel()], axis=1)
        on_map = ((spots[:, 0] - frame["cx"]) / (2 * np.sqrt(2) * frame["scale"])) ** 2 + \
            ((spots[:, 1] - frame["cy"]) / (np.sqrt(2) * frame["scale"])) ** 2 < 0.9
        gap = np.min(np.hypot(spots[:, None, 0] - screen[None, :, 0], spots[:, None, 1] - screen[None, :, 1]), axis=1)
        spots, gap = spots[on_map & (gap > 9)], gap[on_map & (gap > 9)]
        spots, gap = spots[on_canvas(page, spots)], gap[on_canvas(page, spots)]
        if direction is None:
            return spots[np.argmax(gap)]
        return spots[np.argmin(np.hypot(*(spots - flat_screen(page, direction[None, :])[0]).T))]

    category = "north"
    k = data["categories"].index(category)
    members = units[[c == category for c in cats]]
    near = free_spot(members.mean(axis=0) / np.linalg.norm(members.mean(axis=0)))
    empty = free_spot()
    plain_near, plain_empty = (page.evaluate("p => korvaneView.pixelAt(p[0], p[1])", s.tolist()) for s in (near, empty))
    assert colour_distance(plain_near, plain_empty) < 4  # the bare map is one colour

    page.click("#density-toggle")
    assert page.get_attribute("#density-toggle", "aria-pressed") == "true"
    own = tuple(int(palette[k][i:i + 2], 16) for i in (1, 3, 5))
    shaded = page.evaluate("p => korvaneView.pixelAt(p[0], p[1])", near.tolist())
    assert colour_distance(shaded, own) < colour_distance(plain_near, own) - 60
    # The category's own colour, not another's.
    assert min(range(len(data["categories"])), key=lambda j: colour_distance(
        shaded, [int(palette[j][i:i + 2], 16) for i in (1, 3, 5)])) == k
    assert colour_distance(page.evaluate("p => korvaneView.pixelAt(p[0], p[1])", empty.tolist()), plain_empty) < 4

    # Hiding the category takes its shading away; the globe is shaded too.
    page.click(f"#legend-rows .legend-row[data-category='{k}']")
    assert colour_distance(page.evaluate("p => korvaneView.pixelAt(p[0], p[1])", near.tolist()), plain_near) < 4
    page.click(f"#legend-rows .legend-row[data-category='{k}']")
    page.evaluate("korvaneView.setView('globe')")
    with_shading = page.evaluate("korvaneView.drawnPixels()")
    page.click("#density-toggle")
    assert page.evaluate("korvaneView.drawnPixels()")["bright"] < with_shading["bright"]
    assert page.errors == []
    page.context.close()

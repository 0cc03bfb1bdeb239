"""Makes the README's pictures of the sphere page and the map page from the real pages in
headless Chromium.

scikit-learn's handwritten digits (1,797 images of 8x8 pixels, ten classes) go through a Pipeline,
`visualize_pipeline` writes the page, and Playwright opens it, turns it a little, points at an item
so that its tooltip shows (with --select also selects it) and takes the screenshot.

    .venv/bin/python scripts/readme_screenshot.py            # writes docs/images/sphere_page.png
    .venv/bin/python scripts/readme_screenshot.py --map      # docs/images/map_globe.png and map_flat.png

The map page (korvane.maps) gets each digit's description as its text and its ink as a metadata
column; it is shown once as the globe with a tooltip and once as the flat map with a search.

Offline, three.js r128 is answered from a local copy (see page_browser.find_three_js); without one
the page fetches it from its public address.
"""

import argparse
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import page_browser  # noqa: E402

import korvane as kv  # noqa: E402


def build_page(out_dir: Path) -> Path:
    from sklearn.datasets import load_digits

    digits = load_digits()
    categories = [f"digit-{t}" for t in digits.target]  # as the demo names them
    pipeline = kv.Pipeline(categories, np.ascontiguousarray(digits.data))  # the bundled matrix is a strided view
    out_dir.mkdir(parents=True, exist_ok=True)
    return Path(kv.visualize_pipeline(pipeline, output=str(out_dir / "digits.html"),
                                      title="Handwritten digits on the sphere", open_browser=False))


def build_map(out_dir: Path) -> Path:
    from sklearn.datasets import load_digits

    import korvane.maps

    digits = load_digits()
    categories = [f"digit-{t}" for t in digits.target]
    ink = digits.data.sum(axis=1)
    texts = [f"a handwritten {t}, image {i} of the UCI set, {int(k)} units of ink"
             for i, (t, k) in enumerate(zip(digits.target, ink))]
    pipeline = kv.Pipeline(categories, np.ascontiguousarray(digits.data))
    out_dir.mkdir(parents=True, exist_ok=True)
    return Path(korvane.maps.write_map(pipeline, out_dir / "digits_map.html", texts=texts,
                                       metadata={"ink": ink.tolist()}, title="Handwritten digits"))


def map_screenshots(width: int, height: int) -> None:
    from playwright.sync_api import sync_playwright

    path = build_map(page_browser.ROOT / "build" / "screenshot")
    images = page_browser.ROOT / "docs" / "images"
    images.mkdir(parents=True, exist_ok=True)
    with sync_playwright() as p:
        browser = page_browser.launch(p)
        context = browser.new_context(viewport={"width": width, "height": height})
        page_browser.serve_three(context, None)  # the map needs nothing from the network
        page = context.new_page()
        page.goto(path.as_uri())
        if page_browser.wait_settled(page) != "ready":
            sys.exit("the map did not draw: " + page.locator("#status").inner_text())
        count = page.evaluate("korvaneView.count")
        screen = page.evaluate("n => Array.from({length: n}, (_, i) => korvaneView.screenPoint(i))", count)
        near = [(math.hypot(s["x"] - width * 0.42, s["y"] - height * 0.55), s) for s in screen
                if s["front"] and 320 < s["x"] < width - 420]
        at = min(near, key=lambda e: e[0])[1]
        page.mouse.move(at["x"] - 20, at["y"] - 20)
        page.mouse.move(at["x"], at["y"], steps=4)
        page.locator("#tooltip").wait_for(state="visible")
        page.wait_for_timeout(200)
        page.screenshot(path=str(images / "map_globe.png"))
        page.mouse.move(5, height - 5)
        page.click("#view-toggle")
        page.fill("#search-input", "image 1")
        page.wait_for_timeout(300)
        page.screenshot(path=str(images / "map_flat.png"))
        browser.close()
    print(f"{images / 'map_globe.png'} and {images / 'map_flat.png'}: the digits map, globe and flat")


def pick_showcase_point(page, count: int):
    """A near-side point close to the centre of the view and clear of the panels."""
    screen = page.evaluate("n => Array.from({length: n}, (_, i) => window.korvaneView.screenPoint(i))", count)
    camera = page.evaluate("window.korvaneView.camera.position.length()")
    width, height = page.viewport_size["width"], page.viewport_size["height"]
    near = [(math.hypot(s["x"] - width * 0.45, s["y"] - height * 0.5), i, s) for i, s in enumerate(screen)
            if s["distance"] < camera and 300 < s["x"] < width - 400]
    return min(near)[1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(page_browser.ROOT / "docs" / "images" / "sphere_page.png"))
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=760)
    parser.add_argument("--select", action="store_true", help="also select the point: info panel and neighbour lines")
    parser.add_argument("--map", action="store_true", help="the map page's pictures instead (globe and flat)")
    args = parser.parse_args()
    if args.map:
        map_screenshots(args.width, args.height)
        return

    from playwright.sync_api import sync_playwright

    page_path = build_page(page_browser.ROOT / "build" / "screenshot")
    three = page_browser.find_three_js()
    with sync_playwright() as p:
        browser = page_browser.launch(p)
        context = browser.new_context(viewport={"width": args.width, "height": args.height})
        page_browser.serve_three(context, three, offline=three is not None)
        page = context.new_page()
        page.goto(page_path.as_uri())
        if page_browser.wait_settled(page) != "ready":
            sys.exit("the page did not draw: " + page.locator("#status").inner_text())
        # Closer in, and turned a little so that the digit clusters stand apart.
        page.mouse.move(args.width / 2, args.height / 2)
        page.mouse.wheel(0, -450)  # orbit radius 2.2 -> 1.3
        page.mouse.down()
        page.mouse.move(args.width / 2 - 80, args.height / 2 - 40, steps=8)
        page.mouse.up()
        count = page.evaluate("window.korvaneView.points.geometry.attributes.position.count")
        _, at = pick_showcase_point(page, count)
        index = page.evaluate("([x, y]) => window.korvaneView.pick(x, y)", [at["x"], at["y"]])
        if args.select:
            page.mouse.click(at["x"], at["y"])
            page.locator("#info").wait_for(state="visible")
        page.mouse.move(at["x"] + 1, at["y"] + 1)
        page.locator("#tooltip").wait_for(state="visible")
        page.wait_for_timeout(200)
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        page.screenshot(path=args.out)
        browser.close()
    print(f"{args.out}: the digits page with point {index} {'selected' if args.select else 'under the pointer'}")


if __name__ == "__main__":
    main()

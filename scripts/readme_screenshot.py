"""Makes the README's picture of the sphere page from the real page in headless Chromium.

scikit-learn's handwritten digits (1,797 images of 8x8 pixels, ten classes) go through a Pipeline,
`visualize_pipeline` writes the page, and Playwright opens it, turns it a little, points at an item
so that its tooltip shows (with --select also selects it) and takes the screenshot.

    .venv/bin/python scripts/readme_screenshot.py            # writes docs/images/sphere_page.png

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
    args = parser.parse_args()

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

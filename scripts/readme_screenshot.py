"""Makes the README's picture of the sphere page from the real page in headless Chromium.

scikit-learn's handwritten digits (1,797 images of 8x8 pixels, ten classes) go through a Pipeline,
`visualize_pipeline` writes the page, and Playwright opens it, selects a point so that the info
panel and its neighbour lines show, and takes the screenshot.

    .venv/bin/python scripts/readme_screenshot.py            # writes docs/images/sphere_page.png

Offline, three.js r128 is answered from a local copy (see page_browser.find_three_js); without one
the page fetches it from its public address.
"""

import argparse
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import page_browser  # noqa: E402

import korvane as kv  # noqa: E402


def build_page(out_dir: Path) -> Path:
    from sklearn.datasets import load_digits

    digits = load_digits()
    categories = [f"digit-{t}" for t in digits.target]  # as the demo names them
    pipeline = kv.Pipeline(categories, digits.data)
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
        # A quarter turn up and to the side shows the clusters apart rather than edge-on.
        page.mouse.move(640, 380)
        page.mouse.down()
        page.mouse.move(560, 330, steps=8)
        page.mouse.up()
        count = page.evaluate("window.korvaneView.points.geometry.attributes.position.count")
        index, at = pick_showcase_point(page, count)
        page.mouse.click(at["x"], at["y"])
        page.locator("#info").wait_for(state="visible")
        page.mouse.move(at["x"] + 1, at["y"] + 1)
        page.locator("#tooltip").wait_for(state="visible")
        page.wait_for_timeout(200)
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        page.screenshot(path=args.out)
        browser.close()
    print(f"{args.out}: the digits page with point {index} selected")


if __name__ == "__main__":
    main()

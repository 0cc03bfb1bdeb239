"""The sphere page and the standalone map page at scale: writing them, their size, their first
frame in headless Chromium, picking.

For each corpus size the pipeline is built once (not timed), then:
  - visualize_pipeline (render + write, no browser), against pipeline.to_json() of the same points
    in the same run (the export with the same number formatting, the closest peer);
  - bytes of the page per point;
  - time to the first drawn frame in headless Chromium (software WebGL): from navigation start to
    the end of the first render, as the page itself records it;
  - at 100,000 points (or the size nearest it), one hover pick and one click selection, timed inside
    the page.

The map page (korvane.maps, its renderer inline) is measured the same way at --map-sizes
(100,000 and 1,000,000 points by default): write time against to_json, bytes per point, first
frame and its growth per point, and one hover pick and one click at each size.

    .venv/bin/python bench/page.py                      # 10,000 / 100,000 / 500,000 points
    .venv/bin/python bench/page.py --sizes 2000,20000   # a quick run
    .venv/bin/python bench/page.py --sizes '' --map-sizes 100000,1000000   # the map page only

Needs Chromium and Playwright (scripts/bootstrap.sh installs both) and, offline, a local copy of
three.js r128 ($KORVANE_THREE_JS or shared/vendor/three-r128/three.min.js beside a parent folder).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))

import page_browser  # noqa: E402
from common import best_of, clustered  # noqa: E402

import korvane as kv  # noqa: E402
import korvane.maps  # noqa: E402

FAST = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 1000, "voronoi_samples": 2000}}

PICK = """([x, y, repeat]) => {
    const v = window.korvaneView, times = [];
    let hit = -1;
    for (let k = 0; k < repeat; k++) {
        const t = performance.now();
        hit = v.pick(x, y);
        times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return {ms: times[Math.floor(times.length / 2)], hit: hit};
}"""

CLICK = """([x, y, selector]) => {
    const canvas = document.querySelector(selector);
    const at = {clientX: x, clientY: y, pointerId: 1, bubbles: true, isPrimary: true};
    const t = performance.now();
    canvas.dispatchEvent(new PointerEvent("pointerdown", at));
    canvas.dispatchEvent(new PointerEvent("pointerup", at));
    return {ms: performance.now() - t, selected: getComputedStyle(document.getElementById("info")).display !== "none"};
}"""


def first_frame(browser, path, three, timeout_s):
    context = browser.new_context(viewport={"width": 1200, "height": 800})
    page_browser.serve_three(context, three)
    page = context.new_page()
    start = time.perf_counter()
    page.goto(path.as_uri(), timeout=timeout_s * 1000)
    state = page_browser.wait_settled(page, timeout_s * 1000)
    wall = time.perf_counter() - start
    if state != "ready":
        raise RuntimeError(page.locator("#status").inner_text())
    return page, page.evaluate("window.korvaneView.firstFrameMs") / 1e3, wall


def centre_point(page):
    """Screen position of the near-side point closest to the middle of the view."""
    return page.evaluate("""() => {
        const v = window.korvaneView, n = v.points.geometry.attributes.position.count;
        const cam = v.camera.position.length();
        let best = null;
        for (let i = 0; i < n; i += Math.max(1, Math.floor(n / 20000))) {
            const s = v.screenPoint(i);
            if (s.distance >= cam) continue;
            const d = Math.hypot(s.x - innerWidth / 2, s.y - innerHeight / 2);
            if (!best || d < best.d) best = {d: d, x: s.x, y: s.y};
        }
        return [best.x, best.y];
    }""")


def map_centre_point(page):
    """Screen position of the in-sight point closest to the middle of the map page's view."""
    return page.evaluate("""() => {
        const v = window.korvaneView, n = v.count;
        let best = null;
        for (let i = 0; i < n; i += Math.max(1, Math.floor(n / 20000))) {
            const s = v.screenPoint(i);
            if (!s.front) continue;
            const d = Math.hypot(s.x - innerWidth / 2, s.y - innerHeight / 2);
            if (!best || d < best.d) best = {d: d, x: s.x, y: s.y};
        }
        return [best.x, best.y];
    }""")


def map_pages(browser, sizes, args, work):
    """The standalone map page: no three.js, nothing from the network."""
    rows = []
    for n in sizes:
        x, labels = clustered(n, args.dim, centres=12)
        pipeline = kv.Pipeline([f"topic {t}" for t in labels], x, config=FAST)
        path = work / f"map_{n}.html"
        write_s, _ = best_of(lambda: korvane.maps.write_map(pipeline, path), args.repeat)
        export_s, _ = best_of(pipeline.to_json, args.repeat)
        size = path.stat().st_size
        del pipeline, x
        frames = []
        for k in range(args.repeat if n < 500_000 else 1):
            page, frame_s, _ = first_frame(browser, path, None, args.timeout)
            frames.append(frame_s)
            if k == 0:
                x0, y0 = map_centre_point(page)
                # The first pick after the view turns also places every point on the screen again.
                turned = page.evaluate("""([x, y]) => {
                    const v = window.korvaneView;
                    v.turn(0.7, 1.3);
                    const t = performance.now();
                    v.pick(x, y);
                    return performance.now() - t;
                }""", [x0, y0])
                page.evaluate("korvaneView.turn(0.6, Math.PI / 2 - 0.35)")
                x0, y0 = map_centre_point(page)
                pick = page.evaluate(PICK, [x0, y0, 15])
                pick["turned_ms"] = turned
                click = page.evaluate(CLICK, [x0, y0, "#gl"])
            page.context.close()
        rows.append((n, write_s, export_s, size, statistics.median(frames), pick, click))
        print(f"  {n:>8,} points: write_map {write_s * 1e3:8.1f} ms (to_json {export_s * 1e3:7.1f} ms, "
              f"ratio {write_s / export_s:5.2f}), {size / n:6.1f} bytes/point, first frame "
              f"{statistics.median(frames):6.2f} s, pick {pick['ms']:.1f} ms ({pick['turned_ms']:.1f} ms after a turn), "
              f"click {click['ms']:.1f} ms", flush=True)
    print("\nMap page (headless Chromium, software WebGL, renderer inline)")
    print(f"  {'points':>9} {'write_map':>12} {'/ to_json':>10} {'bytes/point':>12} {'first frame':>12} "
          f"{'per point / smallest':>21} {'pick':>8} {'turned':>9} {'click':>8}")
    n0, f0 = rows[0][0], rows[0][4]
    for n, write_s, export_s, size, frame_s, pick, click in rows:
        print(f"  {n:>9,} {write_s * 1e3:9.1f} ms {write_s / export_s:10.2f} {size / n:12.1f} {frame_s:10.2f} s "
              f"{(frame_s / n) / (f0 / n0):21.2f} {pick['ms']:5.1f} ms {pick['turned_ms']:6.1f} ms {click['ms']:5.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,500000")
    parser.add_argument("--map-sizes", default="100000,1000000")
    parser.add_argument("--dim", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing (best of / median)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds a page may take to draw")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    map_sizes = [int(s) for s in args.map_sizes.split(",") if s]

    three = page_browser.find_three_js()
    if three is None and sizes:
        sys.exit("three.js r128 not found: set KORVANE_THREE_JS (or measure only the map page: --sizes '')")
    from playwright.sync_api import sync_playwright

    work = Path(tempfile.mkdtemp(prefix="korvane_page_bench_"))
    rows = []
    interaction = None
    pick_size = min(sizes, key=lambda n: abs(n - 100_000)) if sizes else None
    with sync_playwright() as p:
        browser = page_browser.launch(p)
        for n in sizes:
            x, labels = clustered(n, args.dim, centres=12)
            pipeline = kv.Pipeline([f"topic {t}" for t in labels], x, config=FAST)
            path = work / f"page_{n}.html"
            write_s, _ = best_of(lambda: kv.visualize_pipeline(pipeline, output=str(path), open_browser=False),
                                 args.repeat)
            export_s, _ = best_of(pipeline.to_json, args.repeat)
            size = path.stat().st_size
            frames, walls = [], []
            for _ in range(args.repeat if n < 500_000 else 1):
                page, frame_s, wall_s = first_frame(browser, path, three, args.timeout)
                frames.append(frame_s)
                walls.append(wall_s)
                if n == pick_size and interaction is None:
                    x0, y0 = centre_point(page)
                    pick = page.evaluate(PICK, [x0, y0, 15])
                    click = page.evaluate(CLICK, [x0, y0, "canvas"])
                    interaction = (n, pick, click)
                page.context.close()
            rows.append((n, write_s, export_s, size, statistics.median(frames), statistics.median(walls)))
            print(f"  {n:>8,} points: visualize_pipeline {write_s * 1e3:8.1f} ms "
                  f"(to_json {export_s * 1e3:7.1f} ms, ratio {write_s / export_s:5.2f}), "
                  f"{size / n:6.1f} bytes/point, first frame {statistics.median(frames):6.2f} s", flush=True)
        if map_sizes:
            map_pages(browser, map_sizes, args, work)
        browser.close()
    for f in work.iterdir():
        os.remove(f)
    work.rmdir()
    if not rows:
        return

    print("\nSphere page (headless Chromium, software WebGL)")
    print(f"  {'points':>9} {'visualize_pipeline':>19} {'/ to_json':>10} {'bytes/point':>12} "
          f"{'first frame':>12} {'/ smallest':>11}")
    base_frame = rows[0][4]
    for n, write_s, export_s, size, frame_s, wall_s in rows:
        print(f"  {n:>9,} {write_s * 1e3:16.1f} ms {write_s / export_s:10.2f} {size / n:12.1f} "
              f"{frame_s:10.2f} s {frame_s / base_frame:11.2f}")
    if len(rows) > 1:
        (n0, *_, f0, _), (n1, *_, f1, _) = rows[0], rows[1]
        print(f"  first frame grows {f1 / f0:.2f}x for {n1 / n0:.0f}x the points")
    if interaction:
        n, pick, click = interaction
        print(f"  at {n:,} points: one hover pick {pick['ms']:.1f} ms (hit {pick['hit']}), "
              f"one click selection {click['ms']:.1f} ms (selected: {click['selected']})")


if __name__ == "__main__":
    main()

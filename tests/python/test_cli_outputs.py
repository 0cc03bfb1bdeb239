"""What `korvane build` writes into --out: the four files together or none of them (on a real
full file system), the page's title as given, and a points.csv that spreadsheets read as data."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import korvane as kv
import korvane.maps

FILES = {"sphere.html", "points.json", "points.csv", "report.json"}


def build(*args, cwd, timeout=120):
    return subprocess.run([sys.executable, "-m", "korvane", "build", *[str(a) for a in args], "-q"],
                          capture_output=True, text=True, encoding="utf-8", cwd=cwd, timeout=timeout)


def write_corpus(folder, n, labels=None, seed=0):
    rng = np.random.default_rng(seed)
    np.save(folder / f"v{n}.npy", rng.normal(size=(n, 8)))
    labels = labels or [f"c{i % 4}" for i in range(n)]
    (folder / f"l{n}.txt").write_text("\n".join(labels) + "\n", encoding="utf-8")
    return [f"v{n}.npy", "--labels", f"l{n}.txt"]


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB tmpfs: room for a small map, not for a 2,000-item one (whose page alone fits)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small tmpfs needs root and mount(8)")
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mount)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


@pytest.mark.parametrize("earlier", [False, True], ids=["new-folder", "over-an-earlier-map"])
def test_a_full_disk_leaves_the_folder_as_it_was(tmp_path, small_disk, earlier):
    small = write_corpus(tmp_path, 40)
    large = write_corpus(tmp_path, 2000)
    out = small_disk / "map"
    before = {}
    if earlier:
        assert build(*small, "--out", out, cwd=tmp_path).returncode == 0
        before = {p.name: p.read_bytes() for p in out.iterdir()}
        assert set(before) == FILES

    done = build(*large, "--out", out, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(f"cannot write {out}/") and done.stderr.endswith(": No space left on device\n")
    assert len(done.stderr.splitlines()) == 1
    if earlier:
        assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    else:
        assert not out.exists()
    assert list(small_disk.iterdir()) == ([out] if earlier else [])

    # With room again, the same build writes all four.
    shutil.rmtree(out, ignore_errors=True)
    elsewhere = tmp_path / "map"
    assert build(*large, "--out", elsewhere, cwd=tmp_path).returncode == 0
    assert {p.name for p in elsewhere.iterdir()} == FILES


@pytest.mark.parametrize("page", ["standalone", "cdn"])
@pytest.mark.parametrize("title", ["<b>Q&A</b>", "x < y > z", 'say "hi"'])
def test_the_title_is_shown_as_given(tmp_path, title, page):
    corpus = write_corpus(tmp_path, 40)
    assert build(*corpus, "--title", title, "--page", page, "--out", "out", cwd=tmp_path).returncode == 0
    written = (tmp_path / "out" / "sphere.html").read_text(encoding="utf-8")
    # The same <title> element as the library writes for the title given directly, escaped once.
    pipeline = kv.Pipeline(["a", "b", "a"], np.eye(3))
    if page == "standalone":
        direct = korvane.maps.map_html(pipeline, title=title)
    else:
        kv.visualize_pipeline(pipeline, str(tmp_path / "direct.html"), title=title, open_browser=False)
        direct = (tmp_path / "direct.html").read_text(encoding="utf-8")
    element = direct[direct.index("<title>"):direct.index("</title>") + 8]
    assert element in written and "&amp;lt;" not in element and "&amp;amp;" not in element


FORMULAS = ["=HYPERLINK(\"http://x\",\"y\")", "+1+2", "-3", "@SUM(A1)", "\tTAB", "\rCR"]


def test_points_csv_keeps_spreadsheets_from_running_labels(tmp_path):
    labels = [FORMULAS[i % len(FORMULAS)] if i % 2 else f"plain {i % 3}" for i in range(60)]
    corpus = write_corpus(tmp_path, 60, labels)
    assert build(*corpus, "--out", "out", cwd=tmp_path).returncode == 0
    pipeline = kv.Pipeline(labels, np.load(tmp_path / "v60.npy"), config={"projection_kind": "NeighborSphere"})
    text = (tmp_path / "out" / "points.csv").read_bytes().decode("utf-8")  # a "\r" in a label stays one
    written = list(csv.reader(io.StringIO(text, newline="")))
    library = list(csv.reader(io.StringIO(pipeline.to_csv(), newline="")))
    assert written[0] == library[0] and len(written) == len(library) == 61
    category = library[0].index("category")
    for mine, theirs in zip(written[1:], library[1:]):
        label = theirs[category]
        expected = "'" + label if label[0] in "=+-@\t\r" else label
        assert mine[:category] + mine[category + 1:] == theirs[:category] + theirs[category + 1:]
        assert mine[category] == expected
    assert sum(row[category].startswith("'") for row in written[1:]) == 30
    # The JSON export and the library's own CSV keep the labels as they are.
    assert [p["category"] for p in json.loads((tmp_path / "out" / "points.json").read_text())] == labels


def test_a_staging_folder_left_by_a_killed_run_is_removed(tmp_path):
    """The staging folder of a process that is gone goes at the next build into the same folder;
    one of a live process stays."""
    corpus = write_corpus(tmp_path, 40)
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    out = tmp_path / "out"
    abandoned, live = out / f".korvane-partial-{gone.pid}-x1", out / f".korvane-partial-{os.getpid()}-x2"
    for folder in (abandoned, live):
        folder.mkdir(parents=True)
        (folder / "points.json").write_text("[]")
    assert build(*corpus, "--out", out, cwd=tmp_path).returncode == 0
    assert {p.name for p in out.iterdir()} == FILES | {live.name}

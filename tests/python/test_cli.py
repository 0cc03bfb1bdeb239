"""The command line, run as users run it: `python -m korvane` and the `korvane` console script in
subprocesses, on small files of every format written here."""

import csv
import importlib.metadata
import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvane as kv
from korvane.cli.progress import Progress, Step, render_bar
from korvane.cli.tune import DEFAULT_SPACE

SCRIPT = Path(sys.executable).with_name("korvane")
NAMES = ["stone", "leaf", "café", "wave"]  # one label outside ASCII: files are read as UTF-8


def run(*args, script=False, cwd=None, timeout=120):
    command = [str(SCRIPT)] if script else [sys.executable, "-m", "korvane"]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, encoding="utf-8",
                          cwd=cwd, timeout=timeout)


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(7)
    centres = rng.normal(0, 3, size=(len(NAMES), 6))
    vectors = np.concatenate([c + rng.normal(0, 1, size=(20, 6)) for c in centres])
    labels = [name for name in NAMES for _ in range(20)]
    order = rng.permutation(len(labels))
    return vectors[order], [labels[i] for i in order]


@pytest.fixture(scope="module")
def files(corpus, tmp_path_factory):
    """The corpus in every format; values written so that they read back to the same doubles."""
    vectors, labels = corpus
    folder = tmp_path_factory.mktemp("inputs")
    np.save(folder / "vectors.npy", vectors)
    (folder / "labels.txt").write_text("\n".join(labels) + "\n", encoding="utf-8")
    np.savez(folder / "corpus.npz", embeddings=vectors, categories=np.array(labels), ids=np.arange(len(labels)))
    for suffix, delimiter in (("csv", ","), ("tsv", "\t")):
        # The TSV file also has an id and a text column that the command is told to ignore.
        extra = ["id", "note"] if suffix == "tsv" else []
        with open(folder / f"corpus.{suffix}", "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, delimiter=delimiter)
            writer.writerow(["topic"] + [f"x{j}" for j in range(vectors.shape[1])] + extra)
            writer.writerows([label] + [repr(v) for v in row] + [f"{i}", f"text {i}"][: len(extra)]
                             for i, (label, row) in enumerate(zip(labels, vectors.tolist())))
    pq.write_table(pa.table({"id": list(range(len(labels))),
                             "vector": pa.array(vectors.tolist(), type=pa.list_(pa.float64())),
                             "topic": labels}), folder / "corpus.parquet")
    with open(folder / "corpus.jsonl", "w", encoding="utf-8") as f:
        for i, (label, row) in enumerate(zip(labels, vectors.tolist())):
            f.write(json.dumps({"id": f"doc-{i}", "category": label, "embedding": row}) + "\n")
    (folder / "config.json").write_text(json.dumps({"bridges": {"threshold_base": 0.7}}))
    return folder


# The command line's layout when neither --projection nor --config names one.
CLI_DEFAULT = {"projection_kind": "NeighborSphere"}

# (input file, extra arguments, the configuration korvane.Pipeline gets for the same result)
BUILDS = [
    ("vectors.npy", ["--labels", "labels.txt"], CLI_DEFAULT),
    ("corpus.npz", [], CLI_DEFAULT),
    ("corpus.csv", ["--projection", "pca"], None),
    ("corpus.tsv", ["--config", "config.json", "--ignore-column", "id", "--ignore-column", "note"],
     {"bridges": {"threshold_base": 0.7}, **CLI_DEFAULT}),
    ("corpus.parquet", ["--projection", "laplacian"], {"projection_kind": "LaplacianEigenmap"}),
    ("corpus.jsonl", ["--projection", "kernel_pca"], {"projection_kind": "KernelPca"}),
]


@pytest.mark.parametrize(("name", "extra", "config"), BUILDS, ids=[b[0].split(".")[1] for b in BUILDS])
def test_build_writes_what_the_python_api_gives(corpus, files, tmp_path, name, extra, config):
    vectors, labels = corpus
    out = tmp_path / "out"
    # The console script serves one of the runs; the others go through `python -m korvane`.
    result = run("build", name, *extra, "--out", out, script=name.endswith(".npy"), cwd=files)
    assert result.returncode == 0, result.stderr
    pipeline = kv.Pipeline(labels, vectors, config=config)

    assert (out / "points.json").read_text() == pipeline.to_json()
    assert (out / "points.csv").read_text() == pipeline.to_csv()
    page = (out / "sphere.html").read_text()
    assert page.lstrip().lower().startswith("<!doctype html") and f"<title>{name}</title>" in page
    data = json.loads(page.split("const D=", 1)[1].split(";\n", 1)[0])
    assert data["labels"] == [p["id"] for p in pipeline.exported_points()]

    report = json.loads((out / "report.json").read_text())
    assert list(report) == ["input", "size", "projection", "faithfulness", "config", "categories", "inner_spheres",
                            "domain_groups", "navigator", "outputs"]
    assert report["input"] == {"path": name, "format": name.split(".")[1]}
    assert report["size"] == {"items": len(labels), "dimensions": vectors.shape[1], "categories": len(NAMES)}
    assert report["projection"] == {
        "kind": pipeline.projection_kind, "explained_variance_ratio": pipeline.explained_variance_ratio,
        "warnings": [{"severity": w.severity, "evr": w.evr, "message": w.message} for w in pipeline.projection_warnings()]}
    faithful = pipeline.faithfulness(vectors)
    assert report["faithfulness"] == faithful | {
        "label_agreement_share": faithful["label_agreement"] / faithful["input_label_agreement"]}
    assert report["config"] == pipeline.config()
    summaries, spheres = pipeline.category_stats()
    assert [(c["name"], c["member_count"], c["cohesion"], c["bridge_quality"]) for c in report["categories"]] == [
        (s.name, s.member_count, s.cohesion, s.bridge_quality) for s in summaries]
    assert [s["category_name"] for s in report["inner_spheres"]] == [s.category_name for s in spheres]
    assert [(g["category_names"], g["total_items"], g["cohesion"]) for g in report["domain_groups"]] == [
        (g.category_names, g.total_items, g.cohesion) for g in pipeline.domain_groups()]
    navigator = kv.run_navigator(pipeline)
    assert report["navigator"]["coverage"]["coverage_fraction"] == navigator.coverage.coverage_fraction
    assert report["navigator"]["top_curvature_triples"] == [
        {"categories": t.categories, "excess": t.excess} for t in navigator.top_curvature_triples]
    assert report["outputs"] == {key: str(out / file) for key, file in
                                 [("page", "sphere.html"), ("json", "points.json"), ("csv", "points.csv"),
                                  ("report", "report.json")]}

    # The summary: the table lists every category; progress went to standard error as plain lines.
    assert "category" in result.stdout and "cohesion" in result.stdout
    assert f"neighbour recall {faithful['neighbor_recall']:.4f}" in result.stdout
    assert all(n in result.stdout for n in NAMES)
    assert f"reading {name} ..." in result.stderr and "\r" not in result.stderr
    assert "building the pipeline" in result.stderr and "running the navigator: done in" in result.stderr


def test_tune_writes_a_configuration_that_build_takes_back(corpus, files, tmp_path):
    vectors, labels = corpus
    best_file, report_file = tmp_path / "best.json", tmp_path / "tune-report.json"
    result = run("tune", "corpus.csv", "--strategy", "bayesian", "--budget", "5", "--warmup", "2", "--seed", "3",
                 "--metric", "cluster_silhouette", "--out", best_file, "--report", report_file, "-q", cwd=files)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    _, expected = kv.auto_tune(labels, vectors, strategy="bayesian", budget=5, warmup=2, seed=3,
                               metric="cluster_silhouette", search_space=DEFAULT_SPACE)
    best = json.loads(best_file.read_text())
    assert best == expected["best_config"]
    assert json.loads(report_file.read_text()) == expected
    assert f"{expected['trials_count']} trials" in result.stdout and str(best_file) in result.stdout

    out = tmp_path / "map"
    result = run("build", "vectors.npy", "--labels", "labels.txt", "--config", best_file, "--out", out, "-q", cwd=files)
    assert result.returncode == 0, result.stderr
    assert json.loads((out / "report.json").read_text())["config"] == best
    assert (out / "points.json").read_text() == kv.Pipeline(labels, vectors, config=best).to_json()


def test_tune_a_grid_over_a_search_space_from_a_base_configuration(corpus, files, tmp_path):
    vectors, labels = corpus
    space = {"projection_kinds": ["Pca", "KernelPca"], "laplacian_k_neighbors": [], "laplacian_active_threshold": [],
             "umap_n_neighbors": [], "umap_n_epochs": [], "umap_category_weight": [], "umap_min_dist": [],
             "num_domain_groups": [2, 3], "low_evr_threshold": [0.35], "overlap_artifact_territorial": [0.3],
             "threshold_base": [0.5], "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1]}
    base = {"bridges": {"balanced_affinity_quantile": 0.5}}
    (tmp_path / "space.json").write_text(json.dumps(space))
    (tmp_path / "base.json").write_text(json.dumps(base))
    # A file whose suffix says nothing, read as CSV because --format says so.
    (tmp_path / "corpus.data").write_bytes((files / "corpus.csv").read_bytes())
    result = run("tune", "corpus.data", "--format", "csv", "--strategy", "grid", "--search-space", "space.json",
                 "--config", "base.json", "--out", "best.json", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    _, expected = kv.auto_tune(labels, vectors, strategy="grid", search_space=space, base_config=base,
                               metric="faithful_composite")
    assert expected["metric_name"] == "faithful_composite"
    assert expected["trials_count"] + expected["failures_count"] == 4
    best = json.loads((tmp_path / "best.json").read_text())
    assert best == expected["best_config"] and best["bridges"]["balanced_affinity_quantile"] == 0.5


def test_tune_by_default_looks_for_a_faithful_map(corpus, files, tmp_path):
    vectors, labels = corpus
    result = run("tune", "corpus.csv", "--budget", "4", "--out", tmp_path / "best.json", "--report",
                 tmp_path / "report.json", "-q", cwd=files)
    assert result.returncode == 0, result.stderr
    _, expected = kv.auto_tune(labels, vectors, metric="faithful_composite", budget=4, search_space=DEFAULT_SPACE)
    assert json.loads((tmp_path / "report.json").read_text()) == expected
    assert "UmapSphere" in DEFAULT_SPACE["projection_kinds"]


def _write_bytes(name, data):
    return lambda folder: (folder / name).write_bytes(data)


def _write_npy(name, array):
    return lambda folder: np.save(folder / name, array)


def _both(*writers):
    return lambda folder: [write(folder) for write in writers]


def _write_parquet(name, table):
    return lambda folder: pq.write_table(table, folder / name)


THREE = "0.5,1,2\n"
CSV_HEAD = "x0,x1,label\n"
FINITE = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
LIST3 = pa.list_(pa.float64())
DEEP = b"[" * 100_000 + b"]" * 100_000
CONFIG_ERROR = "invalid PipelineConfig dict: unknown variant `pca`, expected one of `Pca`, `KernelPca`, " \
               "`LaplacianEigenmap`, `UmapSphere`, `NeighborSphere`"
METRIC_ERROR = 'unknown metric "speed"; expected one of: territorial_health, bridge_coherence, bridge_diversity, ' \
               "cluster_silhouette, graph_modularity, default_composite, connectivity_composite, neighbor_recall, " \
               "trustworthiness, label_agreement, label_agreement_share, faithful_composite"



def left_out(column):
    return (f" (a column that is not part of the vectors can be left out with --ignore-column {column}, "
            f"or shown as the items' texts with --text-column {column})")


# (case, files to write, arguments, the one line on standard error)
BAD_INPUTS = [
    ("csv-not-a-number", _write_bytes("d.csv", b"x1,x2,x3,label\n1,2,3,a\n1,2,3,a\n4,abc,6,b\n"), ["build", "d.csv"],
     "d.csv: row 4, column 'x2': not a number: 'abc'" + left_out("x2")),
    ("csv-empty-value", _write_bytes("d.csv", b"x1,x2,label\n1,,a\n"), ["build", "d.csv"],
     "d.csv: row 2, column 'x2': empty value" + left_out("x2")),
    ("csv-not-finite", _write_bytes("d.csv", b"x1,x2,label\n1,2,a\n1,inf,b\n"), ["build", "d.csv"],
     "d.csv: row 3, column 'x2': not a finite number: 'inf'"),
    ("csv-ragged", _write_bytes("d.csv", b"x1,x2,label\n1,2,a\n\n1,b\n"), ["build", "d.csv"],
     "d.csv: row 4: expected 3 fields, got 2"),
    ("csv-no-text-column", _write_bytes("d.csv", b"a,b,c\n1,2,3\n"), ["build", "d.csv"],
     "d.csv: every column holds numbers, so none holds the labels; name it with --label-column NAME "
     "or give --labels FILE"),
    ("csv-two-text-columns", _write_bytes("d.csv", b"id,x1,name\nq,2,a\n"), ["build", "d.csv"],
     "d.csv: several columns hold text ('id', 'name'); name the label column with --label-column NAME"),
    ("csv-unknown-label-column", _write_bytes("d.csv", CSV_HEAD.encode() + THREE.encode()),
     ["build", "d.csv", "--label-column", "topic"], "d.csv: no column 'topic' (has 'x0', 'x1', 'label')"),
    ("csv-ignore-unknown", _write_bytes("d.csv", CSV_HEAD.encode() + THREE.encode()),
     ["build", "d.csv", "--ignore-column", "id"], "d.csv: no column 'id' to ignore (has 'x0', 'x1', 'label')"),
    ("ignore-outside-csv", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": "a"}\n'),
     ["build", "d.jsonl", "--ignore-column", "id"],
     "d.jsonl: --ignore-column applies to CSV and TSV files; other formats are read from their vector and label "
     "columns only"),
    ("csv-no-header-no-labels", _write_bytes("d.csv", THREE.encode() * 3), ["build", "d.csv"],
     "d.csv: no header row, so no label column; give the labels with --labels FILE"),
    ("csv-empty", _write_bytes("d.csv", b""), ["build", "d.csv"], "d.csv: empty file"),
    ("csv-too-few-items", _write_bytes("d.csv", b"x,y,z,label\n1,2,3,a\n3,4,5,b\n"), ["build", "d.csv"],
     "d.csv: projection fit failed: need at least 4 embeddings, got 2"),
    ("csv-two-dimensions", _write_bytes("d.csv", (CSV_HEAD + "1,2,a\n3,4,b\n3,5,b\n").encode()), ["build", "d.csv"],
     "d.csv: projection fit failed: embedding dimension 2 is below the minimum 3 for this projection"),
    ("tsv-not-utf8", _write_bytes("d.tsv", b"x1\tlabel\n1\tcaf\xe9\n"), ["build", "d.tsv"],
     "d.tsv: line 2: not UTF-8 text (byte 6 of the line)"),
    ("jsonl-bad-json", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": "a"}\n{"vector": [1 2]}\n'),
     ["build", "d.jsonl"], "d.jsonl: line 2: not valid JSON: Expecting ',' delimiter (column 15)"),
    ("jsonl-not-an-object", _write_bytes("d.jsonl", b"[1, 2, 3]\n"), ["build", "d.jsonl"],
     "d.jsonl: line 1: expected a JSON object, got a list"),
    ("jsonl-text-in-vector", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": "a"}\n\n{"vector": [1, "2"], '
                                                     b'"label": "a"}\n'),
     ["build", "d.jsonl"], "d.jsonl: line 3, field 'vector', position 1: not a number: \"2\""),
    ("jsonl-nan", _write_bytes("d.jsonl", b'{"vector": [NaN, 2], "label": "a"}\n'), ["build", "d.jsonl"],
     "d.jsonl: line 1, field 'vector', position 0: not a finite number: NaN"),
    ("jsonl-length", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": "a"}\n{"vector": [1], "label": "a"}\n'),
     ["build", "d.jsonl"], "d.jsonl: line 2, field 'vector': 1 values where line 1 has 2"),
    ("jsonl-missing-label", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": "a"}\n{"vector": [1, 3]}\n'),
     ["build", "d.jsonl"], "d.jsonl: line 2: no field 'label'"),
    ("jsonl-label-type", _write_bytes("d.jsonl", b'{"vector": [1, 2], "label": 1.5}\n'),
     ["build", "d.jsonl", "--label-column", "label"],
     "d.jsonl: line 1, field 'label': a label must be a string or an integer, got 1.5"),
    ("npy-not-finite", _write_npy("d.npy", np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 6.0]])),
     ["build", "d.npy", "--labels", "l.txt"], "d.npy: row 1, column 1: not a finite number: nan"),
    ("npy-one-dimensional", _write_npy("d.npy", np.arange(6.0)), ["build", "d.npy", "--labels", "l.txt"],
     "d.npy: the array must be a 2-D array of vectors (rows x dimensions), got shape (6,)"),
    ("npy-strings", _write_npy("d.npy", np.array([["a", "b"]])), ["build", "d.npy", "--labels", "l.txt"],
     "d.npy: the array must hold numbers, got dtype <U1"),
    ("npy-without-labels", _write_npy("d.npy", np.array(FINITE)), ["build", "d.npy"],
     "d.npy: a .npy file holds no labels; give them with --labels FILE (one per line)"),
    ("npy-not-numpy", _write_bytes("d.npy", b"hello"), ["build", "d.npy", "--labels", "l.txt"],
     "d.npy: not a .npy file (no NumPy header)"),
    ("labels-count", _write_npy("d.npy", np.array(FINITE[:2] * 2)), ["build", "d.npy", "--labels", "l.txt"],
     "l.txt: 3 labels for 4 vectors in d.npy"),
    ("labels-empty-line", _both(_write_npy("d.npy", np.array(FINITE)), _write_bytes("m.txt", b"a\n\nb\n")),
     ["build", "d.npy", "--labels", "m.txt"],
     "m.txt: line 2: empty label"),
    ("npz-object-labels", lambda f: np.savez(f / "d.npz", vectors=np.array(FINITE), labels=np.array(["a", 1, None])),
     ["build", "d.npz", "--label-column", "labels"],
     "d.npz['labels']: holds Python objects, which are never unpickled; save numbers or strings"),
    ("npz-two-matrices", lambda f: np.savez(f / "d.npz", a=np.eye(3), b=np.eye(3)), ["build", "d.npz"],
     "d.npz: several arrays could hold the vectors ('a', 'b'); name one with --vector-column"),
    ("parquet-ragged", _write_parquet("d.parquet", pa.table({"vector": pa.array([[1.0, 2.0, 3.0], [1.0, 2.0]], LIST3),
                                                             "label": ["a", "b"]})),
     ["build", "d.parquet"], "d.parquet: row 1, column 'vector': 2 values where row 0 has 3"),
    ("parquet-null-vector", _write_parquet("d.parquet", pa.table({"vector": pa.array([[1.0], None], LIST3),
                                                                  "label": ["a", "b"]})),
     ["build", "d.parquet"], "d.parquet: row 1, column 'vector': no vector (null)"),
    ("parquet-null-label", _write_parquet("d.parquet", pa.table({"vector": pa.array([[1.0], [2.0]], LIST3),
                                                                 "label": ["a", None]})),
     ["build", "d.parquet"], "d.parquet: row 1, column 'label': no label (null)"),
    ("parquet-no-vector-column", _write_parquet("d.parquet", pa.table({"x": [1.0], "label": ["a"]})),
     ["build", "d.parquet"], "d.parquet: no vector column found (has 'x', 'label'); name one with --vector-column"),
    ("parquet-not-parquet", _write_bytes("d.parquet", b"a,b\n1,2\n"), ["build", "d.parquet"],
     "d.parquet: not a Parquet file (no PAR1 marker)"),
    ("npz-not-zip", _write_bytes("d.npz", b"\x93NUMPY"), ["build", "d.npz"], "d.npz: not a .npz file (not a zip archive)"),
    ("unknown-format", _write_bytes("d.txt", b"1,2,3\n"), ["build", "d.txt"],
     "d.txt: unknown format ('.txt'); expected one of .npy, .npz, .csv, .tsv, .parquet, .jsonl, or name one "
     "with --format"),
    ("missing-file", None, ["build", "missing.csv"], "missing.csv: no such file"),
    # Special files: a FIFO would block the read for ever, a device never ends.
    ("fifo-input", lambda f: os.mkfifo(f / "d.csv"), ["build", "d.csv"], "d.csv: is a FIFO, not a regular file"),
    ("device-input", lambda f: (f / "d.csv").symlink_to("/dev/zero"), ["build", "d.csv"],
     "d.csv: is a device, not a regular file"),
    ("device-named", None, ["build", "/dev/zero", "--format", "jsonl"], "/dev/zero: is a device, not a regular file"),
    ("fifo-labels", _both(_write_npy("d.npy", np.array(FINITE)), lambda f: os.mkfifo(f / "m.txt")),
     ["build", "d.npy", "--labels", "m.txt"], "m.txt: is a FIFO, not a regular file"),
    ("fifo-config", lambda f: os.mkfifo(f / "c.json"), ["build", "ok.csv", "--config", "c.json"],
     "c.json: is a FIFO, not a regular file"),
    ("tune-fifo-search-space", lambda f: os.mkfifo(f / "s.json"), ["tune", "ok.csv", "--search-space", "s.json"],
     "s.json: is a FIFO, not a regular file"),
    # Nesting beyond what Python's JSON parser recurses into, in a line pyarrow refuses and in one it takes.
    ("jsonl-too-deep", _write_bytes("d.jsonl", b'{"vector": [1, 2, 3], "label": "a"}\n' * 3 + DEEP + b"\n"),
     ["build", "d.jsonl"], "d.jsonl: line 4: JSON nested too deeply to read"),
    ("jsonl-too-deep-label", _write_bytes("d.jsonl", b'{"vector": [1, 2, 3], "label": "a"}\n' * 3 +
                                          b'{"vector": [1, 2, 3], "label": ' + DEEP + b"}\n"),
     ["build", "d.jsonl"], "d.jsonl: line 4: JSON nested too deeply to read"),
    ("config-too-deep", _write_bytes("c.json", b'{"bridges": ' + DEEP + b"}"), ["build", "ok.csv", "--config", "c.json"],
     "c.json: JSON nested too deeply to read"),
    ("config-not-json", _write_bytes("c.json", b"{projection}"), ["build", "ok.csv", "--config", "c.json"],
     "c.json: line 1, column 2: not valid JSON: Expecting property name enclosed in double quotes"),
    ("config-not-an-object", _write_bytes("c.json", b"[]"), ["build", "ok.csv", "--config", "c.json"],
     "c.json: a pipeline configuration must be a JSON object"),
    ("config-rejected", _write_bytes("c.json", b'{"projection_kind": "pca"}'), ["build", "ok.csv", "--config", "c.json"],
     f"c.json: {CONFIG_ERROR}"),
    ("tune-config-rejected", _write_bytes("c.json", b'{"projection_kind": "pca"}'),
     ["tune", "ok.csv", "--config", "c.json"], f"c.json: {CONFIG_ERROR.replace('PipelineConfig', 'base_config')}"),
    ("unknown-projection", None, ["build", "ok.csv", "--projection", "tsne"],
     "korvane build: argument --projection: invalid choice: 'tsne' (choose from 'pca', 'kernel_pca', "
     "'laplacian', 'umap', 'neighbor') (see korvane build --help)"),
    ("labels-and-label-column", None, ["build", "ok.csv", "--labels", "l.txt", "--label-column", "label"],
     "korvane build: argument --label-column: not allowed with argument --labels (see korvane build --help)"),
    ("tune-unknown-metric", None, ["tune", "ok.csv", "--metric", "speed"], f"korvane tune: {METRIC_ERROR}"),
    ("tune-zero-budget", None, ["tune", "ok.csv", "--budget", "0"],
     "korvane tune: invalid search space: Random search requires budget >= 1"),
    ("tune-negative-budget", None, ["tune", "ok.csv", "--budget", "-1"],
     "korvane tune: argument --budget: must be 0 or more, got -1 (see korvane tune --help)"),
    ("tune-search-space", _write_bytes("s.json", b'{"projection_kinds": ["Pca"]}'),
     ["tune", "ok.csv", "--search-space", "s.json"],
     "s.json: invalid search_space dict: missing field `laplacian_k_neighbors`"),
    ("text-column-missing", None, ["build", "ok.csv", "--text-column", "gloss"],
     "ok.csv: no column 'gloss' for --text-column (has 'x0', 'x1', 'label')"),
    ("text-column-of-npy", _write_npy("v.npy", np.eye(3)), ["build", "v.npy", "--labels", "l.txt", "--text-column", "t"],
     "v.npy: a .npy file holds no text column; give the texts with --texts FILE (one per line)"),
    ("texts-file-short", _write_bytes("t.txt", b"one\ntwo\n"), ["build", "ok.csv", "--texts", "t.txt"],
     "t.txt: 2 texts for 4 vectors in ok.csv"),
    ("texts-and-text-column", _write_bytes("t.txt", b"one\n"), ["build", "ok.csv", "--texts", "t.txt", "--text-column", "label"],
     "korvane build: argument --text-column: not allowed with argument --texts (see korvane build --help)"),
]

# (input file, its writer, extra arguments): each names the texts its own way.
TEXT_INPUTS = [
    ("t.csv", lambda folder, rows, texts: _write_delimited(folder / "t.csv", ",", rows, texts), ["--text-column", "gloss"]),
    ("t.tsv", lambda folder, rows, texts: _write_delimited(folder / "t.tsv", "\t", rows, texts), ["--text-column", "gloss"]),
    ("t.parquet", lambda folder, rows, texts: pq.write_table(pa.table({
        "vector": pa.array(rows, type=LIST3), "label": [f"c{i % 2}" for i in range(len(rows))], "gloss": texts}),
        folder / "t.parquet"), ["--text-column", "gloss"]),
    ("t.jsonl", lambda folder, rows, texts: (folder / "t.jsonl").write_text("".join(
        json.dumps({"vector": r, "label": f"c{i % 2}", "gloss": t}) + "\n" for i, (r, t) in enumerate(zip(rows, texts))),
        encoding="utf-8"), ["--text-column", "gloss"]),
    ("t.npy", lambda folder, rows, texts: (np.save(folder / "t.npy", np.array(rows)), (folder / "l.txt").write_text(
        "".join(f"c{i % 2}\n" for i in range(len(rows)))), (folder / "texts.txt").write_text(
        "\n".join(texts) + "\n", encoding="utf-8")),
     ["--labels", "l.txt", "--texts", "texts.txt"]),
]


def _write_delimited(path, delimiter, rows, texts):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, delimiter=delimiter)
        writer.writerow(["x0", "x1", "gloss", "x2", "label"])
        writer.writerows([r[0], r[1], t, r[2], f"c{i % 2}"] for i, (r, t) in enumerate(zip(rows, texts)))


@pytest.mark.parametrize(("name", "write", "extra"), TEXT_INPUTS, ids=[t[0] for t in TEXT_INPUTS])
def test_build_puts_each_items_text_on_the_map(tmp_path, name, write, extra):
    rng = np.random.default_rng(4)
    rows = rng.normal(size=(12, 3)).tolist()
    # Texts that look like numbers, hold the delimiters or markup, or are empty.
    texts = ["3.5", "1e9", "to run, fast", "a\tb", "<b>bold</b> & co", "", "walk \"slowly\"", "é", "nan",
             "</script>", "x", "-2"]
    write(tmp_path, rows, texts)
    result = run("build", name, *extra, "--out", "out", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "out" / "sphere.html").read_text(encoding="utf-8")
    data = json.loads(page.split("const D=", 1)[1].split(";\n", 1)[0])
    assert data["extras"]["texts"] == texts
    assert data["count"] == 12


@pytest.mark.parametrize("suffix", ["csv", "parquet"])
def test_metadata_columns_go_to_the_map_and_not_into_the_vectors(tmp_path, suffix):
    rng = np.random.default_rng(9)
    rows = rng.normal(size=(10, 3)).tolist()
    years = [1990 + i for i in range(10)]
    sources = ["wiki", "book", "12a", "wiki", "web", "book", "-", "wiki", "web", "book"]
    if suffix == "csv":
        with open(tmp_path / "m.csv", "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(["x0", "year", "x1", "source", "x2", "label"])
            writer.writerows([r[0], y, r[1], src, r[2], f"c{i % 2}"] for i, (r, y, src) in enumerate(zip(rows, years, sources)))
    else:
        pq.write_table(pa.table({"vector": pa.array(rows, type=LIST3), "label": [f"c{i % 2}" for i in range(10)],
                                 "year": years, "source": sources}), tmp_path / "m.parquet")
    result = run("build", f"m.{suffix}", "--metadata-column", "year", "--metadata-column", "source",
                 "--out", "out", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "out" / "sphere.html").read_text(encoding="utf-8")
    columns = json.loads(page.split("const D=", 1)[1].split(";\n", 1)[0])["extras"]["columns"]
    assert columns == {"year": [float(y) for y in years], "source": sources}
    assert json.loads((tmp_path / "out" / "report.json").read_text())["size"]["dimensions"] == 3


def test_the_cdn_page_is_still_written_when_asked(files, tmp_path):
    result = run("build", "corpus.csv", "--page", "cdn", "--title", "A & B", "--out", tmp_path / "out", "-q", cwd=files)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "out" / "sphere.html").read_text(encoding="utf-8")
    assert "cdn.jsdelivr.net/npm/three@0.128.0" in page and '"cat":' in page


@pytest.mark.parametrize(("case", "write", "args", "message"), BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_one_line_and_exit_code_2(tmp_path, case, write, args, message):
    (tmp_path / "l.txt").write_text("a\nb\nc\n")
    (tmp_path / "ok.csv").write_text(CSV_HEAD + "1,0,a\n0,1,b\n1,1,a\n0,2,b\n")
    if write is not None:
        write(tmp_path)
    command = args[0]
    out = ["--out", "best.json"] if command == "tune" else ["--out", "out"]
    result = run(*args, *out, "-q", cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (2, message + "\n")
    assert result.stdout == ""
    assert not (tmp_path / "out").exists() and not (tmp_path / "best.json").exists()


def test_debug_adds_the_traceback(tmp_path):
    (tmp_path / "d.csv").write_text("x1,label\nabc,a\n")
    result = run("build", "d.csv", "--out", "out", "--debug", cwd=tmp_path)
    assert result.returncode == 2
    assert "Traceback (most recent call last)" in result.stderr
    assert result.stderr.endswith("d.csv: row 2, column 'x1': not a number: 'abc'" + left_out("x1") + "\n")


def test_an_unwritable_output_is_a_failure_of_the_run(files, tmp_path):
    (tmp_path / "taken").write_text("a file where the folder should go")
    result = run("build", files / "corpus.csv", "--out", tmp_path / "taken", "-q")
    assert result.returncode == 1
    assert result.stderr.startswith(f"cannot create the folder {tmp_path / 'taken'}: ")
    assert len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize(("name", "extra"), [("corpus.csv", []), ("corpus.tsv", ["--ignore-column", "id",
                                                "--ignore-column", "note"]), ("corpus.jsonl", []), ("corpus.parquet", [])])
def test_without_pyarrow(corpus, files, tmp_path, name, extra):
    """Without pyarrow, text files go through the row-by-row readers to the same result; a Parquet
    file is refused with the extra to install."""
    blocked = ("import sys; sys.modules.update(dict.fromkeys(['pyarrow', 'pyarrow.parquet', 'pyarrow.compute', "
               "'pyarrow.csv', 'pyarrow.json'])); from korvane.cli import main; sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", blocked, "build", name, *extra, "--out", tmp_path, "-q"],
                            capture_output=True, text=True, cwd=files, timeout=60)
    if name.endswith(".parquet"):
        assert (result.returncode, result.stderr) == (
            2, "corpus.parquet: reading Parquet files needs pyarrow: pip install 'korvane[cli]'\n")
    else:
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "points.json").read_text() == kv.Pipeline(corpus[1], corpus[0], config=CLI_DEFAULT).to_json()


@pytest.mark.parametrize("args", [[], ["build"], ["tune"]], ids=["korvane", "build", "tune"])
def test_help(args):
    result = run(*args, "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(" ".join(["usage: korvane", *args]))
    expected = {(): ["build", "tune", "--version"],
                ("build",): ["--labels", "--label-column", "--config", "--projection", "--out", "--progress",
                             "--quiet", "--debug", "example:"],
                ("tune",): ["--strategy", "--budget", "--metric", "--search-space", "--out", "--progress",
                            "default_composite", "example:"]}[tuple(args)]
    assert all(word in result.stdout for word in expected)


def test_version_and_a_clean_import():
    assert run("--version", script=True).stdout == f"korvane {importlib.metadata.version('korvane')}\n"
    # The command line is a submodule that `import korvane` never loads.
    probe = subprocess.run([sys.executable, "-c", "import sys, korvane; print(sorted(m for m in sys.modules "
                            "if m.startswith('korvane.')))"], capture_output=True, text=True, timeout=60)
    assert probe.stdout == "['korvane.korvane']\n"
    missing = run()
    assert missing.returncode == 2 and missing.stderr.startswith("usage: korvane")


def test_progress_bar_on_a_terminal(files, tmp_path):
    """With --progress and a terminal on standard error, steps redraw one line in place."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-m", "korvane", "build", "corpus.csv", "--out", tmp_path / "o",
                                    "--progress"], stdout=subprocess.DEVNULL, stderr=follower, cwd=files)
        os.close(follower)
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            chunks.append(chunk)
        assert process.wait(timeout=60) == 0
    finally:
        os.close(leader)
    shown = b"".join(chunks).decode()
    assert "\r\x1b[Kreading corpus.csv: done in" in shown
    assert "\r\x1b[Krunning the navigator: done in" in shown
    assert "reading corpus.csv ...\n" not in shown


@pytest.mark.parametrize(("total", "done", "expected"), [
    (200, 50, "reading [######------------------]  25% 50/200 bytes"),
    (None, 0, "tuning [<=>                     ]"),
])
def test_bar_rendering(total, done, expected):
    step = Step(Progress(quiet=True), expected.split(" ")[0], total, "bytes")
    step.done = done
    line = render_bar(step, 0, 200)
    assert line.startswith(expected) and line.endswith(" s")
    assert len(render_bar(step, 5, 30)) == 29

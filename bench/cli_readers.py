"""The command line's file readers against the reader a user would otherwise call, on the same
file in the same run: NumPy for .npy/.npz, pandas for CSV and JSON Lines, pyarrow for Parquet.
korvane's readers also check every value finite and convert the labels; the peers only parse.
CSV and JSON Lines are also timed through the exact row-by-row readers (what runs without
pyarrow, or to find the place of a fault), and then a whole `korvane build` on the .npy file
against the same work done from Python.

    .venv/bin/python bench/cli_readers.py                 # 20,000 x 384
    .venv/bin/python bench/cli_readers.py --rows 5000     # a quick run
"""

import argparse
import csv
import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from common import best_of, clustered  # noqa: E402

import korvane as kv  # noqa: E402
from korvane.cli import readers  # noqa: E402
from korvane.cli.readers import delimited, jsonl  # noqa: E402


def write_files(folder: Path, x: np.ndarray, labels: list[str]) -> None:
    np.save(folder / "x.npy", x)
    (folder / "labels.txt").write_text("\n".join(labels) + "\n")
    np.savez(folder / "x.npz", embeddings=x, labels=np.array(labels))
    rows = x.tolist()
    with open(folder / "x.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow([f"x{j}" for j in range(x.shape[1])] + ["label"])
        writer.writerows(row + [label] for row, label in zip(rows, labels))
    pq.write_table(pa.table({"embedding": pa.array(rows, type=pa.list_(pa.float32())), "label": labels}),
                   folder / "x.parquet")
    with open(folder / "x.jsonl", "w") as f:
        f.writelines(json.dumps({"embedding": row, "label": label}) + "\n" for row, label in zip(rows, labels))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=384)
    args = parser.parse_args()

    x, codes = clustered(args.rows, args.dim)
    labels = [f"topic-{c}" for c in codes]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        write_files(folder, x, labels)
        sizes = {p.suffix: p.stat().st_size / 1e6 for p in folder.iterdir()}
        print(f"{args.rows:,} x {args.dim} float32 vectors; file sizes (MB): "
              + ", ".join(f"{k} {v:.0f}" for k, v in sorted(sizes.items())))

        def ours(name, **options):
            return lambda: readers.read_corpus(folder / name, **options)

        def exact(name):
            def run():
                saved = delimited._with_pyarrow, jsonl._with_pyarrow
                delimited._with_pyarrow = jsonl._with_pyarrow = lambda *a: None
                try:
                    return readers.read_corpus(folder / name)
                finally:
                    delimited._with_pyarrow, jsonl._with_pyarrow = saved
            return run

        cases = [
            (".npy", ours("x.npy", labels_file=folder / "labels.txt"),
             lambda: (np.load(folder / "x.npy"), (folder / "labels.txt").read_text().splitlines())),
            (".npz", ours("x.npz"), lambda: (lambda z: (z["embeddings"], z["labels"].tolist()))(np.load(folder / "x.npz"))),
            (".csv", ours("x.csv"), lambda: pd.read_csv(folder / "x.csv")),
            (".csv row by row", exact("x.csv"), lambda: pd.read_csv(folder / "x.csv")),
            (".parquet", ours("x.parquet"),
             lambda: np.stack(pq.read_table(folder / "x.parquet").column("embedding").to_numpy(zero_copy_only=False))),
            (".jsonl", ours("x.jsonl"), lambda: pd.read_json(folder / "x.jsonl", lines=True)),
            (".jsonl row by row", exact("x.jsonl"), lambda: pd.read_json(folder / "x.jsonl", lines=True)),
        ]
        print(f"\n{'input':20} {'korvane':>10} {'peer':>10}  ratio")
        reference = None
        for name, mine, peer in cases:
            seconds, corpus = best_of(mine, repeat=2)
            peer_seconds, _ = best_of(peer, repeat=2)
            if reference is None:
                reference = corpus.embeddings.astype(np.float64)
            same = np.array_equal(corpus.embeddings.astype(np.float64), reference) and corpus.categories == labels
            print(f"{name:20} {seconds:9.2f}s {peer_seconds:9.2f}s  {seconds / peer_seconds:5.2f}"
                  + ("" if same else "   (values differ!)"))

        # A whole build from the command line against the same work from Python in this process.
        def from_python():
            pipeline = kv.Pipeline(labels, np.load(folder / "x.npy", mmap_mode="r"))
            kv.run_navigator(pipeline)
            kv.visualize_pipeline(pipeline, str(folder / "py.html"), open_browser=False)
            (folder / "py.json").write_text(pipeline.to_json())
            (folder / "py.csv").write_text(pipeline.to_csv())

        def from_cli():
            subprocess.run([sys.executable, "-m", "korvane", "build", "x.npy", "--labels", "labels.txt", "--out", "o",
                            "-q"], cwd=folder, check=True, stdout=subprocess.DEVNULL)

        python_seconds, _ = best_of(from_python, repeat=2)
        cli_seconds, _ = best_of(from_cli, repeat=2)
        print(f"\nkorvane build x.npy: {cli_seconds:.2f}s; the same from Python: {python_seconds:.2f}s; "
              f"ratio {cli_seconds / python_seconds:.2f}")


if __name__ == "__main__":
    main()

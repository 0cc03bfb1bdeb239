"""Options and steps shared by the commands that read a corpus from a file."""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any

from korvane.cli.errors import InputError
from korvane.errors import InvalidArgument
from korvane.cli.outputs import read_json_object
from korvane.cli.progress import Progress
from korvane.cli.readers import FORMATS, Corpus, read_corpus

# --projection's names and the configuration's projection kinds.
PROJECTIONS = {"pca": "Pca", "kernel_pca": "KernelPca", "laplacian": "LaplacianEigenmap", "umap": "UmapSphere",
               "neighbor": "NeighborSphere"}
# The command line draws the layout that keeps the most of each item's neighbourhood; the library's
# own default stays the linear one.
DEFAULT_PROJECTION = "neighbor"


def whole_number(minimum: int):
    """An argparse type: a whole number of at least ``minimum``."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be {minimum} or more, got {value}")
        return value

    return parse


def seconds(text: str) -> float:
    """An argparse type: a positive, finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive, finite number of seconds, got {text!r}")
    return value


def add_run_options(parser: argparse.ArgumentParser) -> None:
    """--quiet, --progress and --debug, which every command takes."""
    group = parser.add_argument_group("output on the terminal")
    group.add_argument("-q", "--quiet", action="store_true",
                       help="print no progress and no warnings on standard error, only errors")
    group.add_argument("--progress", action="store_true",
                       help="draw a progress bar on standard error when it is a terminal "
                            "(otherwise, and by default, long steps are reported as plain lines)")
    group.add_argument("--debug", action="store_true",
                       help="show the traceback of an error and korvane's debug log")


def add_input_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("input", type=Path, metavar="INPUT",
                        help="the vectors: " + ", ".join(FORMATS) + " (the suffix names the format)")
    group = parser.add_argument_group("reading the input")
    group.add_argument("--format", choices=sorted(set(FORMATS.values())),
                       help="read INPUT as this format whatever its suffix")
    labels = group.add_mutually_exclusive_group()
    labels.add_argument("--labels", type=Path, metavar="FILE",
                        help="a text file with one label per line, in the order of the vectors")
    labels.add_argument("--label-column", metavar="NAME",
                        help="the column (CSV, TSV, Parquet), field (JSON Lines) or array (.npz) holding the labels; "
                             "by default one named label, category or class, else the only text column")
    group.add_argument("--vector-column", metavar="NAME",
                       help="the list column (Parquet), field (JSON Lines) or array (.npz) holding the vectors; "
                            "by default one named embedding or vector, else the only one that fits")
    group.add_argument("--ignore-column", action="append", default=[], metavar="NAME",
                       help="a CSV/TSV column that is neither a vector component nor the label (an id, a text); "
                            "may be given several times")
    group.add_argument("--config", type=Path, metavar="FILE.json",
                       help="a pipeline configuration as a JSON object (any subset of its fields), "
                            "such as 'korvane tune' writes")


def add_text_options(parser: argparse.ArgumentParser) -> None:
    section = parser.add_argument_group("texts and metadata on the map")
    section.add_argument("--metadata-column", action="append", default=[], metavar="NAME",
                         help="a column (CSV, TSV, Parquet) or field (JSON Lines) shown with each item and offered "
                              "under the map's 'Colour by'; may be given several times")
    group = section.add_mutually_exclusive_group()
    group.add_argument("--text-column", metavar="NAME",
                       help="the column (CSV, TSV, Parquet) or field (JSON Lines) holding each item's text, "
                            "shown on the map's hover and panel and searched there")
    group.add_argument("--texts", type=Path, metavar="FILE",
                       help="a text file with one text per line, in the order of the vectors (for .npy/.npz input)")


def read_input(args: argparse.Namespace, progress: Progress) -> Corpus:
    return read_corpus(args.input, fmt=args.format, labels_file=args.labels, label_column=args.label_column,
                       vector_column=args.vector_column, ignore_columns=tuple(args.ignore_column),
                       text_column=getattr(args, "text_column", None), texts_file=getattr(args, "texts", None),
                       metadata_columns=tuple(getattr(args, "metadata_column", ())), progress=progress)


def read_config(path: Path | None) -> dict[str, Any] | None:
    return None if path is None else read_json_object(path, "a pipeline configuration")


def build_config(path: Path | None, projection: str | None) -> dict[str, Any]:
    """The configuration a command builds with: --config's, its projection kind replaced by
    --projection, or the command line's default where neither names one."""
    config = dict(read_config(path) or {})
    if projection is not None or "projection_kind" not in config:
        config["projection_kind"] = PROJECTIONS[projection or DEFAULT_PROJECTION]
    return config


def korvane_error(error: Exception, corpus: Corpus, config_path: Path | None) -> InputError:
    """korvane's own ValueError as an input error, prefixed with the file it is about."""
    message = str(error).replace("\n", " ")
    if config_path is not None and isinstance(error, InvalidArgument) and error.argument in ("config", "base_config"):
        return InputError(f"{config_path}: {message}")
    return InputError(f"{corpus.path}: {message}")

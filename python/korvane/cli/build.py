"""korvane build: a map, the exports and a report from a file of labelled vectors."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import korvane as kv
import korvane.maps
from korvane.cli import common
from korvane.cli.outputs import dumps, text_file, write_together
from korvane.cli.progress import Progress
from korvane.cli.report import build_report, summary
from korvane.cli.spreadsheet import spreadsheet_safe_csv

NAME = "build"
HELP = "build the sphere from a file of labelled vectors; write the page, the exports and a report"
DESCRIPTION = """\
Reads labelled vectors from INPUT, builds the pipeline and the navigator's report, and writes
into --out: sphere.html (the interactive map: one file that needs no network, with a globe and a
flat view, category names, search, each item's text from --text-column or --texts and the
columns named by --metadata-column to colour by; --page cdn writes the three.js page instead,
which loads three.js from a CDN), points.json and points.csv (every item's
position: id, category, r, theta, phi, x, y, z, certainty, intensity; ids s-0000, s-0001, ...
follow the input's order) and report.json (size, projection and its warnings, faithfulness (how
many of each sampled item's 10 nearest neighbours in the input space stay its neighbours on the
sphere, trustworthiness, and how often its neighbours on the sphere share its category, also
against the input space's own figure), categories with cohesion and bridge quality, inner
spheres, domain groups, coverage and curvature). A short summary goes to standard output.

example:
  korvane build vectors.npy --labels labels.txt --out map/
  korvane build corpus.parquet --label-column topic --text-column definition --projection umap --out map/
"""

PAGES = ("standalone", "cdn")
FILES = {"page": "sphere.html", "json": "points.json", "csv": "points.csv", "report": "report.json"}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    common.add_input_options(parser)
    group = parser.add_argument_group("building")
    group.add_argument("--projection", choices=list(common.PROJECTIONS),
                       help="the projection family (overrides the configuration's projection_kind; default neighbor)")
    group.add_argument("--out", type=Path, required=True, metavar="DIR", help="folder for the files (created if missing)")
    group.add_argument("--title", help="the page's title (default: the input's file name)")
    group.add_argument("--page", choices=PAGES, default="standalone",
                       help="standalone: the map with its renderer inside, for any browser offline (default); "
                            "cdn: the three.js sphere page, which loads three.js from a public CDN")
    common.add_text_options(parser)
    common.add_run_options(parser)


def run(args: argparse.Namespace, progress: Progress) -> int:
    config = common.build_config(args.config, args.projection)
    corpus = common.read_input(args, progress)

    kind = config["projection_kind"]
    with progress.step(f"building the pipeline ({corpus.size:,} x {corpus.dim}, {kind})"):
        try:
            pipeline = kv.Pipeline(corpus.categories, corpus.embeddings, config=config)
        except ValueError as error:
            raise common.korvane_error(error, corpus, args.config) from None
    with progress.step("running the navigator"):
        navigator = kv.run_navigator(pipeline)
    with progress.step("measuring how faithful the layout is"):
        faithfulness = pipeline.faithfulness(corpus.embeddings)

    title = args.title if args.title is not None else args.input.name  # the page escapes it
    report = write_map(pipeline, navigator, args.out, title=title,
                       source={"path": str(corpus.path), "format": corpus.format}, dimensions=corpus.dim,
                       progress=progress, texts=corpus.texts, metadata=corpus.metadata, page=args.page,
                       faithfulness=faithfulness)
    print(summary(report))
    return 0


def write_map(pipeline: kv.Pipeline, navigator: kv.NavigatorReport, out: Path, *, title: str,
              source: dict[str, Any], dimensions: int, progress: Progress, texts: list[str] | None = None,
              metadata: dict[str, list[Any]] | None = None, page: str = "standalone",
              faithfulness: dict[str, int | float] | None = None) -> dict[str, Any]:
    """Writes the page, the exports and the report of a built pipeline into ``out``, all four or
    none; returns the report."""
    paths = {key: out / name for key, name in FILES.items()}
    with progress.step("writing the page and the exports"):
        report = build_report(source, dimensions, pipeline, navigator, {key: str(path) for key, path in paths.items()},
                              faithfulness)
        write_together(out, {FILES["page"]: _page(pipeline, title, texts, metadata, page),
                             FILES["json"]: text_file(pipeline.to_json()),
                             FILES["csv"]: text_file(spreadsheet_safe_csv(pipeline.to_csv())),
                             FILES["report"]: text_file(dumps(report))})
    return report


def _page(pipeline: kv.Pipeline, title: str, texts: list[str] | None, metadata: dict[str, list[Any]] | None,
          page: str):
    def write(path: Path) -> None:
        if page == "standalone":
            korvane.maps.write_map(pipeline, path, texts=texts, metadata=metadata, title=title)
            return
        try:
            kv.visualize_pipeline(pipeline, str(path), title=title, open_browser=False)
        except ValueError as error:  # the page writer's "failed to write PATH: REASON"
            raise OSError(str(error).rpartition(": ")[2]) from None

    return write

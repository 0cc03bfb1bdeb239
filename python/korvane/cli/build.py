"""korvane build: a map, the exports and a report from a file of labelled vectors."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import korvane as kv
import korvane.maps
from korvane.cli import common
from korvane.cli.outputs import dumps, make_folder, write_file, write_text
from korvane.cli.progress import Progress
from korvane.cli.report import build_report, summary

NAME = "build"
HELP = "build the sphere from a file of labelled vectors; write the page, the exports and a report"
DESCRIPTION = """\
Reads labelled vectors from INPUT, builds the pipeline and the navigator's report, and writes
into --out: sphere.html (the interactive map: one file that needs no network, with a globe and a
flat view, category names, search, each item's text from --text-column or --texts and the
columns named by --metadata-column to colour by; --page
cdn writes the three.js page instead, which loads three.js from a CDN), points.json and points.csv (every item's
position: id, category, r, theta, phi, x, y, z, certainty, intensity; ids s-0000, s-0001, ...
follow the input's order) and report.json (size, projection and its warnings, categories with
cohesion and bridge quality, inner spheres, domain groups, coverage and curvature). A short
summary goes to standard output.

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
                       help="the projection family (overrides the configuration's projection_kind; default pca)")
    group.add_argument("--out", type=Path, required=True, metavar="DIR", help="folder for the files (created if missing)")
    group.add_argument("--title", help="the page's title (default: the input's file name)")
    group.add_argument("--page", choices=PAGES, default="standalone",
                       help="standalone: the map with its renderer inside, for any browser offline (default); "
                            "cdn: the three.js sphere page, which loads three.js from a public CDN")
    common.add_text_options(parser)
    common.add_run_options(parser)


def run(args: argparse.Namespace, progress: Progress) -> int:
    config = common.read_config(args.config)
    if args.projection is not None:
        config = dict(config or {})
        config["projection_kind"] = common.PROJECTIONS[args.projection]
    corpus = common.read_input(args, progress)

    kind = (config or {}).get("projection_kind", "Pca")
    with progress.step(f"building the pipeline ({corpus.size:,} x {corpus.dim}, {kind})"):
        try:
            pipeline = kv.Pipeline(corpus.categories, corpus.embeddings, config=config)
        except ValueError as error:
            raise common.korvane_error(error, corpus, args.config) from None
    with progress.step("running the navigator"):
        navigator = kv.run_navigator(pipeline)

    title = args.title if args.title is not None else args.input.name
    report = write_map(pipeline, navigator, args.out, title=title,
                       source={"path": str(corpus.path), "format": corpus.format}, dimensions=corpus.dim,
                       progress=progress, texts=corpus.texts, metadata=corpus.metadata, page=args.page)
    print(summary(report))
    return 0


def write_map(pipeline: kv.Pipeline, navigator: kv.NavigatorReport, out: Path, *, title: str,
              source: dict[str, Any], dimensions: int, progress: Progress, texts: list[str] | None = None,
              metadata: dict[str, list[Any]] | None = None, page: str = "standalone") -> dict[str, Any]:
    """Writes the page, the exports and the report of a built pipeline into ``out``; returns the report."""
    make_folder(out)
    paths = {key: out / name for key, name in FILES.items()}
    with progress.step("writing the page and the exports"):
        if page == "standalone":
            write_file(paths["page"], lambda t: korvane.maps.write_map(pipeline, t, texts=texts, metadata=metadata,
                                                                         title=title))
        else:
            write_file(paths["page"], lambda t: kv.visualize_pipeline(pipeline, str(t), title=title, open_browser=False))
        write_text(paths["json"], pipeline.to_json())
        write_text(paths["csv"], pipeline.to_csv())
        report = build_report(source, dimensions, pipeline, navigator, {key: str(path) for key, path in paths.items()})
        write_text(paths["report"], dumps(report))
    return report

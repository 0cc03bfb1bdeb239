"""The build report: a JSON record of what the pipeline and the navigator found, and the short
table printed at the end of a build."""

from __future__ import annotations

from typing import Any

import korvane as kv


def faithfulness_record(figures: dict[str, int | float]) -> dict[str, int | float | None]:
    """``Pipeline.faithfulness``'s figures, with the layout's label agreement also as a share of the
    input space's own (none when no input neighbour shares its item's label)."""
    own = figures["input_label_agreement"]
    return {**figures, "label_agreement_share": figures["label_agreement"] / own if own else None}


def build_report(source: dict[str, Any], dimensions: int, pipeline: kv.Pipeline, navigator: kv.NavigatorReport,
                 outputs: dict[str, str], faithfulness: dict[str, int | float] | None = None) -> dict[str, Any]:
    """``source`` says where the vectors came from (for a file: its path and format); ``faithfulness``
    is what ``Pipeline.faithfulness`` measured, when the vectors were at hand."""
    summaries, spheres = pipeline.category_stats()
    coverage = navigator.coverage
    report: dict[str, Any] = {
        "input": source,
        "size": {"items": pipeline.num_items, "dimensions": dimensions, "categories": len(summaries)},
        "projection": {
            "kind": pipeline.projection_kind,
            "explained_variance_ratio": pipeline.explained_variance_ratio,
            "warnings": [{"severity": w.severity, "evr": w.evr, "message": w.message}
                         for w in pipeline.projection_warnings()],
        },
    }
    if faithfulness is not None:
        report["faithfulness"] = faithfulness_record(faithfulness)
    return report | {
        "config": pipeline.config(),
        "categories": [
            {"name": s.name, "member_count": s.member_count, "cohesion": s.cohesion,
             "bridge_quality": s.bridge_quality, "angular_spread": s.angular_spread,
             "centroid_theta": s.centroid_theta, "centroid_phi": s.centroid_phi}
            for s in summaries
        ],
        "inner_spheres": [
            {"category_name": s.category_name, "member_count": s.member_count,
             "projection_type": s.projection_type, "inner_evr": s.inner_evr,
             "global_subset_evr": s.global_subset_evr, "evr_improvement": s.evr_improvement}
            for s in spheres
        ],
        "domain_groups": [
            {"category_names": g.category_names, "total_items": g.total_items, "cohesion": g.cohesion,
             "angular_spread": g.angular_spread, "centroid_theta": g.centroid_theta,
             "centroid_phi": g.centroid_phi}
            for g in pipeline.domain_groups()
        ],
        "navigator": {
            "coverage": {"coverage_fraction": coverage.coverage_fraction, "covered_area": coverage.covered_area,
                         "overlap_area": coverage.overlap_area, "void_samples": coverage.void_samples,
                         "total_samples": coverage.total_samples},
            "top_curvature_triples": [{"categories": t.categories, "excess": t.excess}
                                      for t in navigator.top_curvature_triples],
        },
        "outputs": outputs,
    }


def table(headers: list[str], rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]

    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return [line(headers), line(["-" * w for w in widths]), *(line(r) for r in rows)]


def summary(report: dict[str, Any], *, max_categories: int = 20) -> str:
    size, projection = report["size"], report["projection"]
    lines = [f"{_count(size['items'], 'item')}, {_count(size['dimensions'], 'dimension')}, "
             f"{_count(size['categories'], 'category', 'categories')} from {report['input'].get('path', 'the input')}",
             f"projection {projection['kind']}, explained variance ratio {_number(projection['explained_variance_ratio'])}"]
    lines += [f"  {w['severity']}: {w['message']}" for w in projection["warnings"]]
    if "faithfulness" in report:
        lines += _faithfulness_lines(report["faithfulness"])
    categories = sorted(report["categories"], key=lambda c: -(c["cohesion"] if c["cohesion"] is not None else -1))
    rows = [[c["name"], f"{c['member_count']:,}", _number(c["cohesion"]), _number(c["bridge_quality"])]
            for c in categories[:max_categories]]
    lines.append("")
    lines += table(["category", "items", "cohesion", "bridge quality"], rows, right={1, 2, 3})
    if len(categories) > max_categories:
        lines.append(f"... and {len(categories) - max_categories} more (all in {report['outputs']['report']})")
    lines.append("")
    groups = report["domain_groups"]
    lines.append(f"{_count(len(groups), 'domain group')}:")
    lines += [f"  {g['total_items']:,} items, cohesion {_number(g['cohesion'])}: {', '.join(g['category_names'])}"
              for g in groups]
    navigator = report["navigator"]
    lines.append(f"coverage: {_number(navigator['coverage']['coverage_fraction'])} of the sphere inside a category cap")
    for triple in navigator["top_curvature_triples"][:3]:
        lines.append(f"  curvature {_number(triple['excess'])} sr: {', '.join(triple['categories'])}")
    lines.append("")
    lines += [f"{name:7} {path}" for name, path in report["outputs"].items()]
    return "\n".join(lines)


def _faithfulness_lines(f: dict[str, Any]) -> list[str]:
    share = "" if f["label_agreement_share"] is None else f"{f['label_agreement_share']:.2f} of "
    return [f"faithfulness over {f['sample_size']:,} sampled items, k = {f['k']}: neighbour recall "
            f"{_number(f['neighbor_recall'])}, trustworthiness {_number(f['trustworthiness'])}",
            f"  label agreement {_number(f['label_agreement'])} ({share}the input space's "
            f"{_number(f['input_label_agreement'])})"]


def _number(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.4f}"


def _count(n: int, one: str, many: str | None = None) -> str:
    return f"{n:,} {one if n == 1 else many or one + 's'}"

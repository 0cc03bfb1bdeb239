"""korvane sync: the sphere built from a vector database, its positions written back into it."""

from __future__ import annotations

import argparse
import inspect
import json
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any

import korvane as kv
import korvane.maps
from korvane import errors as kv_errors
from korvane.cli import common
from korvane.cli.errors import CliError, InputError
from korvane.cli.outputs import dumps, make_folder, write_file, write_text
from korvane.cli.progress import Progress
from korvane.cli.redact import redact

if TYPE_CHECKING:
    from korvane.stores.address import StoreAddress

NAME = "sync"
HELP = "build the sphere from a vector database and write each record's position back into it"
DESCRIPTION = """\
Reads every record of --collection in the database at --store (its vector, and its category
from the metadata key --category-key; records without one are "unknown"), builds the pipeline
and merges each record's position into its metadata: _korvane_r, _korvane_theta, _korvane_phi.
The collection must exist; its dimension is read from it. --dry-run builds and reports without
writing. --out DIR writes report.json (the store, records loaded and updated, projection kind,
configuration, warnings, seconds taken) and sphere.html, the map of the records (as korvane build
writes it), with each record's text from the metadata key --text-key and the keys --metadata-key
names shown with it and offered under the map's 'Colour by'.

A collection larger than memory: --sample N builds the pipeline on a sample of N records (the
same N for the same collection and --seed, whatever the order the database lists them in),
then projects every record and writes its position back partition by partition on a Dask
cluster (--scheduler ADDRESS, or a local one of --workers processes). Progress (records read,
projected and written, the rate, the time left) goes to standard error. A run that stops
part-way is completed by running it again: records that already hold their position are not
written again. With --out, the folder also gets sphere.html, the map of the sample.

store addresses:
  postgresql://USER@HOST:PORT/DB  or  postgres://...  or  'host=... dbname=...'  (PostgreSQL +
                                  pgvector; --collection is the table)
  qdrant+http://HOST:PORT, qdrant+https://...   a Qdrant server
  qdrant:FOLDER                   Qdrant's local mode
  lancedb:FOLDER                  an embedded LanceDB database (--collection is the table)
  chroma:FOLDER                   a persistent Chroma folder
  chroma+http://HOST:PORT, chroma+https://...   a Chroma server

exit codes: 2 for a bad address or input (unknown scheme, missing collection, a dimension that
differs, records or a configuration the pipeline cannot be built from, an address libpq would
read differently from how it looks); 1 when the database fails (it cannot be reached, an
operation fails, it rate-limits; while writing, the message says how many records were updated);
130 interrupted. Passwords are shown as *** everywhere, the report included.

example:
  korvane sync --store postgresql://me@127.0.0.1:5432/docs --collection passages --dry-run
  korvane sync --store lancedb:./lance --collection passages --projection umap --out sync/
  korvane sync --store postgresql://me@127.0.0.1:5432/docs --collection passages --sample 100000 --out sync/
  korvane sync --store lancedb:./lance --collection passages --text-key passage --metadata-key source --out sync/
"""

MAP = "sphere.html"

# The bridge's failures that say the data or the request is at fault rather than the database.
_INPUT_ERRORS = (kv_errors.CollectionNotFound, kv_errors.DimensionMismatch, kv_errors.InvalidConfig,
                 kv_errors.InsufficientData, kv_errors.SerializationError)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("the database")
    group.add_argument("--store", required=True, metavar="ADDRESS", help="where the database is (see below)")
    group.add_argument("--collection", required=True, metavar="NAME", help="the table or collection to read and update")
    group.add_argument("--dimension", type=common.whole_number(1), metavar="N",
                       help="the vectors' dimension; checked against the collection's (read from it by default)")
    group.add_argument("--category-key", default="category", metavar="KEY",
                       help="the metadata key holding each record's category (default category)")
    group.add_argument("--batch-size", type=common.whole_number(1), metavar="N",
                       help="records per page read and per batch of positions written (default 100)")
    group.add_argument("--max-records", type=common.whole_number(1), metavar="N",
                       help="load at most N records (default 500,000); only those get positions")
    group.add_argument("--timeout", type=common.seconds, default=60.0, metavar="SECONDS",
                       help="the longest wait for one call to the database (default 60)")
    group = parser.add_argument_group("a collection larger than memory")
    group.add_argument("--sample", type=common.whole_number(3), metavar="N",
                       help="build on a sample of N records, then project and write back every record on Dask")
    group.add_argument("--seed", type=common.whole_number(0), default=0, metavar="N",
                       help="which sample --sample draws (default 0)")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler to run on, e.g. tcp://10.0.0.5:8786 (default: a local cluster)")
    group.add_argument("--workers", type=common.whole_number(1), metavar="N",
                       help="worker processes of the local cluster (default 2)")
    group.add_argument("--partition-size", type=common.whole_number(1), default=20_000, metavar="N",
                       help="records a worker reads, projects and writes at a time (default 20,000)")
    group = parser.add_argument_group("building")
    group.add_argument("--config", type=Path, metavar="FILE.json",
                       help="a pipeline configuration as a JSON object (any subset of its fields), "
                            "such as 'korvane tune' writes")
    group.add_argument("--projection", choices=list(common.PROJECTIONS),
                       help="the projection family (overrides the configuration's projection_kind; default neighbor)")
    group.add_argument("--dry-run", action="store_true", help="build and report, but write nothing into the database")
    group.add_argument("--out", type=Path, metavar="DIR",
                       help="folder for report.json and the map sphere.html (created if missing)")
    group = parser.add_argument_group("texts and metadata on the map")
    group.add_argument("--text-key", metavar="KEY",
                       help="the metadata key holding each record's text, shown on the map's hover and panel and "
                            "searched there")
    group.add_argument("--metadata-key", action="append", default=[], metavar="KEY",
                       help="a metadata key shown with each record and offered under the map's 'Colour by'; "
                            "may be given several times")
    group.add_argument("--title", help="the map's title (default: the collection's name)")
    common.add_run_options(parser)
    parser.set_defaults(secrets=_secrets)


def _secrets(args: argparse.Namespace) -> tuple[str, ...]:
    from korvane.stores import address

    return address.address_secrets(args.store)


def run(args: argparse.Namespace, progress: Progress) -> int:
    from korvane.stores import StoreError, _loop, address

    started = time.perf_counter()
    config = common.build_config(args.config, args.projection)
    try:
        where = address.parse_address(args.store)
    except StoreError as error:
        raise InputError(f"korvane sync: --store: {error}") from None
    try:
        with progress.step(f"opening {where.backend} {args.collection!r} at {where.shown}"):
            store = _Counted(address.open_store(args.store, args.collection, args.dimension),
                             _map_keys(args) if args.out is not None else ())
    except StoreError as error:
        raise _store_error(error) from None
    except ImportError as error:
        raise CliError(f"korvane sync: {error}") from None

    if args.sample is not None:
        return _run_sampled(args, progress, store, config, where, started)
    options = {key: value for key, value in (("batch_size", args.batch_size), ("max_records", args.max_records))
               if value is not None}
    bridge = kv.VectorStoreBridge(store, timeout=args.timeout, **options)
    try:
        report = _sync(args, progress, bridge, store, config, where)
    finally:
        # The store's connections close now, while the command still holds the log: a pool whose
        # database died would otherwise go on complaining as the interpreter exits.
        _loop.close_now(store)
    report["elapsed_seconds"] = round(time.perf_counter() - started, 3)
    if args.out is not None:
        _write_report(args, report)
    loaded, updated = report["records_loaded"], report["records_updated"]
    print(f"{loaded:,} records loaded from {where.backend} {args.collection!r}, projection {report['projection_kind']}")
    for warning in report["warnings"]:
        print(f"  {warning['severity']}: {warning['message']}")
    print("dry run: nothing written" if args.dry_run else f"{updated:,} records updated with their positions")
    if args.out is not None:
        print(f"report: {args.out / 'report.json'}")
    return 0


def _sync(args: argparse.Namespace, progress: Progress, bridge: kv.VectorStoreBridge, store: _Counted,
          config: dict[str, Any], where: StoreAddress) -> dict[str, Any]:
    """Builds from the store and writes the positions back; the report of what was done."""
    kind = config["projection_kind"]
    with progress.step(f"loading the records and building the pipeline ({kind})"):
        try:
            bridge.build_pipeline_with_config(config, category_key=args.category_key)
        except ValueError as error:  # a configuration korvane rejects
            raise InputError(f"{args.config or 'korvane sync'}: " + str(error).replace("\n", " ")) from None
        except RuntimeError as error:
            raise _bridge_error(error) from None
    report: dict[str, Any] = {
        "store": {"backend": where.backend, "address": where.shown, "collection": args.collection,
                  "dimension": store.dimension},
        "category_key": args.category_key,
        "dry_run": args.dry_run,
        "records_loaded": len(bridge),
        "records_updated": 0,
        "projection_kind": bridge.projection_kind,
        "config": bridge.config(),
        "warnings": [{"severity": w.severity, "evr": w.evr, "message": w.message}
                     for w in bridge.projection_warnings()],
    }
    if args.out is not None:
        _write_map(args, progress, bridge, store)
    if not args.dry_run:
        with progress.step(f"writing {len(bridge):,} positions back"):
            try:
                report["records_updated"] = bridge.sync_projections()
            except RuntimeError as error:
                # The store's acknowledged batches say how far it got.
                report["records_updated"] = store.updated
                failure = _bridge_error(error, f" ({store.updated:,} of {len(bridge):,} records were updated "
                                                "before it stopped)")
                report["error"] = str(failure)
                if args.out is not None:
                    _write_report(args, report)
                raise failure from None
    return report


def _run_sampled(args: argparse.Namespace, progress: Progress, opened: _Counted, config: dict[str, Any],
                 where: StoreAddress, started: float) -> int:
    """--sample: the pipeline built on a sample, every record projected and written on Dask."""
    import functools

    from korvane import scale
    from korvane.stores import StoreError, _loop, address

    dimension = opened.dimension
    _loop.close_now(opened.store)
    # Each worker, and the driver, open the store themselves.
    opener = functools.partial(address.open_store, args.store, args.collection, dimension)
    report: dict[str, Any] = {
        "store": {"backend": where.backend, "address": where.shown, "collection": args.collection,
                  "dimension": dimension},
        "category_key": args.category_key,
        "dry_run": args.dry_run,
    }
    shown = _Shown(progress)

    def built(pipeline: kv.Pipeline, sample: scale.Sample) -> None:
        report.update({
            "records_loaded": len(sample),
            "projection_kind": pipeline.projection_kind,
            "config": pipeline.config(),
            "warnings": [{"severity": w.severity, "evr": w.evr, "message": w.message}
                         for w in pipeline.projection_warnings()],
        })
        shown.flush()
        progress.note(f"built the pipeline on a sample of {len(sample):,} records ({report['projection_kind']})")
        if args.out is not None:
            make_folder(args.out)
            korvane.maps.write_map(pipeline, args.out / MAP, title=args.title or args.collection)

    try:
        result = scale.sync_collection(
            opener, sample=args.sample, seed=args.seed, category_key=args.category_key, config=config,
            batch_size=args.batch_size or 500, partition_size=args.partition_size,
            page_size=args.batch_size or 1_000, dry_run=args.dry_run, scheduler=args.scheduler,
            workers=args.workers, progress=shown, on_pipeline=built)
    except ValueError as error:  # a configuration or sample korvane rejects
        raise InputError(f"{args.config or 'korvane sync'}: " + str(error).replace("\n", " ")) from None
    except ConnectionError as error:  # the Dask scheduler, out of reach
        raise CliError(f"korvane sync: {error}") from None
    except StoreError as error:
        failure = _store_error(error)
        if shown.last is not None and shown.last.phase != "sampling":
            failure = type(failure)(f"{failure} ({shown.last.written:,} records were updated before it stopped; "
                                    "run again to complete)")
        report["error"] = str(failure)
        if args.out is not None and "records_loaded" in report:
            _write_report(args, report)
        raise failure from None
    shown.flush()
    report.update(result.report)
    report["elapsed_seconds"] = round(time.perf_counter() - started, 3)
    if args.out is not None:
        _write_report(args, report)
    print(f"{report['records_loaded']:,} sampled records of {report['records_at_start']:,} in {where.backend} "
          f"{args.collection!r}, projection {report['projection_kind']}")
    for warning in report["warnings"]:
        print(f"  {warning['severity']}: {warning['message']}")
    updated, unchanged = report["records_updated"], report["records_unchanged"]
    if args.dry_run:
        print(f"dry run: nothing written ({report['records_projected']:,} records projected, "
              f"{unchanged:,} already hold their position)")
    else:
        print(f"{updated:,} records updated with their positions, {unchanged:,} already held theirs")
    if report["records_at_end"] != report["records_read"]:
        print(f"  note: the collection holds {report['records_at_end']:,} records now and {report['records_read']:,} "
              "were read: records were added or removed while the run went on; run again to give new ones positions")
    if args.out is not None:
        print(f"report: {args.out / 'report.json'}")
    return 0


class _Shown:
    """A run's progress as lines on standard error, one every few seconds and one per phase's end."""

    def __init__(self, progress: Progress, interval: float = 5.0) -> None:
        self.progress = progress
        self.interval = interval
        self.last = None
        self.shown = None  # the state whose last line is still to be shown
        self._shown_at = time.perf_counter()

    def __call__(self, state) -> None:
        now = time.perf_counter()
        if self.shown is not None and self.shown.phase != state.phase:
            self.progress.note(self.shown.line())
        self.last = self.shown = state
        if now - self._shown_at >= self.interval:
            self._shown_at = now
            self.progress.note(state.line())

    def flush(self) -> None:
        if self.shown is not None:
            self.progress.note(self.shown.line())
            self.shown = None
def _map_keys(args: argparse.Namespace) -> tuple[str, ...]:
    keys = [args.text_key] if args.text_key is not None else []
    return tuple(dict.fromkeys([*keys, *args.metadata_key]))


def _write_map(args: argparse.Namespace, progress: Progress, bridge: kv.VectorStoreBridge, store: _Counted) -> None:
    """The map of what was loaded, its texts and columns taken from the metadata the load read."""
    pipeline = bridge.pipeline()
    assert pipeline is not None  # the build has just succeeded
    with progress.step(f"drawing the map of {len(bridge):,} records"):
        seen = store.seen(bridge.store_ids())
        texts = None if args.text_key is None else [_text(row.get(args.text_key)) for row in seen]
        metadata = {key: [_cell(row.get(key)) for row in seen] for key in args.metadata_key}
        make_folder(args.out)
        title = args.title if args.title is not None else args.collection
        write_file(args.out / MAP, lambda path: korvane.maps.write_map(pipeline, path, texts=texts,
                                                                         metadata=metadata or None, title=title))


def _text(value: Any) -> str | None:
    return value if value is None or isinstance(value, str) else _json_text(value)


def _cell(value: Any) -> Any:
    """A metadata value as the map shows it: scalars as they are, lists and objects as JSON."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    return _json_text(value)


def _json_text(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=str)


def _write_report(args: argparse.Namespace, report: dict[str, Any]) -> None:
    make_folder(args.out)
    write_text(args.out / "report.json", redact(dumps(report), args.secrets(args)))


class _Counted:
    """The store, counting the records whose positions it has written: when the database fails
    part-way, the command says how many got theirs. It also keeps, from the pages the bridge
    reads, the metadata values the map shows, so the collection is read only once."""

    def __init__(self, store: Any, keys: tuple[str, ...] = ()) -> None:
        self.store = store
        self.dimension = store.dimension
        self.updated = 0
        self.keys = keys
        self.kept: dict[str, dict[str, Any]] = {}

    def seen(self, ids: list[str]) -> list[dict[str, Any]]:
        """The kept values of each record ``ids`` names, in that order."""
        return [self.kept.get(i, {}) for i in ids]

    def upsert(self, records):
        return self.store.upsert(records)

    def search(self, vector, k):
        return self.store.search(vector, k)

    def list(self, cursor, limit):
        # Only the bridge lists through this: the adapters' own listing for it, where they have one.
        page = getattr(self.store, "_bridge_list", self.store.list)(cursor, limit)
        if not self.keys:
            return page
        if inspect.isawaitable(page):
            return self._kept(page)
        self._keep(page)
        return page

    async def _kept(self, page):
        page = await page
        self._keep(page)
        return page

    def _keep(self, page) -> None:
        # Malformed pages are the bridge's to refuse, with its own message.
        try:
            records = page[0]
            for record in records:
                metadata = record.get("metadata") or {}
                self.kept[record["id"]] = {key: metadata[key] for key in self.keys if key in metadata}
        except (TypeError, KeyError, IndexError, AttributeError):
            pass

    def count(self):
        return self.store.count()

    def set_payload(self, updates):
        done = self.store.set_payload(updates)
        if inspect.isawaitable(done):
            return self._counted(done, len(updates))
        self.updated += len(updates)
        return done

    async def _counted(self, done, n: int) -> None:
        await done
        self.updated += n


def _store_error(error: Exception) -> CliError:
    """An adapter's own error while opening, in the bridge's words and with its exit code."""
    from korvane.stores import errors

    texts = {errors.CollectionNotFound: "collection not found", errors.DimensionMismatch: "dimension mismatch",
             errors.ConnectionFailed: "connection failed", errors.InvalidConfig: "invalid configuration"}
    label = next((text for kind, text in texts.items() if isinstance(error, kind)), "backend error")
    message = "korvane sync: " + " ".join(f"{label}: {error}".split())
    failure = isinstance(error, (errors.ConnectionFailed, errors.BackendError, errors.RateLimited))
    return CliError(message) if failure else InputError(message)


def _bridge_error(error: RuntimeError, tail: str = "") -> CliError:
    message = "korvane sync: " + " ".join(str(error).split()) + tail
    kind = InputError if isinstance(error, _INPUT_ERRORS) else CliError
    return kind(message)


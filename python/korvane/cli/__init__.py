"""The korvane command line: ``korvane COMMAND ...`` or ``python -m korvane COMMAND ...``.

Each command is a module of this package with ``NAME``, ``HELP``, ``DESCRIPTION``,
``add_arguments(parser)`` and ``run(args, progress) -> exit code``; ``COMMANDS`` lists them in
the order ``--help`` shows them, so a new command is one module and one entry. A command that
builds from elsewhere than a file takes ``common.add_run_options`` (as ``sync`` does) and, when
it holds a ``korvane.Pipeline``, writes the map with ``build.write_map``.

Exit codes: 0 success; 2 bad input or arguments (the message names the file and, where it
applies, the row or line and column); 1 any other failure (an output that cannot be written, an
internal error); 130 interrupted. One line on standard error per failure; ``--debug`` adds the
traceback.
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import sys
import traceback
from collections.abc import Sequence

from korvane.cli.errors import EXIT_BAD_INPUT, EXIT_FAILURE, CliError
from korvane.cli.progress import Progress
from korvane.cli.redact import RedactingStream

COMMANDS = ("build", "tune", "sync")


class _Parser(argparse.ArgumentParser):
    """argparse, with its usage errors as one line each (exit code 2 as usual)."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: {message} (see {self.prog} --help)\n")


class _Version(argparse.Action):
    """--version, reading the installed package's metadata only when asked (it is slow to import)."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, help="show korvane's version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        import importlib.metadata

        try:
            version = importlib.metadata.version("korvane")
        except importlib.metadata.PackageNotFoundError:
            version = "unknown"
        print(f"korvane {version}")
        parser.exit()


def make_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="korvane", description="Labelled embedding vectors on a sphere: maps, exports, "
                     "reports and tuned configurations from files; positions written back into vector databases.")
    parser.add_argument("--version", action=_Version)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    for name in COMMANDS:
        module = importlib.import_module(f"korvane.cli.{name}")
        sub = commands.add_parser(module.NAME, help=module.HELP, description=module.DESCRIPTION,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(sub)
        sub.set_defaults(run=module.run)
    return parser


class _NoteHandler(logging.Handler):
    """korvane's log events on standard error, one line each, kept clear of the progress bar."""

    def __init__(self, progress: Progress, *, everything: bool) -> None:
        super().__init__()
        self.progress = progress
        self.everything = everything
        self.seen: set[str] = set()

    def emit(self, record: logging.LogRecord) -> None:
        # Other libraries' log (a database driver's connection pool retrying, say) is theirs to
        # show under --debug only: a failure is reported once, in the command's own words.
        # korvane's own loggers are named after its modules: korvane_embed.kernel_pca, ...
        if not self.everything and not record.name.startswith("korvane"):
            return
        try:
            message = f"{record.levelname.lower()}: " + record.getMessage().replace("\n", " ")
            # The tuner builds many pipelines and each may say the same thing; once is enough.
            if message in self.seen:
                return
            self.seen.add(message)
            self.progress.note(message)
        except Exception:
            self.handleError(record)


def _setup_logging(progress: Progress, *, quiet: bool, debug: bool) -> None:
    root = logging.getLogger()
    root.handlers[:] = [_NoteHandler(progress, everything=debug)]
    root.setLevel(logging.DEBUG if debug else logging.ERROR if quiet else logging.WARNING)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        parser = make_parser()
    except ImportError as error:
        if error.name != "numpy":
            raise
        print("korvane: the command line needs NumPy: pip install 'korvane[cli]'", file=sys.stderr)
        return EXIT_FAILURE
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_BAD_INPUT
    streams = sys.stdout, sys.stderr
    # A command whose arguments hold secrets (a database password) has everything it prints
    # cleaned of them, whoever wrote it.
    secrets = args.secrets(args) if hasattr(args, "secrets") else ()
    if secrets:
        sys.stdout, sys.stderr = RedactingStream(sys.stdout, secrets), RedactingStream(sys.stderr, secrets)
    progress = Progress(sys.stderr, quiet=args.quiet, bar=args.progress)
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    # korvane's log events go through the progress display, so that a warning never lands in the
    # middle of a bar.
    _setup_logging(progress, quiet=args.quiet and not args.debug, debug=args.debug)
    try:
        return _run(args, progress)
    finally:
        root.handlers[:] = handlers
        root.setLevel(level)
        sys.stdout, sys.stderr = streams


def _run(args: argparse.Namespace, progress: Progress) -> int:
    try:
        return args.run(args, progress)
    except CliError as error:
        return _fail(args, str(error), error.exit_code)
    except KeyboardInterrupt:
        return _fail(args, "korvane: interrupted", 130)
    except BrokenPipeError:
        # The reader of standard output went away (`korvane build ... | head`): nothing to say to it,
        # and the interpreter's own flush at exit must not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except MemoryError:
        return _fail(args, "korvane: out of memory", EXIT_FAILURE)
    except Exception as error:
        return _fail(args, f"korvane: internal error: {type(error).__name__}: {error} "
                           "(run again with --debug for the traceback)", EXIT_FAILURE)


def _fail(args: argparse.Namespace, message: str, code: int) -> int:
    sys.stdout.flush()
    if args.debug:
        traceback.print_exc()
    print(" ".join(message.split("\n")), file=sys.stderr)
    return code

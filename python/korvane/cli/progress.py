"""Progress of the long steps on standard error.

Three modes: ``quiet`` prints nothing; ``lines`` prints a line when a step starts, every few
seconds while a counted step advances, and when it ends, which suits logs and pipes; ``bar``
redraws one line in place (a bar when the step's total is known, a moving marker otherwise) and
is used only when asked for and standard error is a terminal. The native steps release the
interpreter lock, so the bar's thread keeps drawing while they run.
"""

from __future__ import annotations

import shutil
import sys
import threading
import time
from typing import TextIO

# How often the plain-line mode reports a counted step that is still running.
_LINE_INTERVAL = 5.0
_BAR_INTERVAL = 0.1


class Step:
    """One step; ``advance`` counts done units of a step with a known total."""

    def __init__(self, progress: Progress, label: str, total: int | None, unit: str) -> None:
        self._progress = progress
        self.label = label
        self.total = total
        self.unit = unit
        self.done = 0
        self.started = time.perf_counter()
        self._last_line = self.started

    def advance(self, n: int = 1) -> None:
        self.done += n
        if self._progress.mode == "lines" and self.total:
            now = time.perf_counter()
            if now - self._last_line >= _LINE_INTERVAL:
                self._last_line = now
                self._progress._write(f"{self.label}: {self.done:,}/{self.total:,} {self.unit}\n")

    def elapsed(self) -> float:
        return time.perf_counter() - self.started

    def __enter__(self) -> Step:
        return self

    def __exit__(self, kind, value, traceback) -> None:
        self._progress._finish(self, failed=kind is not None)


class Progress:
    def __init__(self, stream: TextIO | None = None, *, quiet: bool = False, bar: bool = False) -> None:
        self.stream = stream if stream is not None else sys.stderr
        if quiet:
            self.mode = "quiet"
        elif bar and _is_terminal(self.stream):
            self.mode = "bar"
        else:
            self.mode = "lines"
        self._step: Step | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._lock = threading.Lock()

    def step(self, label: str, total: int | None = None, unit: str = "") -> Step:
        step = Step(self, label, total, unit)
        self._step = step
        if self.mode == "lines":
            self._write(f"{label} ...\n")
        elif self.mode == "bar":
            self._stop.clear()
            self._thread = threading.Thread(target=self._draw_loop, args=(step,), daemon=True)
            self._thread.start()
        return step

    def note(self, text: str) -> None:
        """A line of its own (a warning, say), kept clear of the bar."""
        if self.mode == "quiet":
            return
        with self._lock:
            if self.mode == "bar" and self._step is not None:
                self.stream.write("\r\x1b[K")
            self.stream.write(text + "\n")
            self.stream.flush()

    def _finish(self, step: Step, *, failed: bool) -> None:
        if self._thread is not None:
            self._stop.set()
            self._thread.join()
            self._thread = None
        self._step = None
        if self.mode == "quiet":
            return
        # A failed step says nothing more: the error's own line follows.
        text = "" if failed else f"{step.label}: done in {step.elapsed():.1f} s\n"
        self._write("\r\x1b[K" + text if self.mode == "bar" else text)

    def _write(self, text: str) -> None:
        with self._lock:
            self.stream.write(text)
            self.stream.flush()

    def _draw_loop(self, step: Step) -> None:
        tick = 0
        while not self._stop.wait(_BAR_INTERVAL):
            self._write("\r" + render_bar(step, tick, shutil.get_terminal_size().columns) + "\x1b[K")
            tick += 1


def render_bar(step: Step, tick: int, columns: int) -> str:
    """The bar line of a step: a filled bar with a count when the total is known, a marker
    moving to and fro otherwise; cut to the terminal's width."""
    width = 24
    seconds = f"{step.elapsed():.1f} s"
    if step.total:
        share = min(1.0, step.done / step.total)
        filled = int(share * width)
        bar = "#" * filled + "-" * (width - filled)
        tail = f"{share:4.0%} {step.done:,}/{step.total:,} {step.unit} {seconds}"
    else:
        span = 2 * (width - 3)
        at = tick % span
        at = at if at <= width - 3 else span - at
        bar = " " * at + "<=>" + " " * (width - 3 - at)
        tail = seconds
    return f"{step.label} [{bar}] {tail}"[: max(10, columns - 1)]


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False

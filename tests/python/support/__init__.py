"""What several test files share: the test build's hooks, small corpora and budgets, and the check
that a call lets other threads run."""

import threading
import time

import numpy as np
import pytest

import korvane

# Small Monte Carlo budgets for pipeline builds whose spatial-quality record is not under test.
FAST = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 1000, "voronoi_samples": 2000}}


def test_hooks():
    """The compiled module's internal entry points, which only a test build carries."""
    hooks = getattr(korvane._native, "_testhooks", None)
    if hooks is None:
        pytest.fail("korvane was built without its test hooks: rebuild with KORVANE_TEST_HOOKS=ON in the "
                    "environment (scripts/test.sh does), e.g. KORVANE_TEST_HOOKS=ON python -m pip install "
                    "--no-build-isolation --no-deps .", pytrace=False)
    return hooks


def clustered(n=120, d=8, centres=4, seed=0, spread=0.4, scale=3.0, balanced=False):
    """Gaussian clusters around `centres` random means scaled by `scale`, labelled "c0", "c1", ...;
    members are drawn at random, or in turn when `balanced`. Returns (rows, labels)."""
    rng = np.random.default_rng(seed)
    means = rng.normal(size=(centres, d)) * scale
    labels = np.arange(n) % centres if balanced else rng.integers(0, centres, size=n)
    return means[labels] + rng.normal(scale=spread, size=(n, d)), [f"c{label}" for label in labels]


class CountingThread:
    """A thread that counts while it can run, for the length of a `with` block. A call that
    releases the interpreter lock lets it count meanwhile; one that holds it does not."""

    def __init__(self):
        self._ticks = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._count)

    def _count(self):
        while not self._done.is_set():
            self._ticks += 1
            time.sleep(0)

    def __enter__(self):
        self._thread.start()
        time.sleep(0.01)  # under way before the work starts
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()

    def during(self, work):
        """How many times the thread counted while `work()` ran."""
        before = self._ticks
        work()
        return self._ticks - before

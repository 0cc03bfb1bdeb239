"""A process that builds pipelines from several threads until told to stop.

Started by test_stress.py. Every finished build prints "built", so the parent can tell a stall
from slow progress; SIGUSR1 dumps every thread's Python stack to stderr. Meanwhile the main
thread forks children that build once each, as a multiprocessing pool started mid-run would;
a child that cannot finish its build prints "fork-stall".
"""

import faulthandler
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import korvane as kv


def corpus(rng):
    # Few categories make the domain-group clamp warning fire, so builds also log from the
    # pool with the interpreter lock released.
    n = int(rng.integers(20, 240))
    d = int(rng.integers(3, 24))
    c = int(rng.integers(2, 7))
    x = rng.normal(size=(n, d)) + 3.0 * np.eye(d)[rng.integers(0, min(c, d), size=n)]
    return [f"c{i % c}" for i in range(n)], x


CONFIGS = [None, {"bridges": {"threshold_base": -1.0}}, {"spatial": {"coverage_samples": 300000}}]


def build_forever(seed, stop, lock):
    rng = np.random.default_rng(seed)
    i = 0
    while not stop.is_set():
        categories, x = corpus(rng)
        pipeline = kv.Pipeline(categories, x, config=CONFIGS[i % len(CONFIGS)])
        pipeline.nearest(x[0], k=3)
        with lock:
            print("built", flush=True)
        i += 1


CHILD_SECONDS = 30.0


def child_stacks(pid):
    """The stalled child's Python stacks (faulthandler, inherited) and native ones (gdb)."""
    os.kill(pid, signal.SIGUSR1)
    time.sleep(1.0)
    if not shutil.which("gdb"):
        return ""
    try:
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as timed_out:
        return f"gdb timed out; it printed:\n{timed_out.stdout or ''}"
    return gdb.stdout


def fork_one_build(seed, lock):
    rng = np.random.default_rng(seed)
    categories, x = corpus(rng)
    pid = os.fork()
    if pid == 0:
        kv.Pipeline(categories, x)
        os._exit(0)
    deadline = time.monotonic() + CHILD_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            stacks = child_stacks(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            with lock:
                print(f"fork stall in child {pid}:\n{stacks}", file=sys.stderr, flush=True)
                print("fork-stall", pid, flush=True)
            return
        time.sleep(0.02)
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        with lock:
            print("fork-failed", status, flush=True)


def main():
    threads, seed, forking = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "fork"
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # Builds still log through the whole bridge; only the printing is dropped, so that stderr
    # holds nothing but stacks and errors. It also keeps forked children off stderr: a child
    # forked while a builder thread was writing there inherits the stream's lock held, and
    # would wait on it for ever (CPython does not reset it at fork).
    for name in ("korvane", "korvane_embed", "korvane_vectordb"):
        quiet = logging.getLogger(name)
        quiet.addHandler(logging.NullHandler())
        quiet.propagate = False
    stop, lock = threading.Event(), threading.Lock()
    workers = [threading.Thread(target=build_forever, args=(seed * 100 + t, stop, lock), daemon=True)
               for t in range(threads)]
    for w in workers:
        w.start()
    # The parent closes stdin to stop us.
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    forks = 0
    while not stop.is_set():
        if forking:
            fork_one_build(seed * 1000 + forks, lock)
            forks += 1
        time.sleep(0.05)
    for w in workers:
        w.join()


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process is the point
    main()

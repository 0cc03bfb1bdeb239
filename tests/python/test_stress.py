"""Builds from many threads and processes at once, with the cores oversubscribed, under a watchdog.

A stall fails the test with every thread's Python stack and, where gdb is installed, every
thread's native stack, so a hang in the field can be read off the CI log.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import korvane as kv

HERE = Path(__file__).parent
STALL_SECONDS = 45.0  # a single build takes well under a second even with every core contended

# GCC 12's AddressSanitizer runtime does not hold its allocator's locks across fork(), so under
# it a child forked while another thread allocates can wait for ever on a lock of the sanitizer's
# own malloc (seen: every thread of such a child in SizeClassAllocator64::GetFromAllocator).
# Newer runtimes take those locks at fork; glibc's malloc always has.
FORK_SAFE_MALLOC = "libasan" not in os.environ.get("LD_PRELOAD", "")


class Watched:
    def __init__(self, threads, seed):
        forking = "fork" if FORK_SAFE_MALLOC else "no-fork"
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "stress_worker.py"), str(threads), str(seed), forking],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.builds = 0
        self.fork_stalls = []
        self.last_progress = time.monotonic()
        self.stderr = []
        threading.Thread(target=self._count, daemon=True).start()
        threading.Thread(target=self._collect, daemon=True).start()

    def _count(self):
        for line in self.process.stdout:
            if line.startswith(("fork-stall", "fork-failed")):
                self.fork_stalls.append(line)
                continue
            self.builds += 1
            self.last_progress = time.monotonic()

    def _collect(self):
        for line in self.process.stderr:
            self.stderr.append(line)

    def stacks(self):
        """Every thread's Python stack (faulthandler) and native stack (gdb, when present)."""
        pid = self.process.pid
        os.kill(pid, signal.SIGUSR1)
        time.sleep(1.0)
        report = ["".join(self.stderr)]
        if shutil.which("gdb"):
            gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                 capture_output=True, text=True, timeout=120)
            report.append(gdb.stdout)
        return "\n".join(report)

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=STALL_SECONDS)
        except subprocess.TimeoutExpired:
            return False
        return True


def watch(workers, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.5)
        for w in workers:
            if w.process.poll() is not None:
                pytest.fail(f"stress worker exited with {w.process.returncode}:\n{''.join(w.stderr)}")
            if time.monotonic() - w.last_progress > STALL_SECONDS:
                report = w.stacks()
                for other in workers:
                    other.process.kill()
                pytest.fail(f"no build finished for {STALL_SECONDS} s after {w.builds} builds:\n{report}")


def test_builds_from_threads_and_processes_never_stall():
    # 3 processes × 4 threads = 12 builders on a 2-core machine.
    workers = [Watched(threads=4, seed=s) for s in range(3)]
    try:
        watch(workers, seconds=20.0)
        for w in workers:
            if not w.stop():
                report = w.stacks()
                pytest.fail(f"worker did not stop after {w.builds} builds:\n{report}")
    finally:
        for w in workers:
            w.process.kill()
    assert all(w.builds > 0 for w in workers)
    assert [w.fork_stalls for w in workers] == [[], [], []], "".join(sum((w.stderr for w in workers), []))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_fork_while_another_thread_queues_a_log_event_leaves_the_child_working(hooks):
    # A native thread holds the log queue's lock across the fork, exactly as a build logging
    # on another thread would at an unlucky moment. The child's own build logs with the
    # interpreter lock released (three categories clamp the five domain groups), so it needs
    # that queue.
    x = np.random.default_rng(7).normal(size=(30, 6))
    categories = [f"c{i % 3}" for i in range(30)]
    for _ in range(3):
        hooks.hold_log_queue(200)
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            kv.Pipeline(categories, x)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"child ended with status {status}"


def test_interpreter_exit_while_daemon_threads_build_is_clean():
    script = """
import logging, threading, time
import numpy as np
import korvane as kv
x = np.random.default_rng(0).normal(size=(400, 16))
categories = [f"c{i % 3}" for i in range(400)]
logging.disable()
def build():
    while True:
        kv.Pipeline(categories, x)
for _ in range(3):
    threading.Thread(target=build, daemon=True).start()
time.sleep(0.5)
"""
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")

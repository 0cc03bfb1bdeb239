"""The event loops on which ``VectorStoreBridge`` awaits the coroutines of asynchronous stores.

Each store gets one loop, on a daemon thread of its own, started at its first coroutine and
shared by every bridge over that store. An async client that a store opens inside a coroutine
therefore stays on the loop that created it: for later calls, for a second bridge over the same
store, and for a bridge made after an earlier one was dropped. The loop stops when the store is
garbage-collected (or, for a store that takes no weak references, when the last bridge over it
is gone), and at interpreter exit.

The bridge calls ``acquire``/``release`` and ``StoreLoop.run``; nothing here is public API.
"""

from __future__ import annotations

import asyncio
import atexit
import threading
import time
import weakref
from collections.abc import Awaitable, Callable
from typing import Any

from korvane.stores.errors import BackendError

__all__: list[str] = []

# How long a stopping loop gives cancelled leftovers, and how long the stopper waits for it.
_DRAIN_SECONDS = 1.0
_JOIN_SECONDS = 3.0
# The longest a waiting caller goes without handling a signal.
_WAIT_SLICE_SECONDS = 0.05


async def _wrapped(awaitable: Awaitable[Any]) -> Any:
    return await awaitable


def _seconds(timeout: float) -> str:
    return str(int(timeout)) if timeout == int(timeout) else repr(timeout)


class StoreLoop:
    """An asyncio loop on its own thread, started on first use."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self.users = 0
        self.tied_to_store = False

    def _running_loop(self) -> asyncio.AbstractEventLoop:
        with self._lock:
            # A thread that is gone (this process is a fork's child) takes its loop with it.
            if self._loop is None or self._thread is None or not self._thread.is_alive():
                loop = asyncio.new_event_loop()
                _close_hooks[loop] = []
                started = threading.Event()
                thread = threading.Thread(target=_serve, args=(loop, started), name="korvane-store-loop", daemon=True)
                thread.start()
                started.wait()
                self._loop, self._thread = loop, thread
            return self._loop

    def run(self, awaitable: Awaitable[Any], timeout: float, operation: str) -> Any:
        """The awaitable's result, awaited on the loop; the calling thread blocks without the
        interpreter lock. Past ``timeout`` seconds the awaitable is cancelled and a BackendError
        names the operation."""
        loop = self._running_loop()
        if threading.current_thread() is self._thread:
            # A bridge called from one of this store's own coroutines: waiting here would keep
            # the loop from ever running what it waits for.
            if asyncio.iscoroutine(awaitable):
                awaitable.close()
            raise BackendError(f"{operation}() was called from inside the store's own event loop")
        coroutine = awaitable if asyncio.iscoroutine(awaitable) else _wrapped(awaitable)
        future = asyncio.run_coroutine_threadsafe(coroutine, loop)
        deadline = time.monotonic() + timeout
        try:
            while True:
                remaining = deadline - time.monotonic()
                try:
                    # In slices: a SIGINT that lands just before a blocking wait starts would only
                    # be handled when that wait ends; between slices Python runs its handler.
                    return future.result(max(0.0, min(remaining, _WAIT_SLICE_SECONDS)))
                except TimeoutError:
                    if future.done():  # finished at the deadline, or the store raised TimeoutError
                        return future.result()
                    if remaining > _WAIT_SLICE_SECONDS:
                        continue
                future.cancel()
                raise BackendError(
                    f"{operation}() did not finish within {_seconds(timeout)} s and was cancelled"
                ) from None
        except BaseException:
            future.cancel()  # an interrupt while waiting: do not leave the store's work running
            raise

    def close(self) -> None:
        """Stops the loop and waits a little for its thread; a loop kept busy by a store that
        blocks it is left to end with the process."""
        with self._lock:
            loop, thread = self._loop, self._thread
            self._loop = self._thread = None
        if loop is None or thread is None:
            return
        try:
            loop.call_soon_threadsafe(loop.stop)
        except RuntimeError:  # already closed
            return
        if thread is not threading.current_thread():
            thread.join(_JOIN_SECONDS)


def _serve(loop: asyncio.AbstractEventLoop, started: threading.Event) -> None:
    asyncio.set_event_loop(loop)
    loop.call_soon(started.set)
    try:
        while True:
            try:
                loop.run_forever()
                break  # stopped
            except (KeyboardInterrupt, SystemExit):
                # A coroutine raised it: asyncio hands it to the waiting caller and also out of
                # run_forever. The caller has it; the loop, and the clients on it, carry on.
                continue
    finally:
        try:
            _run_close_hooks(loop)
            leftovers = asyncio.all_tasks(loop)
            for task in leftovers:
                task.cancel()
            if leftovers:
                loop.run_until_complete(asyncio.wait(leftovers, timeout=_DRAIN_SECONDS))
            loop.run_until_complete(loop.shutdown_asyncgens())
            # The timeout exists since 3.12; the typing stubs lack it.
            loop.run_until_complete(loop.shutdown_default_executor(_DRAIN_SECONDS))  # type: ignore[call-arg]
        finally:
            loop.close()


# What stores ask to run on a store loop before it stops: closing the clients they opened on it.
# A client's own background tasks (a connection pool's workers) are not always reachable through
# asyncio.all_tasks, and left running they would be destroyed with the loop already closed. The
# hooks are held strongly (they must outlive the store, which may die first) and must not hold it.
_close_hooks: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, list[Callable[[], Awaitable[Any]]]] = (
    weakref.WeakKeyDictionary())


def at_close(hook: Callable[[], Awaitable[Any]]) -> None:
    """Awaits ``hook()`` on the running loop before it stops, if it is a store loop; on any
    other loop this does nothing."""
    hooks = _close_hooks.get(asyncio.get_running_loop())
    if hooks is not None:
        hooks.append(hook)


def _run_close_hooks(loop: asyncio.AbstractEventLoop) -> None:
    for hook in _close_hooks.pop(loop, []):
        try:
            loop.run_until_complete(asyncio.wait_for(hook(), _DRAIN_SECONDS))
        except (Exception, asyncio.CancelledError):
            pass  # closing is best effort: the loop stops either way


_registry_lock = threading.RLock()  # a store collected while it is held calls _forget
_loops: dict[int, StoreLoop] = {}


def acquire(store: object) -> StoreLoop:
    """The loop of ``store``. The caller keeps ``store`` alive until it calls ``release``."""
    with _registry_lock:
        key = id(store)
        entry = _loops.get(key)
        if entry is None:
            entry = _loops[key] = StoreLoop()
            try:
                weakref.finalize(store, _forget, key, entry)
                entry.tied_to_store = True
            except TypeError:  # no weak references: the bridges' count decides
                pass
        entry.users += 1
        return entry


def release(store: object) -> None:
    with _registry_lock:
        entry = _loops.get(id(store))
        if entry is None:
            return
        entry.users -= 1
        if entry.users > 0 or entry.tied_to_store:
            return
        del _loops[id(store)]
    entry.close()


def close_now(store: object) -> None:
    """Stops the loop of ``store`` now, closing the clients opened on it, rather than when the
    store is collected; a later call through a bridge starts a new one."""
    with _registry_lock:
        entry = _loops.get(id(store))
    if entry is not None:
        entry.close()


def _forget(key: int, entry: StoreLoop) -> None:
    with _registry_lock:
        if _loops.get(key) is entry:
            del _loops[key]
    entry.close()


@atexit.register
def _close_all() -> None:
    # Before the interpreter winds down, while the loops' threads can still run their clean-up.
    with _registry_lock:
        entries = list(_loops.values())
    for entry in entries:
        entry.close()

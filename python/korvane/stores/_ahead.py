"""Reading a listing one page ahead.

A build lists a store page after page and spends a while on each page it gets (decoding here,
converting in the bridge); meanwhile the database can already be reading the next one. Only a
call for exactly the page fetched ahead takes it; any other call drops it, so a listing that
stops early or starts over never sees a page fetched for an earlier one.
"""

from __future__ import annotations

import asyncio
import weakref
from collections.abc import Coroutine, Hashable
from typing import Any

__all__: list[str] = []


def _retrieve(task: asyncio.Task) -> None:
    # A page fetched ahead and never asked for must not log its failure as unhandled.
    if not task.cancelled():
        task.exception()


def _gone(ref: weakref.ref) -> bool:
    loop = ref()
    return loop is None or loop.is_closed()


class ReadAhead:
    """At most one page per event loop, fetched ahead under the key of the call that wants it."""

    def __init__(self) -> None:
        self._pending: dict[weakref.ref, tuple[Hashable, asyncio.Task]] = {}

    def take(self, key: Hashable) -> asyncio.Task | None:
        """The page fetched ahead for ``key`` on the running loop; any other is cancelled."""
        loop = asyncio.get_running_loop()
        for ref in [r for r in self._pending if _gone(r)]:
            del self._pending[ref]
        entry = self._pending.pop(weakref.ref(loop), None)
        if entry is None:
            return None
        if entry[0] == key:
            return entry[1]
        entry[1].cancel()
        return None

    def cancel(self) -> None:
        """Drops the page fetched ahead on the running loop, if any."""
        entry = self._pending.pop(weakref.ref(asyncio.get_running_loop()), None)
        if entry is not None:
            entry[1].cancel()

    async def start(self, key: Hashable, fetch: Coroutine[Any, Any, Any]) -> None:
        """Starts ``fetch`` for ``key`` and lets it run up to its first wait (its query sent)."""
        task = asyncio.ensure_future(fetch)
        task.add_done_callback(_retrieve)
        self._pending[weakref.ref(asyncio.get_running_loop())] = (key, task)
        await asyncio.sleep(0)

"""Database clients bound to the event loop that created them.

Async drivers (psycopg, qdrant-client, lancedb) tie their connections to one event loop. A store
object may be driven from several loops over its life (the bridge's own loop, a notebook's,
``asyncio.run`` in a script), so it keeps one client per loop, created inside the first coroutine
that runs there and used only there.
"""

from __future__ import annotations

import asyncio
import functools
import weakref
from collections.abc import Awaitable, Callable
from typing import Generic, TypeVar

from korvane.stores._loop import at_close

T = TypeVar("T")


class PerLoop(Generic[T]):
    def __init__(self, factory: Callable[[], Awaitable[T]], closer: Callable[[T], Awaitable[None]] | None = None) -> None:
        self._factory = factory
        self._closer = closer
        self._clients: dict[weakref.ref, T] = {}
        self._locks: dict[weakref.ref, asyncio.Lock] = {}

    @staticmethod
    def _gone(ref: weakref.ref) -> bool:
        loop = ref()
        return loop is None or loop.is_closed()

    def _forget_closed(self) -> None:
        for ref in [r for r in self._clients if self._gone(r)]:
            self._clients.pop(ref, None)
            self._locks.pop(ref, None)

    async def get(self) -> T:
        ref = weakref.ref(asyncio.get_running_loop())
        client = self._clients.get(ref)
        if client is not None:
            return client
        self._forget_closed()
        lock = self._locks.setdefault(ref, asyncio.Lock())
        async with lock:
            client = self._clients.get(ref)
            if client is None:
                client = await self._factory()
                self._clients[ref] = client
                if self._closer is not None:
                    # A bridge's loop closes the client before it stops; closing twice is harmless.
                    at_close(functools.partial(self._closer, client))
        return client

    async def close(self) -> None:
        """Closes the client of the running loop, if there is one."""
        ref = weakref.ref(asyncio.get_running_loop())
        client = self._clients.pop(ref, None)
        self._locks.pop(ref, None)
        if client is not None and self._closer is not None:
            await self._closer(client)

"""The collection names each engine keeps exactly as given.

A name an engine would cut, rewrite or refuse is refused here, before any connection: PostgreSQL
silently cuts names to 63 bytes, so two long names would share one table; the others refuse
such names with errors that read like connection failures and echo the whole name. Messages
show a name cut to a readable length.
"""

from __future__ import annotations

import re

from korvane.stores.errors import InvalidConfig

_SHOWN = 60  # characters of a name a message repeats

# PostgreSQL's NAMEDATALEN is 64: 63 bytes and the terminator.
POSTGRES_NAME_BYTES = 63
_LANCEDB = re.compile(r"[A-Za-z0-9_.-]{1,128}")
_CHROMA = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9_.-]{1,510})[A-Za-z0-9]")
_IPV4 = re.compile(r"[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}")
_QDRANT_FORBIDDEN = set('<>:"/\\|?*\x00')


def shown(name: str) -> str:
    """The name quoted for a message, cut to a readable length."""
    if len(name) <= _SHOWN:
        return repr(name)
    return f"{name[:_SHOWN]!r}... ({len(name)} characters)"


def _utf8_length(name: str) -> int | None:
    try:
        return len(name.encode("utf-8"))
    except UnicodeEncodeError:
        return None


def _postgres(name: str) -> str | None:
    size = _utf8_length(name)
    if size is None or "\x00" in name or not 1 <= size <= POSTGRES_NAME_BYTES:
        return (f"PostgreSQL keeps 1 to {POSTGRES_NAME_BYTES} bytes of UTF-8 without NUL as a table name and "
                "would cut a longer one to another table's name")
    return None


def _qdrant(name: str) -> str | None:
    size = _utf8_length(name)
    if size is None or not 1 <= size <= 255 or name in (".", "..") or _QDRANT_FORBIDDEN & set(name):
        return ("Qdrant collection names are 1 to 255 bytes of UTF-8 without NUL or any of < > : \" / \\ | ? *, "
                "and not '.' or '..'")
    return None


def _lancedb(name: str) -> str | None:
    if not _LANCEDB.fullmatch(name) or name in (".", ".."):
        return "LanceDB table names are 1 to 128 characters from A-Z, a-z, 0-9, '_', '-' and '.', not '.' or '..'"
    return None


def _chroma(name: str) -> str | None:
    if not _CHROMA.fullmatch(name) or ".." in name or _IPV4.fullmatch(name):
        return ("Chroma collection names are 3 to 512 characters from A-Z, a-z, 0-9, '_', '-' and '.', start "
                "and end with a letter or digit, hold no '..' and are not an IPv4 address")
    return None


_RULES = {"postgres": ("table", _postgres), "qdrant": ("collection", _qdrant), "lancedb": ("table", _lancedb),
          "chroma": ("collection", _chroma)}


def check(backend: str, name: object) -> str:
    """``name`` when ``backend`` keeps it as given; ``InvalidConfig`` saying why not otherwise."""
    noun, rule = _RULES[backend]
    if not isinstance(name, str) or not name:
        raise InvalidConfig(f"{noun} must be a non-empty str")
    why = rule(name)
    if why is not None:
        raise InvalidConfig(f"invalid {noun} name {shown(name)}: {why}")
    return name

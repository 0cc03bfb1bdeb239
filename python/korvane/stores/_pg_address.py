"""A PostgreSQL address read the way libpq reads it, so that it can be shown without its secrets.

libpq's own complaints about an address quote it, password and all, and an address libpq reads
differently from what its writer meant (an unencoded "@" or "/" in a password) puts pieces of the
password into the host or port that later messages name. So an address is read here first, by
libpq's rules, and refused with a message that repeats none of it when libpq would refuse it,
when it is ambiguous, or when libpq (through psycopg, when installed) reads it differently.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from korvane.stores.errors import InvalidConfig

__all__ = ["PgAddress", "read_pg_address"]

# libpq's secret options, for when psycopg is not there to ask libpq (it marks them itself).
_SECRET_OPTIONS = frozenset({"password", "sslpassword", "oauth_client_secret", "scram_client_key", "scram_server_key"})
_SPACE = " \t\n\v\f\r"  # isspace() in the C locale, as libpq tests it


@dataclass(frozen=True)
class PgAddress:
    text: str  # what libpq is given: the address with its scheme in lower case
    shown: str  # the address with every secret value replaced by ***
    secrets: tuple[str, ...]  # the secret values, as written and as decoded


class _Refused(Exception):
    pass


def read_pg_address(address: str) -> PgAddress:
    """``address`` (a postgresql:// or postgres:// URL, or a key=value string) checked and
    redacted; ``InvalidConfig`` naming only the address's kind when it cannot be read safely."""
    scheme, sep, rest = address.partition("://")
    url = bool(sep) and scheme.lower() in ("postgresql", "postgres")
    kind = f"{scheme.lower()}://..." if url else "key=value"
    try:
        if url:
            text = f"{scheme.lower()}://{rest}"
            options, spans = _read_url(text, len(scheme) + 3)
        else:
            text = address
            options, spans = _read_key_values(text)
        _agree_with_libpq(text, options)
    except _Refused as refused:
        raise InvalidConfig(f"not a valid PostgreSQL address ({kind}): {refused}") from None
    shown, secrets = [], []
    at = 0
    for start, end in spans:
        shown += [text[at:start], "***"]
        secrets.append(text[start:end])
        at = end
    shown.append(text[at:])
    secrets += [value.decode("utf-8", "replace") for key, value in options.items() if _secret(key)]
    return PgAddress(text, "".join(shown), tuple(s for s in dict.fromkeys(secrets) if s))


# ---- URLs: postgresql://[user[:password]@][host][:port][,...][/dbname][?key=value&...] ----------


def _read_url(text: str, start: int) -> tuple[dict[str, bytes], list[tuple[int, int]]]:
    options: dict[str, bytes] = {}
    spans: list[tuple[int, int]] = []
    n = len(text)
    i = start
    # The user part ends at the first "@" before any "/", as libpq looks for it.
    j = _scan(text, i, "@/")
    if j < n and text[j] == "@":
        user, colon, password = text[i:j].partition(":")
        # "host?password=a@b" is read as a user and a password: a '?' there is refused as ambiguous.
        if "?" in text[i:j]:
            raise _Refused("a '?' before the '@' (a '?' in a user name or password is written %3F)")
        if user:
            options["user"] = _decode(user, "the user name")
        if colon and password:
            options["password"] = _decode(password, "the password")
            spans.append((i + len(user) + 1, j))
        i = j + 1
    hosts, ports = [], []
    while True:
        if i < n and text[i] == "[":
            close = text.find("]", i)
            if close < 0:
                raise _Refused("an IPv6 host's '[' has no closing ']'")
            if close == i + 1:
                raise _Refused("an IPv6 host in [] is empty")
            host, i = text[i + 1:close], close + 1
            if i < n and text[i] not in ":/?,":
                raise _Refused("an IPv6 host's ']' must be followed by ':', '/', '?' or ','")
        else:
            j = _scan(text, i, ":/?,")
            host, i = text[i:j], j
        port = ""
        if i < n and text[i] == ":":
            j = _scan(text, i + 1, "/?,")
            port, i = text[i + 1:j], j
        hosts.append(host)
        ports.append(port)
        if i < n and text[i] == ",":
            i += 1
            continue
        break
    if any("@" in host for host in hosts):
        raise _Refused("an '@' in a host name (an '@' in a password is written %40)")
    if any(not re.fullmatch(r"[0-9]*", _decode(port, "a port").decode("latin-1")) for port in ports):
        raise _Refused("a port that is not a number (a '/' or ':' in a password is written %2F or %3A)")
    if ",".join(hosts):
        options["host"] = _decode(",".join(hosts), "the host")
    if ",".join(ports):
        options["port"] = _decode(",".join(ports), "the port")
    if i < n and text[i] == "/":
        j = _scan(text, i + 1, "?")
        dbname, i = text[i + 1:j], j
        if "@" in dbname:
            raise _Refused("an '@' after the host (an '@' in a password is written %40)")
        if dbname:
            options["dbname"] = _decode(dbname, "the database name")
    if i < n:  # "?": the parameters
        for number, parameter in enumerate(_parameters(text[i + 1:]), 1):
            keyword, eq, value = parameter.partition("=")
            if not eq:
                raise _Refused(f"query parameter {number} has no '='")
            if "=" in value:
                raise _Refused(f"query parameter {number} has a second '=' (write it %3D)")
            name = _decode(keyword, f"the name of query parameter {number}").decode("utf-8", "replace")
            decoded = _decode(value, f"the value of query parameter {number}")
            if name == "ssl" and decoded == b"true":  # libpq's JDBC-style alias
                name, decoded = "sslmode", b"require"
            _known(name, f"query parameter {number}")
            options[name] = decoded
            if _secret(name):
                at = i + 1 + _offset(text[i + 1:], number) + len(keyword) + 1
                spans.append((at, at + len(value)))
    return options, sorted(spans)


def _parameters(query: str) -> list[str]:
    # libpq stops at the end of the text, so one trailing "&" ends the list rather than starting an empty parameter.
    pieces = query.split("&")
    return pieces[:-1] if pieces and pieces[-1] == "" and len(pieces) > 1 else pieces if query else []


def _offset(query: str, number: int) -> int:
    """Where the ``number``-th (from 1) parameter starts in the query."""
    at = 0
    for _ in range(number - 1):
        at = query.index("&", at) + 1
    return at


def _scan(text: str, i: int, stops: str) -> int:
    while i < len(text) and text[i] not in stops:
        i += 1
    return i


def _decode(raw: str, what: str) -> bytes:
    out = bytearray()
    data = raw.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(data):
        if data[i] != ord("%"):
            out.append(data[i])
            i += 1
            continue
        digits = data[i + 1:i + 3]
        if len(digits) < 2 or not all(chr(c) in "0123456789abcdefABCDEF" for c in digits):
            raise _Refused(f"a '%' in {what} is not followed by two hexadecimal digits (a '%' itself is written %25)")
        if digits == b"00":
            raise _Refused(f"%00 in {what}")
        out.append(int(digits, 16))
        i += 3
    return bytes(out)


# ---- key=value strings: host=... port=... password='it''s' ... -------------------------------------


def _read_key_values(text: str) -> tuple[dict[str, bytes], list[tuple[int, int]]]:
    options: dict[str, bytes] = {}
    spans: list[tuple[int, int]] = []
    n = len(text)
    i = 0
    number = 0
    while i < n:
        if text[i] in _SPACE:
            i += 1
            continue
        number += 1
        j = _scan(text, i, "=" + _SPACE)
        keyword = text[i:j]
        while j < n and text[j] in _SPACE:
            j += 1
        if j >= n or text[j] != "=":
            raise _Refused(f"item {number} has no '=' after its name")
        j += 1
        while j < n and text[j] in _SPACE:
            j += 1
        start = j
        value = []
        if j < n and text[j] == "'":
            j += 1
            while True:
                if j >= n:
                    raise _Refused(f"item {number} has a quoted value without its closing quote")
                if text[j] == "\\":
                    j += 1
                    if j < n:
                        value.append(text[j])
                        j += 1
                    continue
                if text[j] == "'":
                    j += 1
                    break
                value.append(text[j])
                j += 1
        else:
            while j < n and text[j] not in _SPACE:
                if text[j] == "\\":
                    j += 1
                    if j < n:
                        value.append(text[j])
                        j += 1
                else:
                    value.append(text[j])
                    j += 1
        _known(keyword, f"item {number}")
        options[keyword] = "".join(value).encode("utf-8", "surrogateescape")
        if _secret(keyword):
            spans.append((start, j))
        i = j
    return options, spans


# ---- libpq's own view ----------------------------------------------------------------------------


_keywords: list[dict[str, bool] | None] = []


def _libpq_keywords() -> dict[str, bool] | None:
    """libpq's option names, each with whether it is secret (asked once); None without psycopg."""
    if not _keywords:
        try:
            from psycopg import pq
        except ImportError:
            _keywords.append(None)
        else:
            # libpq marks what must not be shown ("*") and what is for debugging only ("D").
            _keywords.append({o.keyword.decode(): bool(o.dispchar) or o.keyword.decode() in _SECRET_OPTIONS
                              for o in pq.Conninfo.get_defaults()})
    return _keywords[0]


def _known(keyword: str, where: str) -> None:
    keywords = _libpq_keywords()
    if keywords is not None and keyword not in keywords:
        # The name itself is not repeated: it may be a piece of a password split at a space.
        raise _Refused(f"{where} is not a connection option libpq knows")


def _secret(keyword: str) -> bool:
    keywords = _libpq_keywords()
    return keyword in _SECRET_OPTIONS if keywords is None else keywords.get(keyword, True)


def _agree_with_libpq(text: str, options: dict[str, bytes]) -> None:
    if _libpq_keywords() is None:
        return
    from psycopg import pq

    try:
        parsed = pq.Conninfo.parse(text.encode("utf-8", "surrogateescape"))
    except Exception:
        raise _Refused("libpq cannot read it") from None
    theirs = {o.keyword.decode(): o.val for o in parsed if o.val is not None}
    if theirs != options:
        raise _Refused("libpq reads it differently from how it is written")

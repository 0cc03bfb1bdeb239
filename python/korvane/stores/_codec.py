"""Encodings that let a database hold what the store contract promises to read back exactly.

Databases differ in what survives a round trip: jsonb rejects NUL characters, NaN and infinities
and rewrites 1e+16 as an integer; float32 vector columns round 64-bit values; Chroma keeps only
flat scalars. Values that a database keeps faithfully are stored as they are (so they stay
readable and filterable there); the rest are wrapped in a tagged object that only these
adapters read: ``{"$korvane": kind, "v": text}``. A user's own object that has the tag key is
wrapped too, so nothing is ever misread as a tag.
"""

from __future__ import annotations

import base64
import json
import math
import operator
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from korvane.stores.errors import DimensionMismatch, InvalidConfig, SerializationError

TAG = "$korvane"
_INT_MIN, _INT_END = -(2**63), 2**64
# null for stores that treat a null value as "remove this key".
NULL = {TAG: "null", "v": None}


def _check_text(text: str, what: str) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise SerializationError(f"{what} is not valid Unicode text: {exc.reason}") from None


def plain_float(value: float) -> bool:
    """A float every JSON engine reads back as the same float: finite, not -0.0, and written
    without an exponent (jsonb prints 1e+16 as an integer)."""
    if not math.isfinite(value) or (value == 0.0 and math.copysign(1.0, value) < 0):
        return False
    text = repr(value)
    return "e" not in text


def encode_value(value: Any) -> Any:
    """A JSON value that survives jsonb, a JSON document store or JSON text exactly."""
    if value is None or value is True or value is False:
        return value
    if isinstance(value, int):
        if _INT_MIN <= value < _INT_END:
            return int(value)
        return {TAG: "int", "v": str(value)}
    if isinstance(value, float):
        return float(value) if plain_float(value) else {TAG: "float", "v": float(value).hex()}
    if isinstance(value, str):
        _check_text(value, "a metadata string")
        if "\x00" in value:
            return {TAG: "str", "v": json.dumps(value)}
        return value
    if isinstance(value, Mapping):
        items = []
        for key, item in value.items():
            if not isinstance(key, str):
                raise SerializationError(f"metadata keys must be str, not {type(key).__name__}")
            _check_text(key, "a metadata key")
            items.append((key, encode_value(item)))
        if any(key == TAG or "\x00" in key for key, _ in items):
            return {TAG: "obj", "v": [[encode_value(key), item] for key, item in items]}
        return dict(items)
    if isinstance(value, (list, tuple)):
        return [encode_value(item) for item in value]
    raise SerializationError(f"not a JSON value: {type(value).__name__}")


def decode_value(value: Any) -> Any:
    if isinstance(value, dict):
        kind = value.get(TAG)
        if kind is not None and len(value) == 2 and "v" in value:
            text = value["v"]
            if kind == "null":
                return None
            if kind == "float":
                return float.fromhex(text)
            if kind == "int":
                return int(text)
            if kind == "str":
                return json.loads(text)
            if kind == "obj":
                return {decode_value(key): decode_value(item) for key, item in text}
        return {key: decode_value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [decode_value(item) for item in value]
    return value


# Top-level metadata keys stay keys in the database (set_payload merges them there), so they
# cannot be wrapped; the few characters a database refuses in a key are escaped instead.
def escape_text(text: str) -> str:
    """Removes NUL from a text, reversibly: "\\x01" becomes "\\x01\\x01", NUL becomes "\\x010"."""
    _check_text(text, "a text")
    if "\x00" not in text and "\x01" not in text:
        return text
    return text.replace("\x01", "\x01\x01").replace("\x00", "\x010")


def unescape_text(text: str) -> str:
    if "\x01" not in text:
        return text
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\x01" and i + 1 < len(text):
            out.append("\x00" if text[i + 1] == "0" else "\x01")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def encode_metadata(metadata: Mapping[str, Any] | None) -> dict[str, Any]:
    if metadata is None:
        return {}
    if not isinstance(metadata, Mapping):
        raise SerializationError("'metadata' must be a dict")
    out = {}
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise SerializationError(f"metadata keys must be str, not {type(key).__name__}")
        out[escape_text(key)] = encode_value(value)
    return out


def decode_metadata(stored: Mapping[str, Any]) -> dict[str, Any]:
    return {unescape_text(key): decode_value(value) for key, value in stored.items()}


# ---- vectors ------------------------------------------------------------------------------------


def _float_array(vector: Any) -> np.ndarray:
    if isinstance(vector, (str, bytes)):
        raise SerializationError("a vector must be a sequence of numbers, not text")
    try:
        array = np.asarray(vector, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise SerializationError(f"a vector must be a sequence of numbers: {exc}") from None
    if array.ndim != 1:
        raise SerializationError(f"a vector must be one-dimensional, got shape {array.shape}")
    return array


def _display(value: float) -> str:
    return "NaN" if math.isnan(value) else ("inf" if value > 0 else "-inf")


def check_finite(array: np.ndarray, where: Callable[[int], str]) -> None:
    """Refuses a vector holding NaN or an infinity, with the compiled store's message: such a
    value poisons every score, and a position projected from it is no position at all."""
    bad = np.flatnonzero(~np.isfinite(array))
    if bad.size:
        at = int(bad[0])
        raise InvalidConfig(f"embedding values must be finite (no NaN or Inf), found {_display(float(array[at]))} "
                            f"at {where(at)}")


def as_vector(vector: Any, dimension: int) -> np.ndarray:
    """The vector as contiguous float64, or DimensionMismatch."""
    array = _float_array(vector)
    if array.shape[0] != dimension:
        raise DimensionMismatch(dimension, array.shape[0])
    return np.ascontiguousarray(array)


def exact_bytes(vector: np.ndarray) -> bytes | None:
    """The float64 bytes of a vector that a float32 column would round; None when float32 holds
    it exactly (embeddings from float32 models, the usual case, cost nothing extra)."""
    widened = vector.astype(np.float32).astype(np.float64)
    if np.array_equal(widened.view(np.uint64), vector.view(np.uint64)):
        return None
    return vector.astype("<f8").tobytes()


def from_bytes(data: bytes) -> list[float]:
    return np.frombuffer(data, dtype="<f8").tolist()


def exact_b64(vector: np.ndarray) -> str:
    return base64.b64encode(vector.astype("<f8").tobytes()).decode("ascii")


def from_b64(text: str) -> list[float]:
    return from_bytes(base64.b64decode(text))


# ---- records ------------------------------------------------------------------------------------


def record_fields(record: Mapping[str, Any]) -> tuple[str, Any, Any]:
    """(id, vector, metadata) of a record dict, with the in-memory store's messages."""
    if not isinstance(record, Mapping):
        raise SerializationError(f"a record must be a dict, not {type(record).__name__}")
    if "id" not in record:
        raise SerializationError("record missing 'id'")
    if "vector" not in record:
        raise SerializationError("record missing 'vector'")
    record_id = record["id"]
    if not isinstance(record_id, str):
        raise SerializationError(f"a record id must be str, not {type(record_id).__name__}")
    _check_text(record_id, "a record id")
    metadata = record.get("metadata", {})
    if not isinstance(metadata, Mapping):
        raise SerializationError("'metadata' must be a dict")
    return record_id, record["vector"], metadata


def valid_prefix(records: Sequence[Mapping[str, Any]], dimension: int, encode=None):
    """Checks records in order as the in-memory store does: returns the converted records before
    the first whose vector has the wrong length, and that error (or None). A record that cannot
    be converted at all, or whose vector is not finite, fails the whole call before anything is
    written. Metadata is encoded with ``encode`` (default: ``encode_metadata``)."""
    encode = encode or encode_metadata
    if isinstance(records, (str, bytes, Mapping)):
        raise SerializationError("records must be a list of dicts")
    out, error = [], None
    for i, record in enumerate(records):
        record_id, vector, metadata = record_fields(record)
        encoded = encode(metadata)
        array = _float_array(vector)
        check_finite(array, lambda at: f"[{i}][{at}]")
        if error is not None:
            continue
        if array.shape[0] != dimension:
            error = DimensionMismatch(dimension, array.shape[0])
            continue
        out.append((record_id, np.ascontiguousarray(array), encoded))
    return out, error


def merged_updates(updates: Sequence[Mapping[str, Any]], encode=None) -> dict[str, dict[str, Any]]:
    """Payload updates per id, later updates of one id merged over earlier ones, each payload
    already encoded (``encode``, default ``encode_metadata``); applying the result at once equals
    applying the updates one by one."""
    encode = encode or encode_metadata
    if isinstance(updates, (str, bytes, Mapping)):
        raise SerializationError("updates must be a list of dicts")
    merged: dict[str, dict[str, Any]] = {}
    for update in updates:
        if not isinstance(update, Mapping) or "id" not in update:
            raise SerializationError("a payload update needs an 'id'")
        record_id = update["id"]
        if not isinstance(record_id, str):
            raise SerializationError(f"a record id must be str, not {type(record_id).__name__}")
        _check_text(record_id, "a record id")
        payload = update.get("payload", {})
        if not isinstance(payload, Mapping):
            raise SerializationError("'payload' must be a dict")
        merged.setdefault(record_id, {}).update(encode(payload))
    return merged


def _count(value: Any, what: str) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        number = -1
    if isinstance(value, bool) or number < 0:
        raise InvalidConfig(f"{what} must be a non-negative integer, got {value!r}")
    return number


def check_limit(limit: Any) -> int:
    return _count(limit, "page limit")


def check_k(k: Any) -> int:
    return _count(k, "k")


# Below this norm a vector has no direction: it scores 0 against everything, as in the compiled store.
ZERO_NORM = 2.220446049250313e-16


def is_zero(vector: np.ndarray) -> bool:
    return float(np.linalg.norm(vector)) < ZERO_NORM


def search_query(vector: Any, k: Any, dimension: int) -> tuple[np.ndarray, int]:
    """A search's query vector and k, checked."""
    array = as_vector(vector, dimension)
    check_finite(array, lambda at: f"index {at}")
    return array, check_k(k)


def bad_cursor(cursor: Any) -> InvalidConfig:
    return InvalidConfig(f"invalid pagination cursor: {json.dumps(cursor, ensure_ascii=False) if isinstance(cursor, str) else repr(cursor)}")


def score_from_distance(distance: float) -> float:
    return 1.0 - float(distance)


def hit(record: Mapping[str, Any], score: float) -> dict[str, Any]:
    return {"id": record["id"], "score": score, "vector": record["vector"], "metadata": record["metadata"]}

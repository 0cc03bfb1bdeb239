"""Errors a store raises to name what went wrong in the contract's own terms.

The bridge reports any other exception from a store as "backend error: ..."; raising one of
these instead makes it report the matching text (for example "record not found: a1").
"""

from __future__ import annotations

from datetime import timedelta

__all__ = [
    "StoreError",
    "ConnectionFailed",
    "CollectionNotFound",
    "DimensionMismatch",
    "RecordNotFound",
    "BackendError",
    "SerializationError",
    "InvalidConfig",
    "RateLimited",
]


class StoreError(Exception):
    """Base of the errors a store may raise."""


class ConnectionFailed(StoreError):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class CollectionNotFound(StoreError):
    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.name = name


class DimensionMismatch(StoreError):
    def __init__(self, expected: int, got: int) -> None:
        super().__init__(f"expected {expected}, got {got}")
        self.expected = expected
        self.got = got


class RecordNotFound(StoreError):
    def __init__(self, id: str) -> None:
        super().__init__(id)
        self.id = id


class BackendError(StoreError):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class SerializationError(StoreError):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class InvalidConfig(StoreError):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class RateLimited(StoreError):
    def __init__(self, retry_after: timedelta | None = None) -> None:
        super().__init__("rate limited" if retry_after is None else f"retry after {retry_after}")
        self.retry_after = retry_after

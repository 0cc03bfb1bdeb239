"""The exception classes korvane raises, to catch by class rather than by message.

Each also derives from the built-in exception korvane documents for the failure, so code that
catches ValueError or RuntimeError keeps working:

- ``KorvaneError``: the base of all of them.
- ``InvalidArgument`` (a ValueError): an argument korvane refuses, for example a configuration
  dict it cannot read; ``argument`` names the argument ("config", "base_config", "search_space",
  "metric", "strategy", ...), or is None when the fault is not one argument's.
- ``PipelineError`` (a ValueError): a pipeline failed to build or to answer; ``kind`` names the
  failure ("length_mismatch", "too_few_embeddings", "projection_fit", "unknown_category",
  "unknown_id", "no_successful_trials", "invalid_search_space", "query_dimension_mismatch",
  "unusable_config").
- ``VectorStoreError`` (a RuntimeError): InMemoryStore or VectorStoreBridge failed in a store or
  the bridge; ``kind`` names the failure, and each kind has its subclass, named as the
  ``korvane.stores.errors`` class a store raises for it (``CollectionNotFound``, ...), plus
  ``PipelineNotBuilt``, ``InsufficientData`` and ``ResponseTooLarge``.
"""

from __future__ import annotations

from korvane import _native

__all__ = [
    "KorvaneError",
    "InvalidArgument",
    "PipelineError",
    "VectorStoreError",
    "ConnectionFailed",
    "CollectionNotFound",
    "DimensionMismatch",
    "RecordNotFound",
    "BackendError",
    "SerializationError",
    "InvalidConfig",
    "PipelineNotBuilt",
    "InsufficientData",
    "RateLimited",
    "ResponseTooLarge",
]

# The classes are made by the extension, which raises them; this module only names them.
_classes = _native._errors
KorvaneError = _classes["KorvaneError"]
InvalidArgument = _classes["InvalidArgument"]
PipelineError = _classes["PipelineError"]
VectorStoreError = _classes["VectorStoreError"]
ConnectionFailed = _classes["ConnectionFailed"]
CollectionNotFound = _classes["CollectionNotFound"]
DimensionMismatch = _classes["DimensionMismatch"]
RecordNotFound = _classes["RecordNotFound"]
BackendError = _classes["BackendError"]
SerializationError = _classes["SerializationError"]
InvalidConfig = _classes["InvalidConfig"]
PipelineNotBuilt = _classes["PipelineNotBuilt"]
InsufficientData = _classes["InsufficientData"]
RateLimited = _classes["RateLimited"]
ResponseTooLarge = _classes["ResponseTooLarge"]
del _classes

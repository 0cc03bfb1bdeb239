"""Failures reach Python as the classes of korvane.errors, which are also the built-in exceptions
and carry the messages the library always raised."""

import pickle

import numpy as np
import pytest

import korvane
from korvane import errors
from korvane.stores import errors as store_errors

ROWS = np.random.default_rng(0).normal(size=(30, 4))
LABELS = [f"c{i % 3}" for i in range(30)]


@pytest.fixture(scope="module")
def pipeline():
    return korvane.Pipeline(LABELS, ROWS)


@pytest.fixture
def bridge():
    store = korvane.InMemoryStore("docs", 4)
    return korvane.VectorStoreBridge(store)


def _raised(call):
    with pytest.raises(Exception) as caught:
        call()
    return caught.value


CASES = [
    # (call, class, built-in, message start, attribute, value)
    (lambda p, b: korvane.Pipeline(LABELS, ROWS, config={"projection_kind": "Bogus"}), errors.InvalidArgument,
     ValueError, "invalid PipelineConfig dict: ", "argument", "config"),
    (lambda p, b: b.build_pipeline_with_config({"projection_kind": "Bogus"}), errors.InvalidArgument, ValueError,
     "invalid config dict: ", "argument", "config"),
    (lambda p, b: korvane.auto_tune(LABELS, ROWS, base_config={"projection_kind": "Bogus"}),
     errors.InvalidArgument, ValueError, "invalid base_config dict: ", "argument", "base_config"),
    (lambda p, b: korvane.auto_tune(LABELS, ROWS, search_space={"projection_kinds": 3}), errors.InvalidArgument,
     ValueError, "invalid search_space dict: ", "argument", "search_space"),
    (lambda p, b: korvane.auto_tune(LABELS, ROWS, metric="nope"), errors.InvalidArgument, ValueError,
     "unknown metric \"nope\"", "argument", "metric"),
    (lambda p, b: korvane.auto_tune(LABELS, ROWS, strategy="nope"), errors.InvalidArgument, ValueError,
     "unknown strategy \"nope\"", "argument", "strategy"),
    (lambda p, b: korvane.Pipeline(LABELS[:2], ROWS), errors.InvalidArgument, ValueError,
     "categories length (2) != embeddings length (30)", "argument", None),
    (lambda p, b: korvane.visualize(LABELS[:2], ROWS), errors.InvalidArgument, ValueError,
     "categories length (2) != embeddings length (30)", "argument", None),
    (lambda p, b: korvane.Pipeline(LABELS[:2], ROWS[:2]), errors.PipelineError, ValueError,
     "need at least 3 embeddings, got 2", "kind", "too_few_embeddings"),
    (lambda p, b: p.concept_path("s-0000", "nowhere"), errors.PipelineError, ValueError, "unknown id: \"nowhere\"",
     "kind", "unknown_id"),
    (lambda p, b: p.drill_down("nowhere", ROWS[0]), errors.PipelineError, ValueError,
     "unknown category: \"nowhere\"", "kind", "unknown_category"),
    (lambda p, b: b.query_nearest(ROWS[0]), errors.PipelineNotBuilt, RuntimeError, "pipeline not built — call",
     "kind", "pipeline_not_built"),
    (lambda p, b: korvane.InMemoryStore("docs", 4).upsert([{"id": "a", "vector": [1.0, 2.0]}]),
     errors.DimensionMismatch, RuntimeError, "dimension mismatch: expected 4, got 2", "kind", "dimension_mismatch"),
]


@pytest.mark.parametrize("call, cls, builtin, start, attribute, value", CASES)
def test_failures_raise_their_class(pipeline, bridge, call, cls, builtin, start, attribute, value):
    error = _raised(lambda: call(pipeline, bridge))
    assert type(error) is cls
    assert isinstance(error, builtin) and isinstance(error, errors.KorvaneError)
    assert str(error).startswith(start)
    assert getattr(error, attribute) == value


def test_store_failures_share_one_base():
    for name in ("ConnectionFailed", "CollectionNotFound", "DimensionMismatch", "RecordNotFound", "BackendError",
                 "SerializationError", "InvalidConfig", "PipelineNotBuilt", "InsufficientData", "RateLimited",
                 "ResponseTooLarge"):
        cls = getattr(errors, name)
        assert issubclass(cls, errors.VectorStoreError) and issubclass(cls, RuntimeError), name
        assert cls.__module__ == "korvane.errors" and cls.__name__ == name
    assert not issubclass(errors.VectorStoreError, ValueError)
    assert not issubclass(errors.PipelineError, RuntimeError)


class MissingCollection:
    """A store written in Python whose collection is gone."""

    def upsert(self, records):
        raise store_errors.CollectionNotFound("docs")

    search = set_payload = upsert

    def list(self, cursor, limit):
        raise store_errors.CollectionNotFound("docs")

    def count(self):
        raise store_errors.CollectionNotFound("docs")


def test_a_python_stores_typed_error_reaches_the_caller_as_its_class():
    error = _raised(lambda: korvane.VectorStoreBridge(MissingCollection()).build_pipeline())
    assert type(error) is errors.CollectionNotFound
    assert str(error) == "collection not found: docs"
    assert error.kind == "collection_not_found"


def test_errors_pickle_with_their_class_and_attributes(pipeline):
    error = _raised(lambda: pipeline.concept_path("s-0000", "nowhere"))
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is errors.PipelineError
    assert str(copy) == str(error) and copy.kind == "unknown_id"


def test_importing_korvane_adds_no_public_name_for_the_classes():
    assert not {"KorvaneError", "PipelineError", "InvalidArgument"} & set(korvane.__all__)

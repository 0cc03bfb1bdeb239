"""Whole matrices projected into float64 arrays: project_array and korvane.scale.project_matrix."""

import numpy as np
import pytest

import korvane as kv
from korvane import scale
from support import CountingThread


def corpus(n=500, d=24, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(5, d)) * 3
    return centres[rng.integers(0, 5, size=n)] + rng.normal(scale=0.5, size=(n, d))


X = corpus()


def projections():
    return {
        "pca": kv.PcaProjection.fit(X),
        "pca volumetric": kv.PcaProjection.fit(X, volumetric=True),
        "random": kv.RandomProjection(24, radial=1.5),
        "kernel pca": kv.KernelPcaProjection.fit(X[:200]),
        "laplacian": kv.LaplacianEigenmap.fit(np.where(np.abs(X) > 2.0, X, 0.0)),
    }


PROJECTIONS = projections()


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def row_by_row(p, x, cartesian=False):
    points = [p.project(row) for row in x]
    if cartesian:
        points = [kv.spherical_to_cartesian(q) for q in points]
        return np.array([(c.x, c.y, c.z) for c in points])
    return np.array([(q.r, q.theta, q.phi) for q in points]).reshape(len(x), 3)


@pytest.mark.parametrize("name", PROJECTIONS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("cartesian", [False, True])
def test_equals_project_row_by_row(name, dtype, cartesian):
    p = PROJECTIONS[name]
    x = np.vstack([X, np.zeros((1, X.shape[1])), X[:2] * 1e-3]).astype(dtype)
    got = p.project_array(x, cartesian=cartesian)
    assert got.shape == (len(x), 3) and got.dtype == np.float64 and got.flags.c_contiguous
    assert np.array_equal(bits(got), bits(row_by_row(p, x, cartesian)))


@pytest.mark.parametrize(
    "layout",
    [
        lambda x: np.asfortranarray(x),
        lambda x: np.hstack([x, x])[:, ::2],  # strided columns
        lambda x: np.vstack([x, x])[::2],  # strided rows
        lambda x: np.frombuffer(b"\0" + x.astype(np.float32).tobytes(), dtype=np.float32, offset=1).reshape(x.shape),
    ],
    ids=["fortran", "strided columns", "strided rows", "misaligned float32"],
)
def test_any_memory_layout_reads_the_same_rows(layout):
    p = PROJECTIONS["pca"]
    x = layout(X)
    assert np.array_equal(bits(p.project_array(x)), bits(row_by_row(p, np.array(x, order="C"))))


@pytest.mark.parametrize("splits", [[1], [7, 250, 251], [499], list(range(0, 500, 61))])
def test_result_does_not_depend_on_the_batches(splits):
    p = PROJECTIONS["pca"]
    whole = p.project_array(X)
    pieces = np.vstack([p.project_array(part) for part in np.split(X, splits)])
    assert np.array_equal(bits(whole), bits(pieces))


def test_writes_into_a_given_array():
    p = PROJECTIONS["random"]
    out = np.full((len(X), 3), np.nan)
    assert p.project_array(X, out=out) is out
    assert np.array_equal(bits(out), bits(row_by_row(p, X)))
    wide = np.zeros((len(X), 5))
    p.project_array(X, out=wide[:, 1:4], cartesian=True)  # a strided view
    assert np.array_equal(bits(wide[:, 1:4]), bits(row_by_row(p, X, cartesian=True)))
    assert not wide[:, [0, 4]].any()


@pytest.mark.parametrize(
    "out, error, message",
    [
        (np.empty((500, 4)), ValueError, r"writable float64 array of shape \(500, 3\)"),
        (np.empty((499, 3)), ValueError, r"shape \(500, 3\)"),
        (np.empty((500, 3), dtype=np.float32), TypeError, r"shape \(500, 3\)"),
        (np.empty((1500,)), TypeError, r"shape \(500, 3\)"),
        ([[0.0] * 3] * 500, TypeError, r"shape \(500, 3\)"),
    ],
)
def test_rejects_unusable_outputs(out, error, message):
    with pytest.raises(error, match=message):
        PROJECTIONS["pca"].project_array(X, out=out)


def test_rejects_read_only_output():
    out = np.empty((len(X), 3))
    out.flags.writeable = False
    with pytest.raises(TypeError, match="writable float64 array"):
        PROJECTIONS["pca"].project_array(X, out=out)


@pytest.mark.parametrize(
    "embeddings, error, message",
    [
        ([[1.0] * 24], TypeError, "must be a 2-D float32 or float64 array, not list"),
        (X.astype(np.int64), TypeError, "must be a 2-D float32 or float64 array"),
        (X[0], TypeError, "must be a 2-D float32 or float64 array"),
        (X[:, :5], ValueError, "^expected dimension 24, got 5$"),
    ],
)
def test_rejects_other_inputs(embeddings, error, message):
    with pytest.raises(error, match=message):
        PROJECTIONS["pca"].project_array(embeddings)


def test_every_family_checks_the_width_and_empty_inputs_give_empty_outputs():
    wide = np.hstack([X, X])[:10]
    for projection in PROJECTIONS.values():
        with pytest.raises(ValueError, match="^expected dimension 24, got 48$"):
            projection.project_array(wide)
    assert PROJECTIONS["pca"].project_array(np.empty((0, 24))).shape == (0, 3)
    assert PROJECTIONS["pca"].project_array(np.empty((0, 5))).shape == (0, 3)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_reports_the_first_non_finite_value(dtype):
    x = np.tile(X, (40, 1)).astype(dtype)  # 20,000 rows: many parallel chunks
    x[15_000, 3] = np.inf
    x[9_000, 20] = np.nan
    x[9_000, 21] = -np.inf
    with pytest.raises(ValueError, match=r"^embedding values must be finite \(no NaN or Inf\), found NaN at index "
                                         + str(9_000 * 24 + 20) + "$"):
        PROJECTIONS["pca"].project_array(x)
    x[9_000, 20] = 0.0
    with pytest.raises(ValueError, match=f"found -inf at index {9_000 * 24 + 21}$"):
        PROJECTIONS["pca"].project_array(x)


def test_releases_the_interpreter_lock():
    x = np.tile(X, (400, 1))
    p = PROJECTIONS["pca"]
    with CountingThread() as counter:
        during = counter.during(lambda: [p.project_array(x) for _ in range(3)])
    assert during > 10


def test_project_matrix_converts_only_what_it_must():
    p = PROJECTIONS["pca"]
    expected = row_by_row(p, X)
    assert np.array_equal(bits(scale.project_matrix(p, X)), bits(expected))
    assert np.array_equal(bits(scale.project_matrix(p, X.tolist())), bits(expected))
    ints = np.rint(X * 10).astype(np.int32)
    assert np.array_equal(bits(scale.project_matrix(p, ints)), bits(row_by_row(p, ints.astype(np.float64))))
    cartesian = scale.project_matrix(p, X, cartesian=True)
    assert np.array_equal(bits(cartesian), bits(row_by_row(p, X, cartesian=True)))
    with pytest.raises(TypeError, match="matrix of numbers"):
        scale.project_matrix(p, np.array([["a"] * 24]))
    with pytest.raises(ValueError, match="must be 2-D"):
        scale.project_matrix(p, X[0])


def test_import_korvane_does_not_import_scale():
    import subprocess
    import sys

    code = "import sys, korvane; print('korvane.scale' in sys.modules, 'dask' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]

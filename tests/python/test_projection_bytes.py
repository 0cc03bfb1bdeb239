"""Fitted projections as bytes: pickling, copying, and rejection of damaged or foreign data."""

import copy
import math
import pickle
import re
import struct
import zlib

import numpy as np
import pytest

import korvane as kv

HEADER = 24  # magic, version, kind, payload length


def corpus(n=120, d=12, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(4, d)) * 3
    return centres[rng.integers(0, 4, size=n)] + rng.normal(scale=0.4, size=(n, d))


X = corpus()
QUERIES = np.vstack([corpus(n=40, seed=9), np.zeros((1, X.shape[1])), X[:3] * 7.5])


def fitted():
    """One of every class and fitting option whose state the byte form must carry."""
    laplacian_input = np.where(np.abs(X) > 1.5, X, 0.0)
    return {
        "pca": kv.PcaProjection.fit(X),
        "pca fixed radius": kv.PcaProjection.fit(X, radial=2.5),
        "pca volumetric": kv.PcaProjection.fit(X, volumetric=True),
        "random": kv.RandomProjection(12, seed=7),
        "random fixed radius": kv.RandomProjection(12, radial=0.1, seed=3),
        "kernel pca": kv.KernelPcaProjection.fit(X),
        "kernel pca sigma volumetric": kv.KernelPcaProjection.fit(X, sigma=0.7, volumetric=True),
        "laplacian": kv.LaplacianEigenmap.fit(laplacian_input, k_neighbors=6, active_threshold=0.2),
        "laplacian fixed radius": kv.LaplacianEigenmap.fit(laplacian_input, radial=1.0),
        "pipeline umap": umap_pipeline(X).fitted_projection(),
    }


def umap_pipeline(x):
    return kv.Pipeline([f"c{i % 3}" for i in range(len(x))], x,
                       config={"projection_kind": "UmapSphere", "umap": {"n_epochs": 5}})


PROJECTIONS = fitted()


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def same_projection(a, b, queries=QUERIES):
    """Bit-identical positions and rich fields, and the same attributes."""
    assert type(a) is type(b)
    assert repr(a) == repr(b)
    assert a.dimensionality == b.dimensionality
    assert np.array_equal(bits(a.project_array(queries)), bits(b.project_array(queries)))
    for q in queries[:5]:
        ra, rb = a.project_rich(q), b.project_rich(q)
        assert (ra.position.r, ra.position.theta, ra.position.phi, ra.certainty, ra.intensity,
                ra.projection_magnitude) == (rb.position.r, rb.position.theta, rb.position.phi,
                                            rb.certainty, rb.intensity, rb.projection_magnitude)
    return True


@pytest.mark.parametrize("name", PROJECTIONS)
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip_projects_bit_identically(name, protocol):
    p = PROJECTIONS[name]
    loaded = pickle.loads(pickle.dumps(p, protocol=protocol))
    assert loaded is not p
    assert same_projection(p, loaded)
    assert loaded.to_bytes() == p.to_bytes()


@pytest.mark.parametrize("name", PROJECTIONS)
def test_copy_and_deepcopy(name):
    p = PROJECTIONS[name]
    for c in (copy.copy(p), copy.deepcopy(p), copy.deepcopy([p, p])[0]):
        assert c is not p
        assert same_projection(p, c)


def test_fitted_attributes_survive():
    k = pickle.loads(pickle.dumps(PROJECTIONS["kernel pca sigma volumetric"]))
    assert (k.sigma, k.num_training_points) == (0.7, len(X))
    lap = PROJECTIONS["laplacian"]
    loaded = pickle.loads(pickle.dumps(lap))
    assert loaded.eigenvalues == lap.eigenvalues
    assert loaded.connectivity_ratio == lap.connectivity_ratio
    assert loaded.project([3.0] * lap.dimensionality) == lap.project([3.0] * lap.dimensionality)


@pytest.mark.parametrize(
    "kind, short_name", [("Pca", "pca"), ("KernelPca", "kernel_pca"), ("LaplacianEigenmap", "laplacian_eigenmap")]
)
def test_pipeline_fitted_projection_pickles_and_matches_the_pipeline(kind, short_name):
    categories = [f"c{i % 4}" for i in range(len(X))]
    pipeline = kv.Pipeline(categories, X, config={"projection_kind": kind})
    fitted_projection = pipeline.fitted_projection()
    assert pipeline.projection_kind == short_name
    loaded = pickle.loads(pickle.dumps(fitted_projection))
    assert same_projection(fitted_projection, loaded)
    # The pipeline's own points are exactly where the loaded projection puts the corpus.
    exported = np.array([(p["r"], p["theta"], p["phi"]) for p in pipeline.exported_points()])
    assert np.array_equal(bits(exported), bits(loaded.project_array(X)))


def test_pipeline_fitted_projection_is_the_supplied_one():
    supplied = kv.PcaProjection.fit(X, volumetric=True)
    pipeline = kv.Pipeline(["a"] * len(X), X, projection=supplied)
    assert same_projection(supplied, pipeline.fitted_projection())


def test_pipeline_refuses_pickling_and_copying():
    pipeline = kv.Pipeline([f"c{i % 3}" for i in range(len(X))], X)
    for attempt in (lambda: pickle.dumps(pipeline), lambda: copy.copy(pipeline), lambda: copy.deepcopy(pipeline)):
        with pytest.raises(TypeError, match="cannot pickle or copy a Pipeline.*fitted_projection"):
            attempt()


def test_umap_layout_round_trips_with_its_neighbour_index():
    # From 2000 points on, queries go through the random-projection forest, which loading rebuilds.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(6, 12))[rng.integers(0, 6, size=2100)] * 3 + rng.normal(scale=0.5, size=(2100, 12))
    pipeline = umap_pipeline(x)
    layout = pipeline.fitted_projection()
    assert type(layout).__name__ == "UmapSphereProjection" and not hasattr(kv, "UmapSphereProjection")
    loaded = pickle.loads(pickle.dumps(layout))
    assert same_projection(layout, loaded, queries=rng.normal(size=(200, 12)) * 3)
    exported = np.array([(p["r"], p["theta"], p["phi"]) for p in pipeline.exported_points()])
    assert np.array_equal(bits(exported), bits(loaded.project_array(x)))
    with pytest.raises(ValueError, match="^the bytes hold a UmapSphereProjection, not a PcaProjection$"):
        kv.PcaProjection.from_bytes(layout.to_bytes())


# ---- damaged, altered and foreign bytes ---------------------------------------------------------

def reframe(data, *, version=None, kind=None, payload=None):
    """The same frame with some fields replaced and a correct checksum, as a forger would write."""
    magic, old_version, old_kind, _ = struct.unpack_from("<8sIIQ", data)
    body = data[HEADER:-4] if payload is None else payload
    head = struct.pack("<8sIIQ", magic, old_version if version is None else version,
                       old_kind if kind is None else kind, len(body))
    return head + body + struct.pack("<I", zlib.crc32(head + body))


def test_checksum_is_crc32_of_the_frame():
    data = PROJECTIONS["pca"].to_bytes()
    assert data[:8] == b"KVPROJ\r\n"
    assert struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[:-4])
    assert reframe(data) == data


@pytest.mark.parametrize("name", PROJECTIONS)
def test_random_truncations_and_byte_flips_are_rejected(name):
    p = PROJECTIONS[name]
    cls = type(p)
    data = p.to_bytes()
    rng = np.random.default_rng(len(data))
    cuts = set(rng.integers(0, len(data), size=40).tolist()) | {0, 1, 8, HEADER, HEADER + 1, len(data) - 1}
    for cut in sorted(cuts):
        with pytest.raises(ValueError, match="^invalid projection bytes: "):
            cls.from_bytes(data[:cut])
    for _ in range(60):
        damaged = bytearray(data)
        for position in rng.integers(0, len(data), size=rng.integers(1, 4)):
            damaged[position] ^= int(rng.integers(1, 256))
        with pytest.raises(ValueError, match="^invalid projection bytes: "):
            cls.from_bytes(bytes(damaged))
    with pytest.raises(ValueError, match="unexpected bytes after the payload"):
        cls.from_bytes(data + b"\0")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "not a korvane projection"),
        (b"\x80\x04\x95", "not a korvane projection"),
        (pickle.dumps({"components": [1.0, 2.0]}), "not a korvane projection"),
        (b"KVPROJ\r\n\x01", "truncated"),
    ],
)
def test_foreign_bytes_are_rejected(data, message):
    with pytest.raises(ValueError, match=f"^invalid projection bytes: {message}"):
        kv.PcaProjection.from_bytes(data)


def test_other_versions_kinds_and_classes_are_rejected():
    data = PROJECTIONS["pca"].to_bytes()
    with pytest.raises(ValueError, match=r"format version 2 is not supported \(this build reads version 1\)"):
        kv.PcaProjection.from_bytes(reframe(data, version=2))
    with pytest.raises(ValueError, match="unknown projection kind 9"):
        kv.PcaProjection.from_bytes(reframe(data, kind=9))
    with pytest.raises(ValueError, match="^the bytes hold a PcaProjection, not a KernelPcaProjection$"):
        kv.KernelPcaProjection.from_bytes(data)
    with pytest.raises(ValueError, match="^the bytes hold a LaplacianEigenmap, not a RandomProjection$"):
        kv.RandomProjection.from_bytes(PROJECTIONS["laplacian"].to_bytes())
    with pytest.raises(TypeError, match="bytes-like object, not str"):
        kv.PcaProjection.from_bytes("KVPROJ")
    # Any bytes-like object is read.
    assert same_projection(kv.PcaProjection.from_bytes(memoryview(bytearray(data))), PROJECTIONS["pca"])


def payload_of(name):
    return PROJECTIONS[name].to_bytes()[HEADER:-4]


@pytest.mark.parametrize(
    "name, forge, message",
    [
        # Payloads that pass the checksum (a forger recomputed it) but not the structure.
        ("pca", lambda b: b[:-8], "malformed PcaProjection payload: payload ends early"),
        ("pca", lambda b: b + b"\0" * 8, "malformed PcaProjection payload: 8 unread bytes"),
        ("pca", lambda b: b[:9] + struct.pack("<Q", 2) + b[17:], "malformed PcaProjection payload"),
        ("pca", lambda b: b[:9] + struct.pack("<Q", 2**62) + b[17:], "claims more data than the payload holds"),
        ("pca", lambda b: b"\x07" + b[1:], "unknown radial strategy tag 7"),
        ("pca", lambda b: b[:9] + b"\x02" + b[10:], "volumetric flag is neither 0 nor 1"),
        ("kernel pca", lambda b: b[:10] + struct.pack("<Q", 11) + b[18:], "training points do not match"),
        ("kernel pca", lambda b: b[:26] + struct.pack("<d", -1.0) + b[34:], "kernel bandwidth is not positive"),
        ("random", lambda b: b[:9] + struct.pack("<Q", 2) + b[17:], "malformed RandomProjection payload"),
        ("laplacian", lambda b: b[:17] + struct.pack("<Q", 3) + b[25:], "malformed LaplacianEigenmap payload"),
    ],
)
def test_structurally_invalid_payloads_are_rejected(name, forge, message):
    p = PROJECTIONS[name]
    forged = reframe(p.to_bytes(), payload=forge(payload_of(name)))
    with pytest.raises(ValueError, match=message):
        type(p).from_bytes(forged)


def test_laplacian_active_sets_must_ascend_and_degrees_stay_floored():
    lap = PROJECTIONS["laplacian"]
    body = bytearray(payload_of("laplacian"))
    n = struct.unpack_from("<Q", body, 17)[0]
    sets_start = 9 + 8 + 8 + 8 + 8 + 24 + 8 * n * 4
    first_set = struct.unpack_from("<Q", body, sets_start)[0]
    assert first_set >= 2, "the fixture's first active set needs two axes"
    swapped = bytearray(body)
    a, b = struct.unpack_from("<QQ", body, sets_start + 8)
    struct.pack_into("<QQ", swapped, sets_start + 8, b, a)
    with pytest.raises(ValueError, match="not a strictly ascending list of axes"):
        kv.LaplacianEigenmap.from_bytes(reframe(lap.to_bytes(), payload=bytes(swapped)))
    zero_degree = bytearray(body)
    struct.pack_into("<d", zero_degree, 9 + 8 + 8 + 8 + 8 + 24, 0.0)
    with pytest.raises(ValueError, match="node degree is below the floor"):
        kv.LaplacianEigenmap.from_bytes(reframe(lap.to_bytes(), payload=bytes(zero_degree)))


# ---- forged values under a recomputed checksum ---------------------------------------------------

FORGED_DOUBLES = [math.nan, math.inf, -math.inf, -1.0, 1e308, -1e308, 1e154, 5e-324, 0.0, 1e20]


def forgeries(payload, rng, count):
    """Payloads with one field's worth of bytes replaced: a chosen double at any offset, or a few
    bytes flipped, as a forger who recomputes the checksum would send."""
    for _ in range(count):
        body = bytearray(payload)
        if rng.random() < 0.6:
            at = int(rng.integers(0, len(body) - 8))
            value = FORGED_DOUBLES[int(rng.integers(len(FORGED_DOUBLES)))] if rng.random() < 0.8 else \
                struct.unpack("<d", rng.bytes(8))[0]
            struct.pack_into("<d", body, at, value)
        else:
            for position in rng.integers(0, len(body), size=int(rng.integers(1, 4))):
                body[position] ^= int(rng.integers(1, 256))
        yield bytes(body)


@pytest.mark.parametrize("name", PROJECTIONS)
def test_forged_values_load_as_errors_or_as_projections_that_stay_finite(name):
    p = PROJECTIONS[name]
    cls = type(p)
    data = p.to_bytes()
    rng = np.random.default_rng(len(data) + 17)
    loaded = 0
    for body in forgeries(data[HEADER:-4], rng, 400):
        try:
            q = cls.from_bytes(reframe(data, payload=body))
        except ValueError as exc:
            assert str(exc).startswith("invalid projection bytes: "), str(exc)
            continue
        loaded += 1
        positions = q.project_array(QUERIES)
        assert np.isfinite(positions).all(), f"non-finite position after a forged payload of {name}"
        for rich in q.project_rich_batch(QUERIES[:6]):
            assert all(math.isfinite(v) for v in (rich.certainty, rich.intensity, rich.projection_magnitude))
        if hasattr(q, "explained_variance_ratio"):
            assert math.isfinite(q.explained_variance_ratio)
    # Some forgeries land in values a fit could have produced; those must load.
    assert loaded > 0


@pytest.mark.parametrize("name, at, value, message", [
    ("pca fixed radius", 1, -1.0, "the fixed radius -1 is not a finite, non-negative number"),
    ("pca fixed radius", 1, math.nan, "the fixed radius NaN is not a finite, non-negative number"),
    ("random fixed radius", 1, math.inf, "the fixed radius inf is not a finite, non-negative number"),
    # radial (9 bytes), volumetric flag, dimensionality, three eigenvalues, total variance, mean, axes
    ("pca", 18, math.nan, "an eigenvalue is not a finite variance"),
    ("pca", 18 + 24, -1.0, "the total variance is not a finite variance"),
    ("pca", 18 + 32, math.inf, "the mean is not a mean of unit vectors"),
    ("pca", 18 + 32 + 8 * 12, 2.0, "a principal axis is not a unit vector"),
    ("random", 9 + 8, 1e20, "a direction holds a value no Gaussian draw gives"),
    ("kernel pca", 26, math.inf, "kernel bandwidth is not finite"),
    ("kernel pca", 34, 7.0, "a kernel mean is outside [0, 1]"),
    ("kernel pca", 42, math.nan, "an eigenvalue or the total kernel variance is not finite"),
    ("laplacian", 9 + 8 + 8, math.nan, "the active threshold is not finite"),
    ("laplacian", 9 + 8 + 8 + 8, -1.0, "the connectivity ratio is not a finite, non-negative number"),
    ("pipeline umap", 9 + 24, math.nan, "the neighbour preservation is outside [0, 1]"),
    ("pipeline umap", 9 + 32, 3.0, "a layout position lies outside the unit sphere"),
])
def test_each_stored_value_is_checked(name, at, value, message):
    p = PROJECTIONS[name]
    body = bytearray(payload_of(name))
    struct.pack_into("<d", body, at, value)
    with pytest.raises(ValueError, match=re.escape(message)):
        type(p).from_bytes(reframe(p.to_bytes(), payload=bytes(body)))


@pytest.mark.parametrize("radial, shown", [(-1.0, "-1"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_fixed_radius_must_be_finite_and_non_negative(radial, shown):
    message = f"radial must be 'magnitude' or a finite, non-negative float, got {shown}"
    for fit in (lambda: kv.PcaProjection.fit(X, radial=radial), lambda: kv.RandomProjection(12, radial=radial),
                lambda: kv.KernelPcaProjection.fit(X[:30], radial=radial)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            fit()
    assert kv.PcaProjection.fit(X, radial=0.0).project(X[0]).r == 0.0

import logging
import time

import numpy as np
import pytest

import korvane as kv

WARNING = "KernelPcaProjection::fit: O(n²·d) cost, expect minutes-to-hours. Consider PCA or downsampling."


def separated(n, d=6, centres=3, seed=0):
    rng = np.random.default_rng(seed)
    means = np.eye(d)[:centres] * 4
    return means[np.arange(n) % centres] + rng.normal(scale=0.2, size=(n, d))


class TestKernelPca:
    @staticmethod
    def centred_kernel(x, sigma):
        u = x / np.linalg.norm(x, axis=1, keepdims=True)
        sq = np.sum((u[:, None, :] - u[None, :, :]) ** 2, axis=2)
        k = np.exp(-sq / (2 * sigma**2))
        centring = np.eye(len(k)) - np.ones(k.shape) / len(k)
        return centring @ k @ centring

    @pytest.mark.parametrize("corpus, sigma", [
        (separated(60), 0.7),
        (np.random.default_rng(4).normal(size=(400, 12)), 1.1),  # slowly decaying spectrum
        (np.vstack([np.eye(8), -np.eye(8)]), 0.9),  # symmetric: repeated eigenvalues
    ], ids=["separated", "isotropic", "repeated"])
    def test_spectrum_against_numpy(self, corpus, sigma):
        kc = self.centred_kernel(corpus, sigma)
        values, vectors = np.linalg.eigh(kc)
        values, vectors = values[::-1], vectors[:, ::-1]
        p = kv.KernelPcaProjection.fit(corpus, sigma=sigma, volumetric=True)
        assert p.explained_variance_ratio == pytest.approx(values[:3].sum() / np.trace(kc), rel=1e-9)
        # A training point's coordinate on component k is sqrt(λ_k)·v_k[i], up to the sign of v_k;
        # a repeated eigenvalue only fixes the span, so compare the part inside it.
        rich = p.project_rich_batch(corpus)
        got = np.array([[q.position.r * np.sin(q.position.phi) * np.cos(q.position.theta),
                         q.position.r * np.sin(q.position.phi) * np.sin(q.position.theta),
                         q.position.r * np.cos(q.position.phi)] for q in rich])
        for k in range(3):
            same = np.abs(values - values[k]) <= 1e-8 * values[0]
            basis = vectors[:, same]
            inside = basis @ (basis.T @ got[:, k])
            assert np.linalg.norm(got[:, k] - inside) <= 1e-6 * np.linalg.norm(got[:, k])
            assert np.linalg.norm(got[:, k]) == pytest.approx(np.sqrt(values[k]), rel=1e-8)

    def test_fixed_bandwidth_and_attributes(self):
        x = separated(30)
        p = kv.KernelPcaProjection.fit(x, sigma=0.5)
        assert p.sigma == 0.5 and p.num_training_points == 30 and p.dimensionality == 6
        assert repr(p) == f"KernelPcaProjection(dim=6, sigma=0.5000, explained_variance={p.explained_variance_ratio:.4f})"

    def test_fits_are_deterministic_and_training_points_are_certain(self):
        x = separated(90)
        a, b = kv.KernelPcaProjection.fit(x), kv.KernelPcaProjection.fit(x)
        assert a.sigma == b.sigma
        rich = a.project_rich_batch(x)
        assert [(q.position.theta, q.certainty) for q in rich] == [(q.position.theta, q.certainty) for q in b.project_rich_batch(x)]
        assert np.median([q.certainty for q in rich]) > 0.9

    def test_volumetric_radius(self):
        x = separated(30)
        rich = kv.KernelPcaProjection.fit(x, volumetric=True).project_rich_batch(x)
        assert [q.position.r for q in rich] == pytest.approx([q.projection_magnitude for q in rich])

    @pytest.mark.parametrize("sigma, shown", [(0, "0"), (-1, "-1"), (float("nan"), "NaN")])
    def test_bandwidth_must_be_positive(self, sigma, shown):
        with pytest.raises(ValueError) as info:
            kv.KernelPcaProjection.fit(separated(10), sigma=sigma)
        assert str(info.value) == f"kernel bandwidth σ must be positive, got {shown}"

    def test_other_errors(self):
        with pytest.raises(ValueError, match="^embedding dimension 2 is below the minimum 3 for this projection$"):
            kv.KernelPcaProjection.fit([[1.0, 2.0]])
        with pytest.raises(ValueError, match="^expected dimension 6, got 2$"):
            kv.KernelPcaProjection.fit(separated(10)).project([1.0, 2.0])
        with pytest.raises(TypeError):
            kv.KernelPcaProjection()

    @pytest.mark.parametrize("n, expected", [(1999, 0), (2000, 1)])
    def test_cost_warning_from_2000_embeddings(self, caplog, n, expected):
        x = separated(n, d=3)
        with caplog.at_level(logging.WARNING):
            kv.KernelPcaProjection.fit(x, sigma=1.0)
        records = [r for r in caplog.records if r.getMessage() == WARNING]
        assert len(records) == expected
        for record in records:
            assert (record.levelno, record.n, record.dim) == (logging.WARNING, n, 3)
            assert record.name == "korvane_embed.kernel_pca"


class TestLaplacianEigenmap:
    def test_attributes_and_repr(self):
        p = kv.LaplacianEigenmap.fit(separated(40))
        assert p.explained_variance_ratio == p.connectivity_ratio
        values = p.eigenvalues
        assert len(values) == 3 and values == sorted(values, reverse=True)
        assert p.eigenvalues is not p.eigenvalues
        assert repr(p) == (
            f"LaplacianEigenmap(dim=6, connectivity={p.connectivity_ratio:.4f}, "
            f"eigenvalues=[{values[0]:.3f}, {values[1]:.3f}, {values[2]:.3f}])"
        )

    @pytest.mark.parametrize(
        "rows, message",
        [
            ([[1.0]] * 4, "embedding dimension 1 is below the minimum 3 for this projection"),
            ([[1.0, 0.0]] * 4, "embedding dimension 2 is below the minimum 3 for this projection"),
            ([[1.0, 0.0, 0.5]] * 3 + [[1.0, 0.0]], "embedding 3 has dimension 2, expected 3"),
        ],
    )
    def test_fit_refuses_what_the_other_families_refuse(self, rows, message):
        with pytest.raises(ValueError) as info:
            kv.LaplacianEigenmap.fit(rows)
        assert str(info.value) == message

    def test_fit_refuses_structured_arrays(self):
        rows = np.zeros(5, dtype=[("a", "f8"), ("b", "f8"), ("c", "f8")])
        with pytest.raises(TypeError):
            kv.LaplacianEigenmap.fit(rows)

    @pytest.mark.parametrize("query", [[], [1.0], [0.5] * 5, [0.1] * 50])
    def test_queries_must_have_the_fitted_length(self, query):
        p = kv.LaplacianEigenmap.fit(separated(40))
        for method in (p.project, p.project_rich):
            with pytest.raises(ValueError) as info:
                method(query)
            assert str(info.value) == f"expected dimension 6, got {len(query)}"
        assert isinstance(p.project([0.5] * 6), kv.SphericalPoint)

    def test_parameters_change_the_fit(self):
        x = separated(60)
        base = kv.LaplacianEigenmap.fit(x)
        assert base.eigenvalues == kv.LaplacianEigenmap.fit(x, k_neighbors=15, active_threshold=0.05).eigenvalues
        assert base.eigenvalues != kv.LaplacianEigenmap.fit(x, k_neighbors=5).eigenvalues

    def test_errors(self):
        with pytest.raises(ValueError, match="^need at least 4 embeddings, got 3$"):
            kv.LaplacianEigenmap.fit(separated(3))
        with pytest.raises(OverflowError):
            kv.LaplacianEigenmap.fit(separated(10), k_neighbors=-1)
        with pytest.raises(TypeError):
            kv.LaplacianEigenmap()

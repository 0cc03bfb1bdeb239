from collections.abc import Mapping, Sequence
from typing import Any, Literal, NoReturn, Self, final

import numpy as np
import numpy.typing as npt

from korvane.stores.protocol import VectorStore as _StoreProtocol
from types import ModuleType as _ModuleType

# The compiled module; the package reads a few private constants of the core from it.
_native: _ModuleType

__all__ = [
    "SphericalPoint",
    "CartesianPoint",
    "GeoPoint",
    "angular_distance",
    "great_circle_distance",
    "chord_distance",
    "spherical_to_cartesian",
    "cartesian_to_spherical",
    "spherical_to_geo",
    "geo_to_spherical",
    "ProjectedPoint",
    "PcaProjection",
    "RandomProjection",
    "KernelPcaProjection",
    "LaplacianEigenmap",
    "NeighborSphereProjection",
    "Pipeline",
    "NearestHit",
    "PathResult",
    "PathStep",
    "GlobInfo",
    "ManifoldInfo",
    "CategorySummaryInfo",
    "BridgeItemInfo",
    "CategoryPathStep",
    "CategoryPathResult",
    "DrillDownHit",
    "InnerSphereInfo",
    "DomainGroupInfo",
    "ProjectionWarningInfo",
    "NavigatorConfig",
    "NavigatorReport",
    "AntipodalReport",
    "CoverageReport",
    "VoronoiCell",
    "CurvatureTriple",
    "LuneReport",
    "run_navigator",
    "visualize",
    "visualize_pipeline",
    "corpus_features",
    "auto_tune",
    "run_self_tune",
    "load_default_store",
    "append_to_default_store",
    "NearestNeighborMetaModel",
    "DistanceWeightedMetaModel",
    "FeedbackEvent",
    "FeedbackAggregator",
    "InMemoryStore",
    "VectorStoreBridge",
]

_Vector = npt.NDArray[np.float64] | npt.NDArray[np.float32] | Sequence[float]
_Matrix = npt.NDArray[np.float64] | npt.NDArray[np.float32] | Sequence[Sequence[float]]
_Radial = Literal["magnitude"] | float | None

@final
class SphericalPoint:
    """A point in spherical coordinates: radius r >= 0, azimuth theta in [0, 2π),
    polar angle phi in [0, π]."""

    def __new__(cls, r: float, theta: float, phi: float) -> Self: ...
    @property
    def r(self) -> float: ...
    @property
    def theta(self) -> float: ...
    @property
    def phi(self) -> float: ...
    def to_cartesian(self) -> CartesianPoint: ...
    def to_geo(self) -> GeoPoint: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class CartesianPoint:
    """A point in Cartesian coordinates."""

    def __new__(cls, x: float, y: float, z: float) -> Self: ...
    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...
    def to_spherical(self) -> SphericalPoint: ...
    def magnitude(self) -> float: ...
    def normalize(self) -> CartesianPoint: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class GeoPoint:
    """A geographic point: latitude in [-90, 90] and longitude in [-180, 180]
    degrees, altitude >= 0 above the unit sphere."""

    def __new__(cls, lat: float, lon: float, alt: float) -> Self: ...
    @property
    def lat(self) -> float: ...
    @property
    def lon(self) -> float: ...
    @property
    def alt(self) -> float: ...
    def to_spherical(self) -> SphericalPoint: ...
    def to_cartesian(self) -> CartesianPoint: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

def angular_distance(a: SphericalPoint, b: SphericalPoint) -> float: ...
def great_circle_distance(a: SphericalPoint, b: SphericalPoint, radius: float) -> float: ...
def chord_distance(a: SphericalPoint, b: SphericalPoint) -> float: ...
def spherical_to_cartesian(p: SphericalPoint) -> CartesianPoint: ...
def cartesian_to_spherical(p: CartesianPoint) -> SphericalPoint: ...
def spherical_to_geo(p: SphericalPoint) -> GeoPoint: ...
def geo_to_spherical(p: GeoPoint) -> SphericalPoint: ...

@final
class ProjectedPoint:
    """The rich result of a projection: position, certainty, intensity and
    projection magnitude."""

    @property
    def position(self) -> SphericalPoint: ...
    @property
    def certainty(self) -> float: ...
    @property
    def intensity(self) -> float: ...
    @property
    def projection_magnitude(self) -> float: ...

class _Projection:
    @property
    def dimensionality(self) -> int: ...
    def project(self, embedding: _Vector) -> SphericalPoint: ...
    def project_rich(self, embedding: _Vector) -> ProjectedPoint: ...
    def project_batch(self, embeddings: _Matrix) -> list[SphericalPoint]: ...
    def project_rich_batch(self, embeddings: _Matrix) -> list[ProjectedPoint]: ...
    def project_array(
        self,
        embeddings: npt.NDArray[np.float32] | npt.NDArray[np.float64],
        *,
        out: npt.NDArray[np.float64] | None = None,
        cartesian: bool = False,
    ) -> npt.NDArray[np.float64]:
        """Project every row of a 2-D float32 or float64 array into an (n, 3)
        float64 array of (r, theta, phi), or (x, y, z) with cartesian=True.
        Row i equals project(embeddings[i]) exactly. Writes into `out` when
        given (a writable float64 array of shape (n, 3)) and returns it; its
        contents are unspecified when the call fails."""
    def to_bytes(self) -> bytes:
        """The fitted projection as versioned, checksummed bytes; from_bytes
        reads them back into a projection that projects bit-identically."""
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> Self:
        """The projection that to_bytes wrote. Raises ValueError when the
        bytes are truncated, altered, of another format version or of another class."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class PcaProjection(_Projection):
    """Principal component analysis onto three axes, fitted with PcaProjection.fit."""

    @classmethod
    def fit(cls, embeddings: _Matrix, *, radial: _Radial = None, volumetric: bool = False) -> PcaProjection: ...
    @property
    def explained_variance_ratio(self) -> float: ...

@final
class RandomProjection(_Projection):
    def __new__(cls, dim: int, *, radial: _Radial = None, seed: int = 42) -> Self: ...

@final
class KernelPcaProjection(_Projection):
    """Gaussian-kernel PCA onto three components, fitted with KernelPcaProjection.fit."""

    @classmethod
    def fit(
        cls, embeddings: _Matrix, *, sigma: float | None = None, radial: _Radial = None, volumetric: bool = False
    ) -> KernelPcaProjection: ...
    @property
    def explained_variance_ratio(self) -> float: ...
    @property
    def sigma(self) -> float: ...
    @property
    def num_training_points(self) -> int: ...

@final
class LaplacianEigenmap(_Projection):
    """Laplacian eigenmap over active-axis Jaccard similarity, fitted with
    LaplacianEigenmap.fit."""

    @classmethod
    def fit(
        cls,
        embeddings: _Matrix,
        *,
        radial: _Radial = None,
        k_neighbors: int | None = None,
        active_threshold: float | None = None,
    ) -> LaplacianEigenmap: ...
    @property
    def explained_variance_ratio(self) -> float: ...
    @property
    def connectivity_ratio(self) -> float: ...
    @property
    def eigenvalues(self) -> list[float]: ...

@final
class NeighborSphereProjection(_Projection):
    """A neighbour-preserving layout on the sphere (t-SNE on the sphere), fitted
    with NeighborSphereProjection.fit."""

    @classmethod
    def fit(
        cls,
        embeddings: _Matrix,
        *,
        categories: Sequence[str] | None = None,
        radial: _Radial = None,
        perplexity: float = 30.0,
        n_iterations: int = 500,
        exaggeration_iterations: int = 250,
        category_weight: float = 0.0,
        negative_samples: int = 0,
        seed: int = 0x5EED5EED,
    ) -> NeighborSphereProjection: ...
    @property
    def explained_variance_ratio(self) -> float:
        """The layout's neighbour recall, reported under the name the other families use."""
    @property
    def neighbor_recall(self) -> float:
        """Share of each item's 10 nearest input neighbours that are among its 10
        nearest on the sphere, averaged over the training items."""
    @property
    def num_training_points(self) -> int: ...

@final
class Pipeline:
    def __new__(
        cls,
        categories: Sequence[str],
        embeddings: _Matrix,
        *,
        projection: PcaProjection | None = None,
        config: dict[str, object] | None = None,
    ) -> Self: ...
    @property
    def num_items(self) -> int: ...
    @property
    def categories(self) -> list[str]: ...
    @property
    def projection_kind(self) -> str:
        """Short stable name of the projection family — "pca", "kernel_pca",
        "laplacian_eigenmap", "umap_sphere" or "neighbor_sphere"."""
    @property
    def explained_variance_ratio(self) -> float: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def nearest(self, query: _Vector, k: int = 5) -> list[NearestHit]: ...
    def nearest_json(self, query: _Vector, k: int = 5) -> str: ...
    def similar_above(self, query: _Vector, min_cosine: float = 0.8) -> list[NearestHit]: ...
    def similar_above_json(self, query: _Vector, min_cosine: float = 0.8) -> str: ...
    def concept_path(
        self, source_id: str, target_id: str, *, graph_k: int = 10, query: _Vector | None = None
    ) -> PathResult | None: ...
    def concept_path_json(
        self, source_id: str, target_id: str, *, graph_k: int = 10, query: _Vector | None = None
    ) -> str: ...
    def detect_globs(self, *, k: int | None = None, max_k: int = 10, query: _Vector | None = None) -> list[GlobInfo]: ...
    def detect_globs_json(self, *, k: int | None = None, max_k: int = 10, query: _Vector | None = None) -> str: ...
    def local_manifold(self, query: _Vector, *, neighborhood_k: int = 10) -> ManifoldInfo: ...
    def local_manifold_json(self, query: _Vector, *, neighborhood_k: int = 10) -> str: ...
    def hierarchical_nearest(self, query: _Vector, k: int = 5) -> list[NearestHit]:
        """Hierarchical nearest-neighbor search. Falls back to plain
        [`nearest`](Self::nearest) when EVR is above
        `config.routing.low_evr_threshold`; otherwise routes the query
        to a domain group and drills into its member categories."""
    def drill_down(self, category: str, query: _Vector, k: int = 10) -> list[DrillDownHit]: ...
    def category_concept_path(self, source_category: str, target_category: str) -> CategoryPathResult | None: ...
    def category_neighbors(self, category: str, k: int = 5) -> list[CategorySummaryInfo]: ...
    def category_stats(self) -> tuple[list[CategorySummaryInfo], list[InnerSphereInfo]]: ...
    @staticmethod
    def from_json(json: str) -> Pipeline: ...
    def config(self) -> dict[str, object]:
        """Return the [`PipelineConfig`] this pipeline was built with, as a dict."""
    def unique_categories(self) -> list[str]: ...
    def exported_points(self) -> list[dict[str, str | float]]: ...
    def faithfulness(self, embeddings: _Matrix, *, k: int = 10) -> dict[str, int | float]:
        """How faithfully the layout keeps the neighbourhoods of the embeddings it
        was built from: `k`, `sample_size`, `neighbor_recall`, `trustworthiness`,
        `label_agreement` and `input_label_agreement`."""
    def to_json(self) -> str: ...
    def to_csv(self) -> str: ...
    def domain_groups(self) -> list[DomainGroupInfo]:
        """Coarse domain groups detected from category geometry."""
    def projection_warnings(self) -> list[ProjectionWarningInfo]:
        """Structured warnings when projection quality (EVR) is below the
        configured threshold. Empty when the projection is healthy."""
    def fitted_projection(
        self,
    ) -> PcaProjection | KernelPcaProjection | LaplacianEigenmap | NeighborSphereProjection | _Projection:
        """The projection this pipeline fitted (or was given), as a new
        PcaProjection, KernelPcaProjection, LaplacianEigenmap,
        NeighborSphereProjection or (for a umap_sphere pipeline)
        UmapSphereProjection that projects exactly as
        the pipeline does; it pickles, unlike the pipeline."""
    def __reduce__(self) -> NoReturn: ...

@final
class NearestHit:
    """One nearest-neighbour result: item id, category, angular distance, certainty
    and intensity."""

    @property
    def id(self) -> str: ...
    @property
    def category(self) -> str: ...
    @property
    def distance(self) -> float: ...
    @property
    def certainty(self) -> float: ...
    @property
    def intensity(self) -> float: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(json: str) -> NearestHit: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class PathResult:
    """A concept path: its steps, source first, and its total angular distance."""

    @property
    def total_distance(self) -> float: ...
    @property
    def steps(self) -> list[PathStep]: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(json: str) -> PathResult: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class PathStep:
    """One step of a concept path."""

    @property
    def id(self) -> str: ...
    @property
    def category(self) -> str: ...
    @property
    def cumulative_distance(self) -> float: ...
    @property
    def hop_distance(self) -> float: ...
    @property
    def bridge_strength(self) -> float | None:
        """Always None on a concept path, which measures no bridge between items; a value comes
        only from JSON given to from_json, and is kept for to_json."""
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(json: str) -> PathStep: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class GlobInfo:
    """A dense region of the projected corpus."""

    @property
    def id(self) -> int: ...
    @property
    def centroid(self) -> list[float]: ...
    @property
    def member_count(self) -> int: ...
    @property
    def radius(self) -> float: ...
    @property
    def top_categories(self) -> list[tuple[str, int]]: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(json: str) -> GlobInfo: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class ManifoldInfo:
    """A plane fitted through the items around a query point."""

    @property
    def centroid(self) -> list[float]: ...
    @property
    def normal(self) -> list[float]: ...
    @property
    def variance_ratio(self) -> float: ...
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(json: str) -> ManifoldInfo: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class CategorySummaryInfo:
    """A category's summary: size, centroid direction, spread, cohesion and bridge quality."""

    @property
    def name(self) -> str: ...
    @property
    def member_count(self) -> int: ...
    @property
    def centroid_theta(self) -> float: ...
    @property
    def centroid_phi(self) -> float: ...
    @property
    def angular_spread(self) -> float: ...
    @property
    def cohesion(self) -> float: ...
    @property
    def bridge_quality(self) -> float:
        """Mean territorial-adjusted bridge strength across outgoing edges.
        0.0 if this category has no bridged neighbors."""

    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class BridgeItemInfo:
    """An item that links its category to a foreign one."""

    @property
    def item_index(self) -> int: ...
    @property
    def source_category(self) -> int: ...
    @property
    def target_category(self) -> int: ...
    @property
    def affinity_to_source(self) -> float: ...
    @property
    def affinity_to_target(self) -> float: ...
    @property
    def bridge_strength(self) -> float: ...
    @property
    def classification(self) -> str:
        """One of "Genuine", "OverlapArtifact", or "Weak"."""

    @property
    def relation(self) -> str | None:
        """Inferred semantic relation as a snake_case string (e.g.
        "studies", "applies_to", "shared_method"), or None if no relation
        was inferred for this bridge."""

@final
class CategoryPathStep:
    """One category on a category path."""

    @property
    def category_index(self) -> int: ...
    @property
    def category_name(self) -> str: ...
    @property
    def cumulative_distance(self) -> float: ...
    @property
    def bridges_to_next(self) -> list[BridgeItemInfo]: ...
    @property
    def hop_confidence(self) -> float:
        """Spatial confidence of this hop: bridge_strength × territorial_factor.
        0.0 for the last step."""

@final
class CategoryPathResult:
    """The cheapest route between two categories through the category graph."""

    @property
    def total_distance(self) -> float: ...
    @property
    def steps(self) -> list[CategoryPathStep]: ...
    @property
    def path_confidence(self) -> float:
        """Product of all hop confidences along the path. Low values indicate
        the path routes through shaky connections."""

@final
class DrillDownHit:
    """A category member found by drill-down search."""

    @property
    def item_index(self) -> int: ...
    @property
    def distance(self) -> float: ...
    @property
    def used_inner_sphere(self) -> bool: ...

@final
class InnerSphereInfo:
    """A category that received its own inner sphere."""

    @property
    def category_name(self) -> str: ...
    @property
    def category_index(self) -> int: ...
    @property
    def member_count(self) -> int: ...
    @property
    def projection_type(self) -> str: ...
    @property
    def inner_evr(self) -> float: ...
    @property
    def global_subset_evr(self) -> float: ...
    @property
    def evr_improvement(self) -> float: ...

@final
class DomainGroupInfo:
    """A coarse group of related categories."""

    @property
    def member_categories(self) -> list[int]:
        """Indices of member categories in the category layer."""

    @property
    def category_names(self) -> list[str]: ...
    @property
    def centroid_theta(self) -> float: ...
    @property
    def centroid_phi(self) -> float: ...
    @property
    def angular_spread(self) -> float: ...
    @property
    def cohesion(self) -> float: ...
    @property
    def total_items(self) -> int: ...

@final
class ProjectionWarningInfo:
    """What the explained variance ratio says about the projection's trustworthiness."""

    @property
    def message(self) -> str: ...
    @property
    def evr(self) -> float: ...
    @property
    def severity(self) -> str:
        """"Info", "Warning", or "Critical"."""

@final
class NavigatorConfig:
    def __new__(
        cls,
        antipodal_radius: float = 0.5,
        coverage_samples: int = 200000,
        geodesic_epsilon: float = 0.3,
        density_bins: int = 20,
        voronoi_samples: int = 200000,
        exclusivity_samples: int = 50000,
        curvature_top_n: int = 20,
        gap_sharpness: float = 5.0,
    ) -> Self: ...
    @property
    def antipodal_radius(self) -> float:
        """Angular radius (radians) of the cap around each antipode."""
    @antipodal_radius.setter
    def antipodal_radius(self, value: float) -> None: ...
    @property
    def coverage_samples(self) -> int:
        """Random directions sampled for the coverage estimate."""
    @coverage_samples.setter
    def coverage_samples(self, value: int) -> None: ...
    @property
    def geodesic_epsilon(self) -> float:
        """Carried for callers; no analysis reads it."""
    @geodesic_epsilon.setter
    def geodesic_epsilon(self, value: float) -> None: ...
    @property
    def density_bins(self) -> int:
        """Carried for callers; no analysis reads it."""
    @density_bins.setter
    def density_bins(self, value: int) -> None: ...
    @property
    def voronoi_samples(self) -> int:
        """Random directions sampled for the Voronoi cells."""
    @voronoi_samples.setter
    def voronoi_samples(self, value: int) -> None: ...
    @property
    def exclusivity_samples(self) -> int:
        """Random directions sampled per category for cap exclusivity."""
    @exclusivity_samples.setter
    def exclusivity_samples(self, value: int) -> None: ...
    @property
    def curvature_top_n(self) -> int:
        """How many centroid triples with the largest spherical excess to report."""
    @curvature_top_n.setter
    def curvature_top_n(self, value: int) -> None: ...
    @property
    def gap_sharpness(self) -> float:
        """Carried for callers; no analysis reads it."""
    @gap_sharpness.setter
    def gap_sharpness(self, value: float) -> None: ...

@final
class NavigatorReport:
    """The navigator's whole-layout report on a pipeline."""

    @property
    def antipodal(self) -> list[AntipodalReport]:
        """One AntipodalReport per category, in category order."""
    @property
    def coverage(self) -> CoverageReport: ...
    @property
    def voronoi(self) -> list[VoronoiCell]:
        """One VoronoiCell per category, in category order."""
    @property
    def top_curvature_triples(self) -> list[CurvatureTriple]:
        """Centroid triples with the largest excess, largest first."""
    @property
    def lunes(self) -> list[LuneReport]:
        """One LuneReport per bridged category pair."""
    @property
    def num_categories(self) -> int: ...
    @property
    def num_items(self) -> int: ...
    @property
    def explained_variance_ratio(self) -> float: ...

@final
class AntipodalReport:
    """What lies opposite a category's centroid on the sphere."""

    @property
    def category_name(self) -> str: ...
    @property
    def antipodal_coherence(self) -> float:
        """Density of items in the antipodal cap relative to a uniform spread (1 = average)."""
    @property
    def antipodal_item_count(self) -> int:
        """Items within the antipodal radius of the antipode."""
    @property
    def dominant_antipodal_category(self) -> str | None:
        """Most frequent label among those items, or None when there are none."""

@final
class CoverageReport:
    """How much of the sphere the categories' caps cover, estimated by sampling."""

    @property
    def coverage_fraction(self) -> float:
        """Share of the sphere inside at least one category cap."""
    @property
    def covered_area(self) -> float:
        """Steradians inside at least one cap."""
    @property
    def overlap_area(self) -> float:
        """Steradians inside at least two caps."""
    @property
    def void_samples(self) -> int:
        """Samples inside no cap."""
    @property
    def total_samples(self) -> int: ...

@final
class VoronoiCell:
    """A category's Voronoi territory on the sphere."""

    @property
    def category_name(self) -> str: ...
    @property
    def cell_area(self) -> float:
        """Estimated area (steradians) of the region closest to the centroid."""
    @property
    def item_count(self) -> int: ...
    @property
    def territorial_efficiency(self) -> float:
        """Items per steradian of the cell (0 for an empty cell)."""
    @property
    def graph_neighbor_overlap(self) -> float:
        """Jaccard index of the Voronoi neighbours and the category-graph neighbours."""
    @property
    def voronoi_neighbors(self) -> list[str]:
        """Names of the categories whose cells border this one."""

@final
class CurvatureTriple:
    """Three category centroids and the area of their triangle."""

    @property
    def categories(self) -> list[str]:
        """The three category names, in layer order."""
    @property
    def excess(self) -> float:
        """Spherical excess (area) of the centroids' triangle."""

@final
class LuneReport:
    """Which way the bridges between two categories lean."""

    @property
    def category_a(self) -> str: ...
    @property
    def category_b(self) -> str: ...
    @property
    def a_leaning_count(self) -> int:
        """Bridges more similar to category_a's centroid."""
    @property
    def b_leaning_count(self) -> int:
        """Bridges more similar to category_b's centroid."""
    @property
    def on_bisector_count(self) -> int:
        """Bridges exactly as similar to both."""
    @property
    def asymmetry(self) -> float:
        """|a_leaning - b_leaning| / all bridges of the pair."""

def run_navigator(pipeline: Pipeline, *, config: NavigatorConfig | None = None) -> NavigatorReport: ...

def corpus_features(categories: Sequence[str], embeddings: _Matrix) -> dict[str, int | float]:
    """Extract a corpus feature profile."""

def auto_tune(
    categories: Sequence[str],
    embeddings: _Matrix,
    *,
    metric: str = "default_composite",
    strategy: str = "random",
    budget: int = 24,
    seed: int = 0,
    warmup: int = 4,
    gamma: float = 0.25,
    base_config: Mapping[str, object] | None = None,
    search_space: Mapping[str, Sequence[object]] | None = None,
) -> tuple[Pipeline, dict[str, object]]:
    """Run the auto-tuner and return the best-scoring pipeline with a summary report."""

def run_self_tune(
    concepts: Sequence[Mapping[str, object]],
    base_config: Mapping[str, object] | None = None,
    cfg: Mapping[str, object] | None = None,
    weights: Mapping[str, float] | None = None,
    seed: int = ...,
) -> tuple[list[dict[str, object]], dict[str, object]]:
    """Run one corpus self-tune loop and return the mutated corpus with a report."""

def load_default_store() -> list[dict[str, object]]:
    """Load all training records from the default store at
    `~/.korvane/meta_records.json`. Returns an empty list if the
    store does not exist yet."""

def append_to_default_store(record: Mapping[str, object]) -> str:
    """Append one training record to the default store. Returns the absolute
    path of the store file."""

@final
class NearestNeighborMetaModel:
    """Nearest-neighbor meta-model: picks the training record whose corpus
    feature vector is closest to the query (z-score normalized Euclidean)."""

    def __new__(cls) -> Self: ...
    def fit(self, records: Sequence[Mapping[str, object]]) -> None: ...
    def predict(self, features: Mapping[str, int | float]) -> dict[str, object]: ...
    @property
    def name(self) -> str: ...

@final
class DistanceWeightedMetaModel:
    """Distance-weighted meta-model: picks the training record that
    maximizes `best_score × 1/(distance + epsilon)`, balancing similarity
    and observed quality."""

    def __new__(cls, *, epsilon: float = 0.1) -> Self: ...
    def fit(self, records: Sequence[Mapping[str, object]]) -> None: ...
    def predict(self, features: Mapping[str, int | float]) -> dict[str, object]: ...
    @property
    def name(self) -> str: ...

@final
class FeedbackEvent:
    """One user-supplied satisfaction signal attached to a specific query.

    `score` is a scalar in `[0, 1]`; the aggregator clamps it at
    summarize time, so stored raw values are preserved."""

    def __new__(cls, corpus_id: str, query_id: str, score: float, timestamp: str | None = None) -> Self: ...
    @property
    def corpus_id(self) -> str: ...
    @property
    def query_id(self) -> str: ...
    @property
    def score(self) -> float: ...
    @property
    def timestamp(self) -> str: ...
    def to_dict(self) -> dict[str, str | float]: ...
    def append_to_default_store(self) -> str:
        """Append this event to `~/.korvane/feedback_events.json`.
        Returns the absolute path of the store file."""

@final
class FeedbackAggregator:
    """Accumulates [`FeedbackEvent`]s and summarizes them by `corpus_id`."""

    def __new__(cls) -> Self: ...
    @staticmethod
    def load(path: str) -> FeedbackAggregator:
        """Load an aggregator from a JSON file, or return an empty one if
        the file does not exist."""
    @staticmethod
    def load_default() -> FeedbackAggregator:
        """Load the default store at `~/.korvane/feedback_events.json`."""
    def save(self, path: str) -> None: ...
    def record(self, event: FeedbackEvent) -> None: ...
    def corpus_ids(self) -> list[str]: ...
    def summarize(self, corpus_id: str) -> dict[str, str | int | float] | None:
        """Summarize feedback for one corpus. Returns None if no events."""
    def summarize_all(self) -> dict[str, dict[str, str | int | float]]:
        """Summarize every corpus that has events. Returns a dict keyed by corpus_id."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class InMemoryStore:
    """In-memory vector store for testing and small datasets.

    Uses brute-force cosine similarity — O(n) per query.
    Pass this to VectorStoreBridge to build a Korvane pipeline."""

    def __new__(cls, collection: str, dimension: int) -> Self: ...
    def upsert(self, records: Sequence[Mapping[str, object]]) -> None:
        """Insert or update records.

        Args:
            records: List of dicts with keys 'id' (str), 'vector' (list[float]),
                and optionally 'metadata' (dict)."""
    def search(self, vector: _Vector, k: int) -> list[dict[str, Any]]:
        """Return the k records most similar to vector, best first.

        Args:
            vector: Query vector (list[float]) of the store's dimension.
            k: Maximum number of results.

        Returns:
            List of dicts with keys 'id', 'score' (cosine similarity),
            'metadata' and 'vector'."""
    def list(self, cursor: str | None = None, limit: int = 100) -> tuple[list[dict[str, Any]], str | None]:
        """Return one page of records in insertion order.

        Args:
            cursor: None for the first page, else the cursor the previous
                page returned.
            limit: Maximum number of records in the page.

        Returns:
            (records, next_cursor): record dicts as upsert takes them, and
            the cursor of the next page, or None after the last."""
    def count(self) -> int:
        """Return the number of records in the store."""
    def set_payload(self, updates: Sequence[Mapping[str, object]]) -> None:
        """Merge keys into the metadata of stored records.

        Args:
            updates: List of dicts with keys 'id' (str) and 'payload' (dict);
                each payload key is added to or overwrites that record's
                metadata. Unknown ids are skipped."""
    def __len__(self) -> int: ...

@final
class VectorStoreBridge:
    """Bridge between an InMemoryStore and the Korvane pipeline.

    Pulls vectors from the store, fits a projection, and exposes the
    full Korvane query surface (nearest, concept path, globs, category
    enrichment, hierarchical routing, hybrid search).

    The store may also be any object with the methods upsert,
    search, list, count and set_payload, plain or async (see
    korvane.stores.VectorStore). timeout bounds, in seconds, the wait
    for each awaitable such a store returns."""

    def __new__(
        cls,
        store: InMemoryStore | _StoreProtocol,
        *,
        batch_size: int | None = None,
        max_records: int | None = None,
        timeout: float = 60,
    ) -> Self: ...
    def build_pipeline(self, *, category_key: str = "category") -> None:
        """Pull all vectors from the store and build the Korvane
        pipeline using PCA with the bridge's default radial
        strategy and volumetric settings."""
    def build_pipeline_with_config(self, config: dict[str, object], *, category_key: str = "category") -> None:
        """Pull all vectors and build the pipeline with an explicit
        PipelineConfig (non-PCA projections, custom bridge /
        inner-sphere / routing thresholds)."""
    def sync_projections(self) -> int: ...
    def hybrid_search(self, embedding: _Vector, *, final_k: int = 5, recall_k: int = 20) -> list[dict[str, object]]: ...
    def config(self) -> dict[str, object] | None:
        """PipelineConfig of the built pipeline as a dict, or None."""
    def pipeline(self) -> Pipeline | None:
        """The built pipeline as a Pipeline, or None. Item i is the record
        store_ids()[i]; the Pipeline shares the bridge's pipeline
        and stays as it is when the bridge builds again."""
    def store_ids(self) -> list[str]:
        """The identifiers of the records loaded by the last build, in
        the order of the pipeline's items."""
    @property
    def projection_kind(self) -> str | None:
        """Short name of the projection family, or None before the
        pipeline is built. One of "pca", "kernel_pca",
        "laplacian_eigenmap", "umap_sphere", "neighbor_sphere"."""
    def __len__(self) -> int: ...
    def query_nearest(self, embedding: _Vector, *, k: int = 5) -> list[NearestHit]: ...
    def query_similar(self, embedding: _Vector, *, min_cosine: float = 0.8) -> list[NearestHit]: ...
    def query_concept_path(
        self, source_id: str, target_id: str, *, graph_k: int = 10, embedding: _Vector
    ) -> PathResult | None: ...
    def query_detect_globs(self, embedding: _Vector, *, k: int | None = None, max_k: int = 10) -> list[GlobInfo]: ...
    def query_local_manifold(self, embedding: _Vector, *, neighborhood_k: int = 10) -> ManifoldInfo:
        """Fit a local manifold around the query point in the
        pipeline's projected space."""
    def category_concept_path(self, source_category: str, target_category: str) -> CategoryPathResult | None:
        """Find the shortest path between two categories through
        the category graph."""
    def category_neighbors(self, category: str, *, k: int = 5) -> list[CategorySummaryInfo]:
        """k-NN over category centroids starting from `category`."""
    def drill_down(self, category: str, embedding: _Vector, *, k: int = 10) -> list[DrillDownHit]:
        """Drill into one category: k-NN within that category using
        its inner sphere's projection when available."""
    def category_stats(self) -> tuple[list[CategorySummaryInfo], list[InnerSphereInfo]]:
        """Per-category summaries plus inner-sphere reports."""
    def hierarchical_nearest(self, embedding: _Vector, *, k: int = 5) -> list[NearestHit]: ...
    def domain_groups(self) -> list[DomainGroupInfo]:
        """Coarse domain groups detected from category geometry."""
    def projection_warnings(self) -> list[ProjectionWarningInfo]:
        """Projection-quality warnings. Empty when EVR is healthy."""
def visualize(
    categories: Sequence[str],
    embeddings: _Matrix,
    output: str = "sphere_viz.html",
    labels: Sequence[str] | None = None,
    title: str | None = None,
    open_browser: bool = True,
) -> str:
    """Generate an interactive 3D sphere visualization from embeddings."""

def visualize_pipeline(
    pipeline: Pipeline,
    output: str = "sphere_viz.html",
    title: str | None = None,
    open_browser: bool = True,
) -> str:
    """Generate a visualization from an already-built Pipeline."""

"""Writes the fuzz seed corpora under fuzz/corpus/ from korvane's own outputs.

Each fuzz target starts from what the library itself writes: configurations as Pipeline.config()
returns them, results from their to_json methods, and the pipeline input documents
Pipeline.from_json reads.  Run after building korvane (scripts/fuzz.sh --seeds does both); the
output is deterministic, and the files are kept in the repository.
"""

import json
import pathlib
import shutil
import tempfile

import numpy as np

import korvane as kv

ROOT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
FAST = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 1000, "voronoi_samples": 2000}}


def clustered(n, d, centres, seed):
    rng = np.random.default_rng(seed)
    means = rng.normal(size=(centres, d)) * 3
    labels = rng.integers(0, centres, size=n)
    return means[labels] + rng.normal(scale=0.4, size=(n, d)), [f"c{label}" for label in labels]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def positional(value):
    """A configuration object as nested arrays of its values, in declared order."""
    return [positional(v) for v in value.values()] if isinstance(value, dict) else value


class Corpus:
    def __init__(self):
        self.files = {}

    def add(self, target, name, text):
        self.files.setdefault(target, {})[name] = text

    def write(self):
        for target, files in self.files.items():
            folder = ROOT / target
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
            for name, text in files.items():
                if isinstance(text, bytes):
                    (folder / name).write_bytes(text)
                else:
                    (folder / name).write_text(text, encoding="utf-8")
            print(f"{target}: {len(files)} seeds")


def config_seeds(corpus, pipe):
    base = pipe.config()
    variants = {
        "default": base,
        "umap": {**base, "projection_kind": "UmapSphere", "umap": {**base["umap"], "seed": 5, "min_dist": 0.25}},
        "kernel": {**base, "projection_kind": "KernelPca", "bridges": {**base["bridges"], "threshold_base": -1}},
        "laplacian": {**base, "projection_kind": "LaplacianEigenmap", "min_category_size": 3},
        "partial": {"spatial": base["spatial"], "routing": {"num_domain_groups": 2}},
    }
    for name, config in variants.items():
        corpus.add("config_reader_fuzz", f"{name}.json", compact(config))
    corpus.add("config_reader_fuzz", "default-pretty.json", json.dumps(base, indent=2))
    corpus.add("config_reader_fuzz", "default-positional.json", compact(positional(base)))
    corpus.add("config_reader_fuzz", "empty.json", "{}")


def result_seeds(corpus, pipe, x):
    query = x[3]
    for i, hit in enumerate(pipe.nearest(query, k=3)):
        corpus.add("result_json_fuzz", f"nearest-{i}.json", hit.to_json())
    path = pipe.concept_path("s-0000", "s-0011", graph_k=4)
    corpus.add("result_json_fuzz", "path.json", path.to_json())
    for i, step in enumerate(path.steps[:2]):
        corpus.add("result_json_fuzz", f"path-step-{i}.json", step.to_json())
    for i, glob in enumerate(pipe.detect_globs(k=2)):
        corpus.add("result_json_fuzz", f"glob-{i}.json", glob.to_json())
    corpus.add("result_json_fuzz", "manifold.json", pipe.local_manifold(query, neighborhood_k=6).to_json())


def input_seeds(corpus, x, cats):
    documents = {
        "three.json": {"categories": ["a", "b", "c"], "embeddings": [[1, 0, 0], [0, 1, 0], [0, 0, 1.5]]},
        "corpus.json": {"categories": cats, "embeddings": np.round(x, 3).tolist()},
        "ragged.json": {"categories": ["a", "b"], "embeddings": [[1.0, 2.0], [3.0]]},
        "empty.json": {"categories": [], "embeddings": []},
    }
    for name, document in documents.items():
        corpus.add("pipeline_input_fuzz", name, compact(document))
        corpus.add("pipeline_build_fuzz", name, compact(document))
    same = {"categories": ["a", "a", "b", "b"], "embeddings": [[1, 1, 1]] * 4}
    corpus.add("pipeline_build_fuzz", "identical.json", compact(same))


def json_seeds(corpus, pipe, x):
    # Everything the other targets start from, plus the list outputs and the export.
    for target in [t for t in corpus.files if t != "pipeline_build_fuzz"]:
        for name, text in corpus.files[target].items():
            corpus.add("json_reader_fuzz", f"{target.removesuffix('_fuzz')}-{name}", text)
    corpus.add("json_reader_fuzz", "nearest-list.json", pipe.nearest_json(x[0], k=2))
    corpus.add("json_reader_fuzz", "globs-list.json", pipe.detect_globs_json(k=2))
    corpus.add("json_reader_fuzz", "export-lines.jsonl",
               "\n".join(compact(point) for point in pipe.exported_points()[:3]) + "\n")
    corpus.add("json_reader_fuzz", "text.json", compact(["é\u00e9\u4e2d", "\U0001f600", "\"\\/\b\f\n\r\t\x01"]))
    corpus.add("json_reader_fuzz", "escapes.json", '["\\u00e9\\ud83d\\ude00\\u0000", "\\/"]')
    corpus.add("json_reader_fuzz", "numbers.json", "[0,-0,-0.0,1e308,2.5e-324,18446744073709551616,-9223372036854775808,1E+2]")


def store_seeds(corpus):
    events = [kv.FeedbackEvent("c", "q", 0.5, "1"), kv.FeedbackEvent("d\u00e9", "r\n", 1.7, "2"),
              kv.FeedbackEvent("c", "s", -0.2, "3")]
    lines = [compact(e.to_dict()) for e in events]
    corpus.add("store_text_fuzz", "lines.json", "".join(line + "\n" for line in lines))
    corpus.add("store_text_fuzz", "one-line.json", " ".join(lines[:2]))
    corpus.add("store_text_fuzz", "empty-array.json", "\u00a0\u2028  [ ]  \n")
    aggregator = kv.FeedbackAggregator()
    for e in events:
        aggregator.record(e)
    with tempfile.TemporaryDirectory() as folder:
        saved = pathlib.Path(folder) / "events.json"
        aggregator.save(str(saved))
        corpus.add("store_text_fuzz", "array.json", saved.read_text(encoding="utf-8"))


def projection_seeds(corpus, x, cats):
    """Each fitted family's payload behind its kind byte, as projection_bytes_fuzz reads them."""
    sparse = np.where(np.abs(x) > 1.0, x, 0.0)
    fitted = {
        "pca": kv.PcaProjection.fit(x, radial=2.0),
        "pca-volumetric": kv.PcaProjection.fit(x, volumetric=True),
        "random": kv.RandomProjection(4, seed=3),
        "kernel-pca": kv.KernelPcaProjection.fit(x),
        "laplacian": kv.LaplacianEigenmap.fit(sparse, k_neighbors=3),
        "umap": kv.Pipeline(cats, x, config={**FAST, "projection_kind": "UmapSphere",
                                             "umap": {"n_epochs": 5}}).fitted_projection(),
    }
    for name, projection in fitted.items():
        data = projection.to_bytes()
        kind = int.from_bytes(data[12:16], "little")
        corpus.add("projection_bytes_fuzz", f"{name}.bin", bytes([kind]) + data[24:-4])


def main():
    x, cats = clustered(12, 4, 3, seed=1)
    pipe = kv.Pipeline(cats, x, projection=kv.PcaProjection.fit(x), config=FAST)
    corpus = Corpus()
    config_seeds(corpus, pipe)
    result_seeds(corpus, pipe, x)
    input_seeds(corpus, x, cats)
    store_seeds(corpus)
    json_seeds(corpus, pipe, x)
    projection_seeds(corpus, x, cats)
    corpus.write()


if __name__ == "__main__":
    main()

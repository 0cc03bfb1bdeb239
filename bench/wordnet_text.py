"""Real text for the benchmarks: WordNet 3.0 noun definitions ("lemma: definition", 24
categories), embedded offline with all-MiniLM-L6-v2 (korvane.text) and cached under
build/embeddings, so only the first run pays for the embedding.

    .venv/bin/python bench/wordnet_text.py [--size 20000] [--throughput 1000] [--repeat 3]

As a library: `from wordnet_text import load; texts, categories, x = load(20000)`.

Figures: embedding throughput in texts per second (batches padded to their own longest text,
against one text per call and against the tokenizer's shipped padding to 128 tokens), and the
pipeline build on the text corpus against a build of digits size (1,797 x 64, the quick demo).
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, report  # noqa: E402

import korvane as kv  # noqa: E402
from korvane import text, wordnet  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "embeddings"


def load(size=20000, seed=0, cache=CACHE):
    """A stratified sample of about `size` definitions (as many from every category), their
    categories and their float32 unit vectors (size x 384)."""
    nouns = wordnet.load_nouns()
    picked = [nouns.synsets[i] for i in wordnet.stratified_sample(nouns, size, seed=seed)]
    texts = [s.text for s in picked]

    def progress(done, total):
        if done % (64 * 40) < 64 or done == total:
            print(f"  embedded {done}/{total}", file=sys.stderr, flush=True)

    x, _ = text.embed_cached(texts, cache, progress=progress)
    return texts, [s.category for s in picked], x


def padded_to_128(embedder, texts):
    """The tokenizer as shipped: every text padded (and cut) to 128 tokens."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(text.tokenizer_file()))
    rows = []
    for start in range(0, len(texts), embedder.batch_size):
        encodings = tokenizer.encode_batch(texts[start : start + embedder.batch_size])
        ids = np.array([e.ids for e in encodings], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
        hidden = embedder._session.run(None, {"input_ids": ids, "attention_mask": mask,
                                              "token_type_ids": np.zeros_like(ids)})[0]
        weights = mask[:, :, None].astype(np.float32)
        pooled = (hidden * weights).sum(axis=1) / weights.sum(axis=1)
        rows.append(pooled / np.linalg.norm(pooled, axis=1, keepdims=True))
    return np.vstack(rows)


def bench_embedding(texts, repeat):
    embedder = text.SentenceEmbedder()
    single = text.SentenceEmbedder(batch_size=1)
    rows = []
    seconds, batched = best_of(lambda: embedder.embed(texts), repeat=repeat)
    rows.append(("batches of 64 padded to their longest text", seconds))
    seconds, _ = best_of(lambda: single.embed(texts), repeat=repeat)
    rows.append(("one text per call, no padding", seconds))
    seconds, fixed = best_of(lambda: padded_to_128(embedder, texts), repeat=repeat)
    rows.append(("batches of 64 padded to 128 tokens (as shipped)", seconds))
    report(f"Embedding {len(texts)} WordNet definitions (all-MiniLM-L6-v2 int8, onnxruntime)", rows,
           "batches of 64 padded to their longest text")
    for name, seconds in rows:
        print(f"  {name:44} {len(texts) / seconds:8.0f} texts/s")
    agreement = float(np.min(np.sum(batched * fixed, axis=1)))
    print(f"  lowest cosine between the per-batch and the 128-token vectors: {agreement:.6f}")


def bench_build(categories, x, repeat):
    from sklearn.datasets import load_digits

    digits = load_digits()
    small_x = np.ascontiguousarray(digits.data)
    small_labels = [f"digit-{d}" for d in digits.target]
    n_small = len(small_x)
    rows = []
    seconds, _ = best_of(lambda: kv.Pipeline(small_labels, small_x), repeat=repeat)
    rows.append((f"digits {n_small} x {small_x.shape[1]}", seconds))
    # The sample is in file order, which groups the categories: take every k-th item instead.
    every = np.arange(0, len(x), len(x) / n_small).astype(int)[:n_small]
    sub_x, sub_labels = np.ascontiguousarray(x[every]), [categories[i] for i in every]
    seconds, _ = best_of(lambda: kv.Pipeline(sub_labels, sub_x), repeat=repeat)
    rows.append((f"WordNet {n_small} x {x.shape[1]}", seconds))
    seconds, pipeline = best_of(lambda: kv.Pipeline(categories, x), repeat=repeat)
    rows.append((f"WordNet {len(x)} x {x.shape[1]}", seconds))
    report("Pipeline build (default configuration, PCA sphere)", rows, f"digits {n_small} x {small_x.shape[1]}")
    print(f"  WordNet {len(x)}: EVR {pipeline.explained_variance_ratio:.4f}, "
          f"{len(pipeline.unique_categories())} categories, {len(pipeline.domain_groups())} domain groups")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=20000, help="texts in the corpus (default 20000)")
    parser.add_argument("--throughput", type=int, default=1000, help="texts timed for the embedding throughput")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best one counts")
    parser.add_argument("--only", default="embed,build", help="comma-separated subset of: embed, build")
    args = parser.parse_args()
    only = set(args.only.split(","))

    start = time.perf_counter()
    texts, categories, x = load(args.size)
    print(f"corpus: {len(texts)} WordNet noun definitions in {len(set(categories))} categories, "
          f"{x.shape[0]} x {x.shape[1]} float32, ready in {time.perf_counter() - start:.1f} s")
    if "embed" in only:
        step = max(1, len(texts) // args.throughput)
        bench_embedding(texts[::step][: args.throughput], args.repeat)
    if "build" in only:
        bench_build(categories, x, args.repeat)


if __name__ == "__main__":
    main()

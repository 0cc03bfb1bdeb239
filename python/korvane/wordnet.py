"""The WordNet 3.0 noun definitions as a labelled text corpus.

Each noun synset becomes one text, "lemma: definition", labelled by the lexicographer file the
synset was filed under (noun.animal, noun.food, ...). The database is read from the files of the
Debian package ``wordnet-base`` (``/usr/share/wordnet``), parsed from the data-file format of
wndb(5WN); nothing else is needed.

WordNet's licence allows use and redistribution provided its notice travels with every copy:
:func:`load_nouns` returns the notice from the data file's own header, and whatever prints or
saves the corpus should carry it along.
"""

from __future__ import annotations

import os
import random
import re
from collections import Counter, defaultdict
from dataclasses import dataclass
from pathlib import Path

__all__ = [
    "DEFAULT_DIRECTORY",
    "LEXICOGRAPHER_FILES",
    "NounCorpus",
    "NounSynset",
    "WordNetFormatError",
    "find_directory",
    "load_nouns",
    "parse_data_line",
    "stratified_sample",
]

#: Where the Debian package installs the database.
DEFAULT_DIRECTORY = Path("/usr/share/wordnet")

#: Lexicographer file numbers and names of WordNet 3.0, as listed in lexnames(5WN). The
#: ``lexnames`` file itself is not part of every distribution of the database (Debian's
#: ``wordnet-base`` leaves it out), so the table is kept here and a ``lexnames`` file next to
#: the data files, when there is one, takes precedence.
LEXICOGRAPHER_FILES: dict[int, str] = dict(enumerate([
    "adj.all", "adj.pert", "adv.all", "noun.Tops", "noun.act", "noun.animal", "noun.artifact",
    "noun.attribute", "noun.body", "noun.cognition", "noun.communication", "noun.event",
    "noun.feeling", "noun.food", "noun.group", "noun.location", "noun.motive", "noun.object",
    "noun.person", "noun.phenomenon", "noun.plant", "noun.possession", "noun.process",
    "noun.quantity", "noun.relation", "noun.shape", "noun.state", "noun.substance", "noun.time",
    "verb.body", "verb.change", "verb.cognition", "verb.communication", "verb.competition",
    "verb.consumption", "verb.contact", "verb.creation", "verb.emotion", "verb.motion",
    "verb.perception", "verb.possession", "verb.social", "verb.stative", "verb.weather", "adj.ppl",
]))


class WordNetFormatError(ValueError):
    """A line of a WordNet data file that does not follow wndb(5WN)."""


@dataclass(frozen=True, slots=True)
class NounSynset:
    offset: int
    category: str
    words: tuple[str, ...]
    definition: str
    examples: tuple[str, ...]

    @property
    def lemma(self) -> str:
        return self.words[0]

    @property
    def text(self) -> str:
        return f"{self.lemma}: {self.definition}"


@dataclass(frozen=True, slots=True)
class NounCorpus:
    synsets: tuple[NounSynset, ...]
    licence: str
    source: Path

    def __len__(self) -> int:
        return len(self.synsets)

    @property
    def texts(self) -> list[str]:
        return [s.text for s in self.synsets]

    @property
    def categories(self) -> list[str]:
        return [s.category for s in self.synsets]

    def category_sizes(self) -> dict[str, int]:
        return dict(sorted(Counter(self.categories).items()))

    def senses(self, word: str) -> list[NounSynset]:
        """Every synset that holds ``word`` (case-insensitive, spaces or underscores)."""
        key = word.replace("_", " ").lower()
        return [s for s in self.synsets if any(w.lower() == key for w in s.words)]


def find_directory(directory: str | os.PathLike[str] | None = None) -> Path:
    """The folder holding ``data.noun``: the argument, else ``$WNSEARCHDIR``, else the Debian
    location. Raises FileNotFoundError naming the package to install."""
    candidates = [Path(directory)] if directory is not None else []
    if directory is None and os.environ.get("WNSEARCHDIR"):
        candidates.append(Path(os.environ["WNSEARCHDIR"]))
    if directory is None:
        candidates.append(DEFAULT_DIRECTORY)
    for candidate in candidates:
        if (candidate / "data.noun").is_file():
            return candidate
    raise FileNotFoundError(
        f"WordNet data.noun not found in {', '.join(map(str, candidates))}; "
        "install the Debian package wordnet-base")


def _lexicographer_files(directory: Path) -> dict[int, str]:
    lexnames = directory / "lexnames"
    if not lexnames.is_file():
        return LEXICOGRAPHER_FILES
    table = {}
    for line in lexnames.read_text(encoding="ascii").splitlines():
        fields = line.split()
        if len(fields) >= 2:
            table[int(fields[0])] = fields[1]
    return table


# The definition runs up to the first quoted example sentence; examples are separated by ";".
_EXAMPLE = re.compile(r'"([^"]*)"')


def _split_gloss(gloss: str) -> tuple[str, tuple[str, ...]]:
    quote = gloss.find('"')
    definition = gloss if quote < 0 else gloss[:quote]
    definition = definition.strip().rstrip(";").strip()
    examples = tuple(e.strip() for e in _EXAMPLE.findall(gloss[quote:])) if quote >= 0 else ()
    if not definition:  # a gloss made only of examples
        definition = "; ".join(examples)
    return definition, examples


def parse_data_line(line: str, lexnames: dict[int, str] | None = None) -> NounSynset:
    """One synset line of ``data.noun``:
    ``offset lex_filenum ss_type w_cnt word lex_id [word lex_id ...] p_cnt [ptr ...] | gloss``."""
    head, bar, gloss = line.partition(" | ")
    if not bar:
        head, bar, gloss = line.rstrip().partition(" |")
    if not bar:
        raise WordNetFormatError(f"no gloss separator in line: {line[:60]!r}")
    fields = head.split()
    try:
        offset, lex_filenum, ss_type = int(fields[0]), int(fields[1]), fields[2]
        w_cnt = int(fields[3], 16)
        words = tuple(fields[4 + 2 * i].replace("_", " ") for i in range(w_cnt))
        p_cnt = int(fields[4 + 2 * w_cnt])
    except (IndexError, ValueError) as error:
        raise WordNetFormatError(f"malformed synset line: {line[:60]!r}") from error
    # Each pointer is four fields; a noun synset has nothing else before the gloss.
    if ss_type != "n" or len(fields) != 5 + 2 * w_cnt + 4 * p_cnt or w_cnt == 0:
        raise WordNetFormatError(f"malformed noun synset line: {line[:60]!r}")
    category = (lexnames or LEXICOGRAPHER_FILES).get(lex_filenum)
    if category is None:
        raise WordNetFormatError(f"unknown lexicographer file {lex_filenum} in line: {line[:60]!r}")
    definition, examples = _split_gloss(gloss)
    return NounSynset(offset, category, words, definition, examples)


def load_nouns(directory: str | os.PathLike[str] | None = None, *, min_category_size: int = 100) -> NounCorpus:
    """Every noun synset, in file order. Categories with fewer than ``min_category_size``
    synsets are left out: by default noun.Tops (the 51 unique beginners, not a topic of their
    own) and noun.motive (42), which leaves 24 categories and 82,022 synsets."""
    folder = find_directory(directory)
    lexnames = _lexicographer_files(folder)
    path = folder / "data.noun"
    licence: list[str] = []
    synsets: list[NounSynset] = []
    with path.open(encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if line.startswith("  "):
                # Header lines: two spaces, the line number, then the text.
                licence.append(line[2:].rstrip().partition(" ")[2])
                continue
            if line.strip():
                synsets.append(parse_data_line(line, lexnames))
    sizes = Counter(s.category for s in synsets)
    kept = tuple(s for s in synsets if sizes[s.category] >= min_category_size)
    return NounCorpus(kept, "\n".join(licence).strip() + "\n", path)


def _quotas(sizes: dict[str, int], total: int) -> dict[str, int]:
    """As equal a share of ``total`` for every category as their sizes allow: a category smaller
    than its share gives all it has and the rest is spread over the others."""
    quotas: dict[str, int] = {}
    left = min(total, sum(sizes.values()))
    order = sorted(sizes, key=lambda name: (sizes[name], name))
    for position, name in enumerate(order):
        remaining = len(order) - position
        # The first categories of the remainder round up, so the shares add up to the total.
        share = left // remaining + (1 if left % remaining > 0 else 0)
        quotas[name] = min(sizes[name], share)
        left -= quotas[name]
    return quotas


def stratified_sample(corpus: NounCorpus, size: int, *, seed: int = 0,
                      include: tuple[int, ...] = ()) -> list[int]:
    """Indices of ``size`` synsets (all of them when the corpus is smaller), as many from every
    category as the categories' sizes allow, drawn with a seeded generator, in corpus order. The
    synsets at ``include`` are always taken and count towards their category's share."""
    by_category: dict[str, list[int]] = defaultdict(list)
    for index, synset in enumerate(corpus.synsets):
        by_category[synset.category].append(index)
    forced = set(include)
    rng = random.Random(seed)
    chosen: set[int] = set(forced)
    quotas = _quotas({name: len(members) for name, members in by_category.items()}, size)
    for name in sorted(by_category):
        members = by_category[name]
        taken = sum(1 for i in members if i in forced)
        rest = [i for i in members if i not in forced]
        chosen.update(rng.sample(rest, max(0, min(len(rest), quotas[name] - taken))))
    return sorted(chosen)

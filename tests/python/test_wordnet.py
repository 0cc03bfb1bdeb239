"""The WordNet noun reader: the data-file format on literal lines, and the installed database."""

from collections import Counter

import pytest

from korvane import wordnet

# Two synset lines of WordNet 3.0's data.noun (WordNet 3.0 Copyright 2006 by Princeton University).
LETTUCE_FOOD = ("07723559 13 n 01 lettuce 0 006 @ 07723330 n 0000 #p 11986511 n 0000 ~ 07723753 n 0000 "
                "~ 07724269 n 0000 ~ 07724492 n 0000 ~ 07724654 n 0000 | leaves of any of various plants of "
                "Lactuca sativa  \n")
CRISPHEAD = ("07724269 13 n 03 crisphead_lettuce 0 iceberg_lettuce 0 iceberg 0 002 @ 07723559 n 0000 "
             "#p 11986900 n 0000 | lettuce with crisp tightly packed light-green leaves in a firm head; "
             '"iceberg is still the most popular variety of lettuce"  \n')


def test_a_synset_line_gives_words_category_and_text():
    synset = wordnet.parse_data_line(LETTUCE_FOOD)
    assert (synset.offset, synset.category, synset.words) == (7723559, "noun.food", ("lettuce",))
    assert synset.text == "lettuce: leaves of any of various plants of Lactuca sativa"
    assert synset.examples == ()


def test_words_keep_their_spaces_and_examples_leave_the_definition():
    synset = wordnet.parse_data_line(CRISPHEAD)
    assert synset.words == ("crisphead lettuce", "iceberg lettuce", "iceberg")
    assert synset.definition == "lettuce with crisp tightly packed light-green leaves in a firm head"
    assert synset.examples == ("iceberg is still the most popular variety of lettuce",)


@pytest.mark.parametrize("gloss, definition, examples", [
    ('a domestic animal; "the dog barked all night"', "a domestic animal", ("the dog barked all night",)),
    ('one; two; "x"; "y"', "one; two", ("x", "y")),
    ("a plain definition; with a second clause", "a plain definition; with a second clause", ()),
    ('"only an example"', "only an example", ("only an example",)),
])
def test_gloss_split(gloss, definition, examples):
    synset = wordnet.parse_data_line(f"00000001 05 n 01 thing 0 000 | {gloss}  \n")
    assert (synset.definition, synset.examples) == (definition, examples)


@pytest.mark.parametrize("line", [
    "07723559 13 n 01 lettuce 0 000 leaves without a bar\n",                    # no gloss
    "07723559 13 n 01 lettuce 0 001 @ 07723330 n | leaves\n",                   # pointer cut short
    "07723559 13 n 02 lettuce 0 000 | leaves\n",                                # fewer words than w_cnt
    "07723559 13 v 01 lettuce 0 000 | leaves\n",                                # not a noun synset
    "07723559 99 n 01 lettuce 0 000 | leaves\n",                                # no such lexicographer file
    "07723559 13 n zz lettuce 0 000 | leaves\n",                                # w_cnt not hexadecimal
])
def test_malformed_lines_are_refused(line):
    with pytest.raises(wordnet.WordNetFormatError):
        wordnet.parse_data_line(line)


def test_a_database_folder_of_its_own(tmp_path):
    # Header lines, then synsets; a lexnames file next to the data takes precedence over the table.
    (tmp_path / "data.noun").write_text(
        "  1 A licence notice  \n  2   \n  3 Second paragraph.  \n" + LETTUCE_FOOD + CRISPHEAD)
    (tmp_path / "lexnames").write_text("13\tnoun.victuals\t1\n")
    corpus = wordnet.load_nouns(tmp_path, min_category_size=1)
    assert corpus.licence == "A licence notice\n\nSecond paragraph.\n"
    assert corpus.categories == ["noun.victuals", "noun.victuals"]
    assert corpus.texts[1].startswith("crisphead lettuce: lettuce with crisp")
    with pytest.raises(FileNotFoundError, match="wordnet-base"):
        wordnet.load_nouns(tmp_path / "elsewhere")


@pytest.fixture(scope="module")
def nouns():
    try:
        return wordnet.load_nouns()
    except FileNotFoundError as error:
        pytest.skip(f"WordNet database not installed (Debian package wordnet-base): {error}")


def test_the_installed_database(nouns):
    sizes = nouns.category_sizes()
    assert len(nouns) == 82022 and len(sizes) == 24
    assert "noun.Tops" not in sizes and "noun.motive" not in sizes
    assert sizes["noun.artifact"] == 11587 and sizes["noun.shape"] == 341
    assert "WordNet 3.0 Copyright 2006 by Princeton University." in nouns.licence
    assert not any(line.startswith("  ") for line in nouns.texts)


def test_lettuce_is_food_plant_and_slang_for_money(nouns):
    senses = nouns.senses("lettuce")
    assert sorted(s.category for s in senses) == ["noun.food", "noun.plant", "noun.possession"]
    money = next(s for s in senses if s.category == "noun.possession")
    assert money.text == "boodle: informal terms for money"
    assert {s.lemma for s in nouns.senses("Iceberg_Lettuce")} == {"crisphead lettuce"}


def test_small_categories_can_be_kept(nouns):
    everything = wordnet.load_nouns(min_category_size=1)
    assert len(everything) == 82115
    assert everything.category_sizes()["noun.Tops"] == 51


def test_stratified_sample(nouns):
    lettuce = next(i for i, s in enumerate(nouns.synsets) if s.text.startswith("lettuce: leaves"))
    picked = wordnet.stratified_sample(nouns, 2400, seed=3, include=(lettuce,))
    assert picked == wordnet.stratified_sample(nouns, 2400, seed=3, include=(lettuce,))
    assert picked != wordnet.stratified_sample(nouns, 2400, seed=4, include=(lettuce,))
    assert lettuce in picked and picked == sorted(set(picked))
    counts = Counter(nouns.synsets[i].category for i in picked)
    assert set(counts.values()) == {100} and len(counts) == 24


def test_small_categories_give_all_they_have_and_the_total_is_kept(nouns):
    picked = wordnet.stratified_sample(nouns, 20000)
    counts = Counter(nouns.synsets[i].category for i in picked)
    assert len(picked) == 20000
    sizes = nouns.category_sizes()
    short = {name for name in counts if counts[name] == sizes[name]}
    assert {"noun.shape", "noun.relation", "noun.phenomenon", "noun.process"} <= short
    assert max(counts[n] for n in counts if n not in short) - min(counts[n] for n in counts if n not in short) <= 1
    assert len(wordnet.stratified_sample(nouns, 10**6)) == len(nouns)

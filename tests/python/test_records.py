"""The per-user record stores under ~/.korvane/ and the feedback classes.

Every test runs with HOME in a temporary folder; the real home folder is never touched."""

import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import korvane as kv


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("USERPROFILE", raising=False)
    return home


def feedback_store(home):
    return home / ".korvane" / "feedback_events.json"


def event_dict(corpus_id, query_id, score=0.5, timestamp="1700000000"):
    return {"corpus_id": corpus_id, "query_id": query_id, "score": score, "timestamp": timestamp}


def line_of(event):
    return json.dumps(event, separators=(",", ":")) + "\n"


def write_legacy(path, events):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(events, indent=1))


def child_env(home):
    env = dict(os.environ, HOME=str(home))
    env.pop("USERPROFILE", None)
    return env


# ---- appends ------------------------------------------------------------------------------------

def test_first_append_creates_folder_and_one_line(home):
    path = kv.FeedbackEvent("c", "q", 0.25, "17").append_to_default_store()
    assert path == str(feedback_store(home))
    assert feedback_store(home).read_text() == line_of(event_dict("c", "q", 0.25, "17"))
    assert os.listdir(home / ".korvane") == ["feedback_events.json"]


@pytest.mark.parametrize("legacy, expected_before", [
    ("  [ ]", []),
    (json.dumps([event_dict("c", "a"), event_dict("c", "b", 1.0)], indent=2), [event_dict("c", "a"), event_dict("c", "b", 1.0)]),
    # White space the readers skip before the array, beyond the ASCII five.
    ("\v\u00a0\u3000" + json.dumps([event_dict("c", "a")]), [event_dict("c", "a")]),
])
def test_legacy_array_is_migrated_to_lines_on_first_append(home, legacy, expected_before):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_text(legacy, encoding="utf-8")
    kv.FeedbackEvent("c", "new", 0.75, "9").append_to_default_store()
    assert store.read_text() == "".join(map(line_of, expected_before + [event_dict("c", "new", 0.75, "9")]))
    # The migration's temporary file is gone: only the store is in the folder.
    assert os.listdir(store.parent) == ["feedback_events.json"]


def test_migration_is_logged_at_debug(home, caplog):
    store = feedback_store(home)
    write_legacy(store, [event_dict("c", "a"), event_dict("c", "b")])
    with caplog.at_level(logging.DEBUG, logger="korvane_embed.feedback"):
        kv.FeedbackEvent("c", "q", 0.5).append_to_default_store()
        kv.FeedbackEvent("c", "r", 0.5).append_to_default_store()
    [record] = [r for r in caplog.records if r.name == "korvane_embed.feedback"]
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == "record store migrated to one record per line"
    assert (record.path, record.records) == (str(store), 2)


def test_line_store_is_appended_without_being_read(home):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_text("{not json}\n")
    kv.FeedbackEvent("c", "q", 0.5, "1").append_to_default_store()
    assert store.read_text() == "{not json}\n" + line_of(event_dict("c", "q", 0.5, "1"))


def test_malformed_line_is_skipped_on_load_and_a_failed_append_leaves_the_store_unchanged(home, caplog):
    store = feedback_store(home)
    store.parent.mkdir()
    good = line_of(event_dict("c", "a"))
    store.write_text(good + '{"corpus_id": "c", "query_id":}\n')
    with caplog.at_level(logging.WARNING, logger="korvane_embed.feedback"):
        assert len(kv.FeedbackAggregator.load_default()) == 1
        assert len(kv.FeedbackAggregator.load(str(store))) == 1
    assert [(r.getMessage(), r.line, r.error) for r in caplog.records if r.name == "korvane_embed.feedback"] == [
        ("damaged record store line skipped", 2, "expected value at line 2 column 31")] * 2

    legacy = b'[\n  {"corpus_id": "c", "query_id": "a", "score": 0.5, "timestamp": "1"},\n  {"corpus_id": \n'
    store.write_bytes(legacy)
    with pytest.raises(ValueError, match=rf"^failed to append event: {store}: .* at line 4 column 1$"):
        kv.FeedbackEvent("c", "q", 0.5).append_to_default_store()
    assert store.read_bytes() == legacy
    assert os.listdir(store.parent) == ["feedback_events.json"]


def test_record_of_the_wrong_shape_fails_the_migration(home):
    store = feedback_store(home)
    write_legacy(store, [{"corpus_id": "c"}])
    before = store.read_bytes()
    with pytest.raises(ValueError, match=rf"^failed to append event: {store}: missing field `query_id`$"):
        kv.FeedbackEvent("c", "q", 0.5).append_to_default_store()
    assert store.read_bytes() == before


# ---- loads -------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, count", [
    (None, 0),
    ("", 0),
    (" \n\t\r\n", 0),
    ("\u00a0\u2028\u3000\v\f\n", 0),
    (line_of(event_dict("c", "a")).strip() + " " + line_of(event_dict("d", "b")), 2),
    ("\u00a0" + json.dumps([event_dict("c", "a")]) + "\n ", 1),
])
def test_load_layouts_and_whitespace(tmp_path, text, count):
    path = tmp_path / "events.json"
    if text is not None:
        path.write_text(text, encoding="utf-8")
    agg = kv.FeedbackAggregator.load(str(path))
    assert len(agg) == count
    assert bool(agg) is (count > 0)


def test_unicode_whitespace_is_not_allowed_between_values(tmp_path, caplog):
    path = tmp_path / "events.json"
    path.write_text(line_of(event_dict("c", "a")) + "\u00a0" + line_of(event_dict("c", "b")), encoding="utf-8")
    with caplog.at_level(logging.WARNING, logger="korvane_embed.feedback"):
        assert len(kv.FeedbackAggregator.load(str(path))) == 1
    assert [(r.line, r.error) for r in caplog.records] == [(2, "expected value at line 2 column 1")]


# ---- home folder -------------------------------------------------------------------------------

def test_userprofile_when_home_is_unset(tmp_path, monkeypatch):
    profile = tmp_path / "profile"
    monkeypatch.delenv("HOME")
    monkeypatch.setenv("USERPROFILE", str(profile))
    path = kv.FeedbackEvent("c", "q", 0.5).append_to_default_store()
    assert path == str(profile / ".korvane" / "feedback_events.json")
    assert len(kv.FeedbackAggregator.load_default()) == 1


def test_neither_home_nor_userprofile(monkeypatch):
    monkeypatch.delenv("HOME")
    with pytest.raises(ValueError, match=r"^failed to append event: neither HOME nor USERPROFILE is set\.$"):
        kv.FeedbackEvent("c", "q", 0.5).append_to_default_store()
    with pytest.raises(ValueError, match=r"^failed to load default store: neither HOME nor USERPROFILE is set\.$"):
        kv.FeedbackAggregator.load_default()
    with pytest.raises(ValueError, match=r"^failed to load default store: neither HOME nor USERPROFILE is set\.$"):
        kv.load_default_store()


# ---- meta-training records ---------------------------------------------------------------------

FEATURES = {"n_items": 90, "n_categories": 3, "dim": 8, "mean_members_per_category": 30.0,
            "category_size_entropy": 1.0, "mean_sparsity": 0.0, "axis_utilization_entropy": 0.9,
            "noise_estimate": 0.1, "mean_intra_category_similarity": 0.6, "mean_inter_category_similarity": 0.1,
            "category_separation_ratio": 6.0}


def training_record(corpus_id):
    return {"corpus_id": corpus_id, "features": FEATURES, "best_config": {"routing": {"num_domain_groups": 4}},
            "best_score": 0.5, "metric_name": "default_composite", "strategy": "random",
            "timestamp": "1700000000"}


def test_meta_store_round_trip(home):
    assert kv.load_default_store() == []
    path = kv.append_to_default_store(training_record("a"))
    assert path == str(home / ".korvane" / "meta_records.json")
    kv.append_to_default_store(training_record("b"))
    loaded = kv.load_default_store()
    assert [r["corpus_id"] for r in loaded] == ["a", "b"]
    assert list(loaded[0]) == ["corpus_id", "features", "best_config", "best_score", "score_lift", "metric_name",
                               "strategy", "timestamp"]
    assert loaded[0]["score_lift"] is None
    assert loaded[0]["best_config"]["routing"]["num_domain_groups"] == 4
    # A loaded record goes back in unchanged, and fits a meta-model.
    kv.append_to_default_store(loaded[0])
    model = kv.NearestNeighborMetaModel()
    model.fit(kv.load_default_store())
    assert repr(model) == "NearestNeighborMetaModel(records=3)"


def test_meta_store_rejections():
    with pytest.raises(ValueError, match=r"^invalid record dict: missing field `features`$"):
        kv.append_to_default_store({"corpus_id": "a"})


# ---- FeedbackEvent and FeedbackAggregator ------------------------------------------------------

def test_event_values_and_repr():
    event = kv.FeedbackEvent("c", "q", 0.5)
    assert repr(event) == 'FeedbackEvent(corpus_id="c", query_id="q", score=0.5000)'
    assert event.timestamp.isdigit() and abs(int(event.timestamp) - time.time()) < 60
    assert kv.FeedbackEvent("c", "q", 1.7).score == 1.7
    given = kv.FeedbackEvent(corpus_id='a"\n', query_id="q", score=2, timestamp="5")
    assert given.to_dict() == {"corpus_id": 'a"\n', "query_id": "q", "score": 2.0, "timestamp": "5"}
    assert repr(given) == 'FeedbackEvent(corpus_id="a\\"\\n", query_id="q", score=2.0000)'
    with pytest.raises(AttributeError):
        given.score = 0.1


def test_aggregator_summaries_clamp_but_keep_scores():
    agg = kv.FeedbackAggregator()
    assert (len(agg), bool(agg), repr(agg)) == (0, False, "FeedbackAggregator(events=0)")
    assert agg.summarize_all() == {}
    for corpus, score in [("b", 1.7), ("a", -0.2), ("b", 0.5)]:
        agg.record(kv.FeedbackEvent(corpus, "q", score, "1"))
    assert repr(agg) == "FeedbackAggregator(events=3)"
    assert agg.corpus_ids() == ["a", "b"]
    assert agg.summarize("unknown") is None
    assert agg.summarize("b") == {"corpus_id": "b", "n_events": 2, "mean_score": 0.75, "min_score": 0.5,
                                  "max_score": 1.0}
    assert agg.summarize_all() == {"a": {"corpus_id": "a", "n_events": 1, "mean_score": 0.0, "min_score": 0.0,
                                         "max_score": 0.0}, "b": agg.summarize("b")}
    with pytest.raises(TypeError):
        agg.record({"corpus_id": "c"})


def test_save_writes_an_indented_array_that_loads_back(tmp_path):
    agg = kv.FeedbackAggregator()
    events = [kv.FeedbackEvent("c", "q1", 1.7, "1"), kv.FeedbackEvent("d", "q2", 0.0, "2")]
    for event in events:
        agg.record(event)
    path = tmp_path / "new" / "folder" / "events.json"
    assert agg.save(str(path)) is None
    assert path.read_text() == json.dumps([e.to_dict() for e in events], indent=2)
    back = kv.FeedbackAggregator.load(str(path))
    assert back.summarize_all() == agg.summarize_all()
    assert os.listdir(path.parent) == ["events.json"]
    # A saved file is a legacy-layout store: appending migrates it.
    kv.FeedbackAggregator().save(str(path))
    assert path.read_text() == "[]"


def test_failed_save_keeps_the_target(tmp_path):
    target = tmp_path / "events.json"
    target.mkdir()
    agg = kv.FeedbackAggregator()
    agg.record(kv.FeedbackEvent("c", "q", 0.5, "1"))
    with pytest.raises(ValueError, match=r"^failed to save: "):
        agg.save(str(target))
    assert target.is_dir() and len(agg) == 1
    assert sorted(os.listdir(tmp_path)) == ["events.json", "home"]


# ---- many processes, and processes killed half-way ----------------------------------------------

APPENDER = textwrap.dedent("""
    import os, sys, time
    import korvane as kv
    proc, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    # Every process that finds the array waits a little before migrating, so they all reach the
    # migration together and most find the store replaced by the time they hold its lock.
    kv._native._testhooks.pause_store_writes("array_seen", 50)
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.001)
    for i in range(count):
        kv.FeedbackEvent("c", f"p{proc}-{i}", i / count, str(i)).append_to_default_store()
""")


@pytest.mark.usefixtures("hooks")  # the children pause store writes through them
def test_four_processes_append_to_a_legacy_store(home, tmp_path):
    store = feedback_store(home)
    legacy = [event_dict("old", "a"), event_dict("old", "b")]
    write_legacy(store, legacy)
    go = tmp_path / "go"
    children = [subprocess.Popen([sys.executable, "-c", APPENDER, str(p), "500", str(go)], env=child_env(home),
                                 stdout=subprocess.PIPE, text=True) for p in range(4)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    go.touch()
    for child in children:
        assert child.wait(timeout=120) == 0

    lines = store.read_text().split("\n")
    assert lines[-1] == ""
    records = [json.loads(line) for line in lines[:-1]]
    assert len(records) == 2002
    assert records[:2] == legacy
    query_ids = [r["query_id"] for r in records[2:]]
    assert sorted(query_ids) == sorted(f"p{p}-{i}" for p in range(4) for i in range(500))
    for p in range(4):  # each process's records in its own order
        mine = [q for q in query_ids if q.startswith(f"p{p}-")]
        assert mine == [f"p{p}-{i}" for i in range(500)]
    assert len(kv.FeedbackAggregator.load_default()) == 2002
    assert os.listdir(store.parent) == ["feedback_events.json"]


def test_threads_of_one_process_append_to_a_legacy_store(home):
    store = feedback_store(home)
    write_legacy(store, [event_dict("old", "a")])
    barrier = threading.Barrier(8)

    def append(t):
        barrier.wait()
        for i in range(200):
            kv.FeedbackEvent("c", f"t{t}-{i}", 0.5, "1").append_to_default_store()

    threads = [threading.Thread(target=append, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    agg = kv.FeedbackAggregator.load_default()
    assert len(agg) == 1601
    assert agg.summarize("c")["n_events"] == 1600
    assert os.listdir(store.parent) == ["feedback_events.json"]


KILLED = textwrap.dedent("""
    import sys
    import korvane as kv
    action, stage, path = sys.argv[1], sys.argv[2], sys.argv[3]
    kv._native._testhooks.pause_store_writes(stage, 60_000)
    if action == "migrate":
        kv.FeedbackEvent("c", "new", 0.5, "9").append_to_default_store()
    else:
        agg = kv.FeedbackAggregator.load(path)
        agg.record(kv.FeedbackEvent("c", "new", 0.5, "9"))
        agg.save(path)
    print("not paused", flush=True)
""")


def writes_unnamed_files(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def kill_at(home, action, stage, path):
    child = subprocess.Popen([sys.executable, "-c", KILLED, action, stage, str(path)], env=child_env(home),
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == f"paused {stage}\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL


OLD = [event_dict("c", f"q{i}", i / 10) for i in range(5)]


@pytest.mark.parametrize("stage, finished", [("temp_half_written", False), ("temp_written", False),
                                             ("replaced", True)])
@pytest.mark.usefixtures("hooks")
def test_migration_killed_half_way_leaves_old_or_new_content(home, stage, finished):
    store = feedback_store(home)
    write_legacy(store, OLD)
    before = store.read_bytes()
    kill_at(home, "migrate", stage, store)
    if finished:
        assert store.read_text() == "".join(map(line_of, OLD))
    else:
        assert store.read_bytes() == before
    if stage == "temp_half_written" and writes_unnamed_files(store.parent):
        # The new content is written to an unnamed file: a crash then leaves nothing behind.
        assert os.listdir(store.parent) == ["feedback_events.json"]
    assert len(kv.FeedbackAggregator.load_default()) == len(OLD)
    # The next append completes the work.
    kv.FeedbackEvent("c", "after", 0.5, "10").append_to_default_store()
    assert store.read_text().endswith(line_of(event_dict("c", "after", 0.5, "10")))
    assert len(kv.FeedbackAggregator.load_default()) == len(OLD) + 1


@pytest.mark.parametrize("stage, finished", [("temp_half_written", False), ("temp_written", False),
                                             ("replaced", True)])
@pytest.mark.usefixtures("hooks")
def test_save_killed_half_way_leaves_old_or_new_content(home, tmp_path, stage, finished):
    path = tmp_path / "saved.json"
    old = kv.FeedbackAggregator()
    for e in OLD:
        old.record(kv.FeedbackEvent(**e))
    old.save(str(path))
    before = path.read_bytes()
    kill_at(home, "save", stage, path)
    loaded = kv.FeedbackAggregator.load(str(path))
    if finished:
        assert len(loaded) == len(OLD) + 1
        assert loaded.summarize("c")["n_events"] == len(OLD) + 1
    else:
        assert path.read_bytes() == before
        assert len(loaded) == len(OLD)

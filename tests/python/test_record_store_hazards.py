"""The record stores and output paths under what users' machines do to files: other processes
saving and appending at once, writers killed half-way, damaged lines, special files, symbolic
links, unreadable folders, paths with NUL characters, full files.

Each risky call runs in a child process with a time limit, so that a store that blocks fails the
test instead of hanging the suite. Every test runs with HOME in a temporary folder."""

import json
import logging
import os
import re
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import korvane as kv

# The autouse HOME fixture and the store helpers of the record store tests.
from test_records import child_env, feedback_store, home, kill_at, line_of, training_record  # noqa: F401


def meta_store(home):
    return home / ".korvane" / "meta_records.json"


def event(query_id, corpus_id="c", score=0.5, timestamp="1"):
    return {"corpus_id": corpus_id, "query_id": query_id, "score": score, "timestamp": timestamp}


A, B = line_of(event("a")), line_of(event("b"))

# A child that runs one store call and prints its outcome as JSON: what it returned (the number of
# records, or the path) or the ValueError's text.
CALL = textwrap.dedent("""
    import json, sys
    import korvane as kv
    call, path = sys.argv[1], sys.argv[2]
    calls = {
        "load": lambda: len(kv.FeedbackAggregator.load(path)),
        "load_default": lambda: len(kv.FeedbackAggregator.load_default()),
        "load_default_store": lambda: len(kv.load_default_store()),
        "append": lambda: kv.FeedbackEvent("c", "q", 0.5, "1").append_to_default_store(),
        "save_new": lambda: kv.FeedbackAggregator().save(path),
    }
    if len(sys.argv) > 3:  # run as this unprivileged user
        import os
        os.setgroups([])
        os.setgid(int(sys.argv[3]))
        os.setuid(int(sys.argv[3]))
    try:
        print(json.dumps({"result": calls[call]()}))
    except ValueError as e:
        print(json.dumps({"error": str(e)}))
""")


def call_in_child(home, call, path="", user=None, timeout=20):
    argv = [sys.executable, "-c", CALL, call, str(path)] + ([str(user)] if user is not None else [])
    try:
        done = subprocess.run(argv, env=child_env(home), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call}({path}) still running after {timeout} s")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# ---- a save over the live store keeps what other processes appended ----------------------------

APPENDER = textwrap.dedent("""
    import os, sys, time
    import korvane as kv
    proc, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    while not os.path.exists(go):
        time.sleep(0.001)
    for i in range(count):
        kv.FeedbackEvent("c", f"p{proc}-{i}", 0.5, str(i)).append_to_default_store()
""")

SAVER = textwrap.dedent("""
    import os, sys, time
    import korvane as kv
    go, stop = sys.argv[1], sys.argv[2]
    while not os.path.exists(go):
        time.sleep(0.001)
    saved = 0
    while not os.path.exists(stop) or saved < 3:
        agg = kv.FeedbackAggregator.load_default()
        agg.record(kv.FeedbackEvent("s", f"s-{saved}", 1.0, "0"))
        agg.save(os.path.join(os.environ["HOME"], ".korvane", "feedback_events.json"))
        saved += 1
    print(saved)
""")


def test_four_appenders_and_a_saver_lose_nothing(home, tmp_path):
    go, stop = tmp_path / "go", tmp_path / "stop"
    appenders = [subprocess.Popen([sys.executable, "-c", APPENDER, str(p), "400", str(go)], env=child_env(home))
                 for p in range(4)]
    saver = subprocess.Popen([sys.executable, "-c", SAVER, str(go), str(stop)], env=child_env(home),
                             stdout=subprocess.PIPE, text=True)
    go.touch()
    try:
        for child in appenders:
            assert child.wait(timeout=180) == 0
    finally:
        stop.touch()
    out, _ = saver.communicate(timeout=120)
    assert saver.returncode == 0
    saves = int(out)

    records = read_any_layout(feedback_store(home).read_text())
    query_ids = [r["query_id"] for r in records]
    expected = {f"p{p}-{i}" for p in range(4) for i in range(400)} | {f"s-{i}" for i in range(saves)}
    assert sorted(query_ids) == sorted(expected)  # each appended and each saved record, once
    assert len(kv.FeedbackAggregator.load_default()) == len(expected)


def read_any_layout(text):
    text = text.strip()
    if text.startswith("["):
        return json.loads(text)
    return [json.loads(line) for line in text.split("\n") if line]


def test_save_over_the_loaded_store_keeps_later_appends_and_refuses_a_rewritten_one(home, tmp_path):
    kv.FeedbackEvent("c", "a", 0.5, "1").append_to_default_store()
    agg = kv.FeedbackAggregator.load_default()
    agg.record(kv.FeedbackEvent("c", "mine", 0.5, "2"))
    kv.FeedbackEvent("c", "theirs", 0.5, "3").append_to_default_store()
    store = str(feedback_store(home))
    agg.save(store)
    assert [r["query_id"] for r in read_any_layout(feedback_store(home).read_text())] == ["a", "theirs", "mine"]
    # Saving again writes nothing twice, and keeps what came meanwhile.
    kv.FeedbackEvent("c", "later", 0.5, "4").append_to_default_store()
    agg.save(store)
    assert [r["query_id"] for r in read_any_layout(feedback_store(home).read_text())] == ["a", "theirs", "mine",
                                                                                          "later"]
    # Another aggregator replaces the store with other content: a save would drop it, so it is refused.
    other = kv.FeedbackAggregator()
    other.record(kv.FeedbackEvent("c", "other", 0.5, "5"))
    other.save(store)
    before = feedback_store(home).read_bytes()
    with pytest.raises(ValueError, match=rf"^failed to save: {store}: changed since it was loaded"):
        agg.save(store)
    assert feedback_store(home).read_bytes() == before
    # Saving somewhere else is an export: the events as they are.
    export = tmp_path / "export.json"
    agg.save(str(export))
    assert [r["query_id"] for r in json.loads(export.read_text())] == ["a", "mine"]


# ---- writers killed between naming the temporary file and renaming it ---------------------------

@pytest.mark.parametrize("killed, next_write", [("migrate", "append"), ("save", "save"), ("save", "append")])
def test_temporary_file_of_a_killed_writer_is_removed_by_the_next_write(home, killed, next_write):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_text(json.dumps([event("a"), event("b")]) if killed == "migrate" else A + B)
    # Not a temporary file of this store: left alone.
    foreign = store.parent / ".tmpABCDEFGH"
    foreign.write_text("someone else's")
    kill_at(home, killed, "temp_written", store)  # the temporary file is named, not yet renamed
    left = sorted(os.listdir(store.parent))
    assert len(left) == 3 and any(name.startswith(".tmp") and name.endswith(".feedback_events.json")
                                  for name in left), left
    if next_write == "append":
        kv.FeedbackEvent("c", "after", 0.5, "10").append_to_default_store()
    else:
        kv.FeedbackAggregator.load(str(store)).save(str(store))
    assert sorted(os.listdir(store.parent)) == [".tmpABCDEFGH", "feedback_events.json"]
    assert foreign.read_text() == "someone else's"


# ---- damaged lines ------------------------------------------------------------------------------

CUT = line_of(event("cut"))[:25]


@pytest.mark.parametrize("content, damaged_lines", [
    pytest.param(A + B + CUT, [3], id="last line cut short"),
    pytest.param(A + "\0" * 64, [2], id="NUL run"),
    pytest.param(A + "\0" * 40 + "\n" + B, [2], id="NUL run mid-file"),
    pytest.param(A + '{"corpus_id": "c", "query_id":}\n' + B, [2], id="malformed line"),
    pytest.param(A + '{"corpus_id": "c"}\n' + B, [2], id="record of the wrong shape"),
    pytest.param("\ufeff" + A + B, [], id="byte-order mark before lines"),
])
def test_a_damaged_line_takes_nothing_else_with_it(home, caplog, content, damaged_lines):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_bytes(content.encode())
    readable = [json.loads(line) for line in content.lstrip("\ufeff").split("\n")
                if line.startswith('{"corpus_id":"c","query_id":')]
    kv.FeedbackEvent("c", "x", 0.5, "7").append_to_default_store()
    kv.FeedbackEvent("c", "y", 0.5, "8").append_to_default_store()
    with caplog.at_level(logging.WARNING, logger="korvane_embed.feedback"):
        agg = kv.FeedbackAggregator.load_default()
    assert [e for e in agg_events(agg)] == readable + [event("x", timestamp="7"), event("y", timestamp="8")]
    warnings = [r for r in caplog.records if r.name == "korvane_embed.feedback"]
    assert [(r.levelno, r.getMessage(), r.path, r.line) for r in warnings] == [
        (logging.WARNING, "damaged record store line skipped", str(store), n) for n in damaged_lines]
    # The appends started lines of their own: the file's bytes are its old bytes, then the two records.
    text = store.read_bytes().decode()
    newline = "" if content.endswith("\n") or not content else "\n"
    assert text == content + newline + line_of(event("x", timestamp="7")) + line_of(event("y", timestamp="8"))


def agg_events(agg):
    # The aggregator has no event list; summaries and a save show what it holds.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "events.json")
        agg.save(path)
        return json.loads(Path(path).read_text())


def test_byte_order_mark_before_a_legacy_array_is_migrated(home):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_bytes(("\ufeff" + json.dumps([event("a"), event("b")], indent=2)).encode())
    kv.FeedbackEvent("c", "x", 0.5, "7").append_to_default_store()
    assert store.read_text() == A + B + line_of(event("x", timestamp="7"))
    assert len(kv.FeedbackAggregator.load_default()) == 3


def test_damaged_lines_of_the_meta_store_are_skipped_too(home, caplog):
    kv.append_to_default_store(training_record("a"))
    with meta_store(home).open("a") as f:
        f.write('{"corpus_id": "trunc')
    kv.append_to_default_store(training_record("b"))
    with caplog.at_level(logging.WARNING, logger="korvane_embed.feedback"):
        assert [r["corpus_id"] for r in kv.load_default_store()] == ["a", "b"]
    assert [r.line for r in caplog.records if r.name == "korvane_embed.feedback"] == [2]


# ---- what is not a regular file -----------------------------------------------------------------

def special_store(home, kind, tmp_path):
    store = feedback_store(home)
    store.parent.mkdir(exist_ok=True)
    if kind == "fifo":
        os.mkfifo(store)
    elif kind == "dev_zero":
        store.symlink_to("/dev/zero")
    elif kind == "folder":
        store.mkdir()
    elif kind == "symlink_loop":
        store.symlink_to(store.name)
    return store


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "not a regular file"),
    ("dev_zero", "not a regular file"),
    ("folder", "Is a directory"),
    ("symlink_loop", "Too many levels of symbolic links"),
])
@pytest.mark.parametrize("call, prefix", [
    ("load_default", "failed to load default store"),
    ("load", "failed to load"),
    ("append", "failed to append event"),
    ("save_new", "failed to save"),
])
def test_special_files_at_the_store_path_are_refused_without_blocking(home, tmp_path, kind, reason, call, prefix):
    store = special_store(home, kind, tmp_path)
    outcome = call_in_child(home, call, store)
    assert outcome == {"error": f"{prefix}: {store}: {reason}"}
    assert os.path.islink(store) or kind in ("fifo", "folder")
    assert sorted(os.listdir(store.parent)) == ["feedback_events.json"]


def test_meta_store_fifo_is_refused(home, tmp_path):
    os.makedirs(meta_store(home).parent)
    os.mkfifo(meta_store(home))
    assert call_in_child(home, "load_default_store") == {
        "error": f"failed to load default store: {meta_store(home)}: not a regular file"}


# ---- an unprivileged user ------------------------------------------------------------------------

NOBODY = 65534


@pytest.fixture
def shared_home():
    """A HOME that another user can reach (pytest's own folders are private to root)."""
    if os.geteuid() != 0:
        pytest.skip("switching to an unprivileged user needs root")
    folder = Path(tempfile.mkdtemp(prefix="korvane-home-"))
    folder.chmod(0o755)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)], check=True)


# The interpreter lives under root's private home here, so `runuser` cannot start it as another
# user; the child starts as root and drops to the unprivileged user before touching the store.
@pytest.mark.parametrize("layout", ["private folder", "private file"])
@pytest.mark.parametrize("call, prefix", [
    ("load_default", "failed to load default store"),
    ("load_default_store", "failed to load default store"),
    ("append", "failed to append event"),
])
def test_unreadable_store_is_an_error_naming_the_path(shared_home, layout, call, prefix):
    folder = shared_home / ".korvane"
    folder.mkdir()
    for name in ("feedback_events.json", "meta_records.json"):
        (folder / name).write_text("")
    if layout == "private folder":
        folder.chmod(0o700)
    else:
        folder.chmod(0o777)
        for name in ("feedback_events.json", "meta_records.json"):
            (folder / name).chmod(0o600)
    store = folder / ("meta_records.json" if call == "load_default_store" else "feedback_events.json")
    outcome = call_in_child(shared_home, call, user=NOBODY)
    assert outcome == {"error": f"{prefix}: {store}: Permission denied"}


# ---- symbolic links stay links ---------------------------------------------------------------------

def test_symlinked_store_keeps_its_link_through_migration_and_save(home, tmp_path):
    real = tmp_path / "elsewhere" / "events.json"
    real.parent.mkdir()
    real.write_text(json.dumps([event("a")]))
    store = feedback_store(home)
    store.parent.mkdir()
    store.symlink_to(os.path.relpath(real, store.parent))
    kv.FeedbackEvent("c", "x", 0.5, "7").append_to_default_store()  # migrates through the link
    assert store.is_symlink() and real.read_text() == line_of(event("a")) + line_of(event("x", timestamp="7"))
    agg = kv.FeedbackAggregator.load_default()
    agg.record(kv.FeedbackEvent("c", "y", 0.5, "8"))
    agg.save(str(store))
    assert store.is_symlink() and len(json.loads(real.read_text())) == 3
    kv.FeedbackAggregator().save(str(store))
    assert store.is_symlink() and real.read_text() == "[]"
    assert sorted(os.listdir(store.parent)) == ["feedback_events.json"]
    assert sorted(os.listdir(real.parent)) == ["events.json"]


# ---- paths with a NUL character ---------------------------------------------------------------------

@pytest.mark.parametrize("call, argument", [
    (lambda p: kv.FeedbackAggregator.load(p), "load() argument 'path'"),
    (lambda p: kv.FeedbackAggregator().save(p), "save() argument 'path'"),
    (lambda p: kv.visualize(["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]], output=p, open_browser=False),
     "visualize() argument 'output'"),
    (lambda p: kv.visualize_pipeline(kv.Pipeline(["a", "b", "c", "a"], [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0],
                                                                        [1, 1, 0, 0]]),
                                      output=p, open_browser=False),
     "visualize_pipeline() argument 'output'"),
])
def test_paths_with_nul_are_refused(tmp_path, monkeypatch, call, argument):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^" + re.escape(f"{argument}: embedded null character in path") + "$"):
        call("out\x00evil.html")
    assert sorted(os.listdir(tmp_path)) == ["home"]


# ---- a write that runs out of room names the file and leaves it as it was ---------------------------

FULL = textwrap.dedent("""
    import json, resource, signal, sys
    import korvane as kv
    limit, path = int(sys.argv[1]), sys.argv[2]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    out = {}
    try:
        kv.FeedbackEvent("c", "q" * 1000, 0.5, "1").append_to_default_store()
    except ValueError as e:
        out["append"] = str(e)
    agg = kv.FeedbackAggregator()
    agg.record(kv.FeedbackEvent("c", "q" * 1000, 0.5, "1"))
    try:
        agg.save(path)
    except ValueError as e:
        out["save"] = str(e)
    print(json.dumps(out))
""")


def test_write_past_the_file_size_limit_fails_naming_the_file(home, tmp_path):
    store = feedback_store(home)
    store.parent.mkdir()
    store.write_text(A * 3)
    saved = tmp_path / "saved.json"
    saved.write_text("[]")
    limit = len(A * 3) + 100  # room for part of a record, not all of it
    done = subprocess.run([sys.executable, "-c", FULL, str(limit), str(saved)], env=child_env(home),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"append": f"failed to append event: {store}: File too large",
                                       "save": f"failed to save: {saved}: File too large"}
    assert store.read_text() == A * 3
    assert saved.read_text() == "[]"
    assert sorted(os.listdir(tmp_path)) == ["home", "saved.json"]

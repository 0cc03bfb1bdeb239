"""A database password never reaches anything `korvane sync` writes, whatever shape its address
has: each address below goes to the command against the suite's real PostgreSQL server (with
--debug, so that tracebacks are scanned too) and standard output, standard error and every file
of --out are searched for every piece of the password. (build and tune take no address.)"""

import re
import subprocess
import sys

import numpy as np
import pytest

from support.stores import BACKENDS, Driver, fill, require

BACKEND = {b.name: b for b in BACKENDS}
# Every password below is built from these pieces; none of them may appear anywhere.
PIECES = ("hunter3", "ter3", "sekr1t", "kr1t")
DIM = 4

# (case, address with HOST and PORT standing for the server's, exit code). The server trusts
# every local connection, so a readable address with any password reaches the table and syncs.
ADDRESSES = [
    ("url-bad-percent", "postgresql://postgres:hunter3%zzsekr1t@HOST:PORT/postgres", 2),
    ("url-percent-at-end", "postgresql://postgres:hunter3sekr1t%4@HOST:PORT/postgres", 2),
    ("url-nul", "postgresql://postgres:hunter3%00sekr1t@HOST:PORT/postgres", 2),
    ("url-at-and-colon", "postgresql://postgres:hun@ter3:sekr1t@HOST:PORT/postgres", 2),
    ("url-at-then-host", "postgresql://postgres:hunter3@sekr1t@HOST:PORT/postgres", 2),
    ("url-slash", "postgresql://postgres:hunter3/sekr1t@HOST:PORT/postgres", 2),
    ("url-question-mark", "postgresql://postgres:hunter3?sekr1t@HOST:PORT/postgres", 2),
    ("url-query-before-at", "postgresql://HOST:PORT?password=hunter3@sekr1t", 2),
    ("url-ipv6-open", "postgresql://postgres:hunter3sekr1t@[::1:abc/db", 2),
    ("url-ipv6-empty", "postgresql://postgres:hunter3sekr1t@[]:PORT/db", 2),
    ("url-ipv6-unreachable", "postgresql://postgres:hunter3sekr1t@[::1]:1/postgres?connect_timeout=3", 1),
    ("url-unreachable", "postgresql://postgres:hunter3sekr1t@127.0.0.1:1,127.0.0.1:2/postgres?connect_timeout=3", 1),
    ("url-query-bad-percent", "postgresql://postgres@HOST:PORT/postgres?password=hunter3%zzsekr1t", 2),
    ("url-query-second-equals", "postgresql://postgres@HOST:PORT/postgres?password=hunter3=sekr1t", 2),
    ("url-query-no-equals", "postgresql://postgres@HOST:PORT/postgres?password=hunter3&sekr1t", 2),
    ("url-query-unknown", "postgresql://postgres@HOST:PORT/postgres?hunter3sekr1t=1", 2),
    ("dsn-space", "host=HOST port=PORT user=postgres password=hunter3 sekr1t dbname=postgres", 2),
    ("dsn-unterminated", "host=HOST port=PORT user=postgres dbname=postgres password='hunter3 sekr1t", 2),
    ("dsn-unterminated-escape", "host=HOST port=PORT password='hunter3 sekr1t\\'", 2),
    ("dsn-unknown-key", "host=HOST port=PORT hunter3sekr1t=x", 2),
    ("dsn-no-equals-at-end", "host=HOST port=PORT password=x hunter3sekr1t", 2),
    ("dsn-unreachable", "host=127.0.0.1 port=1 connect_timeout=3 password=hunter3sekr1t", 1),
    ("unknown-scheme", "mysql://postgres:hunter3sekr1t@HOST:PORT/postgres", 2),
    ("no-scheme", "postgres:hunter3sekr1t@HOST:PORT/postgres", 2),
    ("qdrant-unreachable", "qdrant+http://me:hunter3sekr1t@127.0.0.1:1/?api_key=hunter3sekr1t", 1),
    ("qdrant-bad-ipv6", "qdrant+http://me:hunter3sekr1t@[::1", 2),
    ("chroma-unreachable", "chroma+http://me:hunter3sekr1t@127.0.0.1:1", 1),
    # Readable addresses: the run succeeds, and its progress lines and report show the address masked.
    ("url", "postgresql://postgres:hunter3sekr1t@HOST:PORT/postgres", 0),
    ("url-upper-case", "POSTGRESQL://postgres:hunter3sekr1t@HOST:PORT/postgres", 0),
    ("url-encoded", "postgresql://postgres:hunter3%40ter3%3Asekr1t%2F@HOST:PORT/postgres", 0),
    ("url-query", "postgresql://postgres@HOST:PORT/postgres?password=hunter3sekr1t&application_name=leak", 0),
    ("dsn-quoted", "host=HOST port=PORT user=postgres password='hunter3 \\'sekr1t\\'' dbname=postgres", 0),
    ("dsn-escaped", "host=HOST port=PORT user=postgres password=hunter3\\ sekr1t dbname=postgres", 0),
    ("dsn-spaced", "host=HOST port=PORT user=postgres password = hunter3sekr1t sslpassword=hunter3sekr1t", 0),
]


@pytest.fixture(scope="module")
def server(postgres_dsn):
    """The suite's server, with a small table to sync."""
    require(BACKEND["postgres"])
    from korvane.stores import PgVectorStore

    host = re.search(r"host=(\S+)", postgres_dsn)[1]
    port = re.search(r"port=(\d+)", postgres_dsn)[1]
    rng = np.random.default_rng(3)
    driver = Driver(PgVectorStore(postgres_dsn, "leak_check", DIM), BACKEND["postgres"])
    fill(driver, [{"id": f"r{i}", "vector": rng.normal(size=DIM).tolist(), "metadata": {"category": f"c{i % 3}"}}
                  for i in range(30)])
    driver.close()
    return host, port


@pytest.mark.parametrize(("case", "address", "code"), ADDRESSES, ids=[a[0] for a in ADDRESSES])
def test_no_piece_of_a_password_is_ever_written(server, tmp_path, case, address, code):
    host, port = server
    address = address.replace("HOST", host).replace("PORT", port)
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "korvane", "sync", "--store", address, "--collection", "leak_check",
                           "--out", str(out), "--debug", "--timeout", "20"],
                          capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert done.returncode == code, done.stderr
    written = {"stdout": done.stdout, "stderr": done.stderr}
    written.update({str(p): p.read_text(encoding="utf-8", errors="replace") for p in tmp_path.rglob("*") if p.is_file()})
    leaks = [(where, piece) for where, text in written.items() for piece in PIECES if piece in text]
    assert leaks == [], done.stderr
    if code == 0:
        assert "records updated" in done.stdout and "***" in written[str(out / "report.json")]
        assert "***" in done.stderr  # the progress line names the store, masked

import pytest

import korvane  # noqa: F401
import support


@pytest.fixture(scope="session")
def hooks():
    """Internal conversion and logging entry points of the compiled module (test builds only)."""
    return support.test_hooks()


@pytest.fixture(scope="session")
def postgres_dsn():
    """DSN of a PostgreSQL + pgvector server on 127.0.0.1, started once for the session."""
    from support.postgres_server import PostgresServer, ServerUnavailable

    server = PostgresServer()
    try:
        server.start()
    except ServerUnavailable as exc:
        pytest.skip(f"PostgreSQL server unavailable: {exc}")
    yield server.dsn
    server.stop()

"""What several test files share: the test build's hooks, corpora and checks."""

import pytest

import korvane


def test_hooks():
    """The compiled module's internal entry points, which only a test build carries."""
    hooks = getattr(korvane._native, "_testhooks", None)
    if hooks is None:
        pytest.fail("korvane was built without its test hooks: rebuild with KORVANE_TEST_HOOKS=ON in the "
                    "environment (scripts/test.sh does), e.g. KORVANE_TEST_HOOKS=ON python -m pip install "
                    "--no-build-isolation --no-deps .", pytrace=False)
    return hooks

"""Fixtures of the tavrin tests. (Which build is imported is decided by tests/conftest.py.)"""
import pytest

from paged_fixtures import build_paged_cache, build_workspace
from prefill_arguments import PREFILL_SWITCHES


@pytest.fixture
def paged_cache_factory():
    return build_paged_cache


@pytest.fixture
def workspace_factory():
    return build_workspace


@pytest.fixture
def prefill_env(monkeypatch):
    """No paged prefill switch set; a test sets the ones it needs."""
    for name in PREFILL_SWITCHES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch

"""Fixtures of the tavrin tests. (Which build is imported is decided by tests/conftest.py.)"""
import pytest

from paged_fixtures import build_paged_cache, build_workspace


@pytest.fixture
def paged_cache_factory():
    return build_paged_cache


@pytest.fixture
def workspace_factory():
    return build_workspace

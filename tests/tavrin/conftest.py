"""Fixtures of the tavrin tests. (Which build is imported is decided by tests/conftest.py.)"""
import pytest
import torch

from paged_fixtures import build_paged_cache, build_workspace


@pytest.fixture
def paged_cache_factory():
    return build_paged_cache


@pytest.fixture
def workspace_factory():
    return build_workspace


@pytest.fixture
def deterministic_algorithms_off():
    """PyTorch's deterministic algorithms switched off for the test and restored afterwards: bwd refuses
    deterministic mode, so the calls that must succeed run without it whatever the suite's setting."""
    enabled = torch.are_deterministic_algorithms_enabled()
    warn_only = torch.is_deterministic_algorithms_warn_only_enabled()
    torch.use_deterministic_algorithms(False)
    yield
    torch.use_deterministic_algorithms(enabled, warn_only=warn_only)

"""Fixtures of the calvor tests. (Which build is imported is decided by tests/conftest.py.)"""
import pytest
import torch

import sampling_calls  # noqa: F401  (loads the library)


@pytest.fixture
def generator():
    """A fresh generator with a fixed seed (its Philox offset starts at 0)."""
    return torch.Generator().manual_seed(20240601)

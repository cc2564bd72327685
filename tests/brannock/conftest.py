"""Fixtures of the brannock tests. (Which build is imported is decided by tests/conftest.py.)"""
import gc

import gpu_host_blas
import pytest
import torch

# The references run small tensor operations, which the framework's intra-op thread pool only slows.
torch.set_num_threads(1)


@pytest.fixture(autouse=True)
def fresh_blas():
    """Every test starts with the cuBLAS stand-in's default answers, no injected failure, an empty
    call record and the default math mode. Plans an earlier test left in reference cycles (a
    traceback holding its frame) are collected first, so that their destruction is not recorded
    in this test's calls."""
    gc.collect()
    gpu_host_blas.reset()
    yield
    gpu_host_blas.reset()

"""Fixtures of the quessel tests. (Which build is imported is decided by tests/conftest.py.)"""
import pytest
import torch

# The FP64 references run many small operations, which the intra-op thread pool only slows down.
torch.set_num_threads(1)

COLUMN_GROUP_VARIABLES = ("QUESSEL_SM70_COLUMN_GROUPS_PER_BLOCK", "QUESSEL_SM70_DDTREE_COLUMN_GROUPS_PER_BLOCK")


@pytest.fixture(autouse=True)
def quessel_env(monkeypatch):
    """Neither column-group override is set; a test sets the ones it needs."""
    for name in COLUMN_GROUP_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch

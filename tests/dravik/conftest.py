"""Set-up of these tests. (Which build is imported is decided by tests/conftest.py.)"""
import torch

# The FP64 references and the operand set-up are many small tensor operations, which the
# framework's intra-op thread pool only slows down (several times over on a busy machine).
torch.set_num_threads(1)

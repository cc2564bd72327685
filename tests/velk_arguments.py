"""Argument set-up shared by the tests of the non-causal attention modules (dravik, skelvin): tensors
a check must refuse or an entry must repair, and mutations of an argument set (a dict of argument
name -> value) for the tables of check messages."""
import torch

import gpu_host_layer


def meta(t):
    """The same tensor on no device."""
    return torch.empty_like(t, device="meta")


def misaligned(t):
    """The same values, contiguous, starting 2 bytes past a 16-byte boundary."""
    storage = torch.empty(t.numel() + 1, dtype=t.dtype)
    view = storage[1:].view(t.shape)
    view.copy_(t)
    return view


def strided(t):
    """The same values and shape, not contiguous (tokens and heads swapped in memory)."""
    return t.transpose(1, 2).contiguous().transpose(1, 2)


def replace(**values):
    """Each named argument replaced by a value, or by a function of its current value."""
    def mutate(args):
        for name, make in values.items():
            args[name] = make(args[name]) if callable(make) else make
    return mutate


def capability(major, minor):
    def mutate(args):
        gpu_host_layer.set_device_capability(major, minor)
    return mutate


def both(*mutations):
    def mutate(args):
        for mutation in mutations:
            mutation(args)
    return mutate

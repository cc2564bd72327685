"""Mutations of an operator's argument set (a dict of argument name -> value), shared by the tables of
check-message tests: each returns a function that changes the set in place."""
import torch


def on_meta(tensor):
    return torch.empty_like(tensor, device="meta")


def set_(**values):
    def mutate(args):
        args.update(values)
    return mutate


def seq(*mutations):
    def mutate(args):
        for mutation in mutations:
            mutation(args)
    return mutate


def change(name, transform):
    def mutate(args):
        args[name] = transform(args[name])
    return mutate


def to_meta(*names):
    return seq(*(change(name, on_meta) for name in names))


def to_dtype(name, dtype):
    return change(name, lambda t: t.to(dtype))


def reshape(name, *shape):
    return change(name, lambda t: torch.zeros(*shape, dtype=t.dtype))

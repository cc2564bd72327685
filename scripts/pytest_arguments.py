"""Splits the arguments given to scripts/test.sh into the paths that select the tests of its runs and
the options that reach every run, reading them as pytest reads them.

Which options take a value, and how many, comes from pytest's own option table, built as a run with
these arguments builds it: pytest.ini (its addopts), PYTEST_ADDOPTS, `-p` plugins, the plugins
installed in the environment (pytest-xdist, pytest-timeout) and the initial conftests. So the value
of an option is never taken for a path, whichever plugin the option comes from: `--opt VALUE`,
`--opt=VALUE`, `-oVALUE` and clusters of short options (`-xk EXPR`) are read as pytest reads them.
Any other argument that names something on disk before its "::" is a path.

    .venv/bin/python scripts/pytest_arguments.py RUN... -- ARGUMENT...

writes NUL-terminated pairs to standard output, for a shell to read without evaluating them:
`path` and a path; `option` and an argument that goes to every run as it is, in the order given;
`report:RUN` and the JUnit XML file of that run. `--junitxml PATH` (or `--junit-xml`, either with
`=`) is not passed on as it is: each RUN writes its own report next to PATH, named after PATH with
`.RUN` before its suffix (report.xml: report.forward.xml, report.reverse.xml), so that runs going
side by side do not write over each other's.
"""
import argparse
import os
import pathlib
import sys

import pytest
from _pytest.config import ConftestImportFailure, get_config


def option_table(arguments: list) -> dict:
    """pytest's option strings (`-k`, `--junitxml`, ...) and their argparse actions."""
    config = get_config(list(arguments))
    try:
        config._preparse(list(arguments), addopts=True)
        return config._parser._getparser()._option_string_actions
    finally:
        config._ensure_unconfigure()


def looks_like_option(argument: str) -> bool:
    return argument.startswith("-") and argument != "-"


def values_after(action: argparse.Action, following: list) -> int:
    """How many of the arguments that follow an option written without its value argparse gives it."""
    if action.nargs is None:
        return min(1, len(following))
    if isinstance(action.nargs, int):
        return min(action.nargs, len(following))
    if action.nargs in (argparse.REMAINDER, argparse.PARSER):
        return len(following)
    count = 0
    while count < len(following) and not looks_like_option(following[count]):
        count += 1
    return min(count, 1) if action.nargs == argparse.OPTIONAL else count


def read_option(argument: str, table: dict, following: list) -> tuple:
    """(the action of `argument` or None when pytest does not know it, its value when written in
    `argument` itself, how many of the following arguments are its value)."""
    if argument in table:
        action = table[argument]
        return action, None, values_after(action, following)
    if argument.startswith("--"):
        name, equals, value = argument.partition("=")
        if equals and name in table:
            return table[name], value, 0
        return None, None, 0
    # A cluster of short options: flags (-xs), then at most one option that takes a value, which
    # is the rest of the cluster (-kEXPR, -k=EXPR) or else the next argument (-xk EXPR).
    for index, letter in enumerate(argument[1:], start=1):
        action = table.get("-" + letter)
        if action is None:
            return None, None, 0
        if action.nargs != 0:
            rest = argument[index + 1:]
            if rest:
                return action, rest.removeprefix("="), 0
            return action, None, values_after(action, following)
    return action, None, 0


def split(arguments: list, table: dict) -> tuple:
    """(paths, options for every run, the JUnit XML path asked for or None)."""
    paths, options, report = [], [], None
    only_positional = False
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        index += 1
        if only_positional or not looks_like_option(argument):
            is_path = argument and os.path.exists(argument.split("::", 1)[0])
            (paths if is_path else options).append(argument)
            continue
        if argument == "--":
            only_positional = True
            options.append(argument)
            continue
        action, inline_value, count = read_option(argument, table, arguments[index:])
        values = arguments[index:index + count]
        index += count
        if action is not None and action.dest == "xmlpath":
            report = inline_value if inline_value is not None else values[0]
        else:
            options += [argument, *values]
    return paths, options, report


def run_report(report: str, run: str) -> str:
    path = pathlib.PurePath(report)
    return str(path.with_name(f"{path.stem}.{run}{path.suffix}"))


def main(argv: list) -> int:
    separator = argv.index("--")
    runs, arguments = argv[:separator], argv[separator + 1:]
    try:
        table = option_table(arguments)
    except (pytest.UsageError, ConftestImportFailure) as error:
        for message in error.args if isinstance(error, pytest.UsageError) else [str(error)]:
            print(f"ERROR: {message}", file=sys.stderr)
        return pytest.ExitCode.USAGE_ERROR
    paths, options, report = split(arguments, table)
    fields = [field for path in paths for field in ("path", path)]
    fields += [field for option in options for field in ("option", option)]
    if report is not None:
        fields += [field for run in runs for field in (f"report:{run}", run_report(report, run))]
    out = sys.stdout.buffer
    for field in fields:
        out.write(os.fsencode(field) + b"\0")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

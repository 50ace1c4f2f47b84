"""The engines the kit runs, one module each, with one interface: how an
instance is started (argv, env), where its findings are and when each was
found, how a finding replays, and its figures."""
from fuzzkit.engines import afl, libfuzzer

ENGINES = {afl.NAME: afl, libfuzzer.NAME: libfuzzer}


def module(name):
    """The module of the engine NAME; KeyError for one the kit does not run."""
    return ENGINES[name]

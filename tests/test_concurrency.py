"""Threads calling every function while another rebinds g_cfg and DataType: no crash, no
deadlock, and only the results and failures that some state of the namespace explains."""
import configparser
import enum
import itertools
import sys
import threading
import time
import types

import pytest

from test_properties import FLOAT, INT, SCALARS, SETTINGS, WINDOWS, expected, reader_calls

WORKERS = 8
ROUNDS = 100  # per worker, each over every call
SWITCHES = 200_000  # at most, by the switching thread
DEADLINE = 3.0  # seconds for the whole run
JOIN_TIMEOUT = 30.0


def parser_numbered(number):
    """A parser whose every value tells which parser it came from."""
    forms = {key: conversion for section, key, conversion in SCALARS.values()}
    parser = configparser.ConfigParser()
    for section, keys in SETTINGS.items():
        numbers = {INT: str(number), FLOAT: "%d.5" % number}
        parser[section] = {key: numbers.get(forms.get(key), "%d:%s" % (number, key))
                           for key in keys}
    return parser


class Other(enum.Enum):
    Q = 0
    MV = 1
    Q_MV = 2


def outcome(thunk):
    try:
        return ("returns", thunk())
    except Exception as error:
        return ("raises", type(error), str(error))


NEW_PARSER = ("returns", "a parser of its own, holding the file")


def allowed_outcomes(module, parsers, name, args):
    """Every outcome that one state of the namespace, or a change between two reads, explains."""
    if name == "init_config":
        return {NEW_PARSER}
    allowed = {("raises", NameError, "name 'g_cfg' is not defined")}
    if name in WINDOWS:
        _, start, end = WINDOWS[name]
        pairs = itertools.product(*[[p.get("raw_file", key) for p in parsers]
                                    for key in (start, end)])
        return allowed | {("returns", pair) for pair in pairs}
    allowed |= {outcome(lambda p=p: expected(module, p.get, name, args)) for p in parsers}
    if name == "get_result_path":  # compared with the members of the other enumeration
        allowed.add(("raises", configparser.NoOptionError, "No option '' in section: 'csv'"))
    return allowed


def thunks(module, calls):
    def init_config():
        parser = module.init_config()
        fresh = type(parser) is configparser.ConfigParser and "train" in parser.sections()
        return NEW_PARSER[1] if fresh and parser is not module.__dict__.get("g_cfg") else parser

    return [init_config if name == "init_config" else
            (lambda function=getattr(module, name), args=args: function(*args))
            for name, args in calls]


def switch(module, parsers, stop):
    """Cycles g_cfg through the parsers and unbinding, and DataType through two enumerations.
    Every other binding is a wrapper that nothing else holds: it dies at the next switch, so a
    call that kept using it without holding it would touch freed memory."""
    data_types = itertools.cycle([Other, module.DataType])
    states = itertools.cycle([*parsers, None])
    for count in range(SWITCHES):
        if stop.is_set():
            return
        state = next(states)
        if state is None:
            del module.g_cfg
        else:
            module.g_cfg = types.SimpleNamespace(get=state.get) if count % 2 else state
        module.DataType = next(data_types)


def work(thunks, deadline, seen):
    """Records (call index, outcome) of every call; an error escaping a call is recorded too."""
    try:
        for _ in range(ROUNDS):
            if time.monotonic() > deadline:
                return
            for index, thunk in enumerate(thunks):
                seen.add((index, outcome(thunk)))
    except BaseException as error:
        seen.add((None, ("escaped", repr(error))))


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_calls_under_concurrent_rebinding(proc_conf, bind_config, fast_switching):
    parsers = [parser_numbered(1), parser_numbered(2)]
    proc_conf.g_cfg = parsers[0]
    calls = [*reader_calls(proc_conf), ("init_config", ())]
    allowed = [allowed_outcomes(proc_conf, parsers, name, args) for name, args in calls]
    stop, deadline = threading.Event(), time.monotonic() + DEADLINE
    seen = [set() for _ in range(WORKERS)]
    # Daemons: a thread stuck in a deadlock fails the test below instead of hanging the run.
    workers = [threading.Thread(target=work, args=(thunks(proc_conf, calls), deadline, s),
                                daemon=True) for s in seen]
    switcher = threading.Thread(target=switch, args=(proc_conf, parsers, stop), daemon=True)
    switcher.start()
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(JOIN_TIMEOUT)
    stop.set()
    switcher.join(JOIN_TIMEOUT)
    assert not any(thread.is_alive() for thread in [*workers, switcher])
    outcomes = set().union(*seen)
    unexplained = [(calls[i] if i is not None else None, o) for i, o in outcomes
                   if i is None or o not in allowed[i]]
    assert not unexplained
    assert {i for i, _ in outcomes} == set(range(len(calls)))
    assert any(o[0] == "returns" for i, o in outcomes if calls[i][0] != "init_config")

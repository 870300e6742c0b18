"""The readers against watchers of dictionaries, types and functions that another extension
clears or takes, here through ctypes. From 3.12 on the readers keep what they proved while their
watchers tell them of no change; a watcher cleared by its id tells them nothing more, and the id
may then be given to someone else. Each case runs in a fresh interpreter and holds the reader to
a direct call of get after every change that only a watcher would have reported."""
import sys
import textwrap

import pytest

from conftest import PLAIN

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="watchers came in 3.12")

# Binds `ids()`, which of each kind of watcher are free, found by taking every free one and
# clearing it again, `take(kind)`, which takes one for a callback that does nothing, and
# `release()`, which clears every one taken.
WATCHERS = """
    import ctypes
    api = ctypes.pythonapi
    SIGNATURES = {"dict": [ctypes.c_int] + [ctypes.c_void_p] * 3,
                  "type": [ctypes.c_void_p],
                  "function": [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]}
    PREFIX = {"dict": "PyDict", "type": "PyType", "function": "PyFunction"}
    callbacks = {kind: ctypes.CFUNCTYPE(ctypes.c_int, *arguments)(lambda *arguments: 0)
                 for kind, arguments in SIGNATURES.items()}

    def api_function(kind, verb):
        function = getattr(api, PREFIX[kind] + "_" + verb)
        function.restype = ctypes.c_int
        return function

    taken = []
    def take(kind, callback=None):
        add = api_function(kind, "AddWatcher")
        add.argtypes = [type(callbacks[kind])]
        watcher = add(callback or callbacks[kind])
        taken.append((kind, watcher))
        return watcher

    def clear(kind, watcher):
        api_function(kind, "ClearWatcher")(watcher)

    # The interpreter gives the lowest free id: the ones below `watcher` are given back at once.
    def take_id(kind, watcher):
        below = []
        while (got := take(kind)) != watcher:
            below.append(got)
        for got in below:
            taken.remove((kind, got))
            clear(kind, got)

    # The highest free id, for `callback`, which is kept alive with the callbacks.
    def take_top(kind, callback):
        callback = type(callbacks[kind])(callback)
        callbacks[kind, "kept"] = callback
        got = []
        try:
            while True:
                got.append(take(kind, callback))
        except RuntimeError:  # none left
            pass
        for watcher in got[:-1]:
            taken.remove((kind, watcher))
            clear(kind, watcher)
        return got[-1]

    def watch(kind, watcher, watched):
        verb = {"dict": "PyDict_Watch", "type": "PyType_Watch"}[kind]
        function = getattr(api, verb)
        function.argtypes = [ctypes.c_int, ctypes.py_object]
        function(watcher, watched)

    def free(kind):
        held = len(taken)
        found = set()
        while True:
            try:
                found.add(take(kind))
            except RuntimeError:  # none left
                break
        release(held)
        return found

    # The callbacks go before the interpreter's last events do: none may be left registered.
    def release(held=0):
        while len(taken) > held:
            clear(*taken.pop())

    def ids():
        return {kind: free(kind) for kind in SIGNATURES}
    """

# Imports the module, has its readers prove and keep what they read, and binds `ours`, the ids
# the module took of each kind.
IMPORT = """
    before = ids()
    from src.preprocessor import proc_conf as module
    parser = module.g_cfg
    for _ in range(3):
        module.get_epoch()
        module.get_result_path(module.DataType.MV)
    after = ids()
    ours = {kind: sorted(before[kind] - after[kind]) for kind in before}
    """

# Binds `round()`, which notes the reader's outcome beside get's, and `settle()`, which has the
# readers prove again what a change voided.
ROUND = """
    import collections, configparser

    def outcome(call):
        try:
            return repr(call())
        except Exception as error:
            return type(error).__name__

    rounds = []
    def round():
        rounds.append([outcome(module.get_epoch),
                       outcome(lambda: int(parser.get("train", "epoch")))])

    def settle():
        for _ in range(3):
            outcome(module.get_epoch)

    # Whether a read starts a collection at the lowest threshold, as get's allocations do.
    def starts_collection():
        import gc
        settle()
        started = []
        gc.callbacks.append(lambda phase, info: started.append(phase == "start"))
        gc.set_threshold(1)
        try:
            outcome(module.get_epoch)
        finally:
            gc.set_threshold(700, 10, 10)
        gc.callbacks.clear()
        return any(started)
    """

# name: (the kind of watcher that alone reports it, the change, how get then ends)
CHANGES = {
    # A text of its own, so that the old value is freed with its entry.
    "a section's value": ("dict", 'parser.set("train", "epoch", "".join(["3", "3"]))', "33"),
    "configparser's depth limit": ("dict", "configparser.MAX_INTERPOLATION_DEPTH = 0",
                                   "InterpolationDepthError"),
    "ChainMap's __getitem__": ("type", """
        getitem = collections.ChainMap.__getitem__
        collections.ChainMap.__getitem__ = (
            lambda self, key: "55" if key == "epoch" else getitem(self, key))
        """, "55"),
    "get's code": ("function", """
        def replacement(self, section, option, *, raw=False, vars=None,
                        fallback=configparser._UNSET):
            return "44"
        configparser.RawConfigParser.get.__code__ = replacement.__code__
        """, "44"),
}


def run(install_tree, *parts, before=""):
    """The reports of a script of WATCHERS, `before`, IMPORT, ROUND and then `parts`."""
    script = "\n".join(textwrap.dedent(part).strip("\n")
                       for part in [WATCHERS, before, IMPORT, ROUND, *parts, "release()"]) + "\n"
    result = install_tree.run(script, check=False)
    assert result.returncode == 0, result.stderr
    return result.reports


# (change, which of the module's watchers of its kind): the module takes two dictionary watchers
# (one counts changes, one moves its proofs on), a type watcher and a function watcher.
CLEARED = {f"{name}, {kind} watcher {index}": (name, index)
           for name, (kind, _, _) in CHANGES.items()
           for index in range(2 if kind == "dict" else 1)}


@pytest.mark.skipif(PLAIN, reason="the plain build takes no watchers")
@pytest.mark.parametrize("taken_again", [False, True], ids=["cleared", "cleared and taken again"])
@pytest.mark.parametrize("name, index", CLEARED.values(), ids=CLEARED)
def test_a_watcher_of_the_module_s_cleared_by_another(install_tree, name, index, taken_again):
    """Once one of its watchers is no longer the module's, a reader answers as get does after a
    change that only that watcher would have reported, also where another takes the id again
    and watches what the module watched."""
    kind, change, expected = CHANGES[name]
    clearing = f"""
        watcher = ours[{kind!r}][{index}]
        clear({kind!r}, watcher)
        if {taken_again}:
            take_id({kind!r}, watcher)
            if {kind!r} == "dict":
                watch("dict", watcher, parser._sections["train"])
                watch("dict", watcher, vars(configparser))
            elif {kind!r} == "type":
                watch("type", watcher, collections.ChainMap)
        round()
        """
    ours, rounds = run(install_tree, clearing, change, "round()", "report([ours, rounds])")[0]
    assert [len(ours[kind]) for kind in ("dict", "type", "function")] == [2, 1, 1]
    assert rounds == [["20", "20"], [expected, expected]]


def test_watchers_of_another_beside_the_module_s(install_tree):
    """Watchers another extension takes at other ids, watching what the module watches, change
    no answer, and the reader still answers from the dictionaries: it starts no collection where
    get's allocations start one."""
    theirs = """
        theirs = {kind: take(kind) for kind in ("dict", "type", "function")}
        assert not any(theirs[kind] in ours[kind] for kind in theirs)
        for watched in [parser._sections, parser._sections["train"], vars(parser),
                        vars(configparser), vars(collections)]:
            watch("dict", theirs["dict"], watched)
        watch("type", theirs["type"], collections.ChainMap)
        report(starts_collection())
        """
    # Each change undone, but for the last, and the readers' proofs made again before the next.
    changes = [part for _, change, _ in CHANGES.values() for part in [change, "round()"]]
    undo = {1: "parser.set('train', 'epoch', '20')", 3: "configparser.MAX_INTERPOLATION_DEPTH = 10",
            5: "collections.ChainMap.__getitem__ = getitem"}
    for position in sorted(undo, reverse=True):
        changes.insert(position + 1, undo[position] + "\nsettle()")
    collected, rounds = run(install_tree, theirs, *changes, "report(rounds)")
    assert collected is PLAIN
    assert rounds == [[expected, expected] for _, _, expected in CHANGES.values()]


# Binds `reading`, a callback of another's watcher of `kind` that notes a round from inside each
# event but a function's making or freeing, and `watch_theirs(watcher)`, which has it watch what
# the module watches.
READING = """
    def reading(*arguments):
        if "module" in globals() and ({kind!r} != "function" or arguments[0] >= 2):
            round()
        return 0

    def watch_theirs(theirs):
        if {kind!r} == "dict":
            watch("dict", theirs, parser._sections["train"])
            watch("dict", theirs, vars(configparser))
        elif {kind!r} == "type":
            watch("type", theirs, collections.ChainMap)
        return theirs
    """


@pytest.mark.parametrize("name", CHANGES)
def test_a_reading_watcher_of_another_s_taken_after_the_module_s(install_tree, name):
    """A watcher another takes after the import gets a lower id and is told of each change before
    the module's: a reader called from its callback answers as get does there, and both answer
    the change once it has landed."""
    kind, change, expected = CHANGES[name]
    below = f"""
        theirs = watch_theirs(take_top({kind!r}, reading))
        assert theirs < min(ours[{kind!r}], default=8)
        settle()
        """
    rounds = run(install_tree, READING.format(kind=kind), below, change, "round()",
                 "report(rounds)")[0]
    assert len(rounds) > 1 and all(reader == get for reader, get in rounds)
    assert rounds[-1] == [expected, expected]


@pytest.mark.parametrize("name", CHANGES)
def test_a_watcher_of_another_s_above_the_module_s(install_tree, name):
    """A watcher that another holds at a higher id than the module's is told of each change after
    the module's; a reader called from its callback must keep nothing from before the change. The
    readers go through get while it is there, answer from the dictionaries once it is cleared, and
    step aside again when another takes that id back; each answers as get does, inside the
    callback and after the change."""
    kind, change, expected = CHANGES[name]
    above = f"""
        assert max(ours[{kind!r}], default=-1) < watch_theirs(theirs)
        stepped_aside = starts_collection()
        taken.remove(({kind!r}, theirs))
        clear({kind!r}, theirs)
        resumed = not starts_collection()
        assert watch_theirs(take_top({kind!r}, reading)) == theirs
        """
    before = READING.format(kind=kind) + f"theirs = take_top({kind!r}, reading)\n"
    report = "report([rounds, stepped_aside, resumed])"
    rounds, stepped_aside, resumed = run(install_tree, above, change, "round()", report,
                                         before=before)[0]
    assert len(rounds) > 1 and all(reader == get for reader, get in rounds)
    assert rounds[-1] == [expected, expected]
    assert stepped_aside
    assert resumed is not PLAIN

"""The hostile generator and the runner's shrinking, without any build."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import generator  # noqa: E402
import runner  # noqa: E402

ROWS = [row for row in generator.ACTIONS if row.applies()]


def test_a_seed_gives_the_same_programs():
    first = [generator.render(generator.program("7", index)) for index in range(20)]
    again = [generator.render(generator.program("7", index)) for index in range(20)]
    assert first == again
    assert len(set(first)) == 20
    assert first != [generator.render(generator.program("8", index)) for index in range(20)]


def variants(row):
    """Each choice of each parameter once, the others at their first."""
    base = {name: values[0] for name, values in row.choices.items()}
    yield base
    for name, values in row.choices.items():
        for value in values[1:]:
            yield dict(base, **{name: value})


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_every_action_renders_to_python(row):
    for params in variants(row):
        program = {"setup": "subclass", "readers": ["get_epoch"], "steps": [[row.name, params]]}
        compile(generator.render(program), row.name, "exec")
        compile(generator.render(program, prune=True), row.name, "exec")


def test_drawn_parameters_are_choices_of_their_rows():
    # shrinking walks each parameter back through its row's choices
    for index in range(500):
        for name, params in generator.program("0", index)["steps"]:
            for param, value in params.items():
                assert value in generator.BY_NAME[name].choices[param], (index, name, param)


def test_hooks_a_collection_sets_off_change_no_value():
    for index in range(300):
        steps = generator.program("0", index)["steps"]
        if any(generator.BY_NAME[name].collected for name, _ in steps):
            effects = {params.get("effect") for _, params in steps} - {None}
            assert effects <= set(generator.TIMING_SAFE), steps
            assert "recursion" not in [name for name, _ in steps]


class Fake:
    """Builds that differ exactly when a program deletes get's fallback default."""

    def compare(self, program):
        edits = [params.get("edit", "") for _, params in program["steps"]]
        return "line 3 differs:" if any("del" in edit for edit in edits) else None


def test_shrinking_keeps_only_what_makes_the_difference():
    cause = ["kwdefaults", {"edit": "del CP.RawConfigParser.get.__kwdefaults__['fallback']"}]
    program = {"setup": "subclass", "readers": list(generator.READERS), "steps": [
        ["gc_threshold", {"n": 2}], cause, ["recursion", {"room": 6}],
        ["dicts", {"edit": "M.g_cfg._defaults['epoch'] = '23'"}]]}
    small, found = runner.shrink(Fake(), program, Fake().compare(program))
    assert small == {"setup": "stock", "readers": [generator.READERS[-1]], "steps": [cause]}
    assert found == "line 3 differs:"


@pytest.mark.parametrize("fast, plain, kind", [
    ({"lines": ["a", "b"], "exit": 0}, {"lines": ["a", "c"], "exit": 0}, "line"),
    ({"lines": ["a"], "exit": -11}, {"lines": ["a", "b"], "exit": 0}, "crash"),
    ({"lines": ["a"], "exit": "timeout"}, {"lines": ["a", "b"], "exit": 0}, "crash"),
    ({"lines": ["a"], "exit": 1}, {"lines": ["a"], "exit": 0}, "the fast build ended with 1"),
])
def test_differences_and_their_kinds(fast, plain, kind):
    found = runner.difference(dict(fast, error=[]), dict(plain, error=[]))
    assert runner.kind(found) == kind
    assert runner.difference(dict(plain, error=[]), dict(plain, error=[])) is None


def test_an_end_keeps_its_kind_whatever_address_its_error_names():
    # else no shrunk program ends as the one it came from
    ends = [runner.difference({"lines": [], "exit": 1, "error": []},
                              {"lines": [], "exit": 1, "error": ["SystemError: <f at %s>" % at]})
            for at in ("0x7f01", "0xab2")]
    assert runner.kind(ends[0]) == runner.kind(ends[1])
    assert runner.kind(ends[0]) != runner.kind(ends[0].replace("SystemError", "ValueError"))


AFTER_CLEARING = textwrap.dedent("""
    import ctypes, re, types
    kind = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
    callback = kind(lambda *args: 0)
    ctypes.pythonapi.PyDict_AddWatcher.argtypes = [kind]
    theirs = ctypes.pythonapi.PyDict_AddWatcher(callback)
    clear_watchers(["Dict", "Type", "Function"])
    try:
        ctypes.pythonapi.PyDict_ClearWatcher(theirs)
        sys.exit("another extension's watcher was left")
    except ValueError:
        pass
    module = types.ModuleType("m")
    module.x = 1
    for _ in range(100):
        module.x, re.sub("a", "b", "c")
    print("end")
""")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="watchers came with 3.12")
def test_clearing_watchers_spares_the_interpreters_own():
    # the interpreter's own ids are used unchecked: one cleared fails in the next module made
    helper = [chunk for chunk in generator.HEADER.split("\n\n\n") if "_WATCHERS" in chunk]
    script = "import sys\n" + "\n\n".join(helper) + AFTER_CLEARING
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=60)
    assert completed.stdout == "end\n", completed.stderr

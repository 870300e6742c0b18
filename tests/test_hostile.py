"""Hostile objects and callers: whatever they do, the module keeps its contract and its state."""
import builtins
import configparser
import contextlib
import enum
import gc
import sys
import textwrap
import types
import weakref

import pytest

from conftest import entry_names
from test_properties import FLOAT, INT, READERS, SCALARS, SELECTORS, TEXT

PREFIX = "src.preprocessor.proc_conf."
READING = [name for name in READERS if name != "get_varnelo_version"]
CSV = """
    [csv]
    query_csv = query
    mv_csv = mv
    q_mv_csv = q_mv
"""


@pytest.fixture
def module(proc_conf, bind_config):
    """The module, its whole namespace restored afterwards."""
    return proc_conf


@contextlib.contextmanager
def kept(module):
    """The namespace holds the same objects under the same names afterwards."""
    before = dict(vars(module))
    yield
    after = dict(vars(module))
    assert after.keys() == before.keys()
    assert all(after[name] is before[name] for name in before)


def raised(thunk):
    with pytest.raises(BaseException) as info:
        thunk()
    return info.value


def error_of(thunk):
    error = raised(thunk)
    return type(error), str(error)


class Getter:
    """A g_cfg whose get runs `action` during the call, then returns `value`."""

    def __init__(self, action, value="during"):
        self.action, self.value = action, value

    def get(self, section, key):
        self.action()
        return self.value


def answering(value):
    return types.SimpleNamespace(get=lambda section, key: value)


UNBOUND_G_CFG = (NameError, "name 'g_cfg' is not defined")


# ---- Changes made while a call runs -----------------------------------------------------------

@pytest.mark.parametrize("name", ["get_database", "get_epoch", *SELECTORS])
def test_get_that_unbinds_g_cfg_finishes_with_its_own_value(module, name):
    module.g_cfg = Getter(lambda: delattr(module, "g_cfg"), "7")
    parser = weakref.ref(module.g_cfg)
    assert getattr(module, name)() == (7 if name == "get_epoch" else "7")
    assert parser() is None  # the call held the parser no longer than it ran
    assert error_of(getattr(module, name)) == UNBOUND_G_CFG


@pytest.mark.parametrize("name", ["get_database", "get_epoch", *SELECTORS])
def test_get_that_rebinds_g_cfg_is_seen_by_the_next_call(module, name):
    module.g_cfg = Getter(lambda: setattr(module, "g_cfg", answering("8")), "7")
    expected = [7, 8] if name == "get_epoch" else ["7", "8"]
    assert [getattr(module, name)(), getattr(module, name)()] == expected


def test_window_looks_g_cfg_up_again_for_its_end(module):
    module.g_cfg = Getter(lambda: setattr(module, "g_cfg", answering("end")), "start")
    assert module.get_query_log_timestamp() == ("start", "end")
    module.g_cfg = Getter(lambda: delattr(module, "g_cfg"), "start")
    assert error_of(module.get_query_mv_log_timestamp) == UNBOUND_G_CFG


class Other(enum.Enum):
    Q = 0
    MV = 1
    Q_MV = 2


def test_get_that_rebinds_data_type(module, bind_config):
    parser = bind_config(CSV)
    module.g_cfg = Getter(lambda: setattr(module, "DataType", Other))
    assert module.get_result_path() == "during"
    module.g_cfg = parser
    assert module.get_result_path(Other.MV) == "mv"
    # The stored default is the old Q, which no member of the new enumeration equals.
    assert error_of(module.get_result_path) == (
        configparser.NoOptionError, "No option '' in section: 'csv'")


def test_get_that_unbinds_data_type(module, bind_config):
    parser = bind_config(CSV)
    module.g_cfg = Getter(lambda: delattr(module, "DataType"))
    assert module.get_result_path() == "during"
    module.g_cfg = parser
    assert error_of(module.get_result_path) == (NameError, "name 'DataType' is not defined")


class Switching:
    """Equal to none of the first comparand; meanwhile changes DataType as `change` says."""

    def __init__(self, change):
        self.change, self.compared = change, []

    def __eq__(self, member):
        self.compared.append(member)
        if len(self.compared) == 1:
            self.change()
            return False
        return member is Other.MV


def test_each_comparison_looks_data_type_up_again(module, bind_config):
    bind_config(CSV)
    switching = Switching(lambda: setattr(module, "DataType", Other))
    assert module.get_result_path(switching) == "mv"
    assert switching.compared[1:] == [Other.MV]
    switching = Switching(lambda: delattr(module, "DataType"))
    assert error_of(lambda: module.get_result_path(switching)) == (
        NameError, "name 'DataType' is not defined")


# ---- Exceptions that are not errors -----------------------------------------------------------

class Stop(BaseException):
    pass


@pytest.mark.parametrize("make_error", [KeyboardInterrupt, lambda: SystemExit(3), GeneratorExit,
                                        lambda: Stop("x")],
                         ids=["interrupt", "exit", "generator", "own"])
@pytest.mark.parametrize("name", ["get_database", "get_gamma", "get_epoch", *SELECTORS,
                                  "get_query_log_timestamp"])
def test_base_exceptions_from_get_pass_unchanged(module, name, make_error):
    error = make_error()

    def get(section, key):
        raise error

    module.g_cfg = types.SimpleNamespace(get=get)
    with kept(module):
        assert raised(getattr(module, name)) is error
    assert entry_names(error)[-2:] == [PREFIX + name, "get"]


# ---- Results of other types -------------------------------------------------------------------

class Text(str):
    def __float__(self):
        return 7.5

    def __int__(self):
        return 7


class PlainText(str):
    pass


class Integer(int):
    def __int__(self):
        return 42

    def __float__(self):
        return 4.2


class Number(float):
    def __float__(self):
        return 9.0


RESULTS = [Text("1.5"), Text("12"), PlainText("12"), PlainText("1e3"), Integer(5), Number(2.5),
           True, 3, 2.5, b"12", bytearray(b"1.5")]


@pytest.mark.parametrize("value", RESULTS, ids=lambda v: "%s(%r)" % (type(v).__name__, v))
@pytest.mark.parametrize("name", ["get_epoch", "get_gamma", "get_database"])
def test_only_exact_numbers_skip_the_conversion(module, name, value):
    """An exact int or float is returned as it is; anything else goes through int() or float(),
    subclasses included, with their own conversion methods; unconverted readers return it."""
    module.g_cfg = answering(value)
    conversion = {INT: int, FLOAT: float, TEXT: None}[SCALARS[name][2]]
    reader = getattr(module, name)
    if conversion is None or type(value) is conversion:
        assert reader() is value
        return
    try:
        expected = conversion(value)
    except Exception as error:
        assert error_of(reader) == (type(error), str(error))
    else:
        result = reader()
        assert (type(result), result) == (conversion, expected)


# ---- Comparisons, truth tests and attribute lookups that fail ---------------------------------

class Failing:
    """Fails whichever test the selectors put to it."""

    def __eq__(self, other):
        raise ArithmeticError("no comparison")

    def __bool__(self):
        raise ArithmeticError("no truth")


class EqualToFailing:
    def __eq__(self, other):
        return Failing()


class LongButRefusing:
    def __len__(self):
        raise ArithmeticError("no length")


class NotBoolean:
    def __bool__(self):
        return 1


def truth_error(value):
    """The message of Python's own truth test of value (its wording changed in 3.15)."""
    try:
        bool(value)
    except TypeError as error:
        return str(error)
    raise AssertionError("the truth test of %r passed" % value)


@pytest.mark.parametrize(
    "name, argument, expected",
    [
        ("get_result_path", Failing(), (ArithmeticError, "no comparison")),
        ("get_result_path", EqualToFailing(), (ArithmeticError, "no truth")),
        ("get_model_save_path", Failing(), (ArithmeticError, "no truth")),
        ("get_model_save_path", LongButRefusing(), (ArithmeticError, "no length")),
        ("get_model_save_path", NotBoolean(), (TypeError, truth_error(NotBoolean()))),
    ],
    ids=["eq", "truth of eq", "truth", "len", "not bool"],
)
def test_failing_selection_stops_before_g_cfg(module, name, argument, expected):
    calls = []
    module.g_cfg = Getter(lambda: calls.append("get"))
    with kept(module):
        error = raised(lambda: getattr(module, name)(argument))
    assert (type(error), str(error)) == expected
    assert PREFIX + name in entry_names(error)
    assert calls == []


class RefusingLookup:
    def __getattr__(self, name):
        raise LookupError("no " + name)


class RefusingEveryAttribute:
    def __getattribute__(self, name):
        raise RuntimeError("no " + name)


@pytest.mark.parametrize("kind, expected_type", [(RefusingLookup, LookupError),
                                                  (RefusingEveryAttribute, RuntimeError)])
def test_lookup_errors_of_g_cfg_and_data_type_pass_unchanged(module, kind, expected_type):
    holder = kind()
    module.g_cfg = holder
    with kept(module):
        for name in READING:
            error = raised(getattr(module, name))
            assert (type(error), str(error)) == (expected_type, "no get"), name
            assert entry_names(error)[-2] == PREFIX + name
    module.DataType = holder
    assert error_of(module.get_result_path) == (expected_type, "no Q")


class Colliding(str):
    """A namespace key that probes like "g_cfg" and fails when compared."""

    def __hash__(self):
        return hash("g_cfg")

    def __eq__(self, other):
        raise LookupError("no comparison")


def test_error_while_searching_the_namespace_passes_unchanged(module):
    del module.g_cfg
    vars(module)[Colliding("colliding")] = None
    for name in READING:
        assert error_of(getattr(module, name)) == (LookupError, "no comparison"), name
    assert module.get_varnelo_version().endswith("1.0.0")


# ---- Recursion --------------------------------------------------------------------------------

class Recursive:
    """Asks the selector that tests it again, from inside the test."""

    def __init__(self, module):
        self.module = module

    def __eq__(self, other):
        return self.module.get_result_path(self)

    def __bool__(self):
        return self.module.get_model_save_path(self)


def test_recursion_through_get_comparisons_and_truth(module, bind_config):
    parser = bind_config(CSV)
    limit = sys.getrecursionlimit()
    routes = {
        "get": lambda: module.get_gamma(),
        "comparison": lambda: module.get_result_path(Recursive(module)),
        "truth": lambda: module.get_model_save_path(Recursive(module)),
    }
    suffixes = set()
    try:
        module.g_cfg = types.SimpleNamespace(get=lambda section, key: module.get_gamma())
        for shift in range(3):  # moves the limit across the checks of one level
            sys.setrecursionlimit(limit + shift)
            for route, thunk in routes.items():
                error = raised(thunk)
                assert type(error) is RecursionError, route
                assert str(error).startswith("maximum recursion depth exceeded"), route
                suffixes.add(str(error)[len("maximum recursion depth exceeded"):])
    finally:
        sys.setrecursionlimit(limit)
    if sys.version_info < (3, 12):  # later, native calls have a budget that this limit misses
        assert " while calling a Python object" in suffixes
    module.g_cfg = parser
    assert module.get_result_path() == "query"
    assert module.get_varnelo_version().endswith("1.0.0")


# ---- A namespace emptied by its caller --------------------------------------------------------

def test_cleared_namespace_names_what_is_missing(module, bind_config, monkeypatch):
    parser = bind_config("[raw_file]\ndatabase = db\n")
    functions = {name: getattr(module, name) for name in ["init_config", *READERS]}
    vars(module).clear()
    for name in READING:
        missing = "DataType" if name == "get_result_path" else "g_cfg"
        error = raised(functions[name])
        assert (type(error), str(error)) == (NameError, "name '%s' is not defined" % missing)
        # From 3.10 on the interpreter's own NameError carries the name, and so does this one.
        assert getattr(error, "name", None) == (missing if sys.version_info >= (3, 10) else None)
        assert PREFIX + name in entry_names(error)
    assert error_of(functions["init_config"]) == (NameError, "name 'os' is not defined")
    assert functions["get_varnelo_version"]().endswith("1.0.0")
    # The interpreter's builtins module still stands in, even without the namespace's entry.
    monkeypatch.setattr(builtins, "g_cfg", parser, raising=False)
    assert functions["get_database"]() == "db"


def test_hostile_builtins(module, monkeypatch):
    del module.g_cfg

    def refuse(name):
        raise LookupError(name)

    monkeypatch.setattr(builtins, "__getattr__", refuse, raising=False)
    # Whatever the builtins lookup raises, the caller is told the name is not defined.
    assert error_of(module.get_epoch) == UNBOUND_G_CFG
    monkeypatch.setattr(builtins, "__getattr__", lambda name: answering("5"))
    assert module.get_epoch() == 5
    monkeypatch.delattr(builtins, "__getattr__")
    for junk in (5, {}, None):  # what the traceback entry's frame takes its builtins from
        module.__builtins__ = junk
        error = raised(module.get_epoch)
        assert (type(error), str(error)) == UNBOUND_G_CFG
        assert PREFIX + "get_epoch" in entry_names(error)


def test_functions_freed_with_their_namespace(install_tree):
    """Emptying the namespace frees the functions, also one that a cycle of its own holds."""
    result = install_tree.run(
        """
        import gc, weakref
        from src.preprocessor import proc_conf
        names = [name for name in vars(proc_conf) if name.startswith(("get_", "init_"))]
        functions = [weakref.ref(getattr(proc_conf, name)) for name in names]
        kept = proc_conf.get_gamma
        kept.itself = kept
        vars(proc_conf).clear()
        gc.collect()
        report([name for name, ref in zip(names, functions) if ref() is not None])
        try:
            kept()
        except NameError as error:
            report(str(error))
        del kept
        gc.collect()
        report([name for name, ref in zip(names, functions) if ref() is not None])
        """
    )
    assert result.reports == [["get_gamma"], "name 'g_cfg' is not defined", []]


# ---- The collector running inside calls -------------------------------------------------------

class Cyclic:
    """Reachable only from g_cfg and through a cycle; unbinds itself and collects in get."""

    def __init__(self, module):
        self.module, self.cycle = module, self

    def get(self, section, key):
        del self.module.g_cfg
        gc.collect()
        return "kept"


class Collecting:
    def __eq__(self, other):
        gc.collect()
        return False

    def __bool__(self):
        gc.collect()
        return False


def test_collector_running_during_calls(module, bind_config):
    module.g_cfg = Cyclic(module)
    parser = weakref.ref(module.g_cfg)
    assert module.get_database() == "kept"
    gc.collect()
    assert parser() is None
    bind_config(CSV + "[train]\nmodel_save_path_q = q\n")
    with kept(module):
        error = raised(lambda: module.get_result_path(Collecting()))
        assert type(error) is configparser.NoOptionError
        assert module.get_model_save_path(Collecting()) == "q"
    function = module.get_gamma
    assert gc.is_tracked(function)
    referents = gc.get_referents(function)
    assert any(r is vars(module) for r in referents) and function.__code__ in referents


# ---- The function type itself -----------------------------------------------------------------

def test_function_type_makes_no_instances_and_no_subclasses(module):
    kind = type(module.get_gamma)
    for make in (kind, lambda: kind.__new__(kind), lambda: object.__new__(kind)):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(TypeError):
        type("Sub", (kind,), {})


@pytest.mark.parametrize("attribute", ["__call__", "__repr__", "__get__", "anything"])
def test_function_type_refuses_attribute_changes(module, attribute):
    kind = type(module.get_gamma)
    patch = lambda *args, **kwargs: "patched"  # noqa: E731
    with pytest.raises(TypeError):
        setattr(kind, attribute, patch)
    with pytest.raises((TypeError, AttributeError)):
        delattr(kind, attribute)
    assert kind.__name__ == "function" and kind.__qualname__ == "function"
    module.g_cfg = answering("0.5")
    assert module.get_gamma() == 0.5 and "patched" not in repr(module.get_gamma)


DELETE = object()


@pytest.mark.parametrize(
    "attribute, value, expected",
    [
        ("__name__", 1, TypeError), ("__name__", DELETE, TypeError),
        ("__qualname__", None, TypeError), ("__qualname__", DELETE, TypeError),
        ("__defaults__", [1], TypeError), ("__kwdefaults__", (), TypeError),
        ("__annotations__", 1, TypeError),
        ("__dict__", 1, TypeError), ("__dict__", DELETE, TypeError),
        ("__code__", None, AttributeError), ("__code__", DELETE, AttributeError),
        ("__globals__", {}, AttributeError), ("__globals__", DELETE, AttributeError),
    ],
)
@pytest.mark.parametrize("name", ["get_gamma", "get_result_path"])
def test_refused_attribute_changes_leave_the_function_as_it_was(module, name, attribute, value,
                                                                expected):
    function = getattr(module, name)
    before = getattr(function, attribute)
    with pytest.raises(expected):
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)
    assert getattr(function, attribute) is before
    module.g_cfg = answering("0.5")
    assert function() == (0.5 if name == "get_gamma" else "0.5")


# ---- Code that runs while a read is being proved ----------------------------------------------

# Each case runs in a fresh interpreter, since it changes the standard library's own functions or
# the collector. `module.g_cfg` starts as the shipped parser (epoch 20); `other` reads epoch 33.
# Every case reports what the readers gave, as the plain build gives it.
PROVED_PRELUDE = """
import configparser, gc, sys, weakref
from src.preprocessor import proc_conf as module

def outcome(reader):
    try:
        return reader()
    except Exception as error:
        return [type(error).__name__, str(error)]

def other():
    parser = configparser.ConfigParser()
    parser.read_string("[train]\\nepoch = 33\\n")
    return parser

get = configparser.RawConfigParser.get
for _ in range(3):
    module.get_epoch()
"""

PROVED_CASES = {
    "keyword default removed in place": (
        """
        del get.__kwdefaults__["fallback"]
        missing = outcome(lambda: module.g_cfg.get("train", "epoch"))
        assert missing[0] == "TypeError" and "'fallback'" in missing[1]
        report([outcome(module.get_epoch) == missing, outcome(module.get_database) == missing])
        """,
        [True, True]),
    "stock code freed and its callback rebinding g_cfg": (
        """
        old = get.__code__
        get.__code__ = old.replace()
        ref = weakref.ref(old, lambda ref: setattr(module, "g_cfg", other()))
        del old
        report([outcome(module.get_epoch), outcome(module.get_epoch)])
        """,
        [33, 33]),
    "collection while the code is recognised": (
        """
        class Cyclic:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                module.g_cfg = other()
        old = get.__code__
        get.__code__ = old.replace()
        ref = weakref.ref(old, lambda ref: setattr(module, "g_cfg", other()))
        del old
        Cyclic()
        gc.set_threshold(1)
        results = [outcome(module.get_epoch) for _ in range(3)]
        gc.set_threshold(700)
        report(results)
        """,
        [33, 33, 33]),
    "type lookup comparing a key that rebinds g_cfg": (
        """
        class Key(str):
            armed = False
            def __hash__(self):
                return hash("get")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    module.g_cfg = other_parser
                    gc.collect()  # the parser is cyclic: frees it unless the read holds it
                return False
        other_parser = other()
        Hostile = type("Hostile", (configparser.ConfigParser,), {Key("key"): 1})
        parser = Hostile()
        parser.read_string("[train]\\nepoch = 21\\n")
        module.g_cfg = parser
        del parser
        first = outcome(module.get_epoch)
        Hostile.changed = 1
        Key.armed = True
        report([first, outcome(module.get_epoch), outcome(module.get_epoch)])
        """,
        [21, 21, 33]),
}


@pytest.mark.parametrize("case", PROVED_CASES)
def test_code_run_inside_a_read_gives_the_plain_answer(install_tree, case):
    body, expected = PROVED_CASES[case]
    result = install_tree.run(PROVED_PRELUDE + textwrap.dedent(body))
    assert result.report == expected

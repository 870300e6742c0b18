"""Readers answer straight from the standard parser's dictionaries where its get would run only the
standard library's own code, and call get wherever anything could differ. Either way the caller
sees exactly what get gives: the same object, the same exception, the same traceback entry."""
import collections
import configparser
import contextlib
import cProfile
import itertools
import pstats
import sys
import threading
import time
import tracemalloc
from unittest import mock

import pytest
from hypothesis import given
from hypothesis import strategies as st

from conftest import MODULE, PLAIN, SHIPPED_CONFIG, entry_names
from shared import replaced_attribute
from test_properties import (
    INI_TEXTS, SCALARS, SETTINGS, SHARED_NAMESPACE, VALUES, WINDOWS, assert_readers_match,
    expected, read_parser, reader_calls)

PREFIX = "src.preprocessor.proc_conf."
# The readers of the fast build answer without get; those of the plain build always call it.
ANSWERS = not PLAIN

# Beside the shipped settings: a value from DEFAULT, expansions, a lone "%", an empty value.
EXTRA = """
[DEFAULT]
base = /srv
epoch = 99
[raw_file]
hdfs_input_path = %(base)s/in
hdfs_output_path = 50%%
sqls_path = 100%
database =
"""


def shipped_parser(factory=configparser.ConfigParser, extra=EXTRA, **options):
    parser = factory(**options)
    parser.read_string(SHIPPED_CONFIG.read_text(encoding="utf-8"))
    parser.read_string(extra)
    return parser


def runs_get(call):
    """Whether a call that returns ran the parser's get: its frames, bound methods and ChainMap
    take memory that an answer from the dictionaries does not."""
    call()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        call()
        return tracemalloc.get_traced_memory()[1] - before > 200
    finally:
        tracemalloc.stop()


def returns(call):
    try:
        call()
    except Exception:
        return False
    return True


def assert_same_as_get(module, parser):
    """Every reader gives what get gives; a text is get's own object, an error has one entry of
    the reader's before get's own."""
    assert_readers_match(module, parser.get)
    for name, (section, key, conversion) in SCALARS.items():
        try:
            value = parser.get(section, key)
        except Exception as error:
            with pytest.raises(type(error)) as caught:
                getattr(module, name)()
            names = entry_names(caught.value)
            assert names[names.index(PREFIX + name) + 1:] == entry_names(error)[1:], name
        else:
            if conversion == "text" and parser.get(section, key) is value:
                assert getattr(module, name)() is value, name


@pytest.fixture
def module(proc_conf, bind_config):
    """The module, its whole namespace restored afterwards."""
    return proc_conf


# ---- The answers ------------------------------------------------------------------------------

def test_every_reader_answers_as_get_without_calling_it(module):
    """With values of the shipped kind, one of them from DEFAULT and one empty."""
    module.g_cfg = parser = shipped_parser(extra="[raw_file]\ndatabase =\n")
    parser.remove_option("schema", "schema_path")
    parser.set("DEFAULT", "schema_path", "/from/default")
    assert_same_as_get(module, parser)
    for name, args in reader_calls(module):
        call = (lambda reader=getattr(module, name), args=args: reader(*args))
        # A reader that raises took get's way; what raising takes hides whether it ran.
        if name != "get_varnelo_version" and returns(call):
            assert runs_get(call) is not ANSWERS, (name, args)


def test_the_module_s_own_parser_is_answered(module):
    assert runs_get(module.get_database) is not ANSWERS
    assert module.get_database() is module.g_cfg.get("raw_file", "database")


def test_values_that_take_the_interpolation_s_code_are_left_to_it(module):
    module.g_cfg = parser = shipped_parser()
    assert module.get_hdfs_inputpath() == "/srv/in" and runs_get(module.get_hdfs_inputpath)
    assert module.get_hdfs_outputpath() == "50%" and runs_get(module.get_hdfs_outputpath)
    with pytest.raises(configparser.InterpolationSyntaxError) as caught:
        module.get_sqls_path()
    assert entry_names(caught.value)[1:3] == [PREFIX + "get_sqls_path", "get"]
    assert module.get_database() == "" and runs_get(module.get_database) is not ANSWERS
    del parser["raw_file"]["hdfs_input_path"]
    assert_same_as_get(module, parser)


# ---- Every condition broken in turn -----------------------------------------------------------

class Subclass(configparser.ConfigParser):
    pass


class OwnGet(configparser.ConfigParser):
    def get(self, section, option, **keywords):
        return "own " + super().get(section, option, **keywords)


class OwnOptionxform(configparser.ConfigParser):
    def optionxform(self, optionstr):
        return optionstr.upper()


class OwnUnify(configparser.ConfigParser):
    def _unify_values(self, section, vars):
        return {"database": "unified"}


class OwnLookup(configparser.ConfigParser):
    """Once told to, shows other sections than those it keeps."""
    def __getattribute__(self, name):
        if name == "_sections" and vars(self).get("hooked"):
            return {"raw_file": {"database": "looked up"}}
        return super().__getattribute__(name)


class HookedInterpolation(configparser.BasicInterpolation):
    def __getattribute__(self, name):
        if name == "before_get":
            return lambda *arguments: "hooked"
        return super().__getattribute__(name)


def kept_apart(attribute, decoy):
    """A parser class that keeps `attribute` under another name, behind a property; what its
    instances hold under the attribute's own name is a decoy."""
    def keep(self, value):
        vars(self).update({"kept": value, attribute: decoy})
    return type("Kept", (configparser.ConfigParser,),
                {attribute: property(lambda self: vars(self)["kept"], keep)})


class RawConfigParser:
    """Gives its get the qualified name of the stock one."""
    def get(self, section, option, **keywords):
        return "same name"


class Key(str):
    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Value(str):
    pass


def patched(owner, name, value):
    return lambda parser: mock.patch.object(owner, name, value)


def added(owner, name, value):
    """An attribute that owner lacks, given to it for the while."""
    return lambda parser: mock.patch.object(owner, name, value, create=True)


def hostile_key(dictionary_of):
    """A key whose comparison runs Python code, in a dictionary that the readers would probe."""
    @contextlib.contextmanager
    def holding(parser):
        dictionary, key = dictionary_of(parser), Key("hostile")
        dictionary[key] = "x"
        try:
            yield
        finally:
            del dictionary[key]
    return holding


def replaced(function, name, value):
    """An attribute of a function given another value, whatever the parser."""
    return lambda parser: replaced_attribute(function, name, value)


def edit(change):
    def apply(parser):
        change(parser)
        return contextlib.nullcontext()
    return apply


def instance_patch(target, name, value):
    return lambda parser: mock.patch.object(target(parser), name, value, create=True)


def in_lower_case(parser):
    """A key stored as the stock optionxform stores it, beside its upper-case twin."""
    parser._sections["raw_file"]["database"] = "stored in lower case"
    return contextlib.nullcontext()


def class_assigned(target, cls):
    """`target.__class__` assigned, which changes no type, and assigned back afterwards."""
    @contextlib.contextmanager
    def assigning(parser):
        original = target.__class__
        target.__class__ = cls
        try:
            yield
        finally:
            target.__class__ = original
    return assigning


def chained_by(cls, *maps, **keywords):
    if cls is configparser._ChainMap:
        return {"database": "constructed"}
    return type(configparser._ChainMap).__mro__[1].__call__(cls, *maps, **keywords)


class ChainingMeta(type(collections.ChainMap)):
    __call__ = chained_by


def coded_init(self, *maps):
    self.maps = [{"database": "coded"}]


def with_interpolation_dict(**options):
    """A parser whose own interpolation (not the one parsers share) has made its dictionary
    before the readers prove it."""
    parser = configparser.ConfigParser(interpolation=configparser.BasicInterpolation(), **options)
    vars(parser._interpolation)
    return parser


def dict_remade(parser):
    """The interpolation's dictionary freed, and one holding a before_get made, mostly at the same
    address."""
    interpolation = parser._interpolation
    interpolation.__dict__ = {}
    interpolation.__dict__ = {"before_get": lambda *arguments: "remade"}
    return contextlib.nullcontext()


NO_VALUE = "[raw_file]\nsqls_path\n"
HOOKED = (lambda self, name: [{"database": "hooked"}] if name == "maps"  # noqa: E731
          else object.__getattribute__(self, name))
ODD = lambda self, optionstr: optionstr + "_x"  # noqa: E731

# name: (parser options, a change made to it, whether the readers still answer without get; None
# where get's replacement takes too little memory to show that it ran, and only its answer shows)
class OddBase(collections.abc.Mapping):
    """A base for ChainMap in place of MutableMapping, whose `maps` instances cannot set."""
    __slots__ = ()
    maps = property(lambda self: [{"database": "odd"}], lambda self, value: None)


CONDITIONS = {
    "interpolation=None": (dict(interpolation=None), None, True),
    "ExtendedInterpolation": (dict(interpolation=configparser.ExtendedInterpolation()), None,
                              False),
    "RawConfigParser": (dict(factory=configparser.RawConfigParser), None, True),
    "default_section": (dict(default_section="raw_file"), None, False),
    "dict_type": (dict(dict_type=collections.OrderedDict), None, False),
    "allow_no_value": (dict(allow_no_value=True, extra=NO_VALUE), None, True),
    "a subclass": (dict(factory=Subclass), None, True),
    "a subclass's get": (dict(factory=OwnGet), None, False),
    "a subclass's optionxform": (dict(factory=OwnOptionxform), in_lower_case, False),
    "a subclass's _unify_values": (dict(factory=OwnUnify), None, None),
    "a property for _sections": (dict(factory=kept_apart(
        "_sections", {"raw_file": {"database": "decoy"}})), None, False),
    "a property for _defaults": (dict(factory=kept_apart("_defaults", {"epoch": "7"})), None,
                                 False),
    "a property for _interpolation": (dict(factory=kept_apart(
        "_interpolation", configparser.Interpolation())), None, False),
    "a subclass's __getattribute__": (dict(factory=OwnLookup),
                                      edit(lambda p: vars(p).update(hooked=True)), None),
    "instance optionxform": ({}, instance_patch(lambda p: p, "optionxform", str.upper), False),
    "instance get": ({}, instance_patch(lambda p: p, "get", lambda s, k: "instance"), None),
    "instance _interpolation": ({}, instance_patch(lambda p: p, "_interpolation",
                                                   configparser.ExtendedInterpolation()), False),
    "plain instance _interpolation": ({}, instance_patch(lambda p: p, "_interpolation",
                                                         configparser.Interpolation()), True),
    "an interpolation's own lookup": ({}, instance_patch(lambda p: p, "_interpolation",
                                                         HookedInterpolation()), None),
    "instance before_get": ({}, instance_patch(lambda p: p._interpolation, "before_get",
                                               lambda *a: "instance"), False),
    "_sections an OrderedDict": ({}, instance_patch(lambda p: p, "_sections",
                                                    collections.OrderedDict(
                                                        raw_file={"database": "ordered"})),
                                 False),
    "_defaults an OrderedDict": ({}, instance_patch(lambda p: p, "_defaults",
                                                    collections.OrderedDict(epoch="7")), False),
    "RawConfigParser.get": ({}, patched(configparser.RawConfigParser, "get",
                                        lambda self, s, k: "patched"), None),
    "a get of the same qualified name": ({}, patched(configparser.RawConfigParser, "get",
                                                     RawConfigParser.get), None),
    "ConfigParser.optionxform": ({}, patched(configparser.ConfigParser, "optionxform", ODD),
                                 False),
    "RawConfigParser._unify_values": ({}, patched(configparser.RawConfigParser, "_unify_values",
                                                  lambda self, s, v: {"epoch": "5"}), False),
    "BasicInterpolation.before_get": ({}, patched(configparser.BasicInterpolation, "before_get",
                                                  lambda self, p, s, o, v, d: v.upper()), False),
    "BasicInterpolation._interpolate_some": (
        {}, patched(configparser.BasicInterpolation, "_interpolate_some",
                    lambda self, p, o, accum, rest, s, m, d: accum.append("some")), False),
    "ChainMap.__getitem__": ({}, patched(collections.ChainMap, "__getitem__",
                                         lambda self, key: "chained"), False),
    "ChainMap.maps a property": ({}, added(collections.ChainMap, "maps", property(
        lambda self: [{"database": "property"}], lambda self, value: None)), False),
    "ChainMap.__getattribute__": ({}, patched(collections.ChainMap, "__getattribute__", HOOKED),
                                  False),
    "list in collections": ({}, added(collections, "list",
                                             lambda maps: [{"database": "listed"}]), False),
    "KeyError in collections": ({}, added(collections, "KeyError", ValueError), False),
    "MAX_INTERPOLATION_DEPTH": ({}, patched(configparser, "MAX_INTERPOLATION_DEPTH", 0), False),
    "get's keyword defaults": ({}, replaced(configparser.RawConfigParser.get, "__kwdefaults__",
                                            {"raw": True, "vars": None, "fallback": None}),
                               False),
    "optionxform's code": ({}, replaced(configparser.RawConfigParser.optionxform, "__code__",
                                        ODD.__code__), False),
    # Each function a proof rests on tells of a change to its code or defaults (from 3.12 on only
    # those functions' changes void the proof).
    "get's positional defaults": ({}, replaced(configparser.RawConfigParser.get, "__defaults__",
                                               ("other",)), False),
    "_unify_values' code": ({}, replaced(configparser.RawConfigParser._unify_values, "__code__",
                                         (lambda self, s, v: {"epoch": "5"}).__code__), False),
    "before_get's code": ({}, replaced(configparser.BasicInterpolation.before_get, "__code__",
                                       (lambda self, p, s, o, v, d: v.upper()).__code__), False),
    "_interpolate_some's code": (
        {}, replaced(configparser.BasicInterpolation._interpolate_some, "__code__",
                     (lambda self, p, o, accum, rest, s, m, d: accum.append("some")).__code__),
        False),
    "ChainMap.__getitem__'s code": ({}, replaced(collections.ChainMap.__getitem__, "__code__",
                                                 (lambda self, key: "chained").__code__), False),
    "a value not a str": ({}, edit(lambda p: p._sections["raw_file"].update(database=5)), False),
    "a value a str subclass": ({}, edit(lambda p: p._sections["raw_file"].update(
        database=Value("sub"))), False),
    "a key that compares in Python": ({}, edit(lambda p: p._sections["raw_file"].update(
        {Key("other"): "x"})), False),
    "a section key that compares in Python": ({}, edit(lambda p: p._sections.update(
        {Key("other"): {}})), False),
    "a key of the instance that compares in Python": ({}, hostile_key(vars), False),
    # DEFAULT is not probed for a key that the section holds, neither by get nor by the readers.
    # From 3.12 on one count of changes stands for the version of every dictionary read, so the
    # change proves the parser again, which refuses the key.
    "a key of DEFAULT that compares in Python": (
        {}, hostile_key(lambda p: p._defaults), True if sys.version_info < (3, 12) else None),
    "a key of the interpolation that compares in Python": (
        {}, hostile_key(lambda p: vars(p._interpolation)), False),
    "a key of configparser that compares in Python": (
        {}, hostile_key(lambda p: vars(configparser)), False),
    "a key of collections that compares in Python": (
        {}, hostile_key(lambda p: vars(collections)), False),
    "a section not a dict": ({}, edit(lambda p: p._sections.update(
        raw_file=collections.OrderedDict(database="ordered"))), False),
    "a changed class": ({}, edit(lambda p: setattr(p, "__class__", OwnGet)), False),
    "ChainMap's metatype's __call__": ({}, patched(type(collections.ChainMap), "__call__",
                                                   chained_by), None),
    "ChainMap's metatype assigned": ({}, class_assigned(collections.ChainMap, ChainingMeta),
                                     None),
    "ChainMap.__init__'s code": ({}, replaced(collections.ChainMap.__init__, "__code__",
                                              coded_init.__code__), False),
    "maps a property on a base of ChainMap": ({}, added(collections.abc.MutableMapping, "maps",
                                                        property(lambda self: [{}],
                                                                 lambda self, value: None)),
                                              False),
    # An MRO of the same length whose bases after ChainMap are other types.
    "ChainMap's bases replaced": ({}, replaced(collections.ChainMap, "__bases__", (OddBase,)),
                                  False),
    "the interpolation's dictionary remade": (dict(factory=with_interpolation_dict), dict_remade,
                                              False),
}


@pytest.mark.parametrize("options, change, answers", CONDITIONS.values(), ids=CONDITIONS)
def test_each_condition_broken_in_turn(module, options, change, answers):
    options = dict(options)
    parser = shipped_parser(**options)
    module.g_cfg = parser
    # Proved before the change, so that the change must be seen: a process's first read only
    # puts aside the codes it meets.
    module.get_database()
    module.get_database()
    with (change or edit(lambda p: None))(parser):
        assert_same_as_get(module, parser)
        if answers is not None and returns(module.get_database):
            assert runs_get(module.get_database) is not (answers and ANSWERS)
    assert_same_as_get(module, parser)


def test_a_patch_made_before_the_import_is_called(install_tree):
    result = install_tree.run(
        f"""
        import configparser
        from unittest import mock
        calls = []
        class RawConfigParser:  # named as the stock get is, to be told apart all the same
            def get(self, section, option, **keywords):
                calls.append([option, keywords.get("raw", False)])
                return original(self, section, option, **keywords)
        original = configparser.RawConfigParser.get
        with mock.patch.object(configparser.RawConfigParser, "get", RawConfigParser.get):
            import {MODULE} as module
            patched = [module.get_database(), module.get_epoch(), list(calls)]
        report([patched, module.get_database(), module.get_epoch(), calls])
        """
    )
    patched, database, epoch, calls = result.report
    # The expansion of each value asks get once more, for the raw value.
    asked = [["database", False], ["database", True], ["epoch", False], ["epoch", True]]
    assert patched == ["sales_dw", 20, asked]
    assert [database, epoch] == ["sales_dw", 20] and calls == asked


# ---- Observers of calls -----------------------------------------------------------------------

def test_a_profile_function_sees_get(module):
    module.g_cfg = shipped_parser()
    called = []
    sys.setprofile(lambda frame, event, arg: called.append((event, frame.f_code.co_name)))
    try:
        module.get_database()
    finally:
        sys.setprofile(None)
    assert ("call", "get") in called and ("call", "_unify_values") in called


def test_a_trace_function_sees_get(module):
    module.g_cfg = shipped_parser()
    called = []

    def trace(frame, event, arg):
        called.append((event, frame.f_code.co_name))

    sys.settrace(trace)
    try:
        module.get_epoch()
    finally:
        sys.settrace(None)
    assert ("call", "get") in called


def test_cprofile_sees_get(module):
    module.g_cfg = shipped_parser()
    profile = cProfile.Profile()
    profile.runcall(module.get_gamma)
    functions = {name for _, _, name in pstats.Stats(profile).stats}
    assert {"get", "_unify_values", "before_get"} <= functions


def test_mock_patch_object_sees_every_call(module):
    parser = module.g_cfg
    window = (parser.get("raw_file", "q_log_start_time"), parser.get("raw_file", "q_log_end_time"))
    database = module.get_database()
    original = configparser.RawConfigParser.get
    with mock.patch.object(configparser.RawConfigParser, "get", autospec=True,
                           side_effect=original) as get:
        assert module.get_database() == database
        assert module.get_query_log_timestamp() == window
    assert [c.args[1:] for c in get.call_args_list if not c.kwargs] == [
        ("raw_file", "database"), ("raw_file", "q_log_start_time"), ("raw_file", "q_log_end_time")]
    assert runs_get(module.get_database) is not ANSWERS


# ---- The recursion limit ----------------------------------------------------------------------

def depth():
    frame, count = sys._getframe(), 0
    while frame:
        frame, count = frame.f_back, count + 1
    return count


def failures_near_the_limit(reader):
    """What `reader` raises when called ever deeper, from the first depth at which it fails:
    each descent is fresh, so the interpreter's allowance after an overflow never applies."""
    def descend(levels):
        if levels:
            return descend(levels - 1)
        try:
            reader()
        except RecursionError as error:
            return str(error), PREFIX + reader.__name__ in entry_names(error)

    failures = []
    for levels in itertools.count():
        try:
            failure = descend(levels)
        except RecursionError:
            return failures
        if failure or failures:
            failures.append(failure)


def test_recursion_fails_where_get_would(module):
    """The same descents with a parser that always runs get (an instance optionxform, the very
    method, keeps all else as it was) fail at the same depths with the same errors."""
    answered = shipped_parser()
    called = shipped_parser()
    called.optionxform = called.optionxform
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth() + 100)
    try:
        failures = []
        for parser in (answered, called):
            module.g_cfg = parser
            failures.append(failures_near_the_limit(module.get_gamma))
    finally:
        sys.setrecursionlimit(limit)
    assert failures[0] == failures[1]
    if sys.version_info < (3, 12):  # later, native calls have a budget of their own
        assert ("maximum recursion depth exceeded while calling a Python object", True) in (
            failures[0])


# ---- Changes between calls --------------------------------------------------------------------

SECTION = st.sampled_from(sorted(SETTINGS) + ["DEFAULT"])
KEY = st.sampled_from(sorted({key for keys in SETTINGS.values() for key in keys}))


def raw_sections(parser):
    return {section: dict(parser.items(section, raw=True)) for section in parser.sections()}


def set_value(parser, section, key, value):
    if section == "DEFAULT" or parser.has_section(section):
        parser._sections.get(section, parser._defaults)[key] = value


MUTATIONS = st.one_of(
    st.builds(lambda s, k, v: lambda m, p: set_value(p, s, k, v), SECTION, KEY, VALUES),
    st.builds(lambda s, k: lambda m, p: p.remove_option(s, k) if p.has_section(s) else None,
              SECTION, KEY),
    st.builds(lambda s: lambda m, p: p.remove_section(s), SECTION),
    st.builds(lambda s: lambda m, p: p.has_section(s) or s == "DEFAULT" or p.add_section(s),
              SECTION),
    st.builds(lambda text: lambda m, p: p.read_dict(raw_sections(read_parser(text))), INI_TEXTS),
    st.builds(lambda text: lambda m, p: setattr(m, "g_cfg", read_parser(text)), INI_TEXTS),
    st.just(lambda m, p: setattr(m, "g_cfg", p)),
    st.just(lambda m, p: setattr(p, "_interpolation", configparser.Interpolation())),
    st.just(lambda m, p: setattr(p, "_interpolation", configparser.BasicInterpolation())),
)


@SHARED_NAMESPACE
@given(text=INI_TEXTS, mutations=st.lists(MUTATIONS, max_size=6))
def test_readers_follow_every_change(module, text, mutations):
    parser = read_parser(text)
    module.g_cfg = parser
    assert_readers_match(module, parser.get)
    for mutate in mutations:
        try:
            mutate(module, parser)
        except (ValueError, configparser.Error):  # refused midway, as a caller would see it
            pass
        assert_readers_match(module, module.g_cfg.get)


def test_the_module_s_own_parser_follows_its_methods(module):
    parser = module.g_cfg
    saved = raw_sections(parser)
    try:
        steps = [
            lambda: parser.set("train", "epoch", "21"),
            lambda: parser.read_string("[train]\nepoch = 22\n"),
            lambda: parser.read_dict({"train": {"epoch": "23"}}),
            lambda: parser.remove_option("train", "epoch"),
            lambda: parser.read_string("[DEFAULT]\nepoch = 24\n"),
            lambda: parser.remove_section("train"),
            lambda: parser.read_dict({"train": {"epoch": "25%%"}}),
        ]
        for step in steps:
            step()
            assert_readers_match(module, parser.get)
    finally:
        parser.read_dict(saved)
        parser.remove_option("DEFAULT", "epoch")


# ---- Threads ----------------------------------------------------------------------------------

def test_readers_racing_a_mutating_thread(module):
    """Only values that the parser held come back; whatever else a reader raises, get raised."""
    parser = shipped_parser(extra="")
    module.g_cfg = parser
    values = ["v%d" % n for n in range(5)]
    stop, seen, raised_elsewhere = threading.Event(), set(), []

    def mutate():
        for step in itertools.count():
            if stop.is_set():
                return
            value = values[step % len(values)]
            [lambda: parser.set("raw_file", "database", value),
             lambda: parser.remove_option("raw_file", "database"),
             lambda: parser.read_dict({"raw_file": {"database": value}}),
             lambda: parser.remove_section("raw_file"),
             lambda: parser.read_string("[raw_file]\ndatabase = %s\n" % value)][step % 5]()

    def read(deadline):
        while time.monotonic() < deadline:
            try:
                seen.add(module.get_database())
            except Exception as error:
                names = entry_names(error)
                if names[names.index(PREFIX + "get_database") + 1] != "get":
                    raised_elsewhere.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    parser.set("raw_file", "database", values[0])
    mutator = threading.Thread(target=mutate, daemon=True)
    readers = [threading.Thread(target=read, args=(time.monotonic() + 1.0,), daemon=True)
               for _ in range(4)]
    try:
        mutator.start()
        for thread in readers:
            thread.start()
        for thread in readers:
            thread.join(30)
    finally:
        stop.set()
        mutator.join(30)
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in [mutator, *readers])
    assert seen and seen <= set(values) and not raised_elsewhere

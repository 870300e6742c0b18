"""Leak checks: every function, repeated on each of its paths, keeps no memory and no references."""
import configparser
import gc
import sys
import types
import warnings

import pytest

from conftest import entry_names
from test_properties import READERS, SCALARS, SELECTORS, SETTINGS, TEXT, WINDOWS

CALLS = 20_000
WARM_UP = 200
SLACK = 100  # blocks that caches warmed by the first calls may still take
# Blocks are counted only while pymalloc serves allocations (not under PYTHONMALLOC=malloc).
COUNTING = sys.getallocatedblocks() > 0
PREFIX = "src.preprocessor.proc_conf."

READING = [name for name in READERS if name != "get_varnelo_version"]
CONVERTING = [name for name, (_, _, conversion) in SCALARS.items() if conversion != TEXT]
# One reader of each kind of body, for faults that every body meets in the same shared step.
ONE_OF_EACH = ["get_database", "get_gamma", "get_epoch", "get_ref_threshold", *SELECTORS,
               "get_query_log_timestamp"]
WITHOUT_PARAMETERS = ["init_config", *(name for name in READERS if name not in SELECTORS)]
TEXTS = sorted({*SETTINGS, *(key for keys in SETTINGS.values() for key in keys), "", "g_cfg",
                "get", "DataType", "Q", "MV", "Q_MV", "os", "configparser", "__file__"})


@pytest.fixture
def namespace(proc_conf, bind_config):
    """The module, with its namespace restored afterwards and no stored failure keeping frames."""
    for name in ("last_type", "last_value", "last_traceback"):
        if hasattr(sys, name):
            delattr(sys, name)
    return proc_conf


@pytest.fixture
def no_leaks(namespace):
    """assert_no_leaks, watching the module's constants as they were when the test began."""
    base = constants(namespace)

    def check(calls, expected=(), watched=(), entry=True, times=CALLS):
        assert_no_leaks(calls, expected, [*base, *watched], entry, times)

    return check


def constants(module):
    """What every call may touch and must leave as it found it."""
    return [
        module, module.__dict__, module.DataType, *module.DataType,
        *(sys.intern(text) for text in TEXTS),
        *(getattr(module, name) for name in ["init_config", *READERS]),
    ]


def call(module, name, *args, **kwargs):
    """(label, function name, thunk) for one call."""
    function = getattr(module, name)
    shown = [*map(repr, args), *("%s=%r" % keyword for keyword in kwargs.items())]
    label = "%s(%s)" % (name, ", ".join(shown))
    if not args and not kwargs:
        return label, name, function
    return label, name, lambda: function(*args, **kwargs)


def plain(module, names):
    return [call(module, name) for name in names]


def check_first_call(name, thunk, expected, entry):
    """The path is the one named: the expected failure, with or without the function's entry."""
    if not expected:
        thunk()
        return
    with pytest.raises(expected) as info:
        thunk()
    assert (PREFIX + name in entry_names(info.value)) == entry, entry_names(info.value)


def repeat(thunk, expected, times):
    for _ in range(times):
        try:
            thunk()
        except expected:
            pass


def forget_type_lookups():
    """Empties the interpreter's cache of attribute lookups on types, whose entries hold the names
    they looked up: a lookup that takes over an entry would otherwise show as a name's count
    falling by one."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        sys._clear_type_cache()


def assert_no_leaks(calls, expected, watched, entry, times):
    """Each call, repeated `times` times after a warm-up, leaves the allocated blocks within SLACK
    and the reference counts of `watched` unchanged."""
    for _, name, thunk in calls:
        check_first_call(name, thunk, expected, entry)
    found = {}
    gc.collect()
    gc.disable()  # a cycle left behind then shows as growth instead of being collected
    try:
        for label, _, thunk in calls:
            repeat(thunk, expected, WARM_UP)
            forget_type_lookups()
            blocks, counts = sys.getallocatedblocks(), [sys.getrefcount(o) for o in watched]
            repeat(thunk, expected, times)
            forget_type_lookups()
            grown = sys.getallocatedblocks() - blocks
            now = [sys.getrefcount(o) for o in watched]
            changed = [(repr(o)[:60], after - before)
                       for o, before, after in zip(watched, counts, now) if after != before]
            if (COUNTING and grown > SLACK) or changed:
                found[label] = (grown, changed)
    finally:
        gc.enable()
    assert not found


# ---- Reading a setting ------------------------------------------------------------------------

def by_section(value):
    """A native get: `value` for every key of a schema section, the key itself elsewhere."""
    return types.SimpleNamespace(get=dict.fromkeys(SETTINGS, value).get)


def raising(make_error):
    """A get raising the parser's error for the key asked. One instance per key, its traceback
    dropped before each raise, keeps the repetitions cheap."""
    errors = {}

    def get(section, key):
        if (section, key) not in errors:
            errors[section, key] = make_error(section, key)
        error = errors[section, key]
        error.__traceback__ = None
        raise error

    return types.SimpleNamespace(get=get)


def end_key_missing(section, key):
    if key.endswith("_end_time"):
        raise configparser.NoOptionError(key, section)
    return "start"


PARSER_FAULTS = {
    "missing section": (lambda s, k: configparser.NoSectionError(s), configparser.NoSectionError),
    "missing key": (lambda s, k: configparser.NoOptionError(k, s), configparser.NoOptionError),
    "interpolation error": (
        lambda s, k: configparser.InterpolationSyntaxError(k, s, "'%' must be followed by '%'"),
        configparser.InterpolationSyntaxError,
    ),
}


def success_calls(module):
    calls = plain(module, READERS)
    calls += [call(module, "get_result_path", member) for member in module.DataType]
    calls += [call(module, "get_result_path", data_type=module.DataType.MV),
              call(module, "get_result_path", 0)]
    calls += [call(module, "get_model_save_path", flag) for flag in (False, None, "no")]
    calls += [call(module, "get_model_save_path", replace_query=[])]
    return calls


def test_values_read_keep_nothing(namespace, no_leaks):
    text = "12"
    namespace.g_cfg = getter = by_section(text)
    no_leaks(success_calls(namespace), watched=[getter, getter.get, text])
    for number in (12345678901234567890, 2.5):  # exact numbers pass through, or are converted
        namespace.g_cfg = getter = by_section(number)
        no_leaks(plain(namespace, CONVERTING), watched=[getter, number])


@pytest.mark.parametrize("fault", sorted(PARSER_FAULTS))
def test_parser_errors_keep_nothing(namespace, no_leaks, fault):
    make_error, expected = PARSER_FAULTS[fault]
    namespace.g_cfg = getter = raising(make_error)
    no_leaks(plain(namespace, READING), expected, [getter, getter.get])


def test_missing_end_of_a_window_keeps_nothing(namespace, no_leaks):
    namespace.g_cfg = getter = types.SimpleNamespace(get=end_key_missing)
    no_leaks(plain(namespace, WINDOWS), configparser.NoOptionError, [getter])


@pytest.mark.parametrize("value, expected", [("x", ValueError), ([], TypeError)],
                         ids=["text", "list"])
def test_refused_conversions_keep_nothing(namespace, no_leaks, value, expected):
    namespace.g_cfg = getter = by_section(value)
    no_leaks(plain(namespace, CONVERTING), expected, [getter, value])


def test_unbound_g_cfg_keeps_nothing(namespace, no_leaks):
    del namespace.g_cfg
    no_leaks(plain(namespace, READING), NameError)


@pytest.mark.parametrize(
    "g_cfg, expected",
    [(object(), AttributeError), (types.SimpleNamespace(get=None), TypeError)],
    ids=["no get", "get not callable"],
)
def test_unusable_g_cfg_keeps_nothing(namespace, no_leaks, g_cfg, expected):
    namespace.g_cfg = g_cfg
    no_leaks(plain(namespace, ONE_OF_EACH), expected, [g_cfg])


def test_real_parser_failures_keep_nothing(namespace, no_leaks):
    """The parser's own errors, each spread over all readers: CALLS calls per kind in all."""
    texts = {
        "": configparser.NoSectionError,
        "".join("[%s]\n" % section for section in SETTINGS): configparser.NoOptionError,
        "".join("[%s]\n%s" % (s, "".join("%s = %%\n" % k for k in keys))
                for s, keys in SETTINGS.items()): configparser.InterpolationSyntaxError,
    }
    calls = plain(namespace, READING)
    for text, expected in texts.items():
        parser = configparser.ConfigParser()
        parser.read_string(text)
        namespace.g_cfg = parser
        sweep = [(expected.__name__, "", lambda: [repeat(t, expected, 1) for _, _, t in calls])]
        no_leaks(sweep, watched=[parser], times=CALLS // len(calls) + 1)


# ---- Selecting a setting ----------------------------------------------------------------------

class Raising:
    def __eq__(self, other):
        raise LookupError("no comparison")

    def __bool__(self):
        raise LookupError("no truth")


class Undecided:
    def __eq__(self, other):
        return Raising()


def test_selector_faults_keep_nothing(namespace, no_leaks):
    namespace.g_cfg = by_section("v")
    no_leaks([call(namespace, "get_result_path", Raising()),
              call(namespace, "get_result_path", Undecided()),
              call(namespace, "get_model_save_path", Raising())], LookupError)
    namespace.DataType = types.SimpleNamespace(Q=namespace.DataType.Q)
    no_leaks([call(namespace, "get_result_path", 0)], AttributeError)
    del namespace.DataType
    no_leaks([call(namespace, "get_result_path")], NameError)


# ---- Argument errors --------------------------------------------------------------------------

def test_argument_errors_keep_nothing(namespace, no_leaks):
    calls = [call(namespace, name, 1) for name in WITHOUT_PARAMETERS]
    calls += [call(namespace, name, x=1) for name in WITHOUT_PARAMETERS]
    no_leaks(calls, TypeError, entry=False)
    calls = []
    for name, parameter in [("get_result_path", "data_type"),
                            ("get_model_save_path", "replace_query")]:
        function = getattr(namespace, name)
        calls += [call(namespace, name, 1, 2), call(namespace, name, x=1),
                  call(namespace, name, 1, **{parameter: 1}),
                  (name + "(**{1: 1})", name, lambda function=function: function(**{1: 1}))]
    no_leaks(calls, TypeError)


# ---- Loading ----------------------------------------------------------------------------------

class FastParser:
    """Stands in for ConfigParser where the parser is not the subject."""

    def read(self, path, encoding):
        return [path]


class RefusingParser:
    def read(self, path, encoding):
        raise OSError("refused")


def test_init_config_keeps_nothing(namespace, no_leaks):
    for parser, expected in [(FastParser, ()), (RefusingParser, OSError)]:
        namespace.configparser = types.SimpleNamespace(ConfigParser=parser)
        no_leaks(plain(namespace, ["init_config"]), expected, [parser])
    namespace.__file__ = b"/bytes/src/preprocessor/proc_conf.so"  # bytes + str fails
    no_leaks(plain(namespace, ["init_config"]), TypeError)
    for name in ("configparser", "__file__", "os"):
        delattr(namespace, name)
        no_leaks(plain(namespace, ["init_config"]), NameError)

"""The readers of settings: scalar readers, the two selectors, the time windows and the component
text, each checked against what configparser itself answers."""
import builtins
import configparser
import ctypes
import enum
import functools
import struct
import sys
import traceback
import types

import pytest

from readers_table import SCALARS, WINDOWS as WINDOW_ROWS, readings

QUALIFIED = "src.preprocessor.proc_conf."
SUFFIX = " while calling a Python object"

# name, section, key, conversion (None: the text is returned as read)
CONVERSIONS = {"text": None, "number": float, "integer": int}
SCALAR_READERS = [(row.name, row.section, row.keys[0], CONVERSIONS[row.kind]) for row in SCALARS]
READER_IDS = [row[0] for row in SCALAR_READERS]
ROW = {row[0]: row for row in SCALAR_READERS}

# Every value differs from every other, so a reader that reads the wrong key is caught; the
# number-looking texts of the Spark section stay text. A setting not named here gets a value of
# its own form from rich_value.
CRAFTED = {
    "schema": {"schema_path": "/srv/schema.json"},
    "mv_selection": {"query_ratio": "0.61", "space_ratio": "0.32", "filter_ratio": "0.13"},
    "raw_file": {
        "database": "warehouse_db",
        "logparser_jar_path": "/opt/jars/logparser.jar",
        "cache_plugin_jar_path": "/opt/jars/cache.jar",
        "hdfs_input_path": "hdfs://nn/in",
        "hdfs_output_path": "hdfs://nn/out",
        "sqls_path": "%(database)s/sqls",
        "q_log_start_time": "2026-11-30 23:59:59",
        "q_log_end_time": "2026-11-01 00:00:00",
        "q_mv_log_start_time": "not a time",
        "q_mv_log_end_time": "",
    },
    "csv": {
        "q_mv_mapping_csv": "/csv/mapping.csv",
        "mv_output_path": "/csv/out",
        "recommend_mv_csv": "/csv/recommend.csv",
        "query_csv": "/csv/query.csv",
        "mv_csv": "/csv/mv.csv",
        "q_mv_csv": "/csv/q_mv.csv",
    },
    "mv_limit": {"cnt_limit": "51", "refer_threshold": "-4"},
    "rl": {
        "batch_size_rl": "33",
        "learning_rate_rl": "1e-3",
        "epsilon": "0.9",
        "gamma": "3",
        "target_replace_iter": "1_000",
        "memory_capacity": "+2001",
        "drop_rate_rl": "-0.25",
    },
    "spark": {
        "spark_master": "yarn",
        "app_name": "pipeline 100%%",
        "spark_num_executors": "8",
        "spark_executor_memory": "8g",
        "spark_driver_memory": "4g",
        "executor_cores": "4",
        "session_timeout": "3600",
    },
    "train": {
        "train_rate": "0.8",
        "batch_size": "64",
        "epoch": "12",
        "learning_rate": "0.0005",
        "weight_decay": "1E-4",
        "model_save_path_q_mv": "/models/q_mv.pt",
        "model_save_path_q": "/models/q.pt",
        "training_data_output_path": "/training",
        "keyword_embedding_size": "128",
        "char_embedding_size": "65",
        "node_auxiliary_size": "16",
        "first_hidden_size": "256",
        "second_hidden_size": "129",
        "drop_rate": "0.3",
    },
    "modle_pre": {"wd_modle": "/models/wd.pt"},
}


def rich_value(kind, index):
    return {"integer": str(7000 + index), "number": f"{index}.625"}.get(kind, f"/rich/{index}")


def rich_settings():
    """A value for every setting that a reader reads, the crafted one where there is one."""
    kinds = {(row.section, row.keys[0]): row.kind for row in SCALARS}
    settings = {}
    for index, reading in enumerate(readings()):
        for key in reading.keys:
            value = CRAFTED.get(reading.section, {}).get(key)
            if value is None:
                value = rich_value(kinds.get((reading.section, key)), index)
            settings.setdefault(reading.section, {})[key] = value
    return settings


RICH = rich_settings()


def render(settings):
    return "".join(
        f"[{section}]\n" + "".join(f"{key} = {value}\n" for key, value in keys.items())
        for section, keys in settings.items()
    )


def edited(**changes):
    """RICH with values replaced (section__key=text) or removed (section__key=None); a section
    name alone with None removes the section."""
    settings = {section: dict(keys) for section, keys in RICH.items()}
    for name, value in changes.items():
        section, _, key = name.partition("__")
        if not key:
            del settings[section]
        elif value is None:
            del settings[section][key]
        else:
            settings[section][key] = value
    return render(settings)


def convert(conversion, value):
    return value if conversion is None else conversion(value)


def raised(call, *args, **kwargs):
    """The exception of the call; its traceback starts here, so a reader's entry comes second."""
    with pytest.raises(Exception) as info:
        call(*args, **kwargs)
    return info.value


def entry_names(error):
    return [entry.name for entry in traceback.extract_tb(error.__traceback__)]


def assert_same_error(error, expected, reader):
    """The caller sees the error as raised directly, with one entry for the reader right below
    its own."""
    assert type(error) is type(expected)
    assert str(error) == str(expected)
    names = entry_names(error)
    assert names.count(QUALIFIED + reader) == 1, names
    assert names[1] == QUALIFIED + reader, names


class Recorder:
    """A stand-in for g_cfg that records every request and answers "section/key"."""

    def __init__(self, parser=None):
        self.parser = parser
        self.calls = []

    def get(self, section, key):
        self.calls.append((section, key))
        if self.parser is not None:
            return self.parser.get(section, key)
        return f"{section}/{key}"


class Answer:
    """A stand-in for g_cfg whose get returns one object for every request."""

    def __init__(self, value):
        self.value = value

    def get(self, section, key):
        return self.value


# ---- Scalar readers ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, section, key, conversion", SCALAR_READERS, ids=READER_IDS)
def test_scalar_reader_answers_as_configparser(proc_conf, bind_config, name, section, key,
                                               conversion):
    parser = bind_config(render(RICH))
    value = getattr(proc_conf, name)()
    expected = convert(conversion, parser.get(section, key))
    assert value == expected
    assert type(value) is (conversion or str)


@pytest.mark.parametrize(
    "reader, text, expected",
    [
        ("get_train_rate", "3", 3.0),
        ("get_learning_rate", "1_0.5", 10.5),
        ("get_gamma", "-inf", float("-inf")),
        ("get_epoch", "12", 12),
        ("get_epoch", "1_000", 1000),
        ("get_ref_threshold", "007", 7),
        ("get_epoch", "12.0", ValueError),
        ("get_epoch", "1e3", ValueError),
        ("get_epoch", "0x10", ValueError),
        ("get_ref_threshold", "3 # comment", ValueError),
        ("get_gamma", "\u22120.5", ValueError),
        ("get_sqls_path", "", ""),
        ("get_gamma", "", ValueError),
        ("get_epoch", "", ValueError),
        ("get_ref_threshold", "", ValueError),
        ("get_executor_cores", "4", "4"),
        ("get_spark_num_executors", "8", "8"),
    ],
)
def test_conversion_of_written_values(proc_conf, bind_config, reader, text, expected):
    _, section, key, conversion = ROW[reader]
    bind_config(edited(**{f"{section}__{key}": text}))
    call = getattr(proc_conf, reader)
    if expected is ValueError:
        assert_same_error(raised(call), raised(conversion, text), reader)
    else:
        value = call()
        assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("name, section, key, conversion", SCALAR_READERS, ids=READER_IDS)
def test_values_that_are_no_text(proc_conf, bind_config, name, section, key, conversion):
    bind_config("")
    reader = getattr(proc_conf, name)
    two_and_a_half = float("2.5")
    proc_conf.g_cfg = Answer(two_and_a_half)
    value = reader()
    if conversion is int:
        assert value == 2 and type(value) is int
    else:
        assert value is two_and_a_half

    # Only an exact str goes the short way: a subclass converts as int() and float() see it.
    class Text(str):
        def __float__(self):
            return 7.5

        def __int__(self):
            return 7

    text = Text("2")
    proc_conf.g_cfg = Answer(text)
    value = reader()
    if conversion is None:
        assert value is text
    else:
        assert value == conversion(text) == {int: 7, float: 7.5}[conversion]
        assert type(value) is conversion


def number_bits(value):
    return struct.pack("<d", value) if type(value) is float else value


# Texts read again and again, and texts changed in place: each call answers as converting the
# text it reads would, small ints shared and every float a new object, NaN and -0.0 bits kept.
@pytest.mark.parametrize(
    "reader, texts",
    [
        ("get_gamma", ["0.1", "0.1", "0.2", "0.1"]),
        ("get_gamma", ["nan", "-nan", "-0.0", "0.0", "inf", "1e308", "1e309"]),
        ("get_gamma", ["\u0663.\u0665", "\U0001d7d7", " 2.5 ", "2.5", "x", "2.5"]),
        ("get_epoch", ["5", "-5", "256", "257", "-6", "257", "0", "-0"]),
        ("get_epoch", ["9" * 30, "9" * 30, "1_000", "1000", "12.0", "12"]),
        ("get_epoch", ["\u0663", "\U0001d7d7", "3", "x" * 40, "3"]),
    ],
)
def test_repeated_and_changed_texts_convert_as_the_builtins(proc_conf, bind_config, reader,
                                                            texts):
    _, section, key, conversion = ROW[reader]
    parser = bind_config(edited())
    call = getattr(proc_conf, reader)
    for text in texts:
        parser.set(section, key, text)
        stored = parser._sections[section][key]
        references = sys.getrefcount(stored)
        try:
            expected = conversion(text)
        except ValueError:
            expected = raised(conversion, text)
        if isinstance(expected, ValueError):
            for _ in range(2):
                assert_same_error(raised(call), expected, reader)
            continue
        first, second = call(), call()
        for value in (first, second):
            assert type(value) is conversion
            assert number_bits(value) == number_bits(conversion(text))
        assert (first is second) == (conversion(text) is conversion(text))
        assert sys.getrefcount(stored) == references


def test_a_new_text_at_each_call_converts_afresh(proc_conf, bind_config):
    # Texts of one length made and dropped in turn, as freed ones' addresses are given again.
    parser = bind_config(edited())
    for number in range(200):
        parser.set("rl", "gamma", "%.3f" % (number / 1000))
        assert proc_conf.get_gamma() == number / 1000
        parser.set("train", "epoch", "%03d" % number)
        assert proc_conf.get_epoch() == number


@pytest.mark.skipif(not hasattr(sys, "set_int_max_str_digits"), reason="no limit on digits")
def test_the_limit_on_digits_applies_at_every_call(proc_conf, bind_config):
    text = "7" * 700
    bind_config(edited(train__epoch=text))
    limit = sys.get_int_max_str_digits()
    assert proc_conf.get_epoch() == int(text)
    try:
        sys.set_int_max_str_digits(640)
        assert_same_error(raised(proc_conf.get_epoch), raised(int, text), "get_epoch")
    finally:
        sys.set_int_max_str_digits(limit)
    assert proc_conf.get_epoch() == int(text)


def test_each_call_reads_the_parser_afresh(proc_conf, bind_config):
    parser = bind_config(render(RICH))
    assert proc_conf.get_epoch() == 12
    parser.set("train", "epoch", "13")
    assert proc_conf.get_epoch() == 13
    proc_conf.g_cfg = Answer("14")
    assert proc_conf.get_epoch() == 14


# ---- Failures ---------------------------------------------------------------------------------

# Each binds g_cfg for one failure of reading (section, key) and returns the exception that the
# same request raises when made directly.

def with_parser(**changes):
    """A parser of RICH changed as edited() says, "{section}" and "{key}" filled in."""
    def bind(proc_conf, section, key):
        parser = configparser.ConfigParser()
        fill = {"section": section, "key": key}
        parser.read_string(edited(**{name.format(**fill): value and value.format(**fill)
                                     for name, value in changes.items()}))
        proc_conf.g_cfg = parser
        return raised(parser.get, section, key)

    return bind


def with_object(value):
    def bind(proc_conf, section, key):
        proc_conf.g_cfg = value
        return raised(lambda: value.get(section, key))

    return bind


def without_g_cfg(proc_conf, section, key):
    del proc_conf.g_cfg
    return NameError("name 'g_cfg' is not defined")


FAILURES = {
    "missing section": (with_parser(**{"{section}": None}), configparser.NoSectionError),
    "missing key": (with_parser(**{"{section}__{key}": None}), configparser.NoOptionError),
    "bad interpolation syntax": (with_parser(**{"{section}__{key}": "95%"}),
                                 configparser.InterpolationSyntaxError),
    "missing interpolation key": (with_parser(**{"{section}__{key}": "%(nothing)s"}),
                                  configparser.InterpolationMissingOptionError),
    "interpolation too deep": (with_parser(**{"{section}__{key}": "%({key})s"}),
                               configparser.InterpolationDepthError),
    "g_cfg deleted": (without_g_cfg, NameError),
    "no attribute get": (with_object(object()), AttributeError),
    "get not callable": (with_object(types.SimpleNamespace(get=3)), TypeError),
}


@pytest.mark.parametrize("reader", ["get_sqls_path", "get_gamma", "get_ref_threshold"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_failures_reach_the_caller_unchanged(proc_conf, bind_config, failure, reader):
    bind_config("")
    _, section, key, _ = ROW[reader]
    bind, error_type = FAILURES[failure]
    expected = bind(proc_conf, section, key)
    assert type(expected) is error_type
    assert_same_error(raised(getattr(proc_conf, reader)), expected, reader)


@pytest.mark.parametrize("reader", ["get_gamma", "get_epoch"])
def test_text_that_is_no_number(proc_conf, bind_config, reader):
    _, section, key, conversion = ROW[reader]
    bind_config(edited(**{f"{section}__{key}": "fast"}))
    assert_same_error(raised(getattr(proc_conf, reader)), raised(conversion, "fast"), reader)


def test_builtins_stand_in_for_a_missing_g_cfg(proc_conf, bind_config, monkeypatch):
    parser = bind_config(render(RICH))
    del proc_conf.g_cfg
    monkeypatch.setattr(builtins, "g_cfg", parser, raising=False)
    assert proc_conf.get_epoch() == 12
    assert proc_conf.get_query_log_timestamp() == ("2026-11-30 23:59:59", "2026-11-01 00:00:00")
    monkeypatch.delattr(builtins, "g_cfg")
    assert_same_error(raised(proc_conf.get_epoch), NameError("name 'g_cfg' is not defined"),
                      "get_epoch")
    proc_conf.g_cfg = parser
    assert proc_conf.get_epoch() == 12


class NativeNullGetter:
    """A builtin function that returns NULL without setting an error. It is a fast-call builtin,
    whose vectorcall does not check its result itself."""

    METH_FASTCALL = 0x80
    Signature = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_ssize_t)

    class MethodDef(ctypes.Structure):
        _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                    ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]

    def __init__(self):
        # The builtin refers to these without owning them; they live as long as this object.
        self.body = self.Signature(lambda module, args, nargs: None)
        self.definition = self.MethodDef(b"get", ctypes.cast(self.body, ctypes.c_void_p).value,
                                         self.METH_FASTCALL, None)
        new = ctypes.pythonapi.PyCFunction_NewEx
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.function = new(ctypes.addressof(self.definition), None, None)


def test_native_get_without_result_or_error(proc_conf, bind_config):
    getter = NativeNullGetter()
    bind_config("")
    proc_conf.g_cfg = types.SimpleNamespace(get=getter.function)
    expected = SystemError("NULL result without error in PyObject_Call")
    for reader in ["get_schema_path", "get_filter_ratio", "get_batch_size"]:
        assert_same_error(raised(getattr(proc_conf, reader)), expected, reader)


class TamperedParser(configparser.ConfigParser):
    """A parser whose get, a Python function, the hooks make break the rule of a call's result.
    Its plain signature takes the interpreter's quickest call of a function, which leaves the
    result to its caller to judge."""

    def get(self, section, option):
        return "12"


# A debug interpreter aborts on the frame that the hooks make break the rule.
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug interpreter aborts on a frame that breaks the result rule")
@pytest.mark.parametrize("with_error", [False, True], ids=["NULL alone", "result and error"])
def test_a_get_that_breaks_the_result_rule(proc_conf, bind_config, native_hooks, with_error):
    """The reader judges the result of a Python get as the interpreter judges that of the bound
    method it stands for: with the function as the callable, in the interpreter's own words."""
    bind_config("")
    parser = proc_conf.g_cfg = TamperedParser()
    native_hooks.start_tampering(TamperedParser.get.__code__, with_error)
    try:
        direct = raised(parser.get, "train", "epoch")
        error = raised(proc_conf.get_epoch)
    finally:
        native_hooks.stop_recording()
    verb = "exception" if sys.version_info >= (3, 10) else "error"
    wording = "a result with an {} set" if with_error else "NULL without setting an {}"
    assert str(direct) == f"{TamperedParser.get!r} returned {wording.format(verb)}"
    assert_same_error(error, direct, "get_epoch")
    for seen in (direct, error):
        cause = seen.__cause__
        assert (type(cause), seen.__context__, seen.__suppress_context__) == (
            (ValueError, cause, True) if with_error else (type(None), None, False))
        if with_error:
            assert str(cause) == "set by the hook"


def beneath(levels, innermost):
    """Calls innermost below `levels` levels, each entered afresh from native code, so that
    each level takes one unit of the budget that native calls are checked against."""
    if not levels:
        return innermost()
    return next(map(beneath, [levels - 1], [innermost]))


@pytest.fixture
def python_frames_unbounded():
    """From 3.12 on, Python frames have a budget of their own; lifting it lets the native one,
    which alone guards the C stack, decide."""
    limit = sys.getrecursionlimit()
    if sys.version_info >= (3, 12):
        sys.setrecursionlimit(1_000_000)
    yield
    sys.setrecursionlimit(limit)


def through_frame(reader):
    return lambda: reader()


def through_constructor(reader):
    class Call:
        def __init__(self):
            reader()

    return Call


# Each costs a different number of units on the way to the reader, which shifts where the limit
# falls when a level of beneath() costs more than one: one of them leaves exactly one unit.
APPROACHES = [lambda reader: reader, through_frame, through_constructor]


# The selector's first check is the one of its first member read, where the enumeration's
# metatype reads members through a hook of its own (up to 3.11), else of its first comparison.
MEMBER_READ_SUFFIX = SUFFIX if "__getattr__" in vars(enum.EnumMeta) else " in comparison"


# From 3.14 on the depth of the machine stack bounds native calls, not a count of them: no depth
# leaves the reader's own check exactly the last room, and the limit falls wherever the stack
# runs out, as it does in a pure-Python reader's call.
STACK_BOUNDED = sys.version_info >= (3, 14)


def error_beneath(levels, innermost):
    try:
        beneath(levels, innermost)
    except RecursionError as error:
        return error
    return None


def error_one_level_above_the_stop(innermost, qualified, calls):
    """The outcome one level above the shallowest at which the limit stops the call before the
    reader's entry, with calls holding the requests of that last probe alone; the search and the
    probe call error_beneath from here, at one depth."""
    def stops_the_call(error):
        # Walked, not extracted: the search meets tracebacks thousands of entries long.
        return error is not None and all(
            frame.f_code.co_name != qualified for frame, _ in traceback.walk_tb(error.__traceback__))

    low, high = 0, 1
    while not stops_the_call(error_beneath(high, innermost)):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if stops_the_call(error_beneath(middle, innermost)):
            high = middle
        else:
            low = middle
    del calls[:]
    return error_beneath(high - 1, innermost)


@pytest.mark.skipif(STACK_BOUNDED, reason="the machine stack bounds native calls here")
@pytest.mark.parametrize("name, member, suffix", [
    ("get_gamma", None, SUFFIX),
    ("get_result_path", "MV", MEMBER_READ_SUFFIX),
])
def test_recursion_limit_inside_the_reader(proc_conf, bind_config, python_frames_unbounded, name,
                                           member, suffix):
    """With one unit of the budget left after the call of the reader, the reader's own first
    check refuses: its entry is the last one, and get never runs."""
    recorder = Recorder(bind_config(render(RICH)))
    proc_conf.g_cfg = recorder
    function = getattr(proc_conf, name)
    reader = functools.partial(function, getattr(proc_conf.DataType, member)) if member else function
    qualified = QUALIFIED + name
    for approach in APPROACHES:
        error = error_one_level_above_the_stop(approach(reader), qualified, recorder.calls)
        names = entry_names(error)
        if names[-1] == qualified and str(error).endswith(suffix):
            assert names.count(qualified) == 1, names
            assert recorder.calls == []
            return
    pytest.fail("the limit never fell on the reader's own check")


def python_reader(parser):
    """get_gamma as pipeline code would write it, reading the same parser."""
    namespace = {"g_cfg": parser}
    exec("def get_gamma():\n    return float(g_cfg.get('rl', 'gamma'))\n", namespace)
    return namespace["get_gamma"]


@pytest.mark.skipif(not STACK_BOUNDED, reason="a count of native calls bounds them here")
@pytest.mark.parametrize("kind", ["native", "python"])
def test_stack_running_out_inside_the_reader(proc_conf, bind_config, python_frames_unbounded,
                                             kind):
    """Where the stack runs out once the reader is entered, the error passes up through the
    reader's one entry: either get never ran and the entry is the last, or get's own entry follows
    it. A pure-Python reader shows the same."""
    recorder = Recorder(bind_config(render(RICH)))
    proc_conf.g_cfg = recorder
    reader = proc_conf.get_gamma if kind == "native" else python_reader(recorder)
    qualified = QUALIFIED + "get_gamma" if kind == "native" else "get_gamma"
    for approach in APPROACHES:
        error = error_one_level_above_the_stop(approach(reader), qualified, recorder.calls)
        if error is None:
            continue
        names = entry_names(error)
        assert names.count(qualified) == 1, names[-5:]
        after = names[names.index(qualified) + 1:]
        if after:
            assert after[0] == "get", names[-5:]
        else:
            assert recorder.calls == []
    assert proc_conf.get_gamma() == reader() == float(recorder.get("rl", "gamma"))


def test_recursion_through_get(proc_conf, bind_config):
    bind_config("")
    proc_conf.g_cfg = types.SimpleNamespace(get=lambda section, key: proc_conf.get_epoch())
    error = raised(proc_conf.get_epoch)
    assert isinstance(error, RecursionError)
    assert "maximum recursion depth exceeded" in str(error)
    assert entry_names(error)[1] == QUALIFIED + "get_epoch"
    proc_conf.g_cfg = Answer("5")
    assert proc_conf.get_epoch() == 5


# ---- Selectors --------------------------------------------------------------------------------

def test_result_path_selects_by_member(proc_conf, bind_config):
    parser = bind_config(render(RICH))
    DataType = proc_conf.DataType
    get_result_path = proc_conf.get_result_path
    assert get_result_path() == parser.get("csv", "query_csv")
    assert get_result_path(DataType.Q) == "/csv/query.csv"
    assert get_result_path(DataType.MV) == "/csv/mv.csv"
    assert get_result_path(data_type=DataType.Q_MV) == "/csv/q_mv.csv"
    assert get_result_path.__defaults__ == (DataType.Q,)
    assert get_result_path.__defaults__[0] is DataType.Q


@pytest.mark.parametrize("value", [0, 2, "Q", None, 1.0])
def test_result_path_of_a_value_that_is_no_member(proc_conf, bind_config, value):
    parser = bind_config(render(RICH))
    error = raised(proc_conf.get_result_path, value)
    assert_same_error(error, raised(parser.get, "csv", ""), "get_result_path")
    assert isinstance(error, configparser.NoOptionError) and error.option == ""


def test_result_path_reads_only_the_chosen_key(proc_conf, bind_config):
    parser = bind_config(edited(csv__query_csv=None))
    recorder = Recorder(parser)
    proc_conf.g_cfg = recorder
    error = raised(proc_conf.get_result_path)
    assert_same_error(error, raised(parser.get, "csv", "query_csv"), "get_result_path")
    assert recorder.calls == [("csv", "query_csv")]


class Equal:
    """Compares equal to everything, so the first member tested wins."""

    def __eq__(self, other):
        return True


class Failing(Exception):
    pass


class RaisingEq:
    def __eq__(self, other):
        raise Failing("no comparison")


class Verdict:
    def __bool__(self):
        raise Failing("no truth")


class VerdictEq:
    def __eq__(self, other):
        return Verdict()


def test_result_path_follows_the_argument_s_own_equality(proc_conf, bind_config):
    bind_config("")
    recorder = proc_conf.g_cfg = Recorder()
    assert proc_conf.get_result_path(Equal()) == "csv/query_csv"
    for value in [RaisingEq(), VerdictEq()]:
        error = raised(proc_conf.get_result_path, value)
        assert isinstance(error, Failing)
        assert entry_names(error).count(QUALIFIED + "get_result_path") == 1
    assert recorder.calls == [("csv", "query_csv")]


def test_result_path_with_data_type_deleted(proc_conf, bind_config):
    bind_config("")
    recorder = proc_conf.g_cfg = Recorder()
    del proc_conf.DataType
    error = raised(proc_conf.get_result_path)
    assert_same_error(error, NameError("name 'DataType' is not defined"), "get_result_path")
    assert recorder.calls == []


def test_result_path_with_data_type_rebound(proc_conf, bind_config):
    parser = bind_config(render(RICH))
    old = proc_conf.DataType
    proc_conf.DataType = enum.Enum("DataType", [("Q", 0), ("MV", 1), ("Q_MV", 2)])
    error = raised(proc_conf.get_result_path)
    assert_same_error(error, raised(parser.get, "csv", ""), "get_result_path")
    assert raised(proc_conf.get_result_path, old.MV).option == ""
    assert proc_conf.get_result_path(proc_conf.DataType.MV) == "/csv/mv.csv"
    assert proc_conf.get_result_path.__defaults__[0] is old.Q


def test_reassigned_defaults_change_only_the_attribute(proc_conf, bind_config):
    bind_config(render(RICH))
    saved = proc_conf.get_result_path.__defaults__, proc_conf.get_model_save_path.__defaults__
    try:
        proc_conf.get_result_path.__defaults__ = (proc_conf.DataType.MV,)
        proc_conf.get_model_save_path.__defaults__ = (False,)
        assert proc_conf.get_result_path.__defaults__ == (proc_conf.DataType.MV,)
        assert proc_conf.get_model_save_path.__defaults__ == (False,)
        assert proc_conf.get_result_path() == "/csv/query.csv"
        assert proc_conf.get_model_save_path() == "/models/q_mv.pt"
    finally:
        proc_conf.get_result_path.__defaults__, proc_conf.get_model_save_path.__defaults__ = saved


@pytest.mark.parametrize(
    "args, kwargs, key",
    [
        ((), {}, "model_save_path_q_mv"),
        ((True,), {}, "model_save_path_q_mv"),
        ((False,), {}, "model_save_path_q"),
        ((None,), {}, "model_save_path_q"),
        ((0,), {}, "model_save_path_q"),
        (("",), {}, "model_save_path_q"),
        (([],), {}, "model_save_path_q"),
        ((1,), {}, "model_save_path_q_mv"),
        (("no",), {}, "model_save_path_q_mv"),
        ((), {"replace_query": False}, "model_save_path_q"),
        ((), {"replace_query": True}, "model_save_path_q_mv"),
    ],
)
def test_model_save_path_by_truth(proc_conf, bind_config, args, kwargs, key):
    parser = bind_config(render(RICH))
    recorder = proc_conf.g_cfg = Recorder(parser)
    assert proc_conf.get_model_save_path(*args, **kwargs) == parser.get("train", key)
    assert recorder.calls == [("train", key)]


def test_model_save_path_with_a_failing_truth_test(proc_conf, bind_config):
    bind_config("")
    recorder = proc_conf.g_cfg = Recorder()
    error = raised(proc_conf.get_model_save_path, Verdict())
    assert isinstance(error, Failing)
    assert entry_names(error)[1:] == [QUALIFIED + "get_model_save_path", "__bool__"]
    assert recorder.calls == []


def test_selectors_return_what_get_returns(proc_conf, bind_config):
    bind_config("")
    answer = float("8.5")
    proc_conf.g_cfg = Answer(answer)
    assert proc_conf.get_result_path() is answer
    assert proc_conf.get_model_save_path(False) is answer


# ---- Time windows and component text ---------------------------------------------------------

WINDOWS = {row.name: row.keys for row in WINDOW_ROWS}


@pytest.mark.parametrize("reader", list(WINDOWS))
def test_window_reads_start_then_end(proc_conf, bind_config, reader):
    parser = bind_config(render(RICH))
    recorder = proc_conf.g_cfg = Recorder(parser)
    start, end = WINDOWS[reader]
    first = getattr(proc_conf, reader)()
    second = getattr(proc_conf, reader)()
    assert type(first) is tuple
    assert first == (parser.get("raw_file", start), parser.get("raw_file", end))
    assert first == second and first is not second
    assert recorder.calls == [("raw_file", start), ("raw_file", end)] * 2


def test_window_values_as_written(proc_conf, bind_config):
    bind_config(render(RICH))
    # End before start, no time at all, an empty end: nothing is parsed or checked.
    assert proc_conf.get_query_log_timestamp() == ("2026-11-30 23:59:59", "2026-11-01 00:00:00")
    assert proc_conf.get_query_mv_log_timestamp() == ("not a time", "")


@pytest.mark.parametrize(
    "reader, missing, calls",
    [
        ("get_query_mv_log_timestamp", "q_mv_log_end_time",
         [("raw_file", "q_mv_log_start_time"), ("raw_file", "q_mv_log_end_time")]),
        ("get_query_log_timestamp", "q_log_start_time", [("raw_file", "q_log_start_time")]),
    ],
)
def test_window_with_a_missing_key(proc_conf, bind_config, reader, missing, calls):
    parser = bind_config(edited(**{f"raw_file__{missing}": None}))
    recorder = proc_conf.g_cfg = Recorder(parser)
    error = raised(getattr(proc_conf, reader))
    assert_same_error(error, raised(parser.get, "raw_file", missing), reader)
    assert recorder.calls == calls


def test_window_without_its_section(proc_conf, bind_config):
    parser = bind_config(edited(raw_file=None))
    recorder = proc_conf.g_cfg = Recorder(parser)
    error = raised(proc_conf.get_query_log_timestamp)
    assert_same_error(error, raised(parser.get, "raw_file", "q_log_start_time"),
                      "get_query_log_timestamp")
    assert recorder.calls == [("raw_file", "q_log_start_time")]


def test_component_text(proc_conf, bind_config):
    bind_config("")
    text = proc_conf.get_varnelo_version()
    assert text == "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0"
    assert type(text) is str
    del proc_conf.g_cfg
    assert proc_conf.get_varnelo_version() is text

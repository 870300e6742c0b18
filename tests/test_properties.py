"""Differential checks: every reader gives what a direct reading of the same parser gives."""
import configparser
import decimal
import fractions
import math
import os
import types

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from conftest import InstallTree, lay_out_tree
from readers_table import BY_NAME, COMPONENT_TEXT, EXPECTED
from shared import Integer, Number, Text

TEXT, FLOAT, INT = "text", "float", "int"

# The oracle: each reader of one fixed setting, as (section, key, conversion).
FORMS = {"text": TEXT, "number": FLOAT, "integer": INT}
SCALARS = {row.name: (row.section, row.keys[0], FORMS[row.kind]) for row in EXPECTED
           if row.kind in FORMS}
# (section, start key, end key)
WINDOWS = {row.name: (row.section, *row.keys) for row in EXPECTED if row.kind == "window"}
RESULT_PATH_KEYS = tuple(key for _, _, key, _ in BY_NAME["get_result_path"].choices)  # Q, MV, Q_MV
MODEL_SAVE_PATH_KEYS = tuple(  # chosen by true, false
    key for _, _, key, _ in BY_NAME["get_model_save_path"].choices)
SELECTORS = tuple(row.name for row in EXPECTED if row.kind == "selector")
READERS = (*SCALARS, *SELECTORS, *WINDOWS, "get_varnelo_version")

SETTINGS = {
    section: [key for s, key, _ in SCALARS.values() if s == section]
    for section, _, _ in SCALARS.values()
}
SETTINGS["csv"] += RESULT_PATH_KEYS
SETTINGS["train"] += MODEL_SAVE_PATH_KEYS
SETTINGS["raw_file"] += [key for _, *keys in WINDOWS.values() for key in keys]

FLAGS = [(), (True,), (False,), (None,), (0,), (1,), ("",), ("no",), ([],), ([0],)]


def member_arguments(module):
    members = list(module.DataType)
    return [(), *[(member,) for member in members], (0,), (1,), (2,), ("Q",), (None,)]


def reader_calls(module):
    """Every reader with every argument worth distinguishing, as (name, args)."""
    calls = [(name, ()) for name in READERS if name not in SELECTORS]
    calls += [("get_result_path", args) for args in member_arguments(module)]
    calls += [("get_model_save_path", args) for args in FLAGS]
    return calls


def convert(value, conversion):
    if conversion == FLOAT:
        return value if type(value) is float else float(value)
    if conversion == INT:
        return value if type(value) is int else int(value)
    return value


def expected(module, get, name, args=()):
    """What reader `name` must give, worked out from `get` alone."""
    if name in SCALARS:
        section, key, conversion = SCALARS[name]
        return convert(get(section, key), conversion)
    if name in WINDOWS:
        section, start, end = WINDOWS[name]
        first = get(section, start)
        return (first, get(section, end))
    if name == "get_result_path":
        (data_type,) = args or (module.DataType.Q,)
        members = (module.DataType.Q, module.DataType.MV, module.DataType.Q_MV)
        key = next((k for m, k in zip(members, RESULT_PATH_KEYS) if m == data_type), "")
        return get("csv", key)
    if name == "get_model_save_path":
        (flag,) = args or (True,)
        return get("train", MODEL_SAVE_PATH_KEYS[0] if flag else MODEL_SAVE_PATH_KEYS[1])
    assert name == "get_varnelo_version"
    return COMPONENT_TEXT


def outcome(thunk):
    """The result as (kind, exact type, comparable value); nan compares equal to itself."""
    try:
        value = thunk()
    except Exception as error:
        return ("raises", type(error), str(error))
    comparable = "nan" if isinstance(value, float) and math.isnan(value) else value
    return ("returns", type(value), comparable)


def assert_readers_match(module, get):
    for name, args in reader_calls(module):
        actual = outcome(lambda: getattr(module, name)(*args))
        assert actual == outcome(lambda: expected(module, get, name, args)), (name, args)


# ---- Generated configuration texts ------------------------------------------------------------

NUMBER_SPELLINGS = [
    "0", "-0", "+7", "007", "1_000", "1__0", "_1", "1_", "1e3", "1E-3", "-2.5e+2", ".5", "5.",
    "1.5_0", "0x10", "0o7", "0b1", "inf", "-Infinity", "+inf", "nan", "-NaN", "infinity_",
    "1e400", "-1e-400", "1 2", "12L", "\u0661\u0662\u0663", "\uff11\uff12.\uff15", "\u00b2",
    "\u00bd", "\u0967e\u0968", "1\u00a0", "\u2003-3", "--1", "+-1", "1.2.3", "", "  ", "9" * 5000,
    "1" + "0" * 400, "0." + "0" * 300 + "1",
]
SAFE_CHARACTERS = st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\n")
REFERENCE_NAMES = ["epoch", "gamma", "base", "Base", "missing", "query_csv", "a"]
ALL_KEYS = sorted({key for keys in SETTINGS.values() for key in keys} | set(REFERENCE_NAMES))
CASES = [str, str.upper, str.title, " {}".format]

# Strategies are built once: building them inside a draw costs more than the draw.
NUMBER_TEXTS = st.one_of(
    st.sampled_from(NUMBER_SPELLINGS),
    st.integers(-(10 ** 30), 10 ** 30).map(str),
    st.floats().map(repr),
    st.text("0123456789_+-.eE ", min_size=1, max_size=8),
    st.text(st.characters(whitelist_categories=("Nd",)), min_size=1, max_size=6),
)
REFERENCE = st.sampled_from(REFERENCE_NAMES)
INTERPOLATION_TEXTS = st.lists(
    st.one_of(
        st.text(SAFE_CHARACTERS.filter(lambda c: c != "%"), max_size=6),
        st.sampled_from(["%%", "%", "%(", "%()s", "%s", "%%(epoch)s"]),
        REFERENCE.map("%({})s".format),
        REFERENCE.map("%({})".format),
        REFERENCE.map("%({})d".format),
    ),
    max_size=4,
).map("".join)
VALUES = st.one_of(
    NUMBER_TEXTS,
    INTERPOLATION_TEXTS,
    st.text(SAFE_CHARACTERS, max_size=20),
    st.integers(200, 3000).map(lambda n: "v" * n),
    st.tuples(NUMBER_TEXTS, st.sampled_from([" # note", " ; note", "#", ";"])).map("".join),
)
DELIMITERS = st.sampled_from(["=", " = ", ":", " : ", "\t=\t"])
CONTINUATIONS = st.lists(
    st.tuples(st.sampled_from([" ", "\t", "    "]), st.text(SAFE_CHARACTERS, max_size=8))
    .map("".join),
    max_size=2,
)
OTHER_LINES = st.sampled_from(["", "# comment", "; comment", "  # indented", "broken", "= x"])
CASE = st.sampled_from(CASES)
SECTION_NAMES = st.one_of(
    st.sampled_from(sorted(SETTINGS)),
    st.tuples(CASE, st.sampled_from(sorted(SETTINGS))).map(lambda t: t[0](t[1])),
    st.sampled_from(["DEFAULT", "default", "other", ""]),
    st.text(SAFE_CHARACTERS, max_size=5),
)


@st.composite
def entries(draw, keys):
    """One key line with its continuation lines, or a comment, blank or broken line."""
    if not draw(st.integers(0, 3)):
        return [draw(OTHER_LINES)]
    key = draw(CASE)(draw(st.sampled_from(keys)))
    return [key + draw(DELIMITERS) + draw(VALUES), *draw(CONTINUATIONS)]


@st.composite
def free_documents(draw):
    """Sections and keys drawn freely, in any case and order, with DEFAULT and strangers."""
    lines = draw(st.sampled_from([[], [], ["# leading comment"], ["stray = before header"]]))
    for section in draw(st.lists(SECTION_NAMES, max_size=6)):
        lines.append("[" + section + "]" + draw(st.sampled_from(["", " trailing", "]"])))
        keys = SETTINGS.get(section, []) + REFERENCE_NAMES + draw(st.sampled_from([[], ALL_KEYS]))
        for _ in range(draw(st.integers(0, 6))):
            lines += draw(entries(keys))
    return lines


@st.composite
def schema_documents(draw):
    """The schema's sections and keys in a random order, a few left out, with generated values."""
    lines = []
    if draw(st.booleans()):
        lines += ["[DEFAULT]", *("%s = %s" % (n, draw(VALUES)) for n in REFERENCE_NAMES[:3])]
    for section in draw(st.permutations(sorted(SETTINGS))):
        if not draw(st.integers(0, 9)):
            continue
        lines.append("[%s]" % section)
        for key in draw(st.permutations(SETTINGS[section])):
            if draw(st.integers(0, 9)):
                lines.append("%s = %s" % (key, draw(VALUES)))
    return lines


INI_TEXTS = st.tuples(
    st.one_of(schema_documents(), free_documents()), st.sampled_from(["\n", "\r\n"])
).map(lambda parts: parts[1].join(parts[0]) + parts[1])


def damage(data, insertion, position):
    position %= len(data) + 1
    return data[:position] + insertion + data[position:]


# Configuration files as bytes: generated texts, damaged texts and arbitrary bytes.
ENCODED = INI_TEXTS.map(lambda text: text.encode("utf-8"))
CONFIG_BYTES = st.one_of(
    ENCODED,
    st.builds(
        damage, ENCODED,
        st.sampled_from([b"\xef\xbb\xbf", b"\xff", b"\x00", b"\xc3", b"\xed\xa0\x80", b"\r", b"["]),
        st.integers(0, 10 ** 6),
    ),
    st.binary(max_size=300),
)


def read_parser(text):
    """A parser filled from text; a reading error leaves the part read before it."""
    parser = configparser.ConfigParser()
    try:
        parser.read_string(text)
    except configparser.Error:
        pass
    return parser


def contents(parser):
    return (
        dict(parser.defaults()),
        {section: dict(parser.items(section, raw=True)) for section in parser.sections()},
    )


# Budgets scale with the profile, so `make fuzz` runs each of them longer.
EXAMPLES = settings().max_examples
# The namespace is restored once, after all examples; every example rebinds what it reads.
SHARED_NAMESPACE = settings(suppress_health_check=[HealthCheck.function_scoped_fixture])


# ---- Properties -------------------------------------------------------------------------------

@SHARED_NAMESPACE
@given(text=INI_TEXTS)
@example(text="[train]\nepoch = 1_000\nlearning_rate = 1e-3\n")
@example(text="[DEFAULT]\nepoch = 3\n[train]\n[rl]\ngamma = %(epoch)s%%\n")
@example(text="[rl]\ngamma = %(gamma)s\nepsilon = %(no)s\nbatch_size_rl = %(Base)s\nbase = 1\n")
def test_readers_match_the_parser_they_read(proc_conf, bind_config, text):
    parser = read_parser(text)
    proc_conf.g_cfg = parser
    assert_readers_match(proc_conf, parser.get)


RETURNED_OBJECTS = st.one_of(
    st.integers(), st.floats(), st.booleans(), st.none(), st.text(max_size=10),
    NUMBER_TEXTS, NUMBER_TEXTS.map(Text), st.integers().map(Integer),
    st.floats().map(Number), st.binary(max_size=6), st.decimals(), st.fractions(),
    st.complex_numbers(), st.lists(st.integers(), max_size=2),
)


@SHARED_NAMESPACE
@given(value=RETURNED_OBJECTS)
@example(value=decimal.Decimal("sNaN"))
@example(value=fractions.Fraction(7, 2))
def test_conversions_match_float_and_int_on_any_object(proc_conf, bind_config, value):
    get = lambda section, key: value  # noqa: E731
    proc_conf.g_cfg = types.SimpleNamespace(get=get)
    assert_readers_match(proc_conf, get)
    # Unconverted results and exact numbers are the very object get returned.
    for name, (_, _, conversion) in SCALARS.items():
        if conversion == TEXT or type(value) is {FLOAT: float, INT: int}[conversion]:
            assert getattr(proc_conf, name)() is value, name


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = lay_out_tree(tmp_path_factory.mktemp("tree") / "R", b"")
    return root, next((root / "src" / "preprocessor").glob("proc_conf*"))


def direct_read(path):
    parser = configparser.ConfigParser()
    parser.read(path, encoding="utf-8")
    return parser


def file_read_by_module(extension):
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(extension)))) + (
        "/config/varnelo_config.cfg"
    )


@SHARED_NAMESPACE
@given(data=CONFIG_BYTES)
@example(data=b"\xef\xbb\xbf[train]\nepoch = 1\n")
@example(data=b"[train]\r\nepoch = 1\r\n")
def test_init_config_matches_a_direct_read_of_its_file(proc_conf, bind_config, tree, data):
    root, extension = tree
    (root / "config" / "varnelo_config.cfg").write_bytes(data)
    proc_conf.__file__ = str(extension)
    path = file_read_by_module(extension)
    loaded = outcome(proc_conf.init_config)
    direct = outcome(lambda: direct_read(path))
    assert loaded[:2] == direct[:2]
    if loaded[0] == "raises":
        assert loaded == direct
        return
    parser, oracle = loaded[2], direct[2]
    assert contents(parser) == contents(oracle)
    proc_conf.g_cfg = parser
    assert_readers_match(proc_conf, oracle.get)


IMPORT_AND_REPORT = """
    try:
        from src.preprocessor import proc_conf
    except Exception as error:
        report(["raises", type(error).__module__, type(error).__qualname__, str(error)])
    else:
        parser = proc_conf.g_cfg
        sections = {s: dict(parser.items(s, raw=True)) for s in parser.sections()}
        report(["imports", dict(parser.defaults()), sections])
"""


@settings(max_examples=max(5, EXAMPLES // 4))
@given(data=CONFIG_BYTES)
@example(data=b"")
@example(data=b"\xff")
def test_import_on_arbitrary_bytes_fails_as_the_parser_does(tree, data):
    root, extension = tree
    (root / "config" / "varnelo_config.cfg").write_bytes(data)
    result = InstallTree(root).run(IMPORT_AND_REPORT, check=False)
    assert result.returncode == 0, result.stderr
    try:
        oracle = direct_read(file_read_by_module(extension))
    except Exception as error:
        expected_report = ["raises", type(error).__module__, type(error).__qualname__, str(error)]
    else:
        expected_report = ["imports", *contents(oracle)]
    assert result.report == expected_report

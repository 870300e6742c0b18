"""Runs generated cases against one build of the extension and writes one JSON line per outcome.

    python driver.py EXTENSION --seed S --cases N [--batch B] [--jobs J] [--out FILE]
    python driver.py --describe --seed S --case I

A seed @FILE names one case's description (as --describe prints it) to run in place of generated
ones, with --cases 1.

The first form lays out an installation tree holding EXTENSION and the shipped configuration,
then runs the cases in fresh interpreters, one per batch of B cases. Each case is a description
drawn from random.Random("<seed>:<index>") before anything runs, so that two builds see exactly the
same sequence whatever either of them does; only then is it executed: a parser is built, then
changed, patched, observed and read between its steps. Every outcome line carries the case, the
step and the step's description, and records what a caller could tell apart: the value, its type
and its identity with what get returns and what the dictionaries hold; the exception, its message,
args, chain and traceback entries from the reader's own on; what the logging patches logged; what
a tracer or profiler saw. A case's patches are undone when it ends, and the case then checks that
nothing it changed outside its own objects was left changed. Two builds that no caller could tell
apart write the same lines.
"""
import argparse
import builtins
import collections
import configparser
import contextlib
import enum
import importlib.util
import json
import os
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import types
from pathlib import Path
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SHIPPED_CONFIG = os.path.join(REPO, "config", "varnelo_config.cfg")
MODULE = "src.preprocessor.proc_conf"
PREFIX = MODULE + "."

# ---- The readers ------------------------------------------------------------------------------

def load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(REPO, *path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# tools/readers.py reads the records of readers in tools/readers_data.py.
READERS = load("readers_tool", "tools", "readers.py").read_readers(Path(REPO))
shared = load("shared", "tests", "shared.py")
Text, Integer, Number, replaced_attribute = (
    shared.Text, shared.Integer, shared.Number, shared.replaced_attribute)
# Every reader's settings as (section, key), from its record; the selectors list each setting
# they may choose, the one of no match last.
SCALARS = {reader.name: reader.settings[0] for reader in READERS
           if reader.kind in ("text", "number", "integer")}
CANDIDATES = {name: [setting] for name, setting in SCALARS.items()}
CANDIDATES.update({reader.name: list(reader.settings) for reader in READERS
                   if reader.settings and reader.name not in SCALARS})
SECTIONS = {}
for _settings in CANDIDATES.values():
    for _section, _key in _settings:
        if _key and _key not in SECTIONS.setdefault(_section, []):
            SECTIONS[_section].append(_key)

# Arguments as tokens, resolved when the call is made (see `resolve`).
RESULT_PATH_ARGS = [
    [[], {}], [["DT.Q"], {}], [["DT.MV"], {}], [["DT.Q_MV"], {}], [["DT0.MV"], {}],
    [["int:0"], {}], [["int:1"], {}], [["int:2"], {}], [["None"], {}], [["str:Q"], {}],
    [["EqLogger:1"], {}], [[], {"data_type": "DT.MV"}], [[], {"data_type": "int:0"}],
    [["DT.MV", "int:1"], {}], [[], {"item": "DT.MV"}], [["DT.MV"], {"data_type": "DT.Q"}],
    [["Plain"], {}],
]
MODEL_SAVE_PATH_ARGS = [
    [[], {}], [["True"], {}], [["False"], {}], [["int:0"], {}], [["int:1"], {}], [["None"], {}],
    [["str:"], {}], [["str:no"], {}], [["list:"], {}], [["list:0"], {}], [["BoolLogger:0"], {}],
    [["BoolRaiser"], {}], [[], {"replace_query": "False"}], [["True", "True"], {}],
    [["Plain"], {}],
]


def reader_calls():
    calls = [[name, [], {}] for name in SCALARS]
    calls += [["get_result_path", *args] for args in RESULT_PATH_ARGS]
    calls += [["get_model_save_path", *args] for args in MODEL_SAVE_PATH_ARGS]
    calls += [[name, [], {}] for name in ("get_query_log_timestamp", "get_query_mv_log_timestamp",
                                           "get_varnelo_version", "init_config")]
    calls += [["get_epoch", ["int:1"], {}], ["get_database", [], {"x": "int:1"}]]
    return calls


READER_CALLS = reader_calls()

# ---- Case descriptions ------------------------------------------------------------------------

NUMBERS = ["0", "7", "-3", "+12", "007", "1_000", "1e3", "2.5", "-0.5", ".5", "nan", "inf",
           "1e400", "0x10", " 42 ", "\u0661\u0662", "1 2", "", "12L", "9" * 30]
TEXTS = ["/data/x.csv", "yarn", "a b", "\u00e9t\u00e9", "v" * 300, "", "# not a comment"]
PERCENTS = ["%", "50%%", "%(epoch)s", "%(base)s/in", "%(missing)s", "%(", "%d", "%%(epoch)s",
            "%(self)s", "%(Base)s", "100%", "%(epoch)s%(base)s"]
DOLLARS = ["${base}/x", "${train:epoch}", "$$", "$", "${missing}", "${"]
REFERENCED = {"base": "/srv", "epoch": "5", "self": "%(self)s", "Base": "b"}
FACTORIES = ["ConfigParser", "RawConfigParser", "SafeConfigParser", "RawSub", "OwnGet",
             "OwnOptionxform", "OwnUnify", "init_config", "FreshStock", "FreshOwnGet"]
INTERPOLATIONS = ["default", "basic", "extended", "none", "plain", "own"]
NON_STR = ["int:5", "int:300", "float:2.5", "float:nan", "None", "True", "bytes:7", "Text:12",
           "Integer:4", "Number:1.5", "list:1", "str:17"]
FAKE_PARSERS = ["ns_get", "static_get", "class_get", "callable_attr", "descriptor_get",
                "no_get", "none", "get_not_callable", "dict_get", "raising_get", "kw_get",
                "ns_builtin_get", "instance_get"]
FAKE_VALUES = ["str:12", "int:7", "float:2.5", "Text:3", "None", "key", "bytes:1", "str:%"]
PATCHES = ["RawConfigParser.get", "RawConfigParser.optionxform", "RawConfigParser._unify_values",
           "BasicInterpolation.before_get", "Interpolation.before_get",
           "BasicInterpolation._interpolate_some", "ConfigParser.optionxform",
           "MAX_INTERPOLATION_DEPTH:0", "MAX_INTERPOLATION_DEPTH:1", "MAX_INTERPOLATION_DEPTH:3",
           "_ChainMap", "ChainMap.__getitem__", "ChainMap.__init__", "mock.autospec.get",
           "mock.autospec.optionxform", "EnumMeta.MV", "builtins.g_cfg", "builtins.DataType",
           "get.__kwdefaults__", "optionxform.__code__", "get.__code__", "SafeConfigParser.get",
           "SafeConfigParser._sections", "SafeConfigParser.__getattribute__",
           "RawConfigParser.__getattribute__", "EqLogger.__get__", "Plain.__eq__", "DT0.__eq__",
           "DT0.MV", "DT0.__get__"]
# Dictionaries that get or the readers probe, and names probed in them: a key of the same hash that
# compares first runs Python code at each probe (see Collider).
COLLISIONS = {
    "module": ["g_cfg", "DataType"], "configparser": ["MAX_INTERPOLATION_DEPTH", "_ChainMap",
                                                      "_UNSET", "NoOptionError"],
    "collections": ["list", "KeyError"], "builtins": ["g_cfg", "list", "KeyError"],
    "parser": ["_sections", "_defaults", "_interpolation", "get", "optionxform"],
    "interpolation": ["before_get", "_interpolate_some"],
    "sections": ["raw_file", "train", "csv"], "defaults": ["database", "epoch", "base"],
    "section": ["database", "epoch", "query_csv", "mv_csv", "gamma"],
}
if sys.version_info >= (3, 11):
    # From 3.11 on an attribute read specialises after a number of runs, and a specialised read of
    # an instance's attribute may skip the comparison; since the fast build runs get less often,
    # the count of comparisons would follow the history of get's code, not the build.
    del COLLISIONS["parser"], COLLISIONS["interpolation"]
OBSERVERS = [None, None, None, "settrace", "setprofile", "cprofile", "monitoring"]
DATA_TYPES = ["restore", "enum", "swapped", "intenum", "namespace", "ints", "logging", "getattr",
              "partial", "delete", "strenum"]


def value_token(rng, percent=True):
    roll = rng.random()
    if roll < 0.4:
        return "str:" + rng.choice(NUMBERS)
    if roll < 0.6:
        return "str:" + rng.choice(TEXTS)
    if roll < 0.85 and percent:
        return "str:" + rng.choice(PERCENTS) + rng.choice(["", "", "x", "7"])
    if roll < 0.92:
        return "str:" + rng.choice(DOLLARS)
    return "str:" + rng.choice(NUMBERS)


def ini_text(rng, allow_no_value=False):
    """Sections of the readers with most of their keys, DEFAULT and strangers now and then."""
    lines = []
    if rng.random() < 0.5:
        lines.append("[DEFAULT]")
        for key in rng.sample(sorted(REFERENCED) + ["epoch", "database", "schema_path"], 3):
            lines.append("%s = %s" % (key, REFERENCED.get(key) or value_token(rng)[4:]))
    sections = list(SECTIONS) + ["other", "Train"]
    rng.shuffle(sections)
    for section in sections:
        if rng.random() < 0.1:
            continue
        lines.append("[%s]" % section)
        for key in SECTIONS.get(section, ["epoch", "database"]):
            roll = rng.random()
            if roll < 0.08:
                continue
            if roll < 0.12 and allow_no_value:
                lines.append(key)
                continue
            spelled = key.upper() if roll < 0.15 else key
            value = SHIPPED_VALUES.get(key) if rng.random() < 0.6 else None
            if value is None or "%" in value:
                value = value_token(rng)[4:]
            lines.append("%s = %s" % (spelled, value))
        if rng.random() < 0.2:
            lines.append("base = " + rng.choice(["/b", "%(epoch)s", "1"]))
    return "\n".join(lines) + "\n"


def shipped_values():
    parser = configparser.RawConfigParser()
    parser.read(SHIPPED_CONFIG, encoding="utf-8")
    return {key: value for section in parser.sections() for key, value in parser.items(section)}


SHIPPED_VALUES = shipped_values()


def parser_description(rng):
    factory = rng.choice(FACTORIES)
    allow = rng.random() < 0.2
    description = {
        "factory": factory,
        "interpolation": rng.choice(INTERPOLATIONS) if rng.random() < 0.4 else "default",
        "default_section": rng.choice([None, None, None, "raw_file", "train", "other"]),
        "allow_no_value": allow,
        "dict_type": rng.choice([None] * 6 + ["OrderedDict"]),
        "text": ini_text(rng, allow),
    }
    if factory == "init_config":
        description = {"factory": factory}
    return description


def some_setting(rng):
    section, key = rng.choice([s for settings in CANDIDATES.values() for s in settings])
    if rng.random() < 0.1:
        section = rng.choice(["DEFAULT", "other", "Train"])
    return section, key or "database"


def step_description(rng):
    roll = rng.random()
    section, key = some_setting(rng)
    if roll < 0.14:
        return ["sweep", rng.choice(OBSERVERS)]
    if roll < 0.30:
        name, args, kwargs = rng.choice(READER_CALLS)
        return ["call", name, args, kwargs, rng.choice(OBSERVERS)]
    if roll < 0.33:
        name, args, kwargs = rng.choice(READER_CALLS)
        return ["deep", name, args, kwargs, rng.randrange(1, 40)]
    if roll < 0.38:
        return ["set", section, key, value_token(rng)]
    if roll < 0.41:
        return ["remove_option", section, key]
    if roll < 0.43:
        return ["remove_section", section]
    if roll < 0.45:
        return ["add_section", section]
    if roll < 0.48:
        return ["read_dict", {section: {key: value_token(rng)[4:]}}]
    if roll < 0.51:
        return ["read_string", "[%s]\n%s = %s\n" % (section, key, value_token(rng)[4:])]
    if roll < 0.57:
        return ["edit", rng.choice(["_sections", "_defaults"]), section, key,
                rng.choice(NON_STR + [value_token(rng)])]
    if roll < 0.59:
        return ["delete_key", section, key]
    if roll < 0.61:
        return ["section_dict", section, rng.choice(["OrderedDict", "dict", "ChainMap"])]
    if roll < 0.65:
        return ["rebind", parser_description(rng)]
    if roll < 0.66:
        return ["rebind_first"]
    if roll < 0.68:
        return ["rebind_fake", rng.choice(FAKE_PARSERS), rng.choice(FAKE_VALUES)]
    if roll < 0.69:
        return ["delete_g_cfg"]
    if roll < 0.72:
        return ["interpolation", rng.choice(INTERPOLATIONS[1:] + ["hooked"])]
    if roll < 0.74:
        return ["default_section", rng.choice(["DEFAULT", "raw_file", "train", "other"])]
    if roll < 0.76:
        return ["instance", rng.choice(["optionxform=str", "optionxform=lower", "get=logging",
                                        "del optionxform", "del get", "_sections=OrderedDict",
                                        "_defaults=OrderedDict", "__class__=OwnGet",
                                        "__class__=SafeConfigParser"])]
    if roll < 0.82:
        return ["datatype", rng.choice(DATA_TYPES)]
    if roll < 0.84:
        return ["datatype_attr", rng.choice(["Q", "MV", "Q_MV"]),
                rng.choice(["DT0.Q", "DT0.MV", "int:1", "None", "EqLogger:1"])]
    if roll < 0.90:
        return ["patch", rng.choice(PATCHES)]
    if roll < 0.94:
        where = rng.choice(sorted(COLLISIONS))
        return ["patch", "collide:%s:%s:%s" % (where, rng.choice(COLLISIONS[where]), section)]
    if roll < 0.95:
        return ["interpolation_class", rng.choice(["basic", "plain", "extended", "own"])]
    if roll < 0.955:
        return ["module_builtins"]
    if roll < 0.975:
        return ["recycle", rng.choice(DATA_TYPES[1:-2]), rng.random() < 0.5]
    return ["unpatch"]


def case_description(seed, index):
    if seed.startswith("@"):
        # A case written out by hand, as a file of its description, to replay a finding.
        with open(seed[1:], encoding="utf-8") as file:
            return json.load(file)
    rng = random.Random("%s:%d" % (seed, index))
    steps = [step_description(rng) for _ in range(rng.randrange(3, 14))]
    steps.insert(rng.randrange(len(steps) + 1), ["sweep", None])
    return {"parser": parser_description(rng), "steps": steps}


# ---- Logging, and the objects that tokens name ------------------------------------------------

LOG = []
MUTED = [False]


def log(*entry):
    if not MUTED[0]:
        LOG.append([clean(repr(part)) if not isinstance(part, str) else part for part in entry])


# Addresses, and the ids that mock prints in decimal.
ADDRESS = re.compile(r"0x[0-9a-fA-F]+|(?<=id=')[0-9]+")
STDLIB = sysconfig.get_paths()["stdlib"]


# The installation tree, a directory of its own for each run.
TREE = os.environ.get("DIFFERENTIAL_TREE")


def clean(text):
    if TREE:
        text = text.replace(TREE, "<tree>")
    return ADDRESS.sub("0x?", text)


def relative(filename):
    for root, mark in ((STDLIB, "<stdlib>"), (HERE, "<driver>")):
        if filename.startswith(root + os.sep):
            return mark + filename[len(root):]
    return filename if filename.startswith("<") else os.path.basename(filename)


class EqLogger:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        log("EqLogger.__eq__", self.value, other)
        return NotImplemented

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return "EqLogger(%r)" % self.value


class BoolLogger:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        log("BoolLogger.__bool__", self.value)
        return bool(self.value)


class BoolRaiser:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Plain:
    """Compares by identity until a patch gives its class an __eq__."""


class Refused(Exception):
    pass


class Collider(str):
    """A key of another text but the hash of `target`: a probe for the target that meets it first
    compares the two, in Python."""

    made = 0

    def __new__(cls, target):
        # Each of its own text, so that two never stand for one key.
        Collider.made += 1
        self = super().__new__(cls, "%s~%d" % (target, Collider.made))
        self.target = target
        return self

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        log("Collider.__eq__", self.target, other)
        return str.__eq__(self, other)


@contextlib.contextmanager
def collided(dictionary, name):
    """Puts a Collider for name where a probe for name meets it first."""
    collider = Collider(name)
    held = dictionary.pop(name, Refused)
    dictionary[collider] = "collider"
    if held is not Refused:
        dictionary[name] = held
    try:
        yield
    finally:
        dictionary.pop(collider, None)


def resolve(token, module, first_data_type):
    """The object a token names; DT is the module's DataType now, DT0 the one it was imported
    with."""
    kind, _, rest = token.partition(":")
    simple = {"None": None, "True": True, "False": False}
    if token in simple:
        return simple[token]
    if token == "BoolRaiser":
        return BoolRaiser()
    if token == "Plain":
        return Plain()
    if kind.startswith("DT"):
        owner = first_data_type if kind == "DT0" else vars(module).get("DataType", None)
        return getattr(owner, token.split(".", 1)[1])
    makers = {
        "str": str, "Text": Text, "int": int, "Integer": Integer, "float": float,
        "Number": Number, "bytes": lambda r: r.encode(), "EqLogger": lambda r: EqLogger(int(r)),
        "BoolLogger": lambda r: BoolLogger(int(r)), "list": lambda r: [int(x) for x in r if x],
    }
    return makers[kind](rest)


# ---- Parsers ----------------------------------------------------------------------------------

class SafeConfigParser(configparser.ConfigParser):
    """Overrides nothing, as the old name's class did."""


class RawSub(configparser.RawConfigParser):
    pass


class OwnGet(configparser.ConfigParser):
    def get(self, section, option, **keywords):
        log("OwnGet.get", section, option, sorted(keywords))
        return super().get(section, option, **keywords)


class OwnOptionxform(configparser.ConfigParser):
    def optionxform(self, optionstr):
        log("OwnOptionxform.optionxform", optionstr)
        return optionstr.lower()


class OwnUnify(configparser.ConfigParser):
    def _unify_values(self, section, vars):
        log("OwnUnify._unify_values", section)
        return super()._unify_values(section, vars)


class OwnInterpolation(configparser.BasicInterpolation):
    def before_get(self, parser, section, option, value, defaults):
        log("OwnInterpolation.before_get", option, value)
        return super().before_get(parser, section, option, value, defaults)


class HookedInterpolation(configparser.BasicInterpolation):
    def __getattribute__(self, name):
        if name == "before_get":
            log("HookedInterpolation.__getattribute__", name)
        return super().__getattribute__(name)


PARSER_CLASSES = {
    "ConfigParser": configparser.ConfigParser, "RawConfigParser": configparser.RawConfigParser,
    "SafeConfigParser": SafeConfigParser, "RawSub": RawSub, "OwnGet": OwnGet,
    "OwnOptionxform": OwnOptionxform, "OwnUnify": OwnUnify,
}


def interpolation(kind):
    return {"basic": configparser.BasicInterpolation,
            "extended": configparser.ExtendedInterpolation,
            "plain": configparser.Interpolation, "own": OwnInterpolation,
            "hooked": HookedInterpolation, "none": lambda: None}[kind]()


def build_parser(description, module):
    if description["factory"] == "init_config":
        return module.init_config()
    options = {"allow_no_value": description["allow_no_value"]}
    if description["interpolation"] != "default":
        options["interpolation"] = interpolation(description["interpolation"])
    if description["default_section"]:
        options["default_section"] = description["default_section"]
    if description["dict_type"]:
        options["dict_type"] = collections.OrderedDict
    factory = description["factory"]
    if factory.startswith("Fresh"):
        # A class made for this parser alone, freed with it: a later one may take its address.
        body = {"get": OwnGet.get} if factory == "FreshOwnGet" else {}
        parser = type(factory, (configparser.ConfigParser,), body)(**options)
    else:
        parser = PARSER_CLASSES[factory](**options)
    try:
        parser.read_string(description["text"])
    except configparser.Error as error:
        log("read_string raised", type(error).__name__)
    return parser


def instance_with(**attributes):
    """An instance of a class of its own, its attributes stored as a program stores them."""
    instance = type("Instance", (), {})()
    for name, value in attributes.items():
        setattr(instance, name, value)
    return instance


def fake_parser(kind, token, module, first):
    def answer(section, key):
        log("fake get", section, key)
        return "%s:%s" % (section, key) if token == "key" else resolve(token, module, first)

    def method(self, section, key):
        return answer(section, key)

    class Callable:
        def __call__(self, section, key):
            return answer(section, key)

    class Descriptor:
        def __get__(self, instance, owner):
            log("Descriptor.__get__")
            return answer

    def raising(section, key):
        raise Refused("refused", section, key, object())

    makers = {
        "ns_get": lambda: types.SimpleNamespace(get=answer),
        "static_get": lambda: type("Static", (), {"get": staticmethod(answer)})(),
        "class_get": lambda: type("Class", (), {"get": classmethod(
            lambda cls, s, k: answer(s, k))})(),
        "callable_attr": lambda: type("Attr", (), {"get": Callable()})(),
        "descriptor_get": lambda: type("Desc", (), {"get": Descriptor()})(),
        "no_get": object,
        "none": lambda: None,
        "get_not_callable": lambda: types.SimpleNamespace(get=5),
        "dict_get": lambda: {"csv": "x", "train": "7", "raw_file": Text("t")},
        "raising_get": lambda: types.SimpleNamespace(get=raising),
        "kw_get": lambda: type("Kw", (), {"get": method})(),
        "ns_builtin_get": lambda: types.SimpleNamespace(
            get={"csv": "x", "train": "7", "raw_file": Text("t")}.get),
        "instance_get": lambda: instance_with(get=answer),
    }
    return makers[kind]()


# ---- DataType stand-ins -----------------------------------------------------------------------

def data_type(kind, first):
    if kind == "restore":
        return first
    if kind in ("enum", "swapped", "partial"):
        values = {"enum": [0, 1, 2], "swapped": [2, 0, 1], "partial": [0, 1]}[kind]
        return enum.Enum("DataType", list(zip(["Q", "MV", "Q_MV"], values)))
    if kind == "intenum":
        return enum.IntEnum("DataType", [("Q", 0), ("MV", 1), ("Q_MV", 2)])
    if kind == "strenum":
        return enum.Enum("DataType", [("Q", "Q"), ("MV", "MV"), ("Q_MV", "Q_MV")], type=str)
    if kind == "namespace":
        return types.SimpleNamespace(Q=first.Q, MV=first.MV, Q_MV=first.Q_MV)
    if kind == "ints":
        return type("DataType", (), {"Q": 0, "MV": 1, "Q_MV": 2})
    if kind == "logging":
        return type("DataType", (), {"Q": EqLogger(0), "MV": EqLogger(1), "Q_MV": EqLogger(2)})
    if kind == "getattr":
        class Meta(type):
            def __getattr__(cls, name):
                log("Meta.__getattr__", name)
                return getattr(first, name)
        return Meta("DataType", (), {})
    raise AssertionError(kind)


# ---- Patches ----------------------------------------------------------------------------------

def logging_wrapper(name, original, shown=lambda args, keywords: args[1:]):
    def wrapper(*args, **keywords):
        log(name, *shown(args, keywords), sorted(keywords))
        return original(*args, **keywords)
    return wrapper


def patch(target, module, first):
    """A context manager that applies one patch and undoes it on exit."""
    cp = configparser
    plain = {
        "RawConfigParser.get": (cp.RawConfigParser, "get"),
        "RawConfigParser.optionxform": (cp.RawConfigParser, "optionxform"),
        "RawConfigParser._unify_values": (cp.RawConfigParser, "_unify_values"),
        "BasicInterpolation.before_get": (cp.BasicInterpolation, "before_get"),
        "Interpolation.before_get": (cp.Interpolation, "before_get"),
        "BasicInterpolation._interpolate_some": (cp.BasicInterpolation, "_interpolate_some"),
        "ChainMap.__getitem__": (collections.ChainMap, "__getitem__"),
        "ChainMap.__init__": (collections.ChainMap, "__init__"),
    }
    if target in plain:
        owner, name = plain[target]
        original = vars(owner)[name]
        return mock.patch.object(owner, name, logging_wrapper(target, original))
    if target == "ConfigParser.optionxform":
        # An attribute of its own on the subclass, shadowing RawConfigParser's.
        return mock.patch.object(cp.ConfigParser, "optionxform", logging_wrapper(
            target, cp.RawConfigParser.optionxform), create=True)
    if target.startswith("MAX_INTERPOLATION_DEPTH:"):
        return mock.patch.object(cp, "MAX_INTERPOLATION_DEPTH", int(target.split(":")[1]))
    if target == "_ChainMap":
        class LoggingChainMap(collections.ChainMap):
            def __getitem__(self, key):
                log("LoggingChainMap.__getitem__", key)
                return super().__getitem__(key)
        return mock.patch.object(cp, "_ChainMap", LoggingChainMap)
    if target.startswith("mock.autospec."):
        name = target.rsplit(".", 1)[1]
        original = getattr(cp.RawConfigParser, name)
        return mock.patch.object(cp.RawConfigParser, name, autospec=True,
                                 side_effect=logging_wrapper(target, original))
    if target == "EnumMeta.MV":
        # A data descriptor of the metatype wins over the class's own member.
        return mock.patch.object(type(first), "MV", property(lambda cls: first.Q_MV), create=True)
    if target == "builtins.g_cfg":
        return mock.patch.object(builtins, "g_cfg", fake_parser("ns_get", "str:built-in", module,
                                                               first), create=True)
    if target == "builtins.DataType":
        return mock.patch.object(builtins, "DataType", data_type("intenum", first), create=True)
    if target == "get.__kwdefaults__":
        return replaced_attribute(cp.RawConfigParser.get, "__kwdefaults__",
                                  {"raw": True, "vars": None, "fallback": cp._UNSET})
    if target == "optionxform.__code__":
        return replaced_attribute(cp.RawConfigParser.optionxform, "__code__",
                                  (lambda self, optionstr: optionstr.upper()).__code__)
    if target == "get.__code__":
        def get(self, section, option, *, raw=False, vars=None, fallback=None):
            return "code of another get: " + option
        return replaced_attribute(cp.RawConfigParser.get, "__code__", get.__code__)
    if target == "SafeConfigParser.get":
        return mock.patch.object(SafeConfigParser, "get", logging_wrapper(
            target, cp.RawConfigParser.get), create=True)
    if target == "SafeConfigParser._sections":
        return mock.patch.object(SafeConfigParser, "_sections", property(
            lambda self: {"raw_file": {"database": "decoy"}}), create=True)
    if target in ("SafeConfigParser.__getattribute__", "RawConfigParser.__getattribute__"):
        owner = SafeConfigParser if target.startswith("Safe") else cp.RawConfigParser

        def lookup(self, name):
            if name in ("_sections", "get", "_interpolation"):
                log(target, name)
            return object.__getattribute__(self, name)
        return mock.patch.object(owner, "__getattribute__", lookup, create=True)
    if target == "EqLogger.__get__":
        return mock.patch.object(EqLogger, "__get__", lambda self, instance, owner: first.Q_MV,
                                 create=True)
    if target == "Plain.__eq__":
        def equal(self, other):
            log(target, other)
            return other is first.MV
        return mock.patch.object(Plain, "__eq__", equal, create=True)
    if target == "DT0.__eq__":
        def equal(self, other):
            log(target, self, other)
            return NotImplemented
        return mock.patch.object(first, "__eq__", equal, create=True)
    if target == "DT0.__get__":
        return mock.patch.object(first, "__get__", lambda self, instance, owner: first.Q_MV,
                                 create=True)
    if target == "DT0.MV":
        # Behind the enumeration's own guard, as only a determined caller would.
        return type_attribute(first, "MV", first.Q)
    if target.startswith("collide:"):
        _, where, name, section = target.split(":")
        parser = vars(module).get("g_cfg")
        dictionary = {
            "module": lambda: vars(module), "configparser": lambda: vars(cp),
            "collections": lambda: vars(collections), "builtins": lambda: vars(builtins),
            "parser": lambda: vars(parser), "interpolation": lambda: vars(parser._interpolation),
            "sections": lambda: parser._sections, "defaults": lambda: parser._defaults,
            "section": lambda: parser._sections[section],
        }[where]()
        return collided(dictionary, name)
    raise AssertionError(target)


@contextlib.contextmanager
def type_attribute(owner, name, value):
    original = vars(owner)[name]
    type.__setattr__(owner, name, value)
    try:
        yield
    finally:
        type.__setattr__(owner, name, original)


# ---- Observers --------------------------------------------------------------------------------

def frame_name(frame):
    return frame.f_code.co_name


def callable_name(value):
    name = getattr(value, "__qualname__", None)  # a mock gives a mock
    return name if isinstance(name, str) else type(value).__qualname__


@contextlib.contextmanager
def observed(kind, events):
    if kind is None:
        yield
        return
    if kind == "settrace":
        def trace(frame, event, arg):
            if frame.f_code.co_filename != __file__:
                events.append([event, frame_name(frame), frame.f_lineno])
            return trace
        sys.settrace(trace)
        try:
            yield
        finally:
            sys.settrace(None)
    elif kind == "setprofile":
        def profile(frame, event, arg):
            name = callable_name(arg) if event.startswith("c_") else frame_name(frame)
            events.append([event, name])
        sys.setprofile(profile)
        try:
            yield
        finally:
            sys.setprofile(None)
    elif kind == "cprofile":
        import cProfile
        import pstats
        profiler = cProfile.Profile()
        profiler.enable()
        try:
            yield
        finally:
            profiler.disable()
            stats = pstats.Stats(profiler).stats
            events.extend(sorted(
                [relative(file), line, clean(name), calls[0], calls[1]]
                for (file, line, name), calls in stats.items()
                if file != __file__ and "disable" not in name))
    elif kind == "monitoring":
        monitoring = getattr(sys, "monitoring", None)
        if monitoring is None:
            yield
            return
        tool, E = 3, monitoring.events
        monitoring.use_tool_id(tool, "differential")
        callbacks = {
            E.PY_START: lambda code, offset: events.append(["PY_START", code.co_name]),
            E.PY_RETURN: lambda code, offset, value: events.append(["PY_RETURN", code.co_name]),
            E.CALL: lambda code, offset, called, arg0: events.append(
                ["CALL", code.co_name, callable_name(called)]),
            E.RAISE: lambda code, offset, error: events.append(
                ["RAISE", code.co_name, type(error).__name__]),
        }
        for event, callback in callbacks.items():
            monitoring.register_callback(tool, event, callback)
        monitoring.set_events(tool, E.PY_START | E.PY_RETURN | E.CALL | E.RAISE)
        try:
            yield
        finally:
            monitoring.set_events(tool, 0)
            for event in callbacks:
                monitoring.register_callback(tool, event, None)
            monitoring.free_tool_id(tool)
    else:
        raise AssertionError(kind)


# ---- Outcomes ---------------------------------------------------------------------------------

def describe_value(value):
    if isinstance(value, configparser.RawConfigParser):
        return {"type": "parser " + type(value).__qualname__,
                "sections": {s: dict(value.items(s, raw=True)) for s in value.sections()}}
    if type(value) is tuple:
        return {"type": "tuple", "items": [describe_value(item) for item in value]}
    return {"type": type(value).__module__ + "." + type(value).__qualname__,
            "repr": clean(repr(value))}


def describe_error(error, reader):
    entries, traceback, found = [], error.__traceback__, False
    while traceback:
        code = traceback.tb_frame.f_code
        found = found or code.co_name == PREFIX + reader
        if found:
            entries.append([code.co_name, relative(code.co_filename), traceback.tb_lineno])
        traceback = traceback.tb_next
    chain, link = [], error
    while link is not None and len(chain) < 4:
        chain.append([type(link).__qualname__, clean(str(link)), link.__suppress_context__,
                      link.__cause__ is not None])
        link = link.__cause__ or link.__context__
    return {"type": type(error).__module__ + "." + type(error).__qualname__,
            "message": clean(str(error)), "args": clean(repr(error.args)),
            "chain": chain, "entries": entries, "entry_found": found}


def stored_value(parser, section, key):
    """The object the dictionaries hold for the setting, or a marker when none is held."""
    try:
        sections = vars(parser)["_sections"]
        if section in sections and key in sections[section]:
            return sections[section][key]
        defaults = vars(parser)["_defaults"]
        if key in defaults:
            return defaults[key]
    except Exception:
        pass
    return Refused


def identities(module, reader, result):
    """For each setting the reader may read, and each part of the result: whether it is the very
    object that get returns now, and the one the dictionaries hold."""
    parts = list(result) if type(result) is tuple else [result]
    parser = vars(module).get("g_cfg")
    found = []
    MUTED[0] = True
    try:
        for section, key in CANDIDATES.get(reader, []):
            try:
                got = parser.get(section, key)
            except BaseException:
                got = Refused
            held = stored_value(parser, section, key)
            found.append([[part is got, part is held] for part in parts])
    finally:
        MUTED[0] = False
    return found


def call_reader(module, first, name, args, kwargs):
    reader = getattr(module, name)
    positional = [resolve(token, module, first) for token in args]
    keywords = {key: resolve(token, module, first) for key, token in kwargs.items()}
    return lambda: reader(*positional, **keywords)


def frame_depth():
    frame, count = sys._getframe(1), 0
    while frame:
        frame, count = frame.f_back, count + 1
    return count


def outcome_of_call(module, first, name, args, kwargs, observer=None, headroom=None):
    record = {"reader": name, "args": args, "kwargs": kwargs}
    try:
        thunk = call_reader(module, first, name, args, kwargs)
    except Exception as error:
        record["unresolved"] = [type(error).__name__, clean(str(error))]
        return record
    events = []
    del LOG[:]
    limit = sys.getrecursionlimit()
    with observed(observer, events):
        try:
            if headroom is not None:
                sys.setrecursionlimit(frame_depth() + headroom)
            try:
                value = thunk()
            finally:
                sys.setrecursionlimit(limit)
        except Exception as error:
            result = ("raises", error)
        else:
            result = ("returns", value)
    record["log"] = list(LOG)
    if observer:
        record["observer"] = observer
        record["events"] = events
    if result[0] == "raises":
        record["raises"] = describe_error(result[1], name)
    else:
        record["returns"] = describe_value(result[1])
        record["identity"] = identities(module, name, result[1])
    return record


# ---- Running a case ---------------------------------------------------------------------------

def apply_step(step, state):
    """Makes one change; what a step raises is recorded, as a caller would see it."""
    module, first, parser = state["module"], state["first"], vars(state["module"]).get("g_cfg")
    kind = step[0]
    if kind == "set":
        parser.set(step[1], step[2], resolve(step[3], module, first))
    elif kind == "remove_option":
        return parser.remove_option(step[1], step[2])
    elif kind == "remove_section":
        return parser.remove_section(step[1])
    elif kind == "add_section":
        parser.add_section(step[1])
    elif kind == "read_dict":
        parser.read_dict(step[1])
    elif kind == "read_string":
        parser.read_string(step[1])
    elif kind == "edit":
        dictionary = vars(parser)[step[1]]
        if step[1] == "_sections":
            dictionary = dictionary[step[2]]
        dictionary[step[3]] = resolve(step[4], module, first)
    elif kind == "delete_key":
        del vars(parser)["_sections"][step[1]][step[2]]
    elif kind == "section_dict":
        sections = vars(parser)["_sections"]
        maker = {"OrderedDict": collections.OrderedDict, "dict": dict,
                 "ChainMap": lambda d: collections.ChainMap(dict(d))}[step[2]]
        sections[step[1]] = maker(sections[step[1]])
    elif kind == "rebind":
        module.g_cfg = build_parser(step[1], module)
    elif kind == "rebind_first":
        module.g_cfg = state["parser"]
    elif kind == "rebind_fake":
        module.g_cfg = fake_parser(step[1], step[2], module, first)
    elif kind == "delete_g_cfg":
        del module.g_cfg
    elif kind == "interpolation":
        parser._interpolation = interpolation(step[1])
    elif kind == "interpolation_class":
        parser._interpolation.__class__ = type(interpolation(step[1]))
    elif kind == "recycle":
        # Frees what the module may have kept marks of, lets the interpreter number its type tags
        # afresh where it does (3.9, 3.10), and binds new objects that may reuse the addresses.
        module.DataType = first
        module.g_cfg = None
        state["parser"] = parser = None
        import gc
        gc.collect()
        sys._clear_type_cache()
        module.DataType = data_type(step[1], first)
        if step[2]:
            module.g_cfg = state["parser"] = build_parser(
                {"factory": "FreshStock", "interpolation": "default", "default_section": None,
                 "allow_no_value": False, "dict_type": None,
                 "text": open(SHIPPED_CONFIG, encoding="utf-8").read()}, module)
    elif kind == "module_builtins":
        module.__builtins__ = {"g_cfg": fake_parser("ns_get", "str:module builtins", module,
                                                    first)}
    elif kind == "default_section":
        parser.default_section = step[1]
    elif kind == "instance":
        attribute, _, value = step[1].partition("=")
        if attribute.startswith("del "):
            delattr(parser, attribute[4:])
        elif step[1] == "get=logging":
            parser.get = logging_wrapper("instance get", type(parser).get.__get__(parser),
                                         lambda args, keywords: args)
        elif attribute == "__class__":
            parser.__class__ = PARSER_CLASSES[value]
        elif attribute in ("_sections", "_defaults"):
            setattr(parser, attribute, collections.OrderedDict(vars(parser)[attribute]))
        else:
            setattr(parser, attribute, {"str": str, "lower": str.lower}[value])
    elif kind == "datatype":
        if step[1] == "delete":
            del module.DataType
        else:
            module.DataType = data_type(step[1], first)
    elif kind == "datatype_attr":
        setattr(vars(module)["DataType"], step[1], resolve(step[2], module, first))
    elif kind == "patch":
        manager = patch(step[1], module, first)
        manager.__enter__()
        state["patches"].append(manager)
    elif kind == "unpatch":
        if state["patches"]:
            state["patches"].pop().__exit__(None, None, None)
    else:
        raise AssertionError(step)
    return None


def guarded(first):
    """What a case may change and must leave as it found it."""
    cp = configparser
    owners = [cp.RawConfigParser, cp.ConfigParser, cp.BasicInterpolation, cp.Interpolation,
              cp.ExtendedInterpolation, collections.ChainMap, type(first), first,
              SafeConfigParser, EqLogger, Plain]
    return {
        "classes": [sorted((k, id(v)) for k, v in vars(owner).items()) for owner in owners],
        "modules": [sorted((k, id(v)) for k, v in vars(m).items()) for m in (cp, collections,
                                                                               builtins)],
        "get": [id(cp.RawConfigParser.get.__code__), cp.RawConfigParser.get.__kwdefaults__],
        "optionxform": id(cp.RawConfigParser.optionxform.__code__),
        "observers": [sys.gettrace(), sys.getprofile()],
        "limit": sys.getrecursionlimit(),
    }


def run_case(module, first, index, description):
    saved = dict(vars(module))
    before = guarded(first)
    state = {"module": module, "first": first, "patches": [], "parser": None}
    lines = []

    def emit(step_index, step, record):
        record.update(case=index, step=step_index, what=step[:1] + step[1:2])
        lines.append(json.dumps(record, sort_keys=True))

    try:
        del LOG[:]
        try:
            state["parser"] = module.g_cfg = build_parser(description["parser"], module)
        except Exception as error:
            emit(-1, ["build"], {"raises": [type(error).__name__, clean(str(error))]})
            return lines
        emit(-1, ["build"], {"log": list(LOG)})
        for number, step in enumerate(description["steps"]):
            if step[0] == "sweep":
                for name, args, kwargs in READER_CALLS:
                    emit(number, step, outcome_of_call(module, first, name, args, kwargs, step[1]))
            elif step[0] == "call":
                emit(number, step, outcome_of_call(module, first, *step[1:]))
            elif step[0] == "deep":
                emit(number, step, outcome_of_call(module, first, *step[1:4],
                                                   headroom=step[4]))
            else:
                del LOG[:]
                try:
                    answer = apply_step(step, state)
                except Exception as error:
                    record = {"raises": [type(error).__name__, clean(str(error))]}
                else:
                    record = {"returns": clean(repr(answer))}
                record["log"] = list(LOG)
                emit(number, step, record)
    finally:
        while state["patches"]:
            state["patches"].pop().__exit__(None, None, None)
        vars(module).clear()
        vars(module).update(saved)
        after = guarded(first)
        if after != before:
            raise SystemExit("case %d left changes behind: %s" % (index, sorted(
                key for key in before if before[key] != after[key])))
    return lines


WARM_UP_TEXT = """
[DEFAULT]
d = 2
[s]
a = 1
b = %(a)s
c = 5%%
e = %
f = %(missing)s
g = %(
h = %d
i = %(i)s
x = ${a}
y = ${missing}
z = $
w = ${s:a}$$
"""


def warm_up():
    """Runs the standard library's code that get runs, on every path, more often than the
    interpreter waits before it caches a function's name lookups (1024 runs on 3.9 and 3.10, a
    few on 3.11). The fast build runs that code less often than the plain one; were the caches
    still cold, a key that compares in Python would be compared in one build and found in the
    cache in the other."""
    parsers = [configparser.ConfigParser(), configparser.RawConfigParser(),
               configparser.ConfigParser(interpolation=configparser.ExtendedInterpolation())]
    for parser in parsers:
        parser.read_string(WARM_UP_TEXT)
    missing = collections.ChainMap({}, {"k": 1})
    for _ in range(1100):
        for parser in parsers:
            for section, key in [("s", k) for k in "abcdefghixyzw"] + [("s", "no"), ("no", "a")]:
                try:
                    parser.get(section, key)
                except (configparser.Error, ValueError):
                    pass
        try:
            missing["absent"]
        except KeyError:
            pass


def run_batch(seed, start, stop):
    warm_up()
    import importlib
    module = importlib.import_module(MODULE)
    root = os.environ["DIFFERENTIAL_TREE"]
    assert os.path.dirname(os.path.abspath(module.__file__)) == os.path.join(
        root, "src", "preprocessor"), module.__file__
    first = module.DataType
    out = sys.stdout
    for index in range(start, stop):
        for line in run_case(module, first, index, case_description(seed, index)):
            out.write(line + "\n")
    out.flush()


# ---- Comparing two streams --------------------------------------------------------------------

def first_difference(lines, other_lines, seed, names=("fast", "plain")):
    """None where two streams are equal; else the first differing outcome, field by field, under
    the case's description up to that step."""
    for number, (line, other) in enumerate(zip(lines, other_lines)):
        if line != other:
            break
    else:
        if len(lines) == len(other_lines):
            return None
        number = min(len(lines), len(other_lines))
        longer = names[0] if len(lines) > number else names[1]
        extra = (lines if len(lines) > number else other_lines)[number]
        return "after %d equal lines only %s goes on:\n  %s" % (number, longer, extra[:2000])
    records = [json.loads(line), json.loads(other)]
    text = ["outcome %d differs" % number]
    record = records[0]
    if "case" in record:
        case = case_description(seed, record["case"])
        steps = case["steps"][:record["step"] + 1]
        text.append("case %s of seed %r (python %s --describe --seed %s --case %s):" % (
            record["case"], seed, os.path.relpath(__file__), seed, record["case"]))
        text.append("  parser: " + json.dumps(case["parser"]))
        text += ["  step %d: %s" % (index, json.dumps(step)) for index, step in enumerate(steps)]
    for key in sorted(set(records[0]) | set(records[1])):
        values = [r.get(key, "<absent>") for r in records]
        if values[0] == values[1]:
            text.append("  same %s: %s" % (key, json.dumps(values[0])[:300]))
    for key in sorted(set(records[0]) | set(records[1])):
        values = [r.get(key, "<absent>") for r in records]
        if values[0] != values[1]:
            for name, value in zip(names, values):
                text.append("  %-5s %s: %s" % (name, key, json.dumps(value)[:3000]))
    return "\n".join(text)


# ---- The parent: a tree, and the batches in fresh interpreters --------------------------------

def lay_out_tree(root, extension):
    package = os.path.join(root, "src", "preprocessor")
    os.makedirs(package)
    for directory in (os.path.join(root, "src"), package):
        open(os.path.join(directory, "__init__.py"), "w").close()
    name = "proc_conf" + sysconfig.get_config_var("EXT_SUFFIX")
    shutil.copy2(extension, os.path.join(package, name))
    os.makedirs(os.path.join(root, "config"))
    shutil.copy2(SHIPPED_CONFIG, os.path.join(root, "config", "varnelo_config.cfg"))


def run_all(extension, seed, cases, batch, jobs, out):
    with tempfile.TemporaryDirectory(prefix="differential-") as temporary:
        root = os.path.join(temporary, "R")
        lay_out_tree(root, extension)
        env = dict(os.environ, PYTHONPATH=root, PYTHONHASHSEED="0", DIFFERENTIAL_TREE=root)
        env.pop("PYTHONSTARTUP", None)
        batches = [(start, min(start + batch, cases)) for start in range(0, cases, batch)]
        running, status = {}, 0
        pending = list(batches)
        outputs = {}
        while pending or running:
            while pending and len(running) < jobs:
                start, stop = pending.pop(0)
                handle = tempfile.TemporaryFile(mode="w+", dir=temporary)
                errors = tempfile.TemporaryFile(mode="w+", dir=temporary)
                process = subprocess.Popen(
                    [sys.executable, __file__, "--batch-run", str(seed), str(start), str(stop)],
                    cwd=root, env=env, stdout=handle, stderr=errors)
                running[process] = (start, stop, handle, errors)
            finished = None
            while finished is None:
                for process in running:
                    if process.poll() is not None:
                        finished = process
                        break
                else:
                    try:
                        next(iter(running)).wait(0.05)
                    except subprocess.TimeoutExpired:
                        pass
            start, stop, handle, errors = running.pop(finished)
            handle.seek(0)
            errors.seek(0)
            lines = handle.read().splitlines()
            if finished.returncode:
                status = 1
                failure = errors.read()[-3000:]
                sys.stderr.write("cases %d to %d ended with status %d:\n%s\n" % (
                    start, stop - 1, finished.returncode, failure))
                lines.append(json.dumps({"batch": [start, stop], "exit": finished.returncode,
                                         "stderr": failure}))
            outputs[start] = lines
            handle.close()
            errors.close()
        for start, _ in batches:
            for line in outputs[start]:
                out.write(line + "\n")
        return status


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    arguments.add_argument("extension", nargs="?")
    arguments.add_argument("--seed", default="0")
    arguments.add_argument("--cases", type=int, default=200)
    arguments.add_argument("--batch", type=int, default=25)
    arguments.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    arguments.add_argument("--out")
    arguments.add_argument("--describe", action="store_true",
                           help="print the description of case --case and stop")
    arguments.add_argument("--case", type=int, default=0)
    arguments.add_argument("--batch-run", nargs=3, metavar=("SEED", "START", "STOP"))
    options = arguments.parse_args(argv)
    if options.batch_run:
        seed, start, stop = options.batch_run
        run_batch(seed, int(start), int(stop))
        return 0
    if options.seed.startswith("@"):
        options.seed = "@" + os.path.abspath(options.seed[1:])  # the batches run in the tree
    if options.describe:
        print(json.dumps(case_description(options.seed, options.case), indent=1))
        return 0
    if not options.extension:
        arguments.error("the extension's path is required")
    with (open(options.out, "w") if options.out else contextlib.nullcontext(sys.stdout)) as out:
        return run_all(os.path.abspath(options.extension), options.seed, options.cases,
                       options.batch, options.jobs, out)


if __name__ == "__main__":
    sys.exit(main())

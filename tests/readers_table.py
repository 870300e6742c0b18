"""What the tests expect of every exported function, in definition order, with what it gives on
the shipped sample: the records of tools/readers_data.py in the suite's terms, each value read
from the sample by configparser itself. A new setting needs nothing here."""
import collections
import configparser
import importlib.util
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SAMPLE = REPO / "config" / "varnelo_config.cfg"
COMPONENT_TEXT = "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0"


def load_tool():
    """tools/readers.py, which reads and checks the records."""
    spec = importlib.util.spec_from_file_location("readers_tool", REPO / "tools" / "readers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# kind: text, number, integer (one setting), selector, window or other. choices: for a selector,
# (argument as Python source, section, key, shipped value) in the order it tries them; keys: the
# keys a scalar or a window reads, in order; shipped: the value on the sample (None for
# init_config, whose parser has no fixed value).
Expected = collections.namedtuple(
    "Expected", "name kind section keys returns parameter locals choices shipped")

RETURNS = {"str": str, "float": float, "int": int, "tuple[str, str]": tuple,
           "configparser.ConfigParser": configparser.ConfigParser}
CONVERSIONS = {"number": float, "integer": int}
SHIPPED_OTHERS = {"init_config": None, "get_varnelo_version": COMPONENT_TEXT}


def expected(reader, sample):
    convert = CONVERSIONS.get(reader.kind, str)
    if reader.kind == "selector":
        choices = tuple((argument, section, key, sample.get(section, key))
                        for argument, section, key in reader.choices)
        return Expected(reader.name, "selector", None, (), str, reader.parameter, reader.locals,
                        choices, None)
    if reader.kind == "other":
        return Expected(reader.name, "other", None, (), RETURNS[reader.returns], None,
                        reader.locals, (), SHIPPED_OTHERS[reader.name])
    keys = tuple(key for _, key in reader.settings)
    values = tuple(convert(sample.get(reader.section, key)) for key in keys)
    shipped = values if reader.kind == "window" else values[0]
    return Expected(reader.name, reader.kind, reader.section, keys, RETURNS[reader.returns],
                    None, reader.locals, (), shipped)


def read_expected():
    sample = configparser.ConfigParser()
    sample.read(SAMPLE, encoding="utf-8")
    return [expected(reader, sample) for reader in load_tool().read_readers(REPO)]


EXPECTED = read_expected()
BY_NAME = {expected.name: expected for expected in EXPECTED}

FUNCTION_NAMES = [expected.name for expected in EXPECTED]
# The functions that read at least one setting.
READER_NAMES = [expected.name for expected in EXPECTED if expected.kind != "other"]
SCALARS = [expected for expected in EXPECTED if expected.kind in ("text", "number", "integer")]
WINDOWS = [expected for expected in EXPECTED if expected.kind == "window"]
SELECTORS = [expected for expected in EXPECTED if expected.kind == "selector"]

# One reading: the call as the report writes it, its arguments as Python source, the section and
# keys it reads, and what it gives on the sample.
Reading = collections.namedtuple("Reading", "call name args section keys shipped")


def readings():
    """Every reading in definition order, a selector once per choice."""
    result = []
    for expected in EXPECTED:
        if expected.kind == "selector":
            result += [Reading(f"{expected.name}({argument})", expected.name, (argument,),
                               section, (key,), shipped)
                       for argument, section, key, shipped in expected.choices]
        elif expected.kind != "other":
            result.append(Reading(f"{expected.name}()", expected.name, (), expected.section,
                                  expected.keys, expected.shipped))
    return result


def arguments(module, sources):
    """The arguments of a reading, resolved against the module (DataType exists only there)."""
    return [eval(source, dict(vars(module))) for source in sources]

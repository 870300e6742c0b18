"""The readers of settings as the table `reader_table` in src/preprocessor/readers.cpp defines
them, and the files made from that table: the type stub with a docstring per reader, the table of
readers in docs/readers.md, the rows of the settings report and the scalar readers of the
benchmark's pure-Python peer.

    python tools/readers.py --write    regenerates the four in place
    python tools/readers.py --check    exits 1, naming each file that differs from the table
                                       and each setting the sample configuration lacks

A setting is one row of the table: text(...), number(...) or integer(...); a window(...) row holds
the two settings of a window. The rows of the other functions (other(...), selector(...)) are
described for the stub in SPECIAL below; a selector's row lists the settings it chooses from.
"""
import argparse
import collections
import configparser
import difflib
import re
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TABLE = Path("src", "preprocessor", "readers.cpp")
STUB = Path("src", "preprocessor", "proc_conf.pyi")
READERS_DOC = Path("docs", "readers.md")
REPORT = Path("src", "preprocessor", "report.py")
PEER = Path("bench", "peer.py")
CONFIG = Path("config", "varnelo_config.cfg")

DOC_BEGIN = "<!-- readers: made by `python tools/readers.py --write`; edit readers.cpp -->"
DOC_END = "<!-- end of readers -->"
REPORT_BEGIN = "READERS = ["
REPORT_END = "]"
PEER_BEGIN = "# ---- Scalar readers: made by `python tools/readers.py --write`; edit readers.cpp"
PEER_END = "# ---- End of scalar readers"


class TableError(Exception):
    """The table cannot be read, or its rows and SPECIAL disagree."""


# ---- The table --------------------------------------------------------------------------------

Row = collections.namedtuple(
    "Row", "helper name section key parameter default locals settings", defaults=((),))

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*)
  | (?P<mark>[(){},])
""", re.VERBOSE | re.DOTALL)
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\"}


def tokens(text):
    position = 0
    while position < len(text):
        found = TOKEN.match(text, position)
        if not found:
            raise TableError(f"cannot read the table at {text[position:position + 40]!r}")
        position = found.end()
        if found.lastgroup == "string":
            yield "string", re.sub(r"\\(.)", lambda m: ESCAPES[m.group(1)], found.group()[1:-1])
        elif found.lastgroup in ("word", "mark"):
            yield found.lastgroup, found.group()


def table_body(source):
    """The text between the braces of the definition of reader_table."""
    start = re.search(r"\breader_table\b[^;{}()]*\{", source)
    if not start:
        raise TableError("no definition of reader_table")
    depth, position = 1, start.end()
    for found in TOKEN.finditer(source, position):
        if found.lastgroup == "mark" and found.group() in "{}":
            depth += 1 if found.group() == "{" else -1
            if depth == 0:
                return source[start.end():found.start()]
    raise TableError("the definition of reader_table does not end")


class Parser:
    def __init__(self, text):
        self.items = list(tokens(text))
        self.position = 0

    def peek(self):
        return self.items[self.position] if self.position < len(self.items) else (None, None)

    def take(self, kind, value=None):
        found = self.peek()
        if found[0] != kind or (value is not None and found[1] != value):
            before = " ".join(v for _, v in self.items[max(0, self.position - 6):self.position])
            raise TableError(f"expected {value or kind}, found {found[1]!r} after {before!r}")
        self.position += 1
        return found[1]

    def argument(self):
        kind, value = self.peek()
        if (kind, value) == ("mark", "{"):
            self.take("mark", "{")
            values = []
            while self.peek() != ("mark", "}"):
                values.append(self.argument())
                if self.peek() != ("mark", "}"):
                    self.take("mark", ",")
            self.take("mark", "}")
            return tuple(values)
        if kind in ("string", "word"):
            self.position += 1
            return value if kind == "string" else Word(value)
        raise TableError(f"unexpected {value!r} in a row")

    def rows(self):
        while self.peek() != (None, None):
            helper = self.take("word")
            self.take("mark", "(")
            arguments = []
            while self.peek() != ("mark", ")"):
                arguments.append(self.argument())
                if self.peek() != ("mark", ")"):
                    self.take("mark", ",")
            self.take("mark", ")")
            yield make_row(helper, arguments)
            if self.peek() != (None, None):
                self.take("mark", ",")


class Word(str):
    """An identifier in a row: a body or a Default:: constant."""


def texts(values, helper, name):
    if not all(isinstance(value, str) and not isinstance(value, Word) for value in values):
        raise TableError(f"{helper}({name!r}, ...): expected text arguments")
    return values


def make_row(helper, arguments):
    name = arguments[0] if arguments else None
    if not isinstance(name, str) or isinstance(name, Word):
        raise TableError(f"{helper}(...): the first argument must be the function's name")
    if helper in ("text", "number", "integer"):
        most = 4 if helper == "integer" else 3
        if not 3 <= len(arguments) <= most:
            raise TableError(f"{helper}({name!r}, ...): expected name, section, key"
                             + (" and an optional local" if helper == "integer" else ""))
        _, section, key, *local = texts(arguments, helper, name)
        return Row(helper, name, section, key, None, None, tuple(local), ((section, key),))
    if helper == "window":
        if len(arguments) != 4:
            raise TableError(f"window({name!r}, ...): expected name, section, start and end")
        _, section, start, end = texts(arguments, helper, name)
        return Row(helper, name, None, None, None, None, (), ((section, start), (section, end)))
    if helper == "other" and 2 <= len(arguments) <= 3:
        return Row(helper, name, None, None, None, None, local_names(arguments[2:], name))
    if helper == "selector" and len(arguments) == 6:
        parameter, default = arguments[2], arguments[3]
        texts([parameter], helper, name)
        if not isinstance(default, Word) or not default.startswith("Default::"):
            raise TableError(f"selector({name!r}, ...): the fourth argument must be a Default::")
        return Row(helper, name, None, None, parameter, default[len("Default::"):],
                   local_names(arguments[4:5], name), setting_pairs(arguments[5], name))
    raise TableError(f"{helper}({name!r}, ...): not a row of the table "
                     f"(text, number, integer, window, other, selector with their arguments)")


def setting_pairs(argument, name):
    # {{{section, key}, ...}}: the braces of the std::array around those of its inner array.
    if isinstance(argument, tuple) and len(argument) == 1 and isinstance(argument[0], tuple):
        argument = argument[0]
    if not (isinstance(argument, tuple) and argument
            and all(isinstance(pair, tuple) and len(pair) == 2 for pair in argument)):
        raise TableError(f"selector({name!r}, ...): the settings must be a "
                         f"{{{{{{{{section, key}}}}, ...}}}} list")
    return tuple(tuple(texts(pair, "settings of", name)) for pair in argument)


def local_names(arguments, name):
    if not arguments:
        return ()
    if not isinstance(arguments[0], tuple):
        raise TableError(f"{name}: the locals must be a {{...}} list")
    return texts(arguments[0], "locals of", name)


def read_rows(root=REPO):
    source = (root / TABLE).read_text(encoding="utf-8")
    rows = list(Parser(table_body(source)).rows())
    names = [row.name for row in rows]
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise TableError(f"functions defined twice: {', '.join(repeated)}")
    for row in rows:
        check_key_forms(row)
    return rows


# The fast path looks a key up as written, where get looks up optionxform(key): the two meet only
# for a key already in that form.
OPTION_FORM = configparser.RawConfigParser().optionxform


def check_key_forms(row):
    for section, key in row.settings:
        if OPTION_FORM(key) != key:
            raise TableError(f"{row.name}: the key {key!r} of [{section}] is not in the form get "
                             f"reads it in; write {OPTION_FORM(key)!r}")


# ---- What the stub says of the selectors and the other functions ------------------------------

# parameter_type: the stub's annotation of a selector's parameter. choices: the argument, as
# Python source, that selects each setting of the selector's row, in the row's order.
Special = collections.namedtuple(
    "Special", "returns parameter_type choices rule summary note",
    defaults=(None, (), None, None, None))

SPECIAL = {
    "init_config": Special(
        "configparser.ConfigParser", note="a new parser read from the file",
        summary=("A new configparser.ConfigParser read (as UTF-8) from config/varnelo_config.cfg "
                 "two directory levels above the module file, as the file is now; a missing "
                 "file gives an empty parser. Bind it to g_cfg to make every reader use it.\n\n"
                 "Raises:\n"
                 "    configparser.Error: the parser cannot read the file (for instance\n"
                 "        DuplicateSectionError, MissingSectionHeaderError, ParsingError).\n"
                 "    UnicodeDecodeError: the file is no UTF-8.")),
    "get_result_path": Special(
        "str", "DataType",
        choices=("DataType.Q", "DataType.MV", "DataType.Q_MV"),
        rule=("data_type is compared (==) with the members of the current DataType in this "
              "order; a value equal to none of them asks for the empty key, which raises "
              "NoOptionError.")),
    "get_model_save_path": Special(
        "str", "bool",
        choices=("True", "False"),
        rule="The choice follows the truth of replace_query, as `if` would test it."),
    "get_varnelo_version": Special(
        "str", note="the component text",
        summary="The component text, the same object at every call; reads no setting."),
}

# The unit or form that a key's meaning to the pipeline implies, for the table of
# docs/readers.md; the module itself hands out the text or number as written.
FRACTION = "fraction, 0 to 1"
TIMESTAMP = "timestamp `YYYY-MM-DD HH:MM:SS`"
SPARK_SIZE = "Spark size: a number and `k`, `m`, `g` or `t` (`8g`)"
UNITS = {
    ("train", "train_rate"): FRACTION,
    ("train", "drop_rate"): FRACTION,
    ("rl", "drop_rate_rl"): FRACTION,
    ("mv_selection", "query_ratio"): FRACTION,
    ("mv_selection", "space_ratio"): FRACTION,
    ("mv_selection", "filter_ratio"): FRACTION,
    ("spark", "spark_executor_memory"): SPARK_SIZE,
    ("spark", "spark_driver_memory"): SPARK_SIZE,
    ("spark", "spark_num_executors"): "count of executors",
    ("spark", "executor_cores"): "count of cores per executor",
    ("spark", "session_timeout"): "seconds (`spark.network.timeout`)",
    ("raw_file", "q_log_start_time"): TIMESTAMP,
    ("raw_file", "q_log_end_time"): TIMESTAMP,
    ("raw_file", "q_mv_log_start_time"): TIMESTAMP,
    ("raw_file", "q_mv_log_end_time"): TIMESTAMP,
}

# How the stub and docs/readers.md write each Default:: of a selector: (stub, text).
DEFAULTS = {"data_type_q": ("...", "DataType.Q"), "true_constant": ("True", "True")}
RETURNS = {"text": "str", "number": "float", "integer": "int", "window": "tuple[str, str]"}

# One reading: the arguments of the call as Python source, the section and the keys it reads.
Call = collections.namedtuple("Call", "args section keys")


class Reader(collections.namedtuple("Reader", "row special")):
    @property
    def name(self):
        return self.row.name

    @property
    def returns(self):
        return RETURNS.get(self.row.helper) or self.special.returns

    @property
    def choices(self):
        """A selector's (argument as Python source, section, key), in the order it tries them."""
        if not self.special or not self.special.choices:
            return []
        return [(argument, *setting)
                for argument, setting in zip(self.special.choices, self.row.settings)]

    @property
    def window(self):
        """A window's section and its two keys, else None."""
        if self.row.helper != "window":
            return None
        (section, start), (_, end) = self.row.settings
        return section, (start, end)

    @property
    def calls(self):
        """Each reading of the function; a selector once per choice, none for the others."""
        if self.row.section is not None:
            return [Call((), self.row.section, (self.row.key,))]
        if self.choices:
            return [Call((argument,), section, (key,)) for argument, section, key in self.choices]
        if self.window:
            return [Call((), *self.window)]
        return []


def read_readers(root=REPO):
    rows = read_rows(root)
    readers = []
    for row in rows:
        special = SPECIAL.get(row.name)
        if row.helper in RETURNS and special is not None:
            raise TableError(f"{row.name}: its row holds its settings; remove it from SPECIAL")
        if row.helper not in RETURNS and special is None:
            raise TableError(f"{row.name}: describe it in SPECIAL of tools/readers.py")
        if (row.helper == "selector") != bool(special and special.choices):
            raise TableError(f"{row.name}: a selector needs choices in SPECIAL, and only a "
                             f"selector has them")
        if special and len(special.choices) > len(row.settings):
            raise TableError(f"{row.name}: SPECIAL gives more choices than its row has settings")
        if row.helper == "selector" and row.default not in DEFAULTS:
            raise TableError(f"{row.name}: no stub form for Default::{row.default}")
        readers.append(Reader(row, special))
    missing = sorted(set(SPECIAL) - {row.name for row in rows})
    if missing:
        raise TableError(f"SPECIAL describes functions the table lacks: {', '.join(missing)}")
    read = {setting for row in rows for setting in row.settings}
    unread = sorted(f"[{section}] {key}" for section, key in set(UNITS) - read)
    if unread:
        raise TableError(f"UNITS gives a unit to settings no reader reads: {', '.join(unread)}")
    return readers


# ---- The stub ---------------------------------------------------------------------------------

STUB_HEADER = '''\
# Types of the settings module: the readers of the pipeline's configuration, in binding order.
# Made by tools/readers.py from the table in readers.cpp; `python tools/readers.py --write`.
import configparser as configparser
import enum
import os as os

# An alias, so that checkers compare it with the standard class by name and leave the standard
# library's own stub to its own checks.
Enum = enum.Enum

class DataType(Enum):
    Q = 0
    MV = 1
    Q_MV = 2

g_cfg: configparser.ConfigParser
'''
# Written above the first selector.
SELECTORS_NOTE = """\
# The two selectors take any object at run time; the stub admits what selects on purpose: a
# member (any other value asks for a key no file holds) and a flag (not just anything truthy).
"""

EXPANSION = ("configparser.InterpolationError: the parser cannot expand the text (a lone '%', a "
             "reference to a key it lacks, references nested too deep).")
CONVERSIONS = {"number": ("float", "the text is no float"),
               "integer": ("int", "the text is no integer in base 10")}


def raises(section, keys, conversion=None):
    items = [f"configparser.NoSectionError: g_cfg has no section [{section}].",
             f"configparser.NoOptionError: [{section}] has no key {' or '.join(keys)}."]
    if conversion:
        items.append(f"ValueError: {conversion}.")
    items.append(EXPANSION)
    return "Raises:\n" + "\n".join(
        "\n".join(textwrap.wrap(item, 92, initial_indent="    ", subsequent_indent="        ",
                               break_on_hyphens=False))
        for item in items)


def docstring(reader):
    row, special = reader.row, reader.special
    if row.section is not None:
        asked = f'g_cfg.get("{row.section}", "{row.key}")'
        function, failure = CONVERSIONS.get(row.helper, (None, None))
        result = f"{function}({asked})" if function else asked
        return (f"[{row.section}] {row.key}: {result}, asked afresh at each call.\n\n"
                + raises(row.section, [row.key], failure))
    if reader.choices:
        _, text = DEFAULTS[row.default]
        width = max(len(argument) for argument, _, _ in reader.choices)
        choices = "\n".join(f"    {argument.ljust(width)}  [{section}] {key}"
                            for argument, section, key in reader.choices)
        sections = sorted({section for _, section, _ in reader.choices})
        keys = [key for _, _, key in reader.choices]
        return (f"g_cfg.get(section, key) for the setting that {row.parameter} selects "
                f"(default {text}), asked afresh at each call:\n\n{choices}\n\n"
                f"{special.rule}\n\n" + raises(" / ".join(sections), keys))
    if reader.window:
        section, keys = reader.window
        start, end = keys
        asked = ", ".join(f'g_cfg.get("{section}", "{key}")' for key in keys)
        return (f"[{section}] {start} and {end}: ({asked}), the start and the end of the "
                f"window as written (nothing parses them as times), asked afresh at each call; "
                f"the start is read first.\n\n" + raises(section, keys))
    return special.summary


def docstring_lines(text, indent="    "):
    """The text as a docstring at indent, prose filled to 100 columns; a paragraph of indented
    lines (a list) stays as it is."""
    lines = []
    for paragraph in text.split("\n\n"):
        if lines:
            lines.append("")
        if paragraph.startswith(" ") or "\n " in paragraph:
            lines += [indent + line for line in paragraph.split("\n")]
        else:
            opening = indent + ('"""' if not lines else "")
            lines += textwrap.wrap(paragraph, 100, initial_indent=opening,
                                   subsequent_indent=indent, break_on_hyphens=False)
    if len(lines) == 1 and len(lines[0]) <= 97:
        return [lines[0] + '"""']
    return lines + [indent + '"""']


def signature(reader):
    row = reader.row
    if row.helper != "selector":
        return f"def {row.name}() -> {reader.returns}:"
    default, _ = DEFAULTS[row.default]
    return (f"def {row.name}({row.parameter}: {reader.special.parameter_type} = {default}) "
            f"-> {reader.returns}:")


def render_stub(readers):
    parts, noted = [STUB_HEADER.rstrip("\n")], False
    for reader in readers:
        body = docstring_lines(docstring(reader))
        note = [] if noted or reader.row.helper != "selector" else [SELECTORS_NOTE.rstrip("\n")]
        noted = noted or bool(note)
        parts.append("\n".join([*note, signature(reader), *body]))
    return "\n\n".join(parts) + "\n"


# ---- The table of docs/readers.md and the report's rows -------------------------------------------------

def call_text(name, args):
    return f"{name}({', '.join(args)})"


def unit_text(section, keys):
    units = list(dict.fromkeys(UNITS.get((section, key), "") for key in keys))
    return units[0] if len(units) == 1 else ", ".join(units)


def render_doc_table(readers):
    lines = ["| call | section | key | returns | unit or form |", "|---|---|---|---|---|"]
    for reader in readers:
        for call in reader.calls:
            keys = ", ".join(f"`{key}`" for key in call.keys)
            unit = unit_text(call.section, call.keys)
            lines.append(f"| `{call_text(reader.name, call.args)}` | `{call.section}` | {keys} "
                         f"| `{reader.returns}` |{f' {unit} ' if unit else ' '}|")
    for reader in readers:
        if not reader.calls:
            lines.append(f"| `{reader.name}()` | | | `{reader.returns}` ({reader.special.note}) "
                         f"| |")
    return "\n".join(lines)


def report_argument(source):
    if source.startswith("DataType."):
        return f'Member("{source[len("DataType."):]}")'
    return source


REPORT_CONVERSIONS = {"number": "float", "integer": "int"}


def render_report_rows(readers):
    lines = []
    for reader in readers:
        for call in reader.calls:
            fields = [f'"{reader.name}"', f'"{call.section}"', *(f'"{key}"' for key in call.keys)]
            if call.args:
                fields.append(f"args=({''.join(report_argument(a) + ',' for a in call.args)})")
            if reader.row.helper in REPORT_CONVERSIONS:
                fields.append(f"conversion={REPORT_CONVERSIONS[reader.row.helper]}")
            lines.append(f"    _reader({', '.join(fields)}),")
    return "\n".join(lines)


PEER_CONVERSIONS = {"text": "{}", "number": "float({})", "integer": "int({})"}


def render_peer_readers(readers):
    functions = []
    for reader in readers:
        row = reader.row
        if row.helper in PEER_CONVERSIONS:
            asked = f'g_cfg.get("{row.section}", "{row.key}")'
            functions.append(f"def {row.name}():\n"
                             f"    return {PEER_CONVERSIONS[row.helper].format(asked)}\n")
    return "\n\n" + "\n\n".join(functions) + "\n"


def missing_settings(readers, root=REPO):
    """The settings the table reads that the sample configuration lacks, as "[section] key"."""
    sample = configparser.ConfigParser()
    sample.read(root / CONFIG, encoding="utf-8")
    return [f"[{section}] {key}" for reader in readers for section, key in reader.row.settings
            if key and not sample.has_option(section, key)]


def replace_between(text, begin, end, content, path):
    """text with the lines strictly between the line `begin` and the next line `end` replaced."""
    lines = text.split("\n")
    try:
        first = lines.index(begin)
        last = lines.index(end, first + 1)
    except ValueError:
        raise TableError(f"{path}: no lines {begin!r} ... {end!r} around the generated part")
    return "\n".join(lines[:first + 1] + content.split("\n") + lines[last:])


def generated(root=REPO):
    """Each generated file's path and the text it must have."""
    readers = read_readers(root)
    doc = (root / READERS_DOC).read_text(encoding="utf-8")
    report = (root / REPORT).read_text(encoding="utf-8")
    peer = (root / PEER).read_text(encoding="utf-8")
    return {
        STUB: render_stub(readers),
        READERS_DOC: replace_between(doc, DOC_BEGIN, DOC_END, render_doc_table(readers),
                                     READERS_DOC),
        REPORT: replace_between(report, REPORT_BEGIN, REPORT_END,
                                render_report_rows(readers), REPORT),
        PEER: replace_between(peer, PEER_BEGIN, PEER_END, render_peer_readers(readers), PEER),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tools/readers.py", description=__doc__.split("\n\n")[0])
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--write", action="store_true", help="regenerate the files in place")
    action.add_argument("--check", action="store_true", help="fail when a file is stale")
    parser.add_argument("--root", type=Path, default=REPO, help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    try:
        files = generated(arguments.root)
        missing = missing_settings(read_readers(arguments.root), arguments.root)
    except TableError as error:
        print(f"tools/readers.py: {error}", file=sys.stderr)
        return 2
    stale = []
    for path, text in files.items():
        current = (arguments.root / path).read_text(encoding="utf-8")
        if current == text:
            continue
        if arguments.write:
            (arguments.root / path).write_text(text, encoding="utf-8")
            print(f"wrote {path}")
        else:
            stale.append(path)
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(),
                                        f"{path} (committed)", f"{path} (from the table)",
                                        lineterm="", n=1)
            print("\n".join(list(diff)[:40]), file=sys.stderr)
    for path in stale:
        print(f"tools/readers.py: {path} differs from the table in {TABLE}; run "
              f"`python tools/readers.py --write`", file=sys.stderr)
    for setting in missing:
        print(f"tools/readers.py: {CONFIG} has no {setting}, which {TABLE} reads; add it with its "
              f"value", file=sys.stderr)
    return 1 if stale or missing else 0


if __name__ == "__main__":
    sys.exit(main())

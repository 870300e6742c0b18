"""The readers of settings as tools/readers_data.py records them, one record per exported
function, and the files made from those records: the rows of reader_table that readers.cpp
includes and their number, the type stub with a docstring per reader, the table of readers in docs/readers.md, the
rows of the settings report and the scalar readers of the benchmark's pure-Python peer.

    python tools/readers.py --write    regenerates the six in place
    python tools/readers.py --check    exits 1, naming each file that differs from the records
                                       and each setting the sample configuration lacks

A record that is malformed stops both with one line that names it, exit status 2, and nothing
written.
"""
import argparse
import collections
import configparser
import difflib
import keyword
import runpy
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DATA = Path("tools", "readers_data.py")
ROWS = Path("src", "preprocessor", "reader_rows.inc")
COUNT = Path("src", "preprocessor", "reader_count.hpp")
STUB = Path("src", "preprocessor", "proc_conf.pyi")
READERS_DOC = Path("docs", "readers.md")
REPORT = Path("src", "preprocessor", "report.py")
PEER = Path("bench", "peer.py")
CONFIG = Path("config", "varnelo_config.cfg")

DOC_BEGIN = "<!-- readers: made by `python tools/readers.py --write`; edit tools/readers_data.py -->"
DOC_END = "<!-- end of readers -->"
REPORT_BEGIN = "READERS = ["
REPORT_END = "]"
PEER_BEGIN = ("# ---- Scalar readers: made by `python tools/readers.py --write`; "
              "edit tools/readers_data.py")
PEER_END = "# ---- End of scalar readers"


class TableError(Exception):
    """A record cannot be read; the text names it."""


# ---- The records ------------------------------------------------------------------------------

# Each kind's fields beside kind and name: those it needs, then those it may have.
FIELDS = {
    "text": (("section", "key"), ("unit",)),
    "number": (("section", "key"), ("unit",)),
    "integer": (("section", "key"), ("unit", "local")),
    "window": (("section", "start", "end"), ("unit",)),
    "selector": (("body", "parameter", "parameter_type", "default", "locals", "returns",
                  "choices", "rule"), ("otherwise",)),
    "other": (("body", "locals", "returns", "note", "summary"), ()),
}
RETURNS = {"text": "str", "number": "float", "integer": "int", "window": "tuple[str, str]"}
# How the stub and docs/readers.md write each Default:: of a selector: (stub, text).
DEFAULTS = {"data_type_q": ("...", "DataType.Q"), "true_constant": ("True", "True")}
# The sizes of the C++ record: Locals and Settings in readers.cpp.
MOST_LOCALS, MOST_SETTINGS = 3, 4

# The fast path looks a key up as written, where get looks up optionxform(key): the two meet only
# for a key already in that form.
OPTION_FORM = configparser.RawConfigParser().optionxform

# One reading: the arguments of the call as Python source, the section and the keys it reads.
Call = collections.namedtuple("Call", "args section keys")


class Reader:
    """One record, checked: every field of its kind, None for the others."""

    def __init__(self, record):
        self.kind, self.name = record["kind"], record["name"]
        for field in ("section", "key", "unit", "local", "start", "end", "body", "parameter",
                      "parameter_type", "default", "returns", "rule", "otherwise", "note",
                      "summary"):
            setattr(self, field, record.get(field))
        self.locals = tuple(record.get("locals", ()))
        if self.local:
            self.locals = (self.local,)
        self.choices = [tuple(choice) for choice in record.get("choices", ())]
        self.returns = RETURNS.get(self.kind, self.returns)

    @property
    def settings(self):
        """Every (section, key) the body may read, in the order of its C++ row."""
        if self.kind == "window":
            return ((self.section, self.start), (self.section, self.end))
        if self.kind == "selector":
            otherwise = (tuple(self.otherwise),) if self.otherwise else ()
            return tuple((section, key) for _, section, key in self.choices) + otherwise
        if self.section is not None:
            return ((self.section, self.key),)
        return ()

    @property
    def window(self):
        """A window's section and its two keys, else None."""
        return (self.section, (self.start, self.end)) if self.kind == "window" else None

    @property
    def calls(self):
        """Each reading of the function; a selector once per choice, none for the others."""
        if self.kind in ("text", "number", "integer"):
            return [Call((), self.section, (self.key,))]
        if self.kind == "selector":
            return [Call((argument,), section, (key,)) for argument, section, key in self.choices]
        if self.window:
            return [Call((), *self.window)]
        return []


def is_text(value):
    return isinstance(value, str)


def is_identifier(value):
    return is_text(value) and value.isidentifier() and not keyword.iskeyword(value)


def record_problem(record):
    """What is wrong with the record's own fields, or None."""
    kind = record.get("kind")
    if kind not in FIELDS:
        return f"unknown kind {kind!r} ({', '.join(FIELDS)})"
    needed, optional = FIELDS[kind]
    missing = [field for field in needed if field not in record]
    if missing:
        return f"a {kind} record needs {', '.join(missing)}"
    unknown = sorted(set(record) - {"kind", "name", *needed, *optional})
    if unknown:
        return (f"no field {', '.join(unknown)} in a {kind} record (it has "
                f"{', '.join((*needed, *optional))})")
    texts = [field for field in ("section", "key", "start", "end", "unit", "local", "returns",
                                 "rule", "note", "summary", "parameter_type") if field in record]
    wrong = [field for field in texts if not is_text(record[field]) or not record[field]]
    if wrong:
        return f"{', '.join(wrong)} must be text, not empty"
    for field in ("body", "parameter", "local"):
        if field in record and not is_identifier(record[field]):
            return f"{field} {record[field]!r} is no identifier"
    if "default" in record and record["default"] not in DEFAULTS:
        return f"default {record['default']!r} is none of {', '.join(DEFAULTS)}"
    if "locals" in record:
        names = record["locals"]
        if not isinstance(names, (tuple, list)) or not all(map(is_identifier, names)):
            return "locals must be a tuple of identifiers"
        if len(names) > MOST_LOCALS:
            return f"more than {MOST_LOCALS} locals"
    if "choices" in record:
        return choices_problem(record)
    return None


def choices_problem(record):
    choices = record["choices"]
    if not isinstance(choices, (tuple, list)) or not choices or not all(
            isinstance(choice, (tuple, list)) and len(choice) == 3 and all(map(is_text, choice))
            for choice in choices):
        return "choices must be (argument, section, key) triples of text, at least one"
    otherwise = record.get("otherwise")
    if otherwise is not None and not (isinstance(otherwise, (tuple, list)) and len(otherwise) == 2
                                      and all(map(is_text, otherwise))):
        return "otherwise must be a (section, key) pair of text"
    if len(choices) + (otherwise is not None) > MOST_SETTINGS:
        return f"more than {MOST_SETTINGS} settings"
    return None


def reader_problem(reader):
    """What is wrong with the settings of a well-formed record, or None."""
    for section, key in reader.settings:
        if not key and (section, key) != tuple(reader.otherwise or ()):
            return f"a key of [{section}] is empty"
        if OPTION_FORM(key) != key:
            return (f"the key {key!r} of [{section}] is not in the form get reads it in; write "
                    f"{OPTION_FORM(key)!r}")
        if any(character in '"\\' or not character.isprintable() for character in section + key):
            return f"[{section}] {key!r}: a quote, backslash or control character"
    if len(set(reader.settings)) != len(reader.settings):
        return "reads one setting twice"
    return None


def checked(record, readers_of):
    """The record as a Reader, and what is wrong with it (None for nothing); readers_of holds
    the reader of each setting the records before it read."""
    problem = record_problem(record)
    if problem:
        return None, problem
    reader = Reader(record)
    problem = reader_problem(reader)
    if problem:
        return None, problem
    for section, key in reader.settings:
        if (section, key) in readers_of:
            return None, f"[{section}] {key} is read by {readers_of[section, key]} already"
    return reader, None


def load_records(root):
    try:
        records = runpy.run_path(str(root / DATA))["READERS"]
    except Exception as error:
        raise TableError(f"{DATA}: cannot read READERS: {error!r}") from None
    if not isinstance(records, list):
        raise TableError(f"{DATA}: READERS must be a list of records")
    return records


def read_readers(root=REPO):
    """The checked records, in binding order; TableError names the first that is wrong."""
    readers, names, readers_of = [], set(), {}
    for index, record in enumerate(load_records(root)):
        if not isinstance(record, dict) or not is_identifier(record.get("name")):
            raise TableError(f"{DATA}: record {index + 1} has no name that is an identifier")
        name = record["name"]
        if name in names:
            raise TableError(f"{name}: a second record of that name")
        reader, problem = checked(record, readers_of)
        if problem:
            raise TableError(f"{name}: {problem}")
        names.add(name)
        readers_of.update(dict.fromkeys(reader.settings, name))
        readers.append(reader)
    return readers


# ---- The rows of reader_table -----------------------------------------------------------------

ROWS_HEADER = """\
// The rows of reader_table, in binding order, included by readers.cpp: made by
// `python tools/readers.py --write` from tools/readers_data.py; edit that file, not this one.
"""
WIDTH = 100


def c_text(value):
    return f'"{value}"'


class Braced(collections.namedtuple("Braced", "opening items closing")):
    """A braced argument: one line when it fits, else one item a line under the first."""

    def __str__(self):
        return self.opening + ", ".join(self.items) + self.closing

    def lines(self, column):
        indent = " " * (column + len(self.opening))
        items = [item + "," for item in self.items[:-1]] + [self.items[-1] + self.closing]
        return [self.opening + items[0], *(indent + item for item in items[1:])]


def c_list(values):
    return str(Braced("{", tuple(values), "}"))


def row_arguments(reader):
    name = c_text(reader.name)
    if reader.kind in ("text", "number", "integer"):
        local = [c_text(reader.local)] if reader.local else []
        return [name, c_text(reader.section), c_text(reader.key), *local]
    if reader.kind == "window":
        return [name, *map(c_text, (reader.section, reader.start, reader.end))]
    locals_ = Braced("{", tuple(map(c_text, reader.locals)), "}")
    if reader.kind == "selector":
        settings = Braced("{{", tuple(c_list(map(c_text, setting)) for setting in reader.settings),
                          "}}")
        return [name, reader.body, c_text(reader.parameter), f"Default::{reader.default}",
                locals_, settings]
    return [name, reader.body, *([locals_] if reader.locals else [])]


def render_row(reader):
    """The row as clang-format lays out a call: arguments packed up to the width, continued
    under the first; a braced one too long for a line of its own goes one item a line."""
    opening = f"    {reader.kind}("
    continuation = " " * len(opening)
    lines, line = [], opening
    arguments = row_arguments(reader)
    for index, argument in enumerate(arguments):
        end = "," if index < len(arguments) - 1 else "),"
        piece = str(argument) + end
        if line not in (opening, continuation) and len(line) + 1 + len(piece) > WIDTH:
            lines.append(line.rstrip())
            line = continuation
        if len(line) + len(piece) > WIDTH and isinstance(argument, Braced) and argument.items:
            *whole, last = argument.lines(len(line))
            lines += [line + whole[0], *whole[1:]] if whole else []
            line = (last if whole else line + last) + end
            continue
        line += ("" if line in (opening, continuation) else " ") + piece
    return "\n".join(lines + [line])


def render_rows(readers):
    return ROWS_HEADER + "".join(render_row(reader) + "\n" for reader in readers)


def render_count(readers):
    """The number of rows, which sizes the readers' state in state.hpp before the table is seen."""
    return f"""\
// The number of rows of reader_table, which sizes the readers' state (state.hpp): made by
// `python tools/readers.py --write` from tools/readers_data.py; edit that file, not this one.
#pragma once

#include <cstddef>

namespace proc_conf {{

constexpr std::size_t kReaderCount = {len(readers)};

}}  // namespace proc_conf
"""


# ---- The stub ---------------------------------------------------------------------------------

STUB_HEADER = '''\
# Types of the settings module: the readers of the pipeline's configuration, in binding order.
# Made by tools/readers.py from tools/readers_data.py; `python tools/readers.py --write`.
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
# The builtin each converting kind reads its text with, and why it refuses one; the stub's
# docstrings, the report's rows and the peer's readers all name it from here.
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
    if reader.kind in ("text", "number", "integer"):
        asked = f'g_cfg.get("{reader.section}", "{reader.key}")'
        function, failure = CONVERSIONS.get(reader.kind, (None, None))
        result = f"{function}({asked})" if function else asked
        return (f"[{reader.section}] {reader.key}: {result}, asked afresh at each call.\n\n"
                + raises(reader.section, [reader.key], failure))
    if reader.choices:
        _, text = DEFAULTS[reader.default]
        width = max(len(argument) for argument, _, _ in reader.choices)
        choices = "\n".join(f"    {argument.ljust(width)}  [{section}] {key}"
                            for argument, section, key in reader.choices)
        sections = sorted({section for _, section, _ in reader.choices})
        keys = [key for _, _, key in reader.choices]
        return (f"g_cfg.get(section, key) for the setting that {reader.parameter} selects "
                f"(default {text}), asked afresh at each call:\n\n{choices}\n\n"
                f"{reader.rule}\n\n" + raises(" / ".join(sections), keys))
    if reader.window:
        section, keys = reader.window
        start, end = keys
        asked = ", ".join(f'g_cfg.get("{section}", "{key}")' for key in keys)
        return (f"[{section}] {start} and {end}: ({asked}), the start and the end of the "
                f"window as written (nothing parses them as times), asked afresh at each call; "
                f"the start is read first.\n\n" + raises(section, keys))
    return reader.summary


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
    if reader.kind != "selector":
        return f"def {reader.name}() -> {reader.returns}:"
    default, _ = DEFAULTS[reader.default]
    return (f"def {reader.name}({reader.parameter}: {reader.parameter_type} = {default}) "
            f"-> {reader.returns}:")


def render_stub(readers):
    parts, noted = [STUB_HEADER.rstrip("\n")], False
    for reader in readers:
        body = docstring_lines(docstring(reader))
        note = [] if noted or reader.kind != "selector" else [SELECTORS_NOTE.rstrip("\n")]
        noted = noted or bool(note)
        parts.append("\n".join([*note, signature(reader), *body]))
    return "\n\n".join(parts) + "\n"


# ---- The table of docs/readers.md and the report's rows -------------------------------------------------

def call_text(name, args):
    return f"{name}({', '.join(args)})"


def render_doc_table(readers):
    lines = ["| call | section | key | returns | unit or form |", "|---|---|---|---|---|"]
    for reader in readers:
        for call in reader.calls:
            keys = ", ".join(f"`{key}`" for key in call.keys)
            unit = reader.unit
            lines.append(f"| `{call_text(reader.name, call.args)}` | `{call.section}` | {keys} "
                         f"| `{reader.returns}` |{f' {unit} ' if unit else ' '}|")
    for reader in readers:
        if not reader.calls:
            lines.append(f"| `{reader.name}()` | | | `{reader.returns}` ({reader.note}) "
                         f"| |")
    return "\n".join(lines)


def report_argument(source):
    if source.startswith("DataType."):
        return f'Member("{source[len("DataType."):]}")'
    return source


def render_report_rows(readers):
    lines = []
    for reader in readers:
        for call in reader.calls:
            fields = [f'"{reader.name}"', f'"{call.section}"', *(f'"{key}"' for key in call.keys)]
            if call.args:
                fields.append(f"args=({''.join(report_argument(a) + ',' for a in call.args)})")
            if reader.kind in CONVERSIONS:
                fields.append(f"conversion={CONVERSIONS[reader.kind][0]}")
            lines.append(f"    _reader({', '.join(fields)}),")
    return "\n".join(lines)


def render_peer_readers(readers):
    functions = []
    for reader in readers:
        if reader.kind == "text" or reader.kind in CONVERSIONS:
            asked = f'g_cfg.get("{reader.section}", "{reader.key}")'
            if reader.kind in CONVERSIONS:
                asked = f"{CONVERSIONS[reader.kind][0]}({asked})"
            functions.append(f"def {reader.name}():\n    return {asked}\n")
    return "\n\n" + "\n\n".join(functions) + "\n"


def missing_settings(readers, root=REPO):
    """A line for each setting the records read that the sample configuration lacks."""
    sample = configparser.ConfigParser()
    sample.read(root / CONFIG, encoding="utf-8")
    return [f"{reader.name}: {CONFIG} has no [{section}] {key}; add it with its value"
            for reader in readers for section, key in reader.settings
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


def generated(readers, root=REPO):
    """Each generated file's path and the text it must have."""
    doc = (root / READERS_DOC).read_text(encoding="utf-8")
    report = (root / REPORT).read_text(encoding="utf-8")
    peer = (root / PEER).read_text(encoding="utf-8")
    return {
        ROWS: render_rows(readers),
        COUNT: render_count(readers),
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
        readers = read_readers(arguments.root)
        files = generated(readers, arguments.root)
    except TableError as error:
        print(f"tools/readers.py: {error}", file=sys.stderr)
        return 2
    stale = []
    for path, text in files.items():
        target = arguments.root / path
        current = target.read_text(encoding="utf-8") if target.exists() else ""
        if current == text:
            continue
        if arguments.write:
            target.write_text(text, encoding="utf-8")
            print(f"wrote {path}")
        else:
            stale.append(path)
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(),
                                        f"{path} (committed)", f"{path} (from the records)",
                                        lineterm="", n=1)
            print("\n".join(list(diff)[:40]), file=sys.stderr)
    for path in stale:
        print(f"tools/readers.py: {path} differs from the records in {DATA}; run "
              f"`python tools/readers.py --write`", file=sys.stderr)
    missing = missing_settings(readers, arguments.root)
    for line in missing:
        print(f"tools/readers.py: {line}", file=sys.stderr)
    return 1 if stale or missing else 0


if __name__ == "__main__":
    sys.exit(main())

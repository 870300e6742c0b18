"""The configuration checker: loads a configuration file as the module would, binds it to the
module's g_cfg, calls every reader of settings and reports every problem at once, each with the
line it concerns and, for the common mistakes, a hint. Readings that fail for one cause (a
misspelt section heading fails every reader of that section) are reported together. Its --json
output is documented for users in docs/readers.md; check() returns that object.
"""
import collections
import configparser
import datetime
import difflib
import importlib.util
import io
import json
import os
import re
import stat
import textwrap

from . import builds, report

DASHES = {"\u2212": "a minus sign", "\u2013": "an en dash", "\u2014": "an em dash"}
# What a number setting's conversion accepts, said for its hint.
EXPECTED = {
    int: "an int: a whole number such as 20, digits with an optional sign and no decimal point "
         "or unit",
    float: "a float: a number such as 0.5 or 5e-4, with '.' for the decimal point and no unit",
}
# The form of the sample's time windows, which the pipeline's steps parse.
TIME_FORM = "YYYY-MM-DD HH:MM:SS"
TIME_PATTERN = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
# Files that are no regular file, by what stat says, for the one line that refuses them: opening
# a FIFO waits for a writer, a device or socket is no configuration.
SPECIAL_FILES = [(stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                 (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")]


def shipped_path():
    """The file the module reads: config/varnelo_config.cfg two levels above its directory, or
    above this package where no extension of it loads here."""
    spec = importlib.util.find_spec(report.MODULE)
    directory = builds.PACKAGE if spec is None else os.path.dirname(os.path.abspath(spec.origin))
    return os.path.dirname(os.path.dirname(directory)) + "/config/varnelo_config.cfg"


class FileIndex:
    """Where sections and keys stand in the file, found by the parser's own rules for headers,
    key lines and continuation lines."""

    def __init__(self, lines, optionxform):
        self.headers = {}  # section -> line of its header
        self.keys = {}  # (section, key) -> line of its key line
        self.continuations = {}  # (section, key) -> (line, key whose value the line continues)
        section = key = indent = None
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text:
                continue
            if text.startswith(("#", ";")):
                indent = None  # a comment line ends any value above it
                continue
            depth = len(line) - len(line.lstrip())
            option = configparser.ConfigParser.OPTCRE.match(text)
            if key is not None and indent is not None and depth > indent:
                if option:
                    name = optionxform(option.group("option").rstrip())
                    self.continuations.setdefault((section, name), (number, key))
                continue
            indent = depth
            header = configparser.ConfigParser.SECTCRE.match(text)
            if header:
                section, key = header.group("header"), None
                self.headers.setdefault(section, number)
            elif option and section is not None:
                key = optionxform(option.group("option").rstrip())
                self.keys.setdefault((section, key), number)

    def locate(self, section, key):
        if (section, key) in self.keys:
            return self.keys[section, key], "key"
        if (section, key) in self.continuations:
            return self.continuations[section, key][0], "continuation"
        if section in self.headers:
            return self.headers[section], "section"
        return None, "missing"


Problem = collections.namedtuple("Problem", "error section key value index conversion")


def _section_case(problem):
    if isinstance(problem.error, configparser.NoSectionError):
        for header, line in problem.index.headers.items():
            if header.lower() == problem.section.lower():
                return (f"line {line} has [{header}]; section names are case-sensitive, "
                        f"write [{problem.section}]")
    return None


def _read_keys(section):
    return {key for reader in report.READERS if reader.section == section for key in reader.keys}


def _misspelt(problem):
    """A heading or key of the file that no reader asks for but is close to the one missing."""
    index = problem.index
    if isinstance(problem.error, configparser.NoSectionError):
        wanted = {reader.section for reader in report.READERS}
        found = [name for name in index.headers if name not in wanted]
        for name in difflib.get_close_matches(problem.section, found, n=1):
            return f"line {index.headers[name]} has [{name}]: did you mean [{problem.section}]?"
    elif isinstance(problem.error, configparser.NoOptionError):
        wanted = _read_keys(problem.section)
        found = [key for section, key in index.keys
                 if section == problem.section and key not in wanted]
        for name in difflib.get_close_matches(problem.key, found, n=1):
            return (f"line {index.keys[problem.section, name]} has {name}: did you mean "
                    f"{problem.key}?")
    return None


def _swallowed_key(problem):
    if isinstance(problem.error, configparser.NoOptionError):
        found = problem.index.continuations.get((problem.section, problem.key))
        if found:
            line, above = found
            return (f"line {line} is indented deeper than '{above}' above it, so it continues "
                    f"that value; remove its indentation")
    return None


def _value_runs_on(problem):
    if problem.value is not None and "\n" in problem.value:
        return ("the value runs on into an indented line below it, which was meant as a key "
                "of its own; remove that line's indentation")
    return None


def _inline_comment(problem):
    if problem.value is not None and ("#" in problem.value or ";" in problem.value):
        return "'#' and ';' after a value are part of it; put the comment on a line of its own"
    return None


def _unicode_dash(problem):
    for dash, name in DASHES.items():
        if dash in (problem.value or ""):
            return f"the value holds {name} (U+{ord(dash):04X}) for a minus; write '-'"
    return None


def _single_percent(problem):
    if isinstance(problem.error, configparser.InterpolationSyntaxError):
        return "a percent sign in a value is written '%%'"
    return None


def _expected_number(problem):
    if isinstance(problem.error, ValueError) and problem.conversion in EXPECTED:
        return f"{problem.key} is read as {EXPECTED[problem.conversion]}"
    return None


# The causes a failure can show, most particular first.
HINTS = [_section_case, _swallowed_key, _misspelt, _value_runs_on, _inline_comment,
         _unicode_dash, _single_percent, _expected_number]


def _encoding_hint(data):
    """Why a file that the module cannot load may not be UTF-8 text as it reads it."""
    if data.startswith(b"\xef\xbb\xbf"):
        return ("the file starts with a byte-order mark (U+FEFF), which the module reads as part "
                "of its first line; save it as UTF-8 without a byte-order mark")
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return ("the file is UTF-16: it starts with a UTF-16 byte-order mark; the module reads "
                "UTF-8, so save it as UTF-8")
    if b"\x00" in data:
        return ("the file holds NUL bytes, as UTF-16 without a byte-order mark does; the module "
                "reads UTF-8, so save it as UTF-8")
    return None


def _hint(problem):
    return next(filter(None, (rule(problem) for rule in HINTS)), None)


def _error_record(error, stage=None):
    record = {"type": report.error_type(error), "message": str(error)}
    return record if stage is None else {"stage": stage, **record}


def _setting(outcome, parser, index):
    reader = outcome.reader
    entry = {"section": reader.section, "keys": list(reader.keys)}
    if outcome.error is None:
        entry["value"] = outcome.value
        return entry
    error = outcome.error
    key = getattr(error, "option", None) or reader.keys[0]
    value = parser.get(reader.section, key) if isinstance(error, ValueError) else None
    line, where = index.locate(reader.section, key)
    problem = Problem(error, reader.section, key, value, index, reader.conversion)
    entry["error"] = {**_error_record(error), "key": key, "line": line, "where": where,
                      "hint": _hint(problem)}
    return entry


def special_file(path):
    """What stands at path where it is neither a regular file nor a directory, such as "a FIFO";
    None otherwise, and where nothing does."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    return next((kind for test, kind in SPECIAL_FILES if test(mode)), None)


def _time_warnings(call, reader, value, index):
    """Warnings for a time window whose times are not of the sample's form, or that ends before
    it starts; the readers return the texts as they are, but the pipeline parses them."""
    warnings, times = [], []
    for key, text in zip(reader.keys, value):
        line, _ = index.locate(reader.section, key)
        try:
            if not TIME_PATTERN.fullmatch(text):
                raise ValueError
            times.append(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S"))
        except (TypeError, ValueError):
            warnings.append((key, line, f"{text!r} is no valid time of the sample's form "
                                         f"{TIME_FORM}"))
    if len(times) == 2 and times[1] < times[0]:
        line, _ = index.locate(reader.section, reader.keys[1])
        warnings.append((reader.keys[1], line, f"the window ends at {value[1]}, before it starts "
                                               f"at {value[0]}"))
    return [{"reader": call, "section": reader.section, "key": key, "line": line,
             "warning": text} for key, line, text in warnings]


def _open_error(path, error):
    if os.path.isdir(path):
        reason = "directory"
    elif isinstance(error, (FileNotFoundError, NotADirectoryError)):
        reason = "missing"
    else:
        reason = "unreadable"
    return {**_error_record(error, "open"), "reason": reason}


def _cause(entry):
    """What failures of one cause share; a misspelt heading gives every reader of it the same."""
    error = entry["error"]
    return (entry["section"], error["type"], error["message"], error["where"], error["line"],
            error["hint"])


def _groups(result):
    """The failed readings grouped by cause, in the order of their first failure: a list of
    [(call, entry), ...]."""
    grouped = {}
    for call, entry in result["settings"].items():
        if "error" in entry:
            grouped.setdefault(_cause(entry), []).append((call, entry))
    return list(grouped.values())


def _load_error(error, data):
    return {**_error_record(error, "load"), "hint": _encoding_hint(data)}


def check(path):
    """Checks the file at path; returns the result in its JSON form."""
    result = {"path": path, "exists": os.path.isfile(path), "ok": False, "error": None,
              "settings": {}, "hints": [], "warnings": []}
    kind = special_file(path)
    if kind is not None:
        result["error"] = {"stage": "open", "type": None, "reason": "special",
                           "message": f"{kind}, not a regular file; not opened"}
        return result
    # Read once and parsed from the text: ConfigParser.read would pass over a file it cannot open.
    # The bytes are decoded as open(path, encoding="utf-8") reads them, newlines and all.
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        result["error"] = _open_error(path, error)
        return result
    try:
        text = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8").read()
    except Exception as error:  # a decoding error is the finding
        result["error"] = _load_error(error, data)
        return result
    parser = configparser.ConfigParser()
    try:
        parser.read_file(io.StringIO(text), source=path)
    except Exception as error:  # any loading error is the finding
        result["error"] = _load_error(error, data)
        return result
    try:
        module = builds.import_module()
    except Exception as error:  # the module's own file cannot be loaded, or no extension here
        result["error"] = _error_record(error, "import")
        return result
    module.g_cfg = parser
    index = FileIndex(list(io.StringIO(text)), parser.optionxform)
    for outcome in report.read_all(module):
        call = report.call_text(outcome.reader)
        result["settings"][call] = _setting(outcome, parser, index)
        if outcome.error is None and len(outcome.reader.keys) == 2:
            result["warnings"] += _time_warnings(call, outcome.reader, outcome.value, index)
    result["ok"] = all("error" not in entry for entry in result["settings"].values())
    for group in _groups(result):
        hint = group[0][1]["error"]["hint"]
        if hint:
            result["hints"].append({"hint": hint, "readers": [call for call, _ in group]})
    return result


def _location(error):
    if error["where"] == "missing":
        return "missing"
    if error["where"] == "key":
        return f"line {error['line']}"
    return f"line {error['line']} ({error['where']})"


def _state(result):
    error = result["error"]
    if error is None or error["stage"] != "open":
        return "exists"
    return {"missing": "does not exist", "directory": "is a directory, not a file",
            "special": f"is {error['message']}",
            "unreadable": f"cannot be read: {error['type']}: {error['message']}"}[error["reason"]]


def _group_lines(group):
    (call, entry), error = group[0], group[0][1]["error"]
    if len(group) == 1:
        lines = [f"{call}  [{entry['section']}] {error['key']}  {_location(error)}: "
                 f"{error['type']}: {error['message']}"]
    else:
        calls = ", ".join(call for call, _ in group)
        lines = [f"[{entry['section']}]  {_location(error)}: {error['type']}: {error['message']}",
                 textwrap.fill(calls, 100, initial_indent=f"    in {len(group)} readings: ",
                               subsequent_indent="    ")]
    if error["hint"]:
        lines.append(f"    hint: {error['hint']}")
    return lines


def render_text(result):
    lines = [f"config: {result['path']} ({_state(result)})"]
    if result["error"] is not None:
        stage = {"load": "cannot load it", "import": f"cannot import {report.MODULE}"}
        error = result["error"]
        if error["stage"] in stage:
            lines.append(f"{stage[error['stage']]}: {error['type']}: {error['message']}")
        if error.get("hint"):
            lines.append(f"    hint: {error['hint']}")
        return "\n".join(lines)
    failed = _groups(result)
    for group in failed:
        lines.extend(_group_lines(group))
    for warning in result["warnings"]:
        lines.append(f"{warning['reader']}  [{warning['section']}] {warning['key']}  "
                     f"line {warning['line']}: warning: {warning['warning']}")
    total, count = len(result["settings"]), sum(map(len, failed))
    summary = (f"{count} of {total} readings failed" if failed
               else f"all {total} readings succeeded")
    warned = len(result["warnings"])
    lines.append(summary + (f", {warned} warning{'s' * (warned > 1)}" if warned else ""))
    return "\n".join(lines)


def run(path, as_json):
    """Prints the findings for the file at path (the shipped one when None); returns the exit
    status."""
    result = check(shipped_path() if path is None else os.fspath(path))
    print(json.dumps(result, indent=2) if as_json else render_text(result))
    return 0 if result["ok"] else 1
